#pragma once
// The ground-cover climate field in its decoded form: four byte planes of side x side cells, one
// cell covering 16 x 16 world columns, sampled per column into a packed descriptor.

#include <cstdint>
#include <expected>
#include <vector>

#include <quarn_ecology/cover/cover_error.hpp>
#include <quarn_ecology/cover/encoded_cover_field.hpp>

namespace quarn_worldgen::columns {
struct ArenaColumns;
}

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
    /// The water code of the cell holding world column (x, z), by the same cell rule as
    /// `sample`. Requires side >= 1.
    std::uint8_t water_at(std::int64_t x, std::int64_t z) const;

    friend bool operator==(const CoverField&, const CoverField&) = default;
};

/// The field of a generated arena: one cell per 16 x 16 columns, side (n + 15) >> 4, then the
/// four planes run-length coded with maximal runs.
EncodedCoverField encode_cover_field(const quarn_worldgen::columns::ArenaColumns& columns);

/// Errors, checked in this order: Limits, Truncated, Run, TrailingBytes, Biome. Side 0 with no
/// bytes is the empty field.
std::expected<CoverField, CoverError> decode_cover_field(const EncodedCoverField& field);

} // namespace quarn_ecology::cover
