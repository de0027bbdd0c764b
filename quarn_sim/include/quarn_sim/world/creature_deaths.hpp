#pragma once
// The remains of dead creatures, placed into the terrain one batch of cells at a time through
// the world's own intent requests.

#include <cstdint>
#include <deque>
#include <vector>

#include <quarn_core/ids.hpp>
#include <quarn_voxel/cell.hpp>
#include <quarn_voxel/material_table.hpp>

namespace quarn_sim {

class World;

struct DeathCell {
    quarn_voxel::GlobalCell cell;
    quarn_voxel::MaterialId material = 0;
    friend bool operator==(const DeathCell&, const DeathCell&) = default;
};

/// One pending death: the batches still to place, oldest first, and the requests of the last
/// submitted batch not yet known to be decided.
struct CreatureDeath {
    std::deque<std::vector<DeathCell>> batches;
    std::vector<quarn_core::RequestId> pending;
    friend bool operator==(const CreatureDeath&, const CreatureDeath&) = default;
};

/// Advances one death by at most one submitted batch: waits while a pending request is still
/// accepted, skips batches without an eligible cell (an empty cell with a solid face neighbour),
/// and puts the refused rest of a batch back in front. True while the death has work left.
bool process_creature_death(World& world, CreatureDeath& death);

/// process_creature_death for every death in order; the finished ones are removed.
void process_creature_deaths(World& world, std::vector<CreatureDeath>& deaths);

} // namespace quarn_sim
