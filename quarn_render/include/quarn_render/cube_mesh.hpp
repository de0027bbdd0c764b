#pragma once
// The shared unit cube, the merge of ground-cover cubes into longer boxes, and the order in which
// a depth-writing pass draws a list of cubes.

#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include <quarn_render/camera.hpp>
#include <quarn_render/cube_instance.hpp>

namespace quarn_render {

/// Unit cube vertex (32 bytes): 0: position 3 × f32 | 12: normal 3 × f32 | 24: local_uv 2 × f32.
struct CubeVertex {
    std::array<float, 3> position{};
    std::array<float, 3> normal{};
    std::array<float, 2> local_uv{};

    friend bool operator==(const CubeVertex&, const CubeVertex&) = default;
};
static_assert(sizeof(CubeVertex) == 32);

struct UnitCubeMesh {
    std::array<CubeVertex, 24> vertices;
    std::array<std::uint16_t, 36> indices;
};

/// Edge 1 centred on the origin, faces +x, −x, +y, −y, +z, −z, counter-clockwise from outside.
UnitCubeMesh unit_cube_mesh();

/// Identity-rotated 0.25 m cubes centred in grid cells join along x into boxes (after every cube
/// that does not qualify, which keeps its place in the input order).
std::vector<CubeInstance> merge_cover_columns(std::span<const CubeInstance> instances);

/// Sorts (distance, index) pairs by distance, then index, so equal distances keep list order and
/// the order is the same from frame to frame; NaN distances (what a frustum test cannot reject) last.
void sort_nearest_first(std::vector<std::pair<float, std::uint32_t>>& order);

/// The cubes whose bounding sphere meets the frustum, nearest the eye first (equal distances in list
/// order), into `out`; `order` is scratch. A cube wholly outside adds no fragment, and a fragment
/// behind one drawn before it fails the depth test before it is shaded.
void nearest_visible_cubes(std::span<const CubeInstance> cubes, const Frustum& frustum, const Vec3& eye,
                           std::vector<CubeInstance>& out, std::vector<std::pair<float, std::uint32_t>>& order);

} // namespace quarn_render
