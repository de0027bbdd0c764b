#pragma once
// Refusals of the ground-cover records.

#include <cstdint>
#include <string_view>

namespace quarn_ecology::cover {

enum class CoverError : std::uint8_t {
    Limits,         ///< "cover field limits"
    InvalidSpecies, ///< "invalid cover species"
    Truncated,      ///< "cover field truncated"
    Run,            ///< "cover field run"
    TrailingBytes,  ///< "cover field trailing bytes"
    Biome,          ///< "cover field biome"
};

/// The fixed text of a cover refusal.
std::string_view to_string(CoverError error);

} // namespace quarn_ecology::cover
