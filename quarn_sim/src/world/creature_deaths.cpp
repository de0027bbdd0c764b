/*
 * Turns the remains of dead creatures into terrain by submitting cell fill requests batch by
 * batch. Each call of process_creature_deaths advances every death once and erases those with
 * neither pending requests nor batches left. A death waits while a request of its current batch is
 * still accepted but not settled, so the next batch is tested against terrain that already shows
 * the earlier fills.
 */
#include <quarn_sim/world/creature_deaths.hpp>

#include <algorithm>
#include <array>
#include <iterator>

#include <quarn_sim/world/pipeline_world.hpp>
#include <quarn_sim/world/world.hpp>

#include "cell_fill_request.hpp"

namespace quarn_sim {

namespace {

using Kind = quarn_voxel::CellSample::Kind;

Kind sample_kind(const quarn_voxel::Volume& terrain, const quarn_voxel::GlobalCell& cell) {
    const auto sample = terrain.sample(cell);
    return sample ? sample->kind : Kind::Unavailable;
}

/// An empty cell with a solid face neighbour; an unavailable sample is neither.
bool remains_fit(const quarn_voxel::Volume& terrain, const quarn_voxel::GlobalCell& cell) {
    if (sample_kind(terrain, cell) != Kind::Empty)
        return false;
    static constexpr std::array<std::array<std::int64_t, 3>, 6> kFaces{
        {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}}};
    return std::ranges::any_of(kFaces, [&](const auto& d) {
        return sample_kind(terrain, {cell.x + d[0], cell.y + d[1], cell.z + d[2]}) == Kind::Solid;
    });
}

// An id without a recorded outcome counts as settled, like any outcome other than Accepted, so a
// death does not wait on a request the queue no longer knows.
bool still_accepted(const IntentQueue& queue, quarn_core::RequestId id) {
    const auto outcome = queue.outcome(id);
    return outcome && std::holds_alternative<IntentOutcome::Accepted>(outcome->value);
}

} // namespace

bool process_creature_death(World& world, CreatureDeath& death) {
    if (!death.pending.empty() && !world.intents().outcomes().empty() &&
        std::ranges::any_of(death.pending, [&](quarn_core::RequestId id) { return still_accepted(world.intents(), id); }))
        return true;
    death.pending.clear();
    // A batch in which no cell fits leaves pending empty, so the next batch is tried in the same
    // call. The loop ends with requests to wait for, a refusal, or no batches.
    while (death.pending.empty()) {
        if (death.batches.empty())
            return false;
        std::vector<DeathCell> batch = std::move(death.batches.front());
        death.batches.pop_front();
        for (auto cell = batch.begin(); cell != batch.end(); ++cell) {
            // A cell that does not fit now is dropped for good, not kept for a later try.
            if (!remains_fit(world.terrain().volume, cell->cell))
                continue;
            // A refused request has spent its id; the cell takes a fresh one next tick.
            const quarn_core::RequestId id = world.next_system_request();
            const IntentRequest request =
                cell_fill_request(id, cell->cell, cell->material, kCreatureRemainsRequestWord);
            if (!world.submit_own_intent(request)) {
                // Puts the refused cell and those after it back at the front, ahead of later
                // batches. If the third of five fitting cells is refused, cells three to five
                // return while the first two stay pending and are waited for first.
                death.batches.emplace_front(std::make_move_iterator(cell), std::make_move_iterator(batch.end()));
                return true;
            }
            death.pending.push_back(id);
        }
    }
    return true;
}

void process_creature_deaths(World& world, std::vector<CreatureDeath>& deaths) {
    std::erase_if(deaths, [&](CreatureDeath& death) { return !process_creature_death(world, death); });
}

} // namespace quarn_sim
