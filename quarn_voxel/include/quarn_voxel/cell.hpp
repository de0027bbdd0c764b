#pragma once
// Cell, brick and chunk coordinates, material numbers and brick revisions.
//
// Shifts are arithmetic on signed values, so negative coordinates round towards minus infinity:
// cell -1 lies in brick -1 at local 31.

#include <compare>
#include <cstdint>
#include <string>

#include <fmt/format.h>

namespace quarn_voxel {

/// A material number; 0 is air, every other value is solid.
using MaterialId = std::uint16_t;

inline constexpr MaterialId kAir = 0;

/// Cells per brick edge, per brick layer and per brick.
inline constexpr std::uint32_t kBrickEdge = 32;
inline constexpr std::uint32_t kBrickCells = kBrickEdge * kBrickEdge * kBrickEdge;
/// Bricks per chunk edge.
inline constexpr std::uint32_t kChunkEdge = 8;

/// The version of one brick, handed out by its volume; 0 for a brick no edit produced.
struct Revision {
    std::uint64_t value = 0;
    friend constexpr auto operator<=>(Revision, Revision) = default;
};

/// A topology chunk of 8x8x8 bricks. Ordered (x, y, z) lexicographically, the key order of maps.
struct ChunkCoord {
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::int64_t z = 0;
    friend constexpr auto operator<=>(const ChunkCoord&, const ChunkCoord&) = default;
};

/// A brick of the world: each cell axis shifted right by 5. Ordered (x, y, z) lexicographically.
struct BrickCoord {
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::int64_t z = 0;

    constexpr ChunkCoord chunk() const { return {x >> 3, y >> 3, z >> 3}; }
    friend constexpr auto operator<=>(const BrickCoord&, const BrickCoord&) = default;
};

/// A cell inside its brick, each axis 0..31.
struct BrickLocalCell {
    std::uint8_t x = 0;
    std::uint8_t y = 0;
    std::uint8_t z = 0;

    /// Linear cell index x + 32y + 1024z, the order of every brick cell array.
    constexpr std::uint32_t index() const {
        return std::uint32_t{x} + kBrickEdge * std::uint32_t{y} + kBrickEdge * kBrickEdge * std::uint32_t{z};
    }
    /// The one-word form x | y << 8 | z << 16.
    constexpr std::uint32_t packed() const {
        return std::uint32_t{x} | std::uint32_t{y} << 8 | std::uint32_t{z} << 16;
    }
    /// The local cell of a linear index (taken modulo the brick size).
    static constexpr BrickLocalCell from_index(std::uint32_t index) {
        return {static_cast<std::uint8_t>(index & 31), static_cast<std::uint8_t>((index >> 5) & 31),
                static_cast<std::uint8_t>((index >> 10) & 31)};
    }
    friend constexpr auto operator<=>(const BrickLocalCell&, const BrickLocalCell&) = default;
};

struct SplitCell;

/// A cell of the world; y is up.
struct GlobalCell {
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::int64_t z = 0;

    /// The brick (each axis >> 5) and the local cell (each axis & 31).
    constexpr SplitCell split() const;
    /// The cell at `local` inside `brick`.
    static constexpr GlobalCell from_parts(BrickCoord brick, BrickLocalCell local) {
        return {brick.x * 32 + local.x, brick.y * 32 + local.y, brick.z * 32 + local.z};
    }
    friend constexpr auto operator<=>(const GlobalCell&, const GlobalCell&) = default;
};

struct SplitCell {
    BrickCoord brick;
    BrickLocalCell local;
};

constexpr SplitCell GlobalCell::split() const {
    return {BrickCoord{x >> 5, y >> 5, z >> 5},
            BrickLocalCell{static_cast<std::uint8_t>(x & 31), static_cast<std::uint8_t>(y & 31),
                           static_cast<std::uint8_t>(z & 31)}};
}

/// Canonical voxel order: ascending z, then y, then x, as signed values.
template <typename C>
constexpr bool canonical_less(const C& a, const C& b) {
    if (a.z != b.z)
        return a.z < b.z;
    if (a.y != b.y)
        return a.y < b.y;
    return a.x < b.x;
}

/// Comparator object for canonical order.
struct CanonicalLess {
    template <typename C>
    constexpr bool operator()(const C& a, const C& b) const {
        return canonical_less(a, b);
    }
};

// Diagnostic text forms: "GlobalCell { x: 1, y: 2, z: 3 }", "Revision(5)" and alike.
std::string to_string(const GlobalCell& cell);
std::string to_string(const BrickCoord& coord);
std::string to_string(const ChunkCoord& coord);
std::string to_string(const BrickLocalCell& cell);
std::string to_string(Revision revision);

} // namespace quarn_voxel

#define QUARN_VOXEL_TO_STRING_FORMATTER(T)                                                         \
    template <>                                                                                    \
    struct fmt::formatter<T> : fmt::formatter<std::string> {                                      \
        auto format(const T& value, fmt::format_context& ctx) const {                              \
            return fmt::formatter<std::string>::format(::quarn_voxel::to_string(value), ctx);       \
        }                                                                                          \
    }

QUARN_VOXEL_TO_STRING_FORMATTER(quarn_voxel::GlobalCell);
QUARN_VOXEL_TO_STRING_FORMATTER(quarn_voxel::BrickCoord);
QUARN_VOXEL_TO_STRING_FORMATTER(quarn_voxel::ChunkCoord);
QUARN_VOXEL_TO_STRING_FORMATTER(quarn_voxel::BrickLocalCell);
QUARN_VOXEL_TO_STRING_FORMATTER(quarn_voxel::Revision);
