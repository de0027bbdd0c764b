/*
 * Picks a detail level, from 0 (finest) to 2, for terrain bricks by their distance from the
 * viewer. choose_chunk_lod decides for one brick, taking into account its cached mesh if there is
 * one; plan_chunk_lods looks up the cached meshes first and then decides brick by brick. The calls
 * draw on the caller's budget, which limits how many still-current meshes may change level, so
 * bricks earlier in the list are served first.
 */
#include <quarn_client/window/bridge/terrain_lod.hpp>

#include <cmath>
#include <cstdlib>
#include <vector>

namespace quarn_client::window {

namespace {

// Distances (metres) at which levels 1 and 2 begin, by the cached level (row 0: no cached mesh).
struct LodRow {
    double level1;
    double level2;
};
constexpr LodRow kLodNew{40.0, 72.0};
// The row is picked by the cached level, and the thresholds sit 6 m either side of kLodNew's, so a
// viewer hovering near one causes no flicker: at 41 m a brick cached at level 0 stays there until
// 46, while one cached at level 1 stays until it is nearer than 34.
constexpr LodRow kLodFrom[3] = {{46.0, 78.0}, {34.0, 78.0}, {34.0, 66.0}};

std::uint8_t lod_for_distance(double d, const LodRow& row) {
    // A NaN distance reaches no threshold.
    if (d >= row.level2)
        return 2;
    if (d >= row.level1)
        return 1;
    return 0;
}

} // namespace

bool terrain_lod_disabled() {
    static const bool disabled = std::getenv("QUARN_NO_TERRAIN_LOD") != nullptr;
    return disabled;
}

std::uint8_t choose_chunk_lod(const BrickCoord& b, const LodInputs& in, int& budget) {
    const auto it = in.cache.find(b);
    return choose_chunk_lod(b, in, it == in.cache.end() ? nullptr : &it->second, budget);
}

std::uint8_t choose_chunk_lod(const BrickCoord& b, const LodInputs& in, const ChunkMeshEntry* entry, int& budget) {
    if (in.edited.contains(b))
        return 0;
    const auto c = brick_centre_m(b);
    const double dx = in.viewer[0] - c[0];
    const double dy = in.viewer[1] - c[1];
    const double dz = in.viewer[2] - c[2];
    const double d = std::sqrt((dx * dx + dy * dy) + dz * dz);
    if (entry == nullptr)
        return in.lod_off ? 0 : lod_for_distance(d, kLodNew);
    const std::uint8_t cached = entry->level;
    const std::uint8_t target = in.lod_off ? 0 : lod_for_distance(d, kLodFrom[cached > 2 ? 2 : cached]);
    if (target == cached)
        return cached;
    // A stale mesh has to be rebuilt anyway, so its new level costs no budget. A current one would
    // be rebuilt for the level alone, and keeps its cached level once the budget is 0.
    if (!(in.changes ? entry_current(*entry, in.volume, *in.changes) : entry_current(*entry, in.volume)))
        return target;
    if (budget > 0) {
        --budget;
        return target;
    }
    return cached;
}

LevelPlan plan_chunk_lods(std::span<const BrickCoord> sorted, const LodInputs& in, int& budget) {
    // The cache searches go first, in a loop of their own, so that their memory reads overlap.
    thread_local std::vector<const ChunkMeshEntry*> entries;
    entries.resize(sorted.size());
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        const auto it = in.cache.find(sorted[i]);
        entries[i] = it == in.cache.end() ? nullptr : &it->second;
        if (entries[i] != nullptr)
            __builtin_prefetch(&entries[i]->level);
    }
    LevelPlan plan;
    plan.reserve(sorted.size());
    for (std::size_t i = 0; i < sorted.size(); ++i)
        plan.insert_or_assign(sorted[i], choose_chunk_lod(sorted[i], in, entries[i], budget));
    return plan;
}

} // namespace quarn_client::window
