#pragma once
// Meshing bricks (at a level-of-detail stride) and whole volumes into terrain meshes, with the
// read set of bricks, states and revisions each mesh depends on.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <quarn_core/numeric.hpp>
#include <quarn_jobs/token.hpp>
#include <quarn_voxel/volume.hpp>

#include <quarn_mesh/greedy.hpp>
#include <quarn_mesh/mesh.hpp>
#include <quarn_mesh/sample.hpp>

namespace quarn_mesh {

/// The result of both builders.
struct MeshBuild {
    MeshData mesh;
    /// The quads the mesh was made from, in mesh order.
    std::vector<FaceQuad> quads;
    /// Tag words 0 and 1 hold the caller's two values, words 2 and 3 are zero.
    quarn_jobs::TokenSet read_set;
    std::uint64_t quad_count = 0;
    std::uint64_t vertex_count = 0;
    /// Index count / 3.
    std::uint64_t triangle_count = 0;
    /// Exposed faces x (cell size x stride)^2.
    double surface_area_m2 = 0.0;
    /// Faces of solid cells whose neighbour is not solid, before merging.
    std::uint64_t exposed_faces = 0;
    /// Exposed faces whose neighbour's brick is absent or failed.
    std::uint64_t unavailable_faces = 0;
    bool greedy = true;
};

struct MeshBuildError {
    /// The brick lies outside -2^58 <= c < 2^58 - 1.
    struct BrickOutOfRange {
        BrickCoord coord;
        friend bool operator==(const BrickOutOfRange&, const BrickOutOfRange&) = default;
    };
    /// The cells a volume mesh needs, over the limit.
    struct TooManyCells {
        quarn_core::u128 cells = 0;
        quarn_core::u128 limit = 0;
        friend bool operator==(const TooManyCells&, const TooManyCells&) = default;
    };

    std::variant<BrickOutOfRange, TooManyCells> value;

    static MeshBuildError brick_out_of_range(BrickCoord coord) { return {BrickOutOfRange{coord}}; }
    static MeshBuildError too_many_cells(quarn_core::u128 cells, quarn_core::u128 limit) {
        return {TooManyCells{cells, limit}};
    }

    template <typename T>
    bool is() const {
        return std::holds_alternative<T>(value);
    }
    /// "brick BrickCoord { x: .., y: .., z: .. } is outside the meshable range" or
    /// "volume mesh needs N cells, more than the limit of L".
    std::string message() const;
    friend bool operator==(const MeshBuildError&, const MeshBuildError&) = default;
};

/// Metres per cell of the volume: 0.25, or 0.0625 for a non-zero cell-size code.
double cell_size_m(const Volume& volume);

/// Meshes one brick at stride 1, 2, 4 or 8 (any other stride is an invariant failure). Set bits
/// of `clip_mask` make the cells beyond those sides of the brick empty, so faces close seams
/// towards neighbours meshed at another level of detail. Fails with BrickOutOfRange.
std::expected<MeshBuild, MeshBuildError> build_brick_mesh(const Volume& volume, BrickCoord brick, int stride,
                                                          std::uint8_t clip_mask, std::uint64_t tag0,
                                                          std::uint64_t tag1);

/// build_brick_mesh into `out`, replacing its contents and reusing its buffers, for callers that
/// recycle meshes. Fails with BrickOutOfRange, leaving `out` unspecified.
std::expected<void, MeshBuildError> build_brick_mesh_into(MeshBuild& out, const Volume& volume, BrickCoord brick,
                                                          int stride, std::uint8_t clip_mask, std::uint64_t tag0,
                                                          std::uint64_t tag1);

/// Meshes every loaded brick at full resolution, merged greedily when `greedy` is set. Fails
/// with TooManyCells when bricks x 32768 exceeds `cell_limit`, then with BrickOutOfRange.
std::expected<MeshBuild, MeshBuildError> build_volume_mesh(const Volume& volume, std::uint64_t tag0,
                                                           std::uint64_t tag1, quarn_core::u128 cell_limit,
                                                           bool greedy);

/// Resident tokens for the listed bricks that are loaded, then a token (resident, absent or
/// failed) for each of their 26 neighbours within the bounds that is not listed itself.
quarn_jobs::TokenSet mesh_read_set(const Volume& volume, std::span<const BrickCoord> bricks, std::uint64_t tag0,
                                   std::uint64_t tag1);

} // namespace quarn_mesh
