#pragma once
// The bricks the terrain-rebuild worker looks at, the cache of their meshes, and the tests it
// makes on them: which bricks are in view, whether a cached mesh's read set is still current,
// and which faces border a brick meshed at another level of detail.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <quarn_jobs/token.hpp>
#include <quarn_mesh/build.hpp>
#include <quarn_voxel/cell.hpp>
#include <quarn_voxel/volume.hpp>

namespace quarn_client::window {

using quarn_voxel::BrickCoord;
using quarn_voxel::Volume;

struct BrickCoordHash {
    std::size_t operator()(const BrickCoord& c) const noexcept {
        std::uint64_t h = static_cast<std::uint64_t>(c.x) * 0x9E3779B97F4A7C15ull;
        h ^= static_cast<std::uint64_t>(c.y) * 0xC2B2AE3D27D4EB4Full + (h << 6) + (h >> 2);
        h ^= static_cast<std::uint64_t>(c.z) * 0x165667B19E3779F9ull + (h << 6) + (h >> 2);
        return static_cast<std::size_t>(h ^ (h >> 29));
    }
};

using BrickSet = std::unordered_set<BrickCoord, BrickCoordHash>;
/// Level of detail (0..2) of every brick of one pass's view list.
using LevelPlan = std::unordered_map<BrickCoord, std::uint8_t, BrickCoordHash>;

/// One cached brick mesh: the mesher's whole result and what it was built with.
struct ChunkMeshEntry {
    quarn_mesh::MeshBuild mesh;
    std::uint8_t level = 0;
    std::uint8_t mask = 0;
    /// The volume change stamp at which the read set was last found current (0: never). Stamps
    /// are unique per volume state, so an equal stamp spares the token checks.
    std::uint64_t verified_stamp = 0;
    /// read_set_box of the read set, once worked out (none: not yet, or an empty set).
    std::optional<std::array<BrickCoord, 2>> read_box;
};
using ChunkMeshCache = std::unordered_map<BrickCoord, ChunkMeshEntry, BrickCoordHash>;

/// The centre of a brick in metres, at the ordinary 8 m brick edge whatever the cell size.
std::array<double, 3> brick_centre_m(const BrickCoord& b);

/// True while every token still matches `volume`: a resident token a resident brick of the same
/// revision, an absent token an absent or out-of-bounds brick, a failed token a failed brick.
bool read_set_current(const quarn_jobs::TokenSet& read_set, const Volume& volume);

/// read_set_current for a cached entry, through its verified stamp first.
bool entry_current(const ChunkMeshEntry& entry, const Volume& volume);

/// The bricks whose slots differ between the volume state named by `stamp` and a later state:
/// present in only one of them, or of another kind or revision. Sorted.
struct BrickChanges {
    std::uint64_t stamp = 0;
    std::vector<BrickCoord> bricks;
    /// The box around `bricks`, inclusive; meaningless while it is empty.
    BrickCoord lo{}, hi{};
};

/// The slots of the last volume state seen, chunk by chunk, to tell what the next state changed.
/// Chunk stamps are renewed with every change to a chunk, so only chunks whose stamp moved are
/// compared slot by slot.
class BrickChangeLog {
public:
    /// The changes from the state seen last to `volume` (stamp 0 before the first state).
    const BrickChanges& advance(const Volume& volume);

private:
    struct ChunkRecord {
        std::uint64_t stamp = 0;
        /// (x, y, z) order, as the chunk holds them.
        std::vector<std::pair<BrickCoord, quarn_voxel::BrickState>> slots;
    };
    std::uint64_t m_stamp = 0;
    std::map<quarn_voxel::ChunkCoord, ChunkRecord> m_chunks;
    BrickChanges m_changes;
};

/// The box the tokens of `read_set` name, inclusive; none for an empty set.
std::optional<std::array<BrickCoord, 2>> read_set_box(const quarn_jobs::TokenSet& read_set);

/// entry_current where an entry verified at `since.stamp` checks only the tokens of the bricks
/// changed since: the others name bricks that are as they were.
bool entry_current(const ChunkMeshEntry& entry, const Volume& volume, const BrickChanges& since);

/// The loaded bricks (uniform, dense or palette) of the box around the viewer: the view distance
/// horizontally (a square), 96 m below and 32 m above, at 0.25 m cells whatever the volume's cell
/// size; z outermost, then y, then x. Reads the process-wide view distance.
std::vector<BrickCoord> bricks_within_view(const Volume& volume, const std::array<double, 3>& viewer);
/// The same with the view distance given, metres.
std::vector<BrickCoord> bricks_within_view(const Volume& volume, const std::array<double, 3>& viewer,
                                           float view_distance_m);

/// Bit 2i when the brick one step down axis i is planned at another level, bit 2i + 1 for one
/// step up (bits 0 −x, 1 +x, 2 −y, 3 +y, 4 −z, 5 +z); 0 for an empty plan.
std::uint8_t neighbour_mismatch_mask(const BrickCoord& b, std::uint8_t level, const LevelPlan& plan);
/// The same bits with each neighbour's level from `level_of` (255: not planned).
template <class LevelOf>
std::uint8_t neighbour_mismatch_mask_by(const BrickCoord& b, std::uint8_t level, const LevelOf& level_of) {
    std::uint8_t mask = 0;
    for (int axis = 0; axis < 3; ++axis) {
        for (int up = 0; up < 2; ++up) {
            BrickCoord n = b;
            std::int64_t& c = axis == 0 ? n.x : axis == 1 ? n.y : n.z;
            c += up ? 1 : -1;
            const std::uint8_t other = level_of(n);
            if (other != 0xFF && other != level)
                mask |= static_cast<std::uint8_t>(1u << (2 * axis + up));
        }
    }
    return mask;
}

} // namespace quarn_client::window
