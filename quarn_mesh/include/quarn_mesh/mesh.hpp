#pragma once
// Face geometry, merged face rectangles and the 40-byte terrain vertex the renderer consumes.

#include <array>
#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

#include <quarn_voxel/cell.hpp>

namespace quarn_mesh {

using quarn_voxel::MaterialId;

/// A face direction 0..5: -X, +X, -Y, +Y, -Z, +Z.
enum class FaceDir : std::uint8_t { NegX = 0, PosX = 1, NegY = 2, PosY = 3, NegZ = 4, PosZ = 5 };

inline constexpr int kFaceDirs = 6;

/// The geometry of one face direction. Axes are 0 = x, 1 = y, 2 = z. u x v points along the
/// normal, so corners (u, v), (u + du, v), (u + du, v + dv), (u, v + dv) run counter-clockwise
/// seen from outside.
struct FaceGeometry {
    std::array<std::int8_t, 3> normal;
    std::uint8_t normal_axis;
    /// 1 when the face's plane is the owning cell's coordinate + 1 along the normal axis.
    std::uint8_t plane_offset;
    std::uint8_t u_axis;
    std::uint8_t v_axis;
};

inline constexpr std::array<FaceGeometry, kFaceDirs> kFaceGeometry = {{
    {{-1, 0, 0}, 0, 0, 2, 1},
    {{1, 0, 0}, 0, 1, 1, 2},
    {{0, -1, 0}, 1, 0, 0, 2},
    {{0, 1, 0}, 1, 1, 2, 0},
    {{0, 0, -1}, 2, 0, 1, 0},
    {{0, 0, 1}, 2, 1, 0, 1},
}};

constexpr const FaceGeometry& geometry(FaceDir dir) { return kFaceGeometry[static_cast<std::uint8_t>(dir)]; }

/// One merged rectangle of faces, in region cell units.
struct FaceQuad {
    std::int64_t plane = 0;
    std::int64_t u = 0;
    std::int64_t v = 0;
    std::int64_t du = 1;
    std::int64_t dv = 1;
    /// Occlusion 0 (closed) to 3 (open) of corners 0..3.
    std::array<std::uint8_t, 4> ao{};
    MaterialId material = 0;
    FaceDir face = FaceDir::NegX;

    friend constexpr bool operator==(const FaceQuad&, const FaceQuad&) = default;
};

/// The terrain vertex, 40 bytes little-endian, fields back to back:
///   0  local_uv  2 x f32  corner u, v in region cell units
///   8  position  3 x f32  corner cell coordinates times the scale, metres
///  20  normal    3 x f32
///  32  material  u32      MaterialId zero-extended
///  36  ao        f32      min(ao, 3) / 3 * 0.65 + 0.35
struct MeshVertex {
    // Left uninitialised so that sizing a vertex buffer does not first zero it.
    MeshVertex() {}
    MeshVertex(std::array<float, 2> uv, std::array<float, 3> p, std::array<float, 3> n, std::uint32_t m, float a)
        : local_uv(uv), position(p), normal(n), material(m), ao(a) {}

    std::array<float, 2> local_uv;
    std::array<float, 3> position;
    std::array<float, 3> normal;
    std::uint32_t material;
    float ao;
};
static_assert(sizeof(MeshVertex) == 40);
static_assert(std::is_trivially_copyable_v<MeshVertex>);

/// Four vertices and six indices per quad.
struct MeshData {
    std::vector<MeshVertex> vertices;
    std::vector<std::uint32_t> indices;
};

/// The vertex occlusion factor of a corner value: 0.35 fully occluded to 1.0 open.
float occlusion_factor(std::uint8_t ao);

/// Turns quads into vertices (corners in quad order) and indices base + 0, 1, 2, 0, 2, 3.
/// `scale` is metres per region cell.
MeshData quads_to_mesh(std::span<const FaceQuad> quads, double scale);
/// quads_to_mesh into `out`, replacing its contents and reusing its buffers.
void quads_to_mesh_into(std::span<const FaceQuad> quads, double scale, MeshData& out);

} // namespace quarn_mesh
