/*
 * Checks the state a freshly created prediction starts from: the id, time and capsule it holds,
 * the optional values that are still unset, and the flag that turns on body simulation.
 */
#include <gtest/gtest.h>

#include <cmath>

#include <quarn_client/net/predictor_setup.hpp>

using namespace quarn_client::net;

TEST(NewPredictor, StartsWithNothingKnownAndNoPredictor) {
    const auto created = SessionPrediction::Clock::now();
    // The id needs more than 32 bits: cut to 32 it would come back as 7, and the entity check
    // below would fail.
    const std::uint64_t player = (1ull << 48) + 7;
    auto p = new_predictor(player, false, created);
    ASSERT_TRUE(p && p->shared);
    EXPECT_EQ(p->created, created);
    EXPECT_FALSE(p->trace.has_value());
    const auto& s = p->shared->state;
    EXPECT_EQ(s.entity, player);
    EXPECT_FALSE(s.predictor.has_value());
    EXPECT_FALSE(s.first_snapshot.has_value());
    EXPECT_FALSE(s.smoothed_round_trip_s.has_value());
    EXPECT_FALSE(s.lead.has_value());
    EXPECT_TRUE(s.body_entries.empty());
    EXPECT_EQ(s.sent_input, 0u);
    EXPECT_FLOAT_EQ(s.capsule.half_height, 0.6f);
    EXPECT_FLOAT_EQ(s.capsule.radius, 0.3f);
    EXPECT_FLOAT_EQ(s.capsule.mass, 80.0f);
}

TEST(NewPredictor, SimulatesBodiesOnlyForAnAuthoritativeClient) {
    EXPECT_FALSE(new_predictor(1, false)->shared->state.physics.simulate_bodies());
    EXPECT_TRUE(new_predictor(1, true)->shared->state.physics.simulate_bodies());
}
