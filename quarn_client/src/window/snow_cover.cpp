/*
 * Keeps the snow chunks around the viewer and turns them into meshes a slice at a time. update()
 * filters the replicated frames, checks their columns against the terrain, evicts entries it did
 * not see, and rebuilds the chunks whose neighbourhood hash differs from the one they were built
 * with, nearest first and within a time budget. Its result lists new meshes and keys to remove,
 * which the caller must both apply to the scene. Entries persist between calls, so work left over
 * by the budget is picked up by the next one.
 */
#include <quarn_client/window/snow_cover.hpp>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include <quarn_core/numeric.hpp>

namespace quarn_client::window {
namespace {

namespace snow_mesh = quarn_render::snow_mesh;
using quarn_voxel::BrickCoord;
using quarn_voxel::GlobalCell;

constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;
constexpr std::uint64_t kNearMix = 0x1efac7090aef4a21ULL;
// Below 14 a chunk turns near and above 18 it turns coarse. In between it keeps what it had, so a
// viewer pacing around one distance does not trigger a rebuild at each crossing.
constexpr float kNearBelow = 14.0f;
constexpr float kCoarseAbove = 18.0f;
constexpr float kKeepMargin = 8.0f;
constexpr double kPi = 3.14159265358979323846;

// FNV-1a over the eight bytes, lowest first, taken by shifts so the result does not depend on the
// machine's byte order.
std::uint64_t fnv_u64(std::uint64_t h, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) {
        h ^= (value >> (8 * i)) & 0xFF;
        h *= kFnvPrime;
    }
    return h;
}

// Stands for a missing neighbour, with the same result as hashing a value of all one bits.
// Skipping the neighbour instead would make the hash blind to which side is empty.
std::uint64_t fnv_absent(std::uint64_t h) {
    for (int i = 0; i < 8; ++i) {
        h ^= 0xFF;
        h *= kFnvPrime;
    }
    return h;
}

std::uint64_t fnv_entry(std::uint64_t h, const SnowCoverEntry& entry) {
    h = fnv_u64(h, entry.input.sequence);
    h = fnv_u64(h, entry.input.terrain_stamp);
    h ^= entry.near ? 1u : 0u;
    return h * kNearMix;
}

// Neighbour coordinates are computed in 64 bits and narrowed here, so a step beyond the edge of
// the 32-bit range gives no tile instead of wrapping to the far side.
std::optional<std::int32_t> to_i32(std::int64_t v) {
    if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return static_cast<std::int32_t>(v);
}

/// Distance on one axis from v to the interval [lo, lo + 4].
float axis_distance(float v, float lo) {
    // A tile is 16 columns of 0.25 wide, which makes 4.
    const float hi = lo + 4.0f;
    if (v < lo)
        return lo - v;
    if (v > hi)
        return v - hi;
    return 0.0f;
}

// Unresolved means the terrain is not known well enough to decide, as opposed to Rejected, where
// known cells rule the snow out.
enum class ColumnSupport : std::uint8_t { Supported, Rejected, Unresolved };

// Snow needs a solid cell at the level and an empty one above it. An unavailable cell leaves the
// answer open unless the other cell already settles it: empty ground rejects whatever lies above,
// while solid ground under an unavailable cell stays unresolved.
ColumnSupport column_support(const quarn_voxel::Volume& volume, std::int64_t x, std::int64_t level, std::int64_t z) {
    const auto below = volume.sample(GlobalCell{x, level, z});
    if (!below)
        return ColumnSupport::Unresolved;
    const auto above = volume.sample(GlobalCell{x, level + 1, z});
    if (above) {
        if (below->is_solid() && above->is_empty())
            return ColumnSupport::Supported;
        if (below->is_empty() || (above->is_solid() && !below->is_unavailable()))
            return ColumnSupport::Rejected;
        return ColumnSupport::Unresolved;
    }
    // Above the bounds there is open sky.
    const bool above_top = volume.bounds() && (level + 1) > volume.bounds()->max.y * 32 + 31;
    if (below->is_solid() && above_top)
        return ColumnSupport::Supported;
    if (below->is_empty())
        return ColumnSupport::Rejected;
    return ColumnSupport::Unresolved;
}

} // namespace

// Condenses the revisions of the brick holding the ground cell and the brick holding the cell
// above into one number, so that a terrain edit makes update() prepare the chunk again. The two
// bricks differ only where the level is the top layer of a brick, for instance 31 with 32 above.
std::uint64_t snow_terrain_stamp(const quarn_voxel::Volume& volume, const quarn_replica::SnowChunkKey& key) {
    const std::int64_t x = std::int64_t{16} * key.tile_x;
    const std::int64_t z = std::int64_t{16} * key.tile_z;
    const auto ground = volume.brick_revision(GlobalCell{x, key.level, z}.split().brick);
    std::uint64_t a;
    if (!ground)
        a = ~std::uint64_t{0};
    else if (!*ground)
        a = 0;
    else
        a = std::rotl((*ground)->value + 1, 17);
    const auto upper = volume.brick_revision(GlobalCell{x, std::int64_t{key.level} + 1, z}.split().brick);
    if (!upper)
        return ~a;
    if (!*upper)
        return a;
    return a ^ ((*upper)->value + 1);
}

// Builds the depth of each column and the footprints of one tile from a frame. The previous
// levels, null for a new chunk, matter only for columns whose terrain is unresolved.
SnowChunkInput SnowCover::prepare_chunk(const quarn_protocol::SnowSurfaceFrame& frame, std::uint64_t terrain_stamp,
                                        const quarn_voxel::Volume& volume,
                                        const std::array<std::uint16_t, kSnowChunkColumns>* previous) {
    SnowChunkInput input;
    input.epoch = frame.epoch;
    input.sequence = frame.snapshot_sequence;
    input.terrain_stamp = terrain_stamp;
    std::array<bool, kSnowChunkColumns> supported{};
    const std::int64_t base_x = std::int64_t{16} * frame.tile_x;
    const std::int64_t base_z = std::int64_t{16} * frame.tile_z;

    std::vector<const quarn_protocol::SnowSurface*> kept;
    for (const quarn_protocol::SnowSurface& surface : frame.surfaces) {
        const auto& mask = surface.face_mask;
        // Surfaces at another height than the frame, deeper than 32768 (half a metre in units of
        // 1/65536) or without a column are left out, and the footprints that refer to them fall
        // away below.
        if (surface.y != frame.y || surface.depth > 32768 || (mask[0] | mask[1] | mask[2] | mask[3]) == 0)
            continue;
        kept.push_back(&surface);
        for (unsigned word = 0; word < 4; ++word) {
            // Visits the set bits from the lowest up, clearing one per round. Columns run along x
            // first: bit 5 of word 1 is column 69, which is x 5 and z 4 within the tile.
            for (std::uint64_t bits = mask[word]; bits != 0; bits &= bits - 1) {
                const unsigned column = word * 64 + static_cast<unsigned>(std::countr_zero(bits));
                const std::int64_t x = base_x + (column & 15);
                const std::int64_t z = base_z + (column >> 4);
                switch (column_support(volume, x, frame.y, z)) {
                case ColumnSupport::Supported:
                    input.levels[column] = surface.depth;
                    supported[column] = true;
                    break;
                case ColumnSupport::Rejected:
                    ++input.rejected_columns;
                    input.levels[column] = 0;
                    break;
                case ColumnSupport::Unresolved:
                    ++input.unresolved_columns;
                    // Snow already shown stays, at its new depth, while the terrain is unknown,
                    // but none appears on a column that had none. This avoids snow blinking out
                    // during a terrain reload.
                    input.levels[column] = previous && (*previous)[column] != 0 ? surface.depth : 0;
                    break;
                }
            }
        }
    }

    for (const quarn_protocol::SnowFootprint& footprint : frame.footprints) {
        const auto surface = std::find_if(kept.begin(), kept.end(), [&](const quarn_protocol::SnowSurface* s) {
            return s->key == footprint.surface_key;
        });
        // A footprint needs a kept surface at its own height and more than 131 units of snow; 132
        // units are the first to reach 2 mm.
        if (surface == kept.end() || (*surface)->depth <= 131 || footprint.y != (*surface)->y)
            continue;
        const std::int64_t lx = std::int64_t{footprint.x} - base_x;
        const std::int64_t lz = std::int64_t{footprint.z} - base_z;
        // Marks outside the tile or on a column that is not supported are dropped, so an
        // unresolved column can show snow but gets no new footprints.
        if (lx < 0 || lx > 15 || lz < 0 || lz > 15 || !supported[static_cast<std::size_t>(lz * 16 + lx)])
            continue;
        // Cell and fine offset are added in double before narrowing: cell 10 with a fine offset of
        // 120 gives 2.5 + 0.12 = 2.62. A heading of 16384 becomes a quarter turn, and a mark of
        // 255 becomes 1.
        input.marks.push_back(SnowFootprintMark{
            static_cast<float>(static_cast<double>(footprint.x) * 0.25 + footprint.fine_x * 0.001),
            static_cast<float>(static_cast<double>(footprint.z) * 0.25 + footprint.fine_z * 0.001),
            static_cast<float>(footprint.heading * kPi / 32768.0),
            static_cast<float>(footprint.mark) / 255.0f,
        });
    }
    return input;
}

// Covers the entry and its four side neighbours in a fixed order, because the mesh at a tile's
// border depends on the snow next to it. A neighbour that appears, goes or changes therefore
// alters the hash and causes a rebuild.
std::uint64_t SnowCover::neighbourhood_hash(const SnowCoverEntry& entry) const {
    std::uint64_t h = fnv_entry(kFnvOffset, entry);
    const std::array<std::array<std::int64_t, 2>, 4> steps{{{1, 0}, {-1, 0}, {0, 1}, {0, -1}}};
    for (const auto& step : steps) {
        const auto nx = to_i32(std::int64_t{entry.key.tile_x} + step[0]);
        const auto nz = to_i32(std::int64_t{entry.key.tile_z} + step[1]);
        const auto found = nx && nz ? m_entries.find(quarn_replica::SnowChunkKey{*nx, *nz, entry.key.level}) : m_entries.end();
        h = found == m_entries.end() ? fnv_absent(h) : fnv_entry(h, found->second);
    }
    return h;
}

SnowMeshUpdate SnowCover::update(std::span<const quarn_replica::SharedSnowFrame> chunks, const quarn_voxel::Volume& terrain,
                                 const std::array<float, 3>& viewer, Duration budget) {
    SnowMeshUpdate out;
    // Distances cannot be judged from a viewer that is not finite, and terrain of another cell
    // size does not fit the fixed 0.25 columns. The cover is emptied, and its keys are reported as
    // removed whether or not they had a mesh.
    if (!std::isfinite(viewer[0]) || !std::isfinite(viewer[1]) || !std::isfinite(viewer[2]) ||
        terrain.cell_size_code() != 0) {
        out.removed.reserve(m_entries.size());
        for (const auto& [key, entry] : m_entries)
            out.removed.push_back(key);
        m_entries.clear();
        m_stats = {};
        return out;
    }

    ++m_pass;
    std::uint64_t epoch = 0;
    // The highest epoch among the frames wins. Entries whose frames belong to an older one are not
    // marked as seen and are evicted further down.
    for (const quarn_replica::SharedSnowFrame& frame : chunks)
        epoch = std::max(epoch, frame->epoch);

    std::uint64_t accepted = 0;
    for (const quarn_replica::SharedSnowFrame& frame : chunks) {
        if (frame->schema != 26 || frame->epoch != epoch)
            continue;
        if (accepted >= kSnowMaxChunksPerPass)
            break;
        const quarn_replica::SnowChunkKey key{frame->tile_x, frame->tile_z, frame->y};
        const float dx = axis_distance(viewer[0], 4.0f * static_cast<float>(key.tile_x));
        const float dz = axis_distance(viewer[2], 4.0f * static_cast<float>(key.tile_z));
        // Distance is horizontal, to the nearest edge of the tile, and 0 for a viewer above or
        // below it.
        const float distance = std::sqrt(dx * dx + dz * dz);
        auto found = m_entries.find(key);
        // Known chunks get 8 more than new ones: with a radius of 96 a chunk enters at 96 and
        // leaves beyond 104, so moving along the edge does not build and drop it repeatedly.
        const float limit = found != m_entries.end() ? m_radius + kKeepMargin : m_radius;
        if (distance > limit)
            continue;
        ++accepted;
        const std::uint64_t stamp = snow_terrain_stamp(terrain, key);
        bool changed = false;
        if (found == m_entries.end()) {
            SnowCoverEntry entry;
            entry.key = key;
            entry.input = prepare_chunk(*frame, stamp, terrain, nullptr);
            entry.near = distance < kNearBelow;
            found = m_entries.emplace(key, std::move(entry)).first;
            changed = true;
        } else {
            SnowChunkInput& input = found->second.input;
            if (input.epoch != frame->epoch || input.sequence != frame->snapshot_sequence ||
                input.terrain_stamp != stamp) {
                // The old levels are read through a pointer into the very object being assigned.
                // This works because prepare_chunk fills a separate result, and the assignment
                // happens after it returns.
                input = prepare_chunk(*frame, stamp, terrain, &input.levels);
                changed = true;
            }
        }
        SnowCoverEntry& entry = found->second;
        entry.last_seen = m_pass;
        entry.distance = distance;
        // At distance 16 a chunk approached from afar is still coarse, while one the viewer is
        // leaving is still near.
        const bool near = distance < kNearBelow ? true : distance > kCoarseAbove ? false : entry.near;
        changed = changed || near != entry.near;
        entry.near = near;
        if (changed) {
            entry.changed_pass = m_pass;
            entry.snow_columns = 0;
            entry.deepest = 0;
            for (std::uint16_t level : entry.input.levels) {
                entry.snow_columns += level != 0 ? 1 : 0;
                entry.deepest = std::max(entry.deepest, level);
            }
        }
    }

    float min_distance = std::numeric_limits<float>::infinity();
    std::vector<quarn_replica::SnowChunkKey> gone;
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        min_distance = std::min(min_distance, it->second.distance);
        if (it->second.last_seen != m_pass) {
            // An entry evicted before its mesh was built has nothing in the scene, so its key is
            // not reported.
            if (it->second.has_mesh)
                out.removed.push_back(it->first);
            gone.push_back(it->first);
            it = m_entries.erase(it);
        } else {
            ++it;
        }
    }

    // The hash of an entry depends on it and its four neighbours only: recompute it where one
    // of them changed, appeared or went.
    const auto touch_neighbours = [&](const quarn_replica::SnowChunkKey& key) {
        const std::array<std::array<std::int64_t, 2>, 4> steps{{{1, 0}, {-1, 0}, {0, 1}, {0, -1}}};
        for (const auto& step : steps) {
            const auto nx = to_i32(std::int64_t{key.tile_x} + step[0]);
            const auto nz = to_i32(std::int64_t{key.tile_z} + step[1]);
            if (!nx || !nz)
                continue;
            const auto found = m_entries.find(quarn_replica::SnowChunkKey{*nx, *nz, key.level});
            // This only marks the neighbour. Hashes are computed later, when insertions and
            // evictions are done, so they see the final set of entries.
            if (found != m_entries.end())
                found->second.affected_pass = m_pass;
        }
    };
    for (const quarn_replica::SnowChunkKey& key : gone)
        touch_neighbours(key);
    for (auto& [key, entry] : m_entries)
        if (entry.changed_pass == m_pass)
            touch_neighbours(key);

    // The pointer refers into m_entries, so nothing may be inserted or erased between collecting
    // the jobs and the end of the build loop.
    struct Job {
        SnowCoverEntry* entry;
        std::uint64_t hash;
    };
    std::vector<Job> jobs;
    for (auto& [key, entry] : m_entries) {
        if (entry.changed_pass == m_pass || entry.affected_pass == m_pass)
            entry.current_hash = neighbourhood_hash(entry);
        // An entry the budget left out earlier keeps its current hash, which still differs from
        // the built one, so it becomes a job again without having changed in this pass.
        if (!entry.built || entry.current_hash != entry.built_hash)
            jobs.push_back({&entry, entry.current_hash});
    }
    // Nearest first, so the snow around the viewer is ready soonest. The key breaks ties and makes
    // the order repeatable.
    std::sort(jobs.begin(), jobs.end(), [](const Job& a, const Job& b) {
        const auto order = std::strong_order(a.entry->distance, b.entry->distance);
        if (order != 0)
            return order < 0;
        return a.entry->key < b.entry->key;
    });

    const auto started = std::chrono::steady_clock::now();
    std::uint64_t built = 0;
    snow_mesh::SnowChunkInput mesher_input;
    // Answers the mesher's questions about columns through neighbour_at(), which reads the
    // prepared depths and not finished meshes. Border geometry therefore does not depend on which
    // of two chunks is built first.
    const snow_mesh::SnowNeighbourLookup lookup = [&](std::int64_t x, std::int64_t z, std::int32_t level) {
        const SnowNeighbour n = neighbour_at(terrain, x, z, level);
        switch (n.kind) {
        case SnowNeighbour::Kind::Snow:
            return snow_mesh::neighbour_answer(snow_mesh::NeighbourState::Snow, n.near ? 1 : 0, n.depth);
        case SnowNeighbour::Kind::Open:
            return snow_mesh::neighbour_answer(snow_mesh::NeighbourState::OpenAir);
        case SnowNeighbour::Kind::Closed:
            break;
        }
        return snow_mesh::neighbour_answer(snow_mesh::NeighbourState::Blocked);
    };
    for (const Job& job : jobs) {
        // The first job runs whatever the budget, so each call with work makes progress, even with
        // a budget of zero.
        if (built > 0 && std::chrono::steady_clock::now() - started >= budget)
            break;
        SnowCoverEntry& entry = *job.entry;
        mesher_input.footprints = entry.input.marks;
        mesher_input.depth = entry.input.levels;
        mesher_input.chunk_x = entry.key.tile_x;
        mesher_input.chunk_z = entry.key.tile_z;
        mesher_input.ground_y = entry.key.level;
        mesher_input.level = entry.near ? 1 : 0;
        quarn_render::SceneMesh mesh;
        snow_mesh::build_chunk(mesher_input, lookup, mesh.vertices, mesh.indices);
        ++built;
        entry.built = true;
        entry.built_hash = job.hash;
        // No triangle came out, so an earlier mesh has to leave the scene. The entry still counts
        // as built and is not tried again until its hash changes.
        if (mesh.indices.size() < 3) {
            if (entry.has_mesh)
                out.removed.push_back(entry.key);
            entry.has_mesh = false;
            entry.triangles = 0;
            entry.footprint_quads = 0;
            continue;
        }
        entry.has_mesh = true;
        entry.triangles = mesh.indices.size() / 3;
        // Footprint quads are recognised by their material and have four vertices each, so 12 such
        // vertices count as 3 quads.
        entry.footprint_quads = static_cast<std::uint64_t>(
                                    std::count_if(mesh.vertices.begin(), mesh.vertices.end(),
                                                  [](const quarn_render::SceneVertex& v) {
                                                      return v.material == quarn_render::SNOW_BASE + 1;
                                                  })) /
                                4;
        out.meshes.push_back({entry.key, std::move(mesh)});
    }
    const float build_ms =
        std::chrono::duration<float, std::milli>(std::chrono::steady_clock::now() - started).count();

    SnowCoverStats stats;
    stats.chunks_accepted = accepted;
    stats.min_distance = min_distance;
    stats.build_ms = build_ms;
    stats.built = built;
    // The renderer keeps calling update() while this is above zero, even if nothing else has
    // changed.
    stats.waiting = jobs.size() - built;
    std::uint16_t deepest = 0;
    for (const auto& [key, entry] : m_entries) {
        if (entry.has_mesh) {
            ++stats.entries_with_mesh;
            if (entry.near)
                ++stats.near_entries_with_mesh;
        }
        stats.snow_columns += entry.snow_columns;
        deepest = std::max(deepest, entry.deepest);
        if (entry.near)
            stats.near_footprint_marks += entry.input.marks.size();
        stats.footprint_quads += entry.footprint_quads;
        stats.unresolved_columns += entry.input.unresolved_columns;
        stats.rejected_columns += entry.input.rejected_columns;
        stats.triangles += entry.triangles;
    }
    // Depth is in units of 1/65536 metre: 32768 * 1000 >> 16 gives 500 mm. The widening to 32 bits
    // holds the product for the largest 16-bit depth.
    stats.deepest_mm = static_cast<std::uint16_t>((std::uint32_t{deepest} * 1000) >> 16);
    m_stats = stats;
    return out;
}

// Says what lies beside a column at the given level: snow with its depth and detail, open air, or
// closed. Snow of depth 0 counts as none and falls through to the terrain.
SnowNeighbour SnowCover::neighbour_at(const quarn_voxel::Volume& terrain, std::int64_t x, std::int64_t z,
                                      std::int32_t level) const {
    // Floor division keeps negative columns in the right tile: x = -1 belongs to tile -1, where
    // its column is -1 + 16 = 15. Truncation would put it in tile 0 with a negative index.
    const auto tx = to_i32(quarn_core::floor_div<std::int64_t>(x, 16));
    const auto tz = to_i32(quarn_core::floor_div<std::int64_t>(z, 16));
    if (tx && tz) {
        const auto found = m_entries.find(quarn_replica::SnowChunkKey{*tx, *tz, level});
        if (found != m_entries.end()) {
            const std::size_t column = static_cast<std::size_t>((z - 16 * std::int64_t{*tz}) * 16 + (x - 16 * std::int64_t{*tx}));
            const std::uint16_t depth = found->second.input.levels[column];
            if (depth != 0)
                return {SnowNeighbour::Kind::Snow, depth, found->second.near};
        }
    }
    const auto above = terrain.sample(GlobalCell{x, std::int64_t{level} + 1, z});
    // Only a cell known to be empty counts as open; one that has no sample or is unavailable is
    // treated as closed.
    return {above && above->is_empty() ? SnowNeighbour::Kind::Open : SnowNeighbour::Kind::Closed, 0, false};
}

// Names just the entries that have a mesh. The renderer uses the list to clear the scene before it
// throws the cover away.
std::vector<quarn_replica::SnowChunkKey> SnowCover::mesh_keys() const {
    std::vector<quarn_replica::SnowChunkKey> keys;
    keys.reserve(4);
    for (const auto& [key, entry] : m_entries)
        if (entry.has_mesh)
            keys.push_back(key);
    return keys;
}

} // namespace quarn_client::window
