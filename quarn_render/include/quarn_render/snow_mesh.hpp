#pragma once
// The ground snow mesher: one snow chunk (16 × 16 columns of 0.25 m on one ground level) to flat
// top faces and the walls where its snow stands above its neighbours'.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include <quarn_render/scene_vertex.hpp>

namespace quarn_render::snow_mesh {

/// A snow chunk: tile x and z (column >> 4) and the cell y of the ground it lies on.
struct SnowChunkKey {
    std::int32_t tile_x = 0;
    std::int32_t tile_z = 0;
    std::int32_t level = 0;

    friend auto operator<=>(const SnowChunkKey&, const SnowChunkKey&) = default;
};

struct SnowChunkKeyHash {
    std::size_t operator()(const SnowChunkKey& key) const noexcept;
};

/// A footprint pressed into the snow.
struct SnowFootprint {
    float x = 0;        ///< world metres
    float z = 0;        ///< world metres
    float heading = 0;  ///< radians
    float strength = 0; ///< above 1 acts as 1, negative as 0

    friend bool operator==(const SnowFootprint&, const SnowFootprint&) = default;
};
/// The replica's name for a footprint handed to the mesher.
using SnowFootprintMark = SnowFootprint;

inline constexpr std::size_t kChunkColumns = 256;

struct SnowChunkInput {
    std::vector<SnowFootprint> footprints;
    /// Per column (index row × 16 + column, row along z), in 1/65536 m; 0 = no snow.
    std::array<std::uint16_t, kChunkColumns> depth{};
    std::int32_t chunk_x = 0;  ///< first column 16 × chunk_x
    std::int32_t chunk_z = 0;
    std::int32_t ground_y = 0;  ///< snow rests on the top face of this 0.25 m cell layer
    std::uint8_t level = 0;     ///< 0: one cell per column; 1: 4 × 4 cells per column
};

/// Neighbour states in the low byte of a lookup answer.
enum class NeighbourState : std::uint8_t { Blocked = 0, OpenAir = 1, Snow = 2 };

/// Answers (column x, column z, ground y) with the state in bits 0–7, the holding chunk's level in
/// bits 8–15 and its depth at that column in bits 16–31.
using SnowNeighbourLookup = std::function<std::uint32_t(std::int64_t, std::int64_t, std::int32_t)>;

/// Builds a lookup answer.
constexpr std::uint32_t neighbour_answer(NeighbourState state, std::uint8_t level = 0,
                                         std::uint16_t depth = 0) {
    return static_cast<std::uint32_t>(state) | (std::uint32_t{level} << 8) |
           (std::uint32_t{depth} << 16);
}

/// Appends the chunk's mesh (indices count from the first vertex of `vertices`); nothing when every
/// depth is 0. The level must be 0 or 1.
void build_chunk(const SnowChunkInput& input, const SnowNeighbourLookup& lookup,
                 std::vector<SceneVertex>& vertices, std::vector<std::uint32_t>& indices);

} // namespace quarn_render::snow_mesh
