/*
 * Supplies fixed settings for one tree species and one small world, with values that the checks in
 * `EcologyState::step` accept.
 */
#include <quarn_ecology/core/showcase_species.hpp>

namespace quarn_ecology::core {

TreeSpecies showcase_tree_species() {
    TreeSpecies s;
    s.soil = {104, 2, 214, 213};
    s.seed_lifetime_ms = 30'000;
    s.juvenile_ms = 3'000;
    // Counted on top of `juvenile_ms`, so maturity comes at 10000 ms at the earliest.
    s.mature_ms = 7'000;
    s.grow_interval_ms = 200;
    s.version = 1;
    s.id = 1;
    s.wood = 3;
    s.min_radius = 16;
    s.max_radius = 24;
    s.value_min = 20;
    s.value_max = 220;
    s.min_clearance = 12;
    return s;
}

EcologyConfig showcase_config() {
    EcologyConfig c;
    c.bounds = CellBox{{0, 0, 0}, {63, 95, 63}};
    c.step_ms = 1000;
    c.work_budget = 128;
    c.max_seeds = 32;
    c.max_trees = 12;
    c.grass_regrowth = 5;
    c.reserved = 16;
    return c;
}

} // namespace quarn_ecology::core
