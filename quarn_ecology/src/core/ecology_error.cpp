#include <quarn_ecology/core/ecology_error.hpp>

namespace quarn_ecology::core {

std::string EcologyError::message() const {
    switch (kind) {
    case EcologyErrorKind::Capacity:
        return "Capacity";
    case EcologyErrorKind::Version:
        return fmt::format("Version({})", payload);
    case EcologyErrorKind::Encoding:
        return "Encoding";
    case EcologyErrorKind::BadInterval:
        return "BadInterval";
    case EcologyErrorKind::SpeciesVersion:
        return fmt::format("SpeciesVersion({})", payload);
    case EcologyErrorKind::BadSpeciesDefinition:
        return "BadSpeciesDefinition";
    }
    return fmt::format("EcologyError({})", static_cast<std::uint16_t>(kind));
}

} // namespace quarn_ecology::core
