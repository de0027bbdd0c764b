#pragma once
// Snow surface frames (wire tag 25, server to client): the whole snow state of one 16×16-column
// snow tile at one height, its cohorts ("surfaces") and recent footprints.
//
// A column of tile (tile_x, tile_z) = (x >> 4, z >> 4) has bit (z & 15) * 16 + (x & 15) of a
// 256-bit mask kept as four u64 words: bit b is bit (b & 63) of word b >> 6.
//
// Bodies, compact encoding, in this order:
//   SnowSurfaceFrame: u16 schema, u64 epoch, u64 stamp, u64 tick, u64 snapshot_sequence,
//                     i32 tile_x, i32 tile_z, i32 y, list of SnowSurface, list of SnowFootprint
//   SnowSurface:      [u8; 16] key, i32 y, u64 cohort_start, u32 surface_id, 4 × u64 face_mask,
//                     u16 depth (fraction of 65536)
//   SnowFootprint:    u64 id, [u8; 16] surface_key, u64 surface_start, i32 x, i32 y, i32 z,
//                     u16 fine_x, u16 fine_z, i16 heading, u8 foot, u64 tick, u8 mark

#include <array>
#include <cstdint>
#include <expected>
#include <vector>

#include <quarn_protocol/encoding.hpp>
#include <quarn_protocol/wire.hpp>

namespace quarn_protocol {

inline constexpr std::size_t kSnowMaxSurfaces = 256;
inline constexpr std::size_t kSnowMaxFootprints = 64;
inline constexpr std::uint64_t kSnowFootprintMaxAgeTicks = 18'000;

/// One cohort: columns of the tile that share one snow history and depth.
struct SnowSurface {
    std::array<std::uint8_t, 16> key{}; ///< compared byte by byte, first byte most significant
    std::int32_t y = 0;
    std::uint64_t cohort_start = 0;
    std::uint32_t surface_id = 0;
    std::array<std::uint64_t, 4> face_mask{};
    std::uint16_t depth = 0; ///< depth = value / 65536, at most 32768

    void encode_body(BodyWriter& w) const;
    static std::expected<SnowSurface, DecodeError> decode_body(BodyReader& r);

    friend bool operator==(const SnowSurface&, const SnowSurface&) = default;
};

struct SnowFootprint {
    std::uint64_t id = 0;
    std::array<std::uint8_t, 16> surface_key{};
    std::uint64_t surface_start = 0;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t z = 0;
    std::uint16_t fine_x = 0; ///< millimetres inside the cell, 0..=249
    std::uint16_t fine_z = 0;
    std::int16_t heading = 0; ///< round(angle / π × 32767)
    std::uint8_t foot = 0;    ///< 0 left, 1 right
    std::uint64_t tick = 0;
    std::uint8_t mark = 0;

    void encode_body(BodyWriter& w) const;
    static std::expected<SnowFootprint, DecodeError> decode_body(BodyReader& r);

    friend bool operator==(const SnowFootprint&, const SnowFootprint&) = default;
};

struct SnowSurfaceFrame {
    static constexpr WireTag kTag = WireTag::SnowSurfaceFrame;

    std::uint16_t schema = SCHEMA_VERSION;
    std::uint64_t epoch = 0;
    std::uint64_t stamp = 0; ///< carried, never read
    std::uint64_t tick = 0;
    std::uint64_t snapshot_sequence = 0;
    std::int32_t tile_x = 0;
    std::int32_t tile_z = 0;
    std::int32_t y = 0;
    std::vector<SnowSurface> surfaces;     ///< sorted by key
    std::vector<SnowFootprint> footprints; ///< sorted by id

    void encode_body(BodyWriter& w) const;
    static std::expected<SnowSurfaceFrame, DecodeError> decode_body(BodyReader& r);
    /// First broken rule wins. Errors: Inconsistent "unsupported snow schema", "snow epoch and
    /// snapshot sequence must be nonzero", "invalid snow surface bounds", "snow surfaces must have
    /// sorted unique IDs", "snow cohort face masks must be disjoint", "footprint outside snow
    /// tile", "invalid snow footprint"; OutOfRange for "SnowSurfaceFrame.surfaces" (more than
    /// 256) and "SnowSurfaceFrame.footprints" (more than 64).
    Validation validate() const;

    friend bool operator==(const SnowSurfaceFrame&, const SnowSurfaceFrame&) = default;
};

/// The mask bit of world column (x, z) within its tile.
constexpr unsigned snow_column_bit(std::int32_t x, std::int32_t z) {
    return static_cast<unsigned>((z & 15) * 16 + (x & 15));
}

constexpr bool snow_mask_has(const std::array<std::uint64_t, 4>& mask, unsigned bit) {
    return (mask[bit >> 6] >> (bit & 63)) & 1u;
}

} // namespace quarn_protocol
