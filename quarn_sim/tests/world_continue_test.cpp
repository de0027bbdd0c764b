// A fresh world that carries on the counts of the world it replaces: everything its peers order
// by goes on from the replaced world's, and the ticks it skipped bring no snowfall.

#include <gtest/gtest.h>

#include <quarn_sim/world/world.hpp>

#include "world_showcase_fixture.hpp"

namespace quarn_sim {
namespace {

namespace fx = showcase_fixture;

World continued_showcase_world() {
    auto world = World::start(fx::showcase_setup(), 1);
    EXPECT_TRUE(world) << world.error().message();
    return std::move(*world);
}

// Ticks once with one cell carved at column (x, z); the committed transaction.
quarn_protocol::TopologyTransaction carve_once(World& world, std::uint64_t request, std::int64_t x, std::int64_t z) {
    EXPECT_TRUE(world.submit_intent(fx::one_cell_edit(request, kIntentCarve, {x, fx::ground_top(x, z), z})));
    const auto report = world.tick();
    EXPECT_TRUE(report) << report.error().message();
    EXPECT_EQ(report->committed.size(), 1u);
    return report->committed.empty() ? quarn_protocol::TopologyTransaction{} : report->committed[0].second.transaction;
}

TEST(WorldContinue, AFreshWorldCountsOnFromTheWorldItReplaces) {
    World old = continued_showcase_world();
    old.force_weather(quarn_protocol::WeatherKind::Snow, 2);
    for (int t = 0; t < 30; ++t)
        ASSERT_TRUE(old.tick());
    const auto old_edit = carve_once(old, 1, 40, 50);

    World fresh = continued_showcase_world();
    fresh.continue_after(old);
    EXPECT_EQ(fresh.tick_count(), old.tick_count() + 1);
    EXPECT_EQ(fresh.weather().epoch, old.weather().epoch + 1);
    EXPECT_EQ(fresh.weather().tick, fresh.tick_count());
    EXPECT_GE(fresh.ids().next_entity_id, old.ids().next_entity_id);
    EXPECT_GE(fresh.ids().next_volume_id, old.ids().next_volume_id);
    EXPECT_EQ(fresh.snow().history().last_tick, fresh.tick_count());

    fresh.force_weather(quarn_protocol::WeatherKind::Snow, 2);
    const auto fresh_edit = carve_once(fresh, 1, 40, 50);
    EXPECT_EQ(fresh_edit.tick, old.tick_count() + 2);
    EXPECT_GT(fresh_edit.id, old_edit.id);
    EXPECT_GT(fresh_edit.seq, old_edit.seq);
    EXPECT_EQ(fresh.weather().epoch, old.weather().epoch + 1) << "the epoch holds from tick to tick";

    // Two ticks of heavy snow on the continued world are two ticks' snowfall, as on a world
    // started anew, not one for every tick it skipped.
    World twin = continued_showcase_world();
    twin.force_weather(quarn_protocol::WeatherKind::Snow, 2);
    ASSERT_TRUE(fresh.tick());
    ASSERT_TRUE(twin.tick());
    ASSERT_TRUE(twin.tick());
    ASSERT_NE(twin.snow().history().total, 0) << "the heavy snow falls";
    EXPECT_EQ(fresh.snow().history().total, twin.snow().history().total);
}

} // namespace
} // namespace quarn_sim
