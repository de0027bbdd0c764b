/*
 * Gives an EcologyError its short text by visiting the variant inside it. Most alternatives yield
 * just their name, while the two version faults append the number they carry, so a schema of 3
 * reads Version(3). An alternative without an overload here stops the build.
 */
#include <quarn_ecology/core/ecology_error.hpp>

namespace quarn_ecology::core {

namespace {

struct EcologyErrorText {
    std::string operator()(const EcologyError::Capacity&) const { return "Capacity"; }
    std::string operator()(const EcologyError::Version& e) const { return fmt::format("Version({})", e.schema); }
    std::string operator()(const EcologyError::Encoding&) const { return "Encoding"; }
    std::string operator()(const EcologyError::BadInterval&) const { return "BadInterval"; }
    std::string operator()(const EcologyError::SpeciesVersion& e) const {
        return fmt::format("SpeciesVersion({})", e.version);
    }
    std::string operator()(const EcologyError::BadSpeciesDefinition&) const { return "BadSpeciesDefinition"; }
};

} // namespace

std::string EcologyError::message() const { return std::visit(EcologyErrorText{}, value); }

} // namespace quarn_ecology::core
