/*
 * Maps each cover field error to a fixed text; the views point at string literals, so they stay
 * valid for the whole run.
 */
#include <quarn_ecology/cover/cover_error.hpp>

namespace quarn_ecology::cover {

std::string_view to_string(CoverError error) {
    switch (error) {
    case CoverError::Limits:
        return "cover field limits";
    case CoverError::InvalidSpecies:
        return "invalid cover species";
    case CoverError::Truncated:
        return "cover field truncated";
    case CoverError::Run:
        return "cover field run";
    case CoverError::TrailingBytes:
        return "cover field trailing bytes";
    case CoverError::Biome:
        return "cover field biome";
    }
    // Reached only by a value that matches none of the cases.
    return "cover error";
}

} // namespace quarn_ecology::cover
