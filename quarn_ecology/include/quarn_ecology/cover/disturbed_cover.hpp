#pragma once

#include <cstdint>

namespace quarn_ecology::cover {

/// One recently disturbed ground-cover column; the server keeps them strictly ordered by (x, z).
struct DisturbedCover {
    std::uint16_t x = 0;
    std::uint16_t z = 0;
    std::uint32_t age_ms = 0;  ///< growing time since the column was last disturbed

    friend bool operator==(const DisturbedCover&, const DisturbedCover&) = default;
};

} // namespace quarn_ecology::cover
