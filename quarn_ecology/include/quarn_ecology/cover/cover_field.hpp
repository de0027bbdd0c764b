#pragma once
// The ground-cover climate field in its decoded form: four byte planes of side x side cells, one
// cell covering 16 x 16 world columns, sampled per column into a packed descriptor.

#include <cstdint>
#include <vector>

namespace quarn_ecology::cover {

/// Bits 0-7: terrain class; 8-15: moisture at the middle of its band of eight (plane 1 x 8 + 4);
/// 16-23: temperature in whole degrees Celsius as a two's-complement byte (plane 2 x 2 - 64);
/// 24-31: zero.
using CoverDescriptor = std::uint32_t;

/// Cell (cx, cz) sits at index cz x side + cx of every plane.
struct CoverField {
    std::uint64_t side = 0;
    std::vector<std::uint8_t> terrain_class; ///< terrain class 0..=12 of the cell's centre column
    std::vector<std::uint8_t> moisture;      ///< moisture byte of the centre column >> 3
    std::vector<std::uint8_t> temperature;   ///< code 1..=63; degrees Celsius = code x 2 - 64
    std::vector<std::uint8_t> water;         ///< 0: no submerged column near the centre

    /// The descriptor of world column (x, z); columns outside the field take the nearest edge
    /// cell. Requires side >= 1.
    CoverDescriptor sample(std::int64_t x, std::int64_t z) const;

    friend bool operator==(const CoverField&, const CoverField&) = default;
};

} // namespace quarn_ecology::cover
