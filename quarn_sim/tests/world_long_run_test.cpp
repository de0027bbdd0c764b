// A long run of random edits on the showcase's world keeps its bodies within the world.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include <quarn_sim/intent/intent_payload.hpp>
#include <quarn_sim/world/world.hpp>

#include "world_long_run.hpp"
#include "world_showcase_fixture.hpp"

namespace quarn_sim {
namespace {

/// The removal margin below the terrain's lowest cell (one brick of 0.25 m cells), and what a
/// body falls in the tick between crossing it and the commit of its removal (about 13 m/s there,
/// 0.2 m a tick), with room.
constexpr double kFallMargin = 8.0;
constexpr double kOneTickFall = 1.0;

TEST(WorldLongRun, RandomEditsKeepTheBodiesWithinTheWorld) {
    constexpr std::uint64_t kTicks = 1200;
    auto started = World::start(showcase_fixture::showcase_setup(), 1);
    ASSERT_TRUE(started) << started.error().message();
    World& world = *started;
    const double floor = static_cast<double>(world.terrain().cell_bounds.min.y) * world.terrain_cell_size();
    long_run::Random random(0x5eed);
    std::uint64_t removals = 0;
    std::size_t most_bodies = 0;
    for (std::uint64_t t = 1; t <= kTicks; ++t) {
        (void)world.submit_intent(long_run::random_edit(world, random, t));
        const auto report = world.tick();
        ASSERT_TRUE(report) << t << ": " << report.error().message();
        for (const auto& [id, edit] : report->committed)
            if ((id.value & kSystemRequestBit) != 0 && edit.transaction.result_hashes.front().volume != kTerrainVolumeId)
                ++removals;
        most_bodies = std::max(most_bodies, world.bodies().size());
        for (const auto& [entity, body] : world.bodies()) {
            const BoundingSphere sphere = body_bounding_sphere(body);
            ASSERT_GE(sphere.centre[1] + sphere.radius, floor - kFallMargin - kOneTickFall)
                << "tick " << t << " body " << entity.value();
        }
    }
    // Bodies fell off the arena's edges and were carved away through commits of their own.
    EXPECT_GT(removals, 0u);
    EXPECT_LE(most_bodies, 130u);
    std::printf("long run: %zu bodies at the end, at most %zu, %llu removals, %zu commits\n", world.bodies().size(),
                most_bodies, static_cast<unsigned long long>(removals), world.journal().entries().size());
}

} // namespace
} // namespace quarn_sim
