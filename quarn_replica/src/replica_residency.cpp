/*
 * Keeps the terrain bricks near a position resident within a budget: bricks known only by a
 * retained digest are requested again, and bricks left outside the box for long enough are
 * evicted. A pass settles finished reloads first, then ages cooldowns, admits requests nearest
 * first, and evicts last. ResidencyState carries the serials, cooldowns and counters from one pass
 * to the next, so the same object has to be handed in each time.
 */
#include "quarn_replica/replica_residency.hpp"

#include <algorithm>
#include <cmath>

#include <quarn_core/numeric.hpp>

#include "saturating.hpp"

namespace quarn_replica {

namespace {

std::int64_t chebyshev(const BrickCoord& a, const BrickCoord& b) {
    return quarn_core::chebyshev_distance<3>({a.x, a.y, a.z}, {b.x, b.y, b.z});
}

} // namespace

// A negative radius becomes 0, which still covers the one brick the player stands in.
ResidencyState::ResidencyState(const ResidencySettings& settings)
    : radius(std::max<std::int64_t>(settings.residency_radius_bricks, 0)),
      budget_bricks(settings.residency_budget_bricks),
      budget_dense_bytes(settings.residency_budget_dense_bytes) {}

std::vector<RepairItem> residency_pass(ResidencyState& state, Replica& replica, std::array<double, 3> position) {
    std::vector<RepairItem> requests;
    const Volume* terrain_volume = replica.terrain_volume();
    // Without terrain the pass ends before any cooldown or counter moves.
    if (!terrain_volume)
        return requests;
    const VolumeId terrain_id = replica.terrain_volume_id();
    const Volume& terrain = *terrain_volume;

    const double cell_size = terrain.cell_size_code() != 0 ? 0.0625 : 0.25;
    // Floor rather than truncation keeps negative positions in the right cell: at 0.25 m cells,
    // -0.1 m gives -0.4 and so cell -1, not 0.
    const auto axis = [&](double metres) {
        return quarn_core::saturating_cast<std::int64_t>(std::floor(metres / cell_size));
    };
    const BrickCoord player = GlobalCell{axis(position[0]), axis(position[1]), axis(position[2])}.split().brick;
    const auto in_box = [&](const BrickCoord& b) { return chebyshev(b, player) <= state.radius; };

    if (state.passes_since_completion != std::numeric_limits<std::uint32_t>::max())
        ++state.passes_since_completion;

    const auto retained_it = replica.retained_digests().find(terrain_id);
    const RetainedDigests* retained = retained_it == replica.retained_digests().end() ? nullptr : &retained_it->second;
    // A reload counts as complete once its brick has left the retained digests; with no retained
    // set at all, everything in flight completes.
    for (auto it = state.in_flight.begin(); it != state.in_flight.end();) {
        if (retained && retained->contains(it->first)) {
            ++it;
            continue;
        }
        state.cooldown.erase(it->first);
        state.reloads_completed = sat_add(state.reloads_completed, 1);
        state.last_completed_serial = std::max(state.last_completed_serial.value_or(0), it->second);
        state.passes_since_completion = 0;
        it = state.in_flight.erase(it);
    }

    // Ageing runs before admission, so a cooldown of 3 set in this pass blocks the next two passes
    // and is erased in the third.
    for (auto it = state.cooldown.begin(); it != state.cooldown.end();) {
        if (it->second < 2) {
            it = state.cooldown.erase(it);
        } else {
            --it->second;
            ++it;
        }
    }

    // The extra 1 stands for the candidate about to be judged. With a budget of 100, 97 bricks
    // present and 2 in flight, the projection is 100 and one more is admitted; the next sees 101
    // and is deferred.
    const std::uint64_t pending = sat_add(state.in_flight.size(), 1);
    std::uint64_t projected_bricks = sat_add(terrain.brick_count(), pending);
    const auto stats = terrain.storage_stats();
    std::uint64_t projected_dense =
        sat_add(sat_add(stats.unshared_bytes, stats.shared_bytes), sat_mul(quarn_voxel::kDenseStorageBytes, pending));

    struct Candidate {
        BrickCoord coord;
        std::int64_t distance;
        std::uint64_t revision;
    };
    std::vector<Candidate> candidates;
    if (retained) {
        // The box may be far larger than the digests kept, so the digests are walked instead.
        for (const auto& [chunk_coord, chunk] : retained->chunks())
            for (const auto& [coord, digest] : chunk->digests)
                if (in_box(coord))
                    candidates.push_back({coord, chebyshev(coord, player), digest.revision.value});
    }
    // The coordinate tie-break makes the request order independent of how the digest maps are
    // walked.
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        if (a.distance != b.distance)
            return a.distance < b.distance;
        return quarn_voxel::canonical_less(a.coord, b.coord);
    });

    for (const Candidate& candidate : candidates) {
        if (requests.size() >= ResidencyState::kRequestsPerPass)
            break;
        if (state.cooldown.contains(candidate.coord))
            continue;
        // A brick in flight is asked for again only if no reload has completed for kStallPasses,
        // or if a later request has already finished: once serial 6 completes, serial 5 is
        // overtaken.
        if (const auto flying = state.in_flight.find(candidate.coord); flying != state.in_flight.end()) {
            const bool stalled = state.passes_since_completion >= ResidencyState::kStallPasses;
            const bool overtaken = state.last_completed_serial && flying->second < *state.last_completed_serial;
            if (!stalled && !overtaken)
                continue;
        } else if (state.in_flight.size() >= state.max_in_flight) {
            // The loop goes on because a farther candidate may already be in flight, and a retry
            // takes no new slot.
            continue;
        }
        if (projected_bricks > state.budget_bricks || projected_dense > state.budget_dense_bytes) {
            state.admission_deferred_total = sat_add(state.admission_deferred_total, 1);
            continue;
        }
        state.cooldown[candidate.coord] = ResidencyState::kCooldownPasses;
        state.in_flight[candidate.coord] = state.next_serial;
        state.next_serial = sat_add(state.next_serial, 1);
        state.reloads_requested = sat_add(state.reloads_requested, 1);
        requests.push_back(repair_item(terrain_id, candidate.coord, candidate.revision, 0));
        projected_bricks = sat_add(projected_bricks, 1);
        projected_dense = sat_add(projected_dense, quarn_voxel::kDenseStorageBytes);
    }

    // Coordinates are copied out first because evict_brick changes the volume that would otherwise
    // be walked.
    std::vector<BrickCoord> resident;
    resident.reserve(terrain.brick_count());
    for (const auto& [chunk_coord, chunk] : terrain.chunks())
        for (const auto& [coord, slot] : chunk->bricks)
            if (slot.is_loaded())
                resident.push_back(coord);
    std::sort(resident.begin(), resident.end());
    // A brick that is no longer resident loses its count, so it starts from zero if it is loaded
    // again.
    std::erase_if(state.outside_passes,
                  [&](const auto& entry) { return !std::binary_search(resident.begin(), resident.end(), entry.first); });
    for (const BrickCoord& coord : resident) {
        if (in_box(coord)) {
            state.outside_passes.erase(coord);
            continue;
        }
        std::uint32_t& passes = state.outside_passes[coord];
        if (passes != std::numeric_limits<std::uint32_t>::max())
            ++passes;
        // The count survives a refused eviction, so the next pass outside the box tries again.
        if (passes >= ResidencyState::kEvictAfterPasses && replica.evict_brick(terrain_id, coord)) {
            state.evictions = sat_add(state.evictions, 1);
            state.outside_passes.erase(coord);
        }
    }

    if (replica.terrain_volume() && replica.terrain_volume()->brick_count() > state.budget_bricks)
        state.budget_miss_steps = sat_add(state.budget_miss_steps, 1);
    return requests;
}

} // namespace quarn_replica
