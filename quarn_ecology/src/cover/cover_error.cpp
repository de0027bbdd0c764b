#include <quarn_ecology/cover/cover_error.hpp>

namespace quarn_ecology::cover {

std::string_view to_string(CoverError error) {
    switch (error) {
    case CoverError::Limits:
        return "cover field limits";
    case CoverError::InvalidSpecies:
        return "invalid cover species";
    }
    return "cover error";
}

} // namespace quarn_ecology::cover
