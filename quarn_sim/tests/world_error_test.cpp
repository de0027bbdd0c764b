/*
 * Pins down the error type of the world: which alternative sits at which variant index, and the
 * exact text each one prints. Errors of other modules are wrapped, and their own message follows a
 * prefix that names the failed stage. The later tests follow one such text into the residency
 * error a brick reload reports, and check that large cell counts print in full.
 */
#include <quarn_sim/world/world_error.hpp>

#include <gtest/gtest.h>

namespace quarn_sim {
namespace {

// Index and text are checked together, so swapping two alternatives fails here even if all
// messages stay the same.
TEST(WorldError, VariantsInOrderWithTheirTexts) {
    using E = WorldError;
    const quarn_voxel::GlobalCell cell{1, 2, 3};
    struct Case {
        WorldError error;
        std::size_t index;
        std::string text;
    };
    using quarn_worldgen::columns::WorldgenError;
    // Indexes 5 and 13 appear twice because one alternative wraps several inner errors: the prefix
    // stays and only the part after it changes. With IdError::Exhausted, the prefix and the inner
    // text happen to be the same words.
    const Case cases[] = {
        {{E::UnknownBody{*quarn_core::EntityId::create(4)}}, 0, "body EntityId(4) does not exist"},
        {{E::UnknownVolume{quarn_core::VolumeId{9}}}, 1, "volume VolumeId(9) does not exist in this world"},
        {{E::TerrainWithoutSolid{}}, 2, "terrain fixture has no solid cell to build a collider from"},
        {{E::SpawnWithoutSolid{}}, 3, "spawned body has no solid cell"},
        {{E::OriginUnrepresentable{}}, 4,
         "physics coordinates cannot be represented relative to this region origin"},
        {{E::Ids{quarn_core::IdError::Exhausted}}, 5, "id space exhausted: id space exhausted"},
        {{E::Ids{quarn_core::IdError::Reserved}}, 5, "id space exhausted: id value zero is reserved"},
        {{E::Occupancy{{quarn_physics::OccupancyError::NotResident{cell}}}}, 6,
         "occupancy extraction failed: cell [1, 2, 3] is not resident"},
        {{E::NoActiveCollider{{200000, kExactColliderCellBudget, 5000}}}, 7,
         "no exact active collider for the body: fragmented body occupancy is 200000 cells (5000 greedy boxes), "
         "over the 131072-cell exact native-collider budget and with no coarse fallback for active bodies"},
        {{E::BrickRange{{1, -2, 3}}}, 8,
         "brick coordinate BrickCoord { x: 1, y: -2, z: 3 } cannot be represented as a cell range"},
        {{E::ReplayEdit{quarn_voxel::EditPlanError::touches_failed_brick({0, 1, 0})}}, 9,
         "edit during replay failed: edit touches brick BrickCoord { x: 0, y: 1, z: 0 } whose data failed to load"},
        {{E::ReplayPrecondition{"tick 4 missing"}}, 10, "journal replay precondition failed: tick 4 missing"},
        {{E::ReplayHash{"volume 1"}}, 11, "journal replay result hash mismatch: volume 1"},
        {{E::Water{{column_water::ColumnWaterError::SetupInvalid{"no sink"}}}}, 12,
         "authoritative water initialization failed: column water setup is invalid: no sink"},
        {{E::Vegetation{quarn_ecology::living::VegetationStateError::InvalidSpecies}}, 13,
         "vegetation initialization: invalid species"},
        {{E::Vegetation{WorldgenError{WorldgenError::WorldHeight{17}}}}, 13,
         "vegetation initialization: world height 17 bricks must be in 1..=16"},
    };
    // Indexes 0 to 13 all have a row above. Adding an alternative stops the build here, as a
    // reminder to give it a row too.
    static_assert(std::variant_size_v<WorldError::Value> == 14);
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.index(), c.index) << c.text;
        EXPECT_EQ(c.error.message(), c.text);
        // Formatting through fmt must give the same text as message(), so log lines and returned
        // messages cannot drift apart.
        EXPECT_EQ(fmt::format("{}", c.error), c.text);
    }
}

TEST(WorldError, BudgetCellsBeyondU64PrintInFull) {
    // 2^64 cells: the u128 field must not wrap.
    const ActiveColliderError error{quarn_core::u128{1} << 64, kExactColliderCellBudget, 7};
    EXPECT_EQ(error.message(),
              "fragmented body occupancy is 18446744073709551616 cells (7 greedy boxes), over the 131072-cell exact "
              "native-collider budget and with no coarse fallback for active bodies");
}

TEST(WorldError, ReloadReportsTheTextAsAColliderBuildFailure) {
    using column_water::ColumnWaterError;
    // The error is nested three deep: the worker's text inside a water error inside a WorldError.
    // Each layer puts its own prefix in front, and the innermost "pump stalled" has to survive to
    // the end.
    const WorldError water{WorldError::Water{ColumnWaterError{ColumnWaterError::WorkerFailed{"pump stalled"}}}};
    const quarn_voxel::ResidencyError residency = water.to_residency_error();
    // The residency error keeps only the finished text and not the original variant, so a caller
    // can no longer tell a water failure from another one except by reading it.
    EXPECT_EQ(residency,
              quarn_voxel::ResidencyError::collider_build(
                  "authoritative water initialization failed: column water worker failed: pump stalled"));
    EXPECT_EQ(residency.message(),
              "resident collider rebuild failed: authoritative water initialization failed: column water worker "
              "failed: pump stalled");
    // The debug form names the alternative and quotes the text without the "resident collider
    // rebuild failed" prefix, which belongs to message() alone.
    EXPECT_EQ(residency.debug(),
              "ColliderBuild(\"authoritative water initialization failed: column water worker failed: pump stalled\")");
}

// This error carries no data, so its debug form is the bare type name without brackets.
TEST(WorldError, CounterExhaustedDebugForm) { EXPECT_EQ(CounterExhausted{}.debug(), "CounterExhausted"); }

} // namespace
} // namespace quarn_sim
