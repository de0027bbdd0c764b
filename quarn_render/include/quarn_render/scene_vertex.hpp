#pragma once
// The renderer's mesh vertex. Byte layout (40 bytes, little-endian, uploaded as is):
//   0: position 3 × f32 (m, world) | 12: normal 3 × f32 | 24: local_uv 2 × f32 | 32: ao f32 |
//   36: material u32 (a material id, or a snow id from SNOW_BASE up)

#include <array>
#include <cstdint>
#include <type_traits>
#include <vector>

namespace quarn_render {

/// Loose ground snow; SNOW_BASE + 1 is packed (footprint floor) snow. Not looked up in the table.
inline constexpr std::uint32_t SNOW_BASE = 0xFFFF0000u;

struct SceneVertex {
    std::array<float, 3> position{};
    std::array<float, 3> normal{};
    std::array<float, 2> local_uv{};
    float ao = 1;
    std::uint32_t material = 0;

    friend bool operator==(const SceneVertex&, const SceneVertex&) = default;
};
static_assert(sizeof(SceneVertex) == 40);
static_assert(std::is_trivially_copyable_v<SceneVertex>);

/// A mesh ready for the GPU: vertices and u32 indices into them.
struct SceneMesh {
    std::vector<SceneVertex> vertices;
    std::vector<std::uint32_t> indices;
};

} // namespace quarn_render
