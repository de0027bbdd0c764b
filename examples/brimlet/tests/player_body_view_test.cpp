/*
 * Feeds player samples with invented times to the body view and checks both the cubes it returns
 * and the state it keeps for each player id, chiefly the gait phase and the yaw. A player's first
 * sample only sets that state; later samples advance it by the time since the previous one, so
 * most tests sample twice or more with rising times. One test examines the embedded figure, while
 * the others build a one-cell figure whose results can be worked out by hand. Each test makes its
 * own view, and no player state passes between them.
 */
#include <brimlet/player_body_view.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <quarn_asset/clip_pose.hpp>

#include "support/body_asset_fixture.hpp"

namespace {

namespace bpl = brimlet::player_view;
using quarn_client::PlayerBodySample;

// A fixed start keeps the results independent of the real clock. It lies two hours past the epoch,
// so no sample time equals a default-constructed instant.
const bpl::Instant kPlayerViewT0 = bpl::Instant{} + std::chrono::hours(2);

// The cast is needed because fractional seconds do not convert implicitly to an integer duration;
// it drops anything below a nanosecond.
bpl::Instant player_view_at(double seconds) {
    return kPlayerViewT0 + std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
}

// One tinted stone cell at the origin, 6.25 cm cells, with clips of distinct lengths so that
// each gait's rate shows in the phase: idle 100 ticks, walk and run 40, swim 80.
std::shared_ptr<bpl::PlayerBodyView> player_view_test_body(bool with_idle = true) {
    body_asset_fixture::Model model_desc;
    model_desc.name = "Player";
    model_desc.keys = {"clay"};
    // Leaving out idle lets a test see what happens when the clip for the chosen gait is absent.
    if (with_idle)
        model_desc.clips.push_back(body_asset_fixture::still_clip("idle", 100));
    for (const auto& [name, ticks] : {std::pair{"run", 40u}, {"swim", 80u}, {"walk", 40u}})
        model_desc.clips.push_back(body_asset_fixture::still_clip(name, ticks));
    auto view = bpl::PlayerBodyView::from_bytes(body_asset_fixture::bytes(model_desc));
    EXPECT_TRUE(view.has_value()) << view.error().message();
    return *view;
}

// Position and facing keep the sample's defaults, so a test that depends on either has to set it
// afterwards.
PlayerBodySample player_view_body(std::array<float, 3> velocity, bool in_water = false, std::uint64_t id = 0) {
    PlayerBodySample body;
    body.player_id = id;
    body.velocity = velocity;
    body.in_water = in_water ? 1 : 0;
    return body;
}

TEST(PlayerBodyView, TheEmbeddedFigureBuildsWithItsFourClips) {
    const auto view = bpl::PlayerBodyView::create();
    ASSERT_TRUE(view.has_value()) << view.error().message();
    const auto& asset = (*view)->visual().asset();
    EXPECT_EQ(asset.name, "Player");
    EXPECT_EQ(asset.cell_size_code, 1);
    std::set<std::string> clips;
    for (const auto& clip : asset.clips)
        clips.insert(clip.name);
    EXPECT_EQ(clips, (std::set<std::string>{"idle", "walk", "run", "swim"}));
    for (const auto& key : asset.material_keys)
        EXPECT_TRUE(std::set<std::string>({"clay", "moss", "stone", "wood"}).contains(key)) << key;
    EXPECT_LE((*view)->visual().cell_count(), 20000u);
    EXPECT_FALSE((*view)->material_colours().empty());
    // Drawn standing: every cell a tinted cube, the feet near the ground and the head near 1.75 m.
    const PlayerBodySample body = player_view_body({0, 0, 0});
    // The second argument is the first material index to use for the figure's tints, so no cube
    // may have an index below 500.
    const auto cubes = (*view)->sample_body({&body, 1}, 500, kPlayerViewT0);
    ASSERT_EQ(cubes.size(), (*view)->visual().cell_count());
    float low = 1e9f, high = -1e9f;
    for (const auto& cube : cubes) {
        EXPECT_GE(cube.material, 500u);
        low = std::min(low, cube.offset[1]);
        high = std::max(high, cube.offset[1]);
    }
    // The lowest cell centre should be half a 6.25 cm cell above the ground. The tolerance is a
    // little more than one cell.
    EXPECT_NEAR(low, 0.03125f, 0.07f);
    EXPECT_NEAR(high, 1.75f, 0.15f);
    // On land the feet never sink into the ground, and touch it through every tick of a walk (a
    // run has moments with both feet off it).
    const auto& visual = (*view)->visual();
    // Swimming is left out, since its feet have no ground to meet.
    for (const char* gait : {"idle", "walk", "run"}) {
        const auto& clip = *std::find_if(asset.clips.begin(), asset.clips.end(),
                                         [&](const auto& c) { return c.name == gait; });
        for (std::uint32_t tick = 0; tick < clip.duration_ticks; ++tick) {
            const auto pose = quarn_asset::sample_clip_pose(asset, gait, tick);
            ASSERT_TRUE(pose.has_value());
            const auto cells = visual.posed_cells(*pose);
            ASSERT_TRUE(cells.has_value()) << brimlet::animal_visual::message(cells.error());
            float lowest = 1e9f;
            for (const auto& cell : *cells)
                lowest = std::min(lowest, cell.centre[1]);
            // Posed cells are measured from the figure's origin; adding the origin's height gives
            // the height above the feet, where the ground is 0.
            const float above = lowest + bpl::kOriginAboveFeetM;
            // The lowest centre may dip to -0.03875 m. For idle and walk it must also stay at or
            // below 0.10125 m, which keeps a foot near the ground.
            EXPECT_GE(above, 0.03125f - 0.07f) << gait << " " << tick;
            if (std::string_view(gait) != "run") {
                EXPECT_LE(above, 0.03125f + 0.07f) << gait << " " << tick;
            }
        }
    }
}

TEST(PlayerBodyView, TheGaitFollowsTheSpeed) {
    struct Case {
        const char* name;
        std::array<float, 3> velocity;
        bool in_water;
        double phase; ///< after 0.1 s
    };
    // Phase counts loops. Idle runs at 60 ticks per second, so 0.1 s of its 100 ticks is 0.06.
    // Walk and run follow the distance covered, one loop per 2.1 m and 3.1 m, whatever the clip's
    // length: 4.9 m/s gives about 0.233. Swimming rises from half rate at rest to full rate at 3.2
    // m/s, so 1.6 m/s gives 0.75 of it. The speed is the horizontal one: (3, -4) counts as 5 and
    // already runs.
    const Case cases[] = {
        {"0.3 m/s idles", {0.0f, 0.0f, 0.3f}, false, 0.1 * 60.0 / 100.0},
        {"4.9 m/s walks", {4.9f, 0.0f, 0.0f}, false, 0.1 * 4.9 / 2.1},
        {"5 m/s runs", {3.0f, 0.0f, -4.0f}, false, 0.1 * 5.0 / 3.1},
        {"vertical speed does not count", {0.0f, -20.0f, 0.0f}, false, 0.1 * 60.0 / 100.0},
        {"swimming still at half rate", {0.0f, 0.0f, 0.0f}, true, 0.1 * 0.5 * 60.0 / 80.0},
        {"swimming at 1.6 m/s", {1.6f, 0.0f, 0.0f}, true, 0.1 * 0.75 * 60.0 / 80.0},
        {"swimming full rate from 3.2 m/s", {3.2f, 0.0f, 0.0f}, true, 0.1 * 60.0 / 80.0},
        {"swimming fast is still full rate", {0.0f, 0.0f, 9.0f}, true, 0.1 * 60.0 / 80.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new view for each case makes its first sample a first sight, which starts the phase at
        // 0.
        const auto view = player_view_test_body();
        const PlayerBodySample body = player_view_body(c.velocity, c.in_water);
        view->sample_body({&body, 1}, 0, player_view_at(0.0));
        EXPECT_EQ(view->state_of(0)->phase, 0.0);
        view->sample_body({&body, 1}, 0, player_view_at(0.1));
        EXPECT_NEAR(view->state_of(0)->phase, c.phase, 1e-6);
    }
}

TEST(PlayerBodyView, TurnsTheShortWayAndOnlyWhileMoving) {
    const auto view = player_view_test_body();
    // First sight standing with a valid facing: turned to it at once (facing a looks along
    // (sin a, -cos a); a body of yaw y faces (cos y, -sin y)).
    PlayerBodySample body = player_view_body({0, 0, 0});
    body.facing_valid = 1;
    // From the two formulas above, yaw is pi/2 minus the facing, so this facing gives a yaw of
    // 3.0.
    body.facing_yaw = std::numbers::pi_v<float> / 2.0f - 3.0f;
    view->sample_body({&body, 1}, 0, player_view_at(0.0));
    EXPECT_NEAR(view->state_of(0)->yaw, 3.0f, 1e-5f);
    // Standing with another facing, or moving at exactly 0.3 m/s, keeps it.
    body.facing_yaw = 0.0f;
    view->sample_body({&body, 1}, 0, player_view_at(0.1));
    // Exactly 0.3 m/s still counts as standing, so the heading along +x, a yaw of 0, is ignored.
    body.velocity = {0.3f, 0.0f, 0.0f};
    view->sample_body({&body, 1}, 0, player_view_at(0.2));
    EXPECT_NEAR(view->state_of(0)->yaw, 3.0f, 1e-5f);
    // Moving towards yaw -3.0 turns up through pi, not back through 0.
    body.velocity = {std::cos(-3.0f), 0.0f, -std::sin(-3.0f)};
    view->sample_body({&body, 1}, 0, player_view_at(0.3));
    // From 3.0 up to -3.0 + 2 pi is about 0.283 rad, against 6.0 rad the other way.
    const float short_way = 2.0f * std::numbers::pi_v<float> - 6.0f;
    // The yaw closes on its target exponentially at 12 per second. In 0.1 s it covers 1 -
    // exp(-1.2), about 0.70 of the way, and reaches about 3.198. The stored yaw is allowed to pass
    // pi and is not wrapped back.
    EXPECT_NEAR(view->state_of(0)->yaw, 3.0f + (1.0f - std::exp(-1.2f)) * short_way, 1e-5f);
    EXPECT_GT(view->state_of(0)->yaw, std::numbers::pi_v<float>);
}

TEST(PlayerBodyView, APauseAdvancesAsAQuarterSecond) {
    const auto view = player_view_test_body();
    const PlayerBodySample body = player_view_body({0.0f, 0.0f, -2.1f}); // walking, target yaw pi/2
    view->sample_body({&body, 1}, 0, player_view_at(0.0));
    // With no valid facing, a player first seen moving is turned to the heading at once.
    EXPECT_NEAR(view->state_of(0)->yaw, std::numbers::pi_v<float> / 2.0f, 1e-6f);
    const PlayerBodySample turn = player_view_body({2.1f, 0.0f, 0.0f}); // target yaw 0
    view->sample_body({&turn, 1}, 0, player_view_at(2.0));
    const auto state = *view->state_of(0);
    // Two seconds passed but only 0.25 s counts. At 2.1 m/s a walk makes one loop per second,
    // hence a phase of 0.25, and the turn has exp(-12 * 0.25) = exp(-3) of its quarter turn left,
    // about 0.078 rad.
    EXPECT_NEAR(state.phase, 0.25, 1e-9);
    EXPECT_NEAR(state.yaw, std::numbers::pi_v<float> / 2.0f * std::exp(-3.0f), 1e-5f);
}

TEST(PlayerBodyView, ForgetsAPlayerUnseenForFiveSeconds) {
    const auto view = player_view_test_body();
    PlayerBodySample walker = player_view_body({1.0f, 0.0f, 0.0f}, false, 7);
    view->sample_body({&walker, 1}, 0, player_view_at(0.0));
    view->sample_body({&walker, 1}, 0, player_view_at(0.2));
    // The phase has to be above 0 here, or the phase of 0 after the return would not show that the
    // state was dropped.
    EXPECT_GT(view->state_of(7)->phase, 0.0);
    // Another body's sampling at 4.9 s keeps it; at 5.2 s it is gone.
    const PlayerBodySample other = player_view_body({0, 0, 0}, false, 8);
    // Player 7 was last seen at 0.2 s, so this call comes 4.9 s later and the next one exactly 5 s
    // later: reaching the limit is enough to be forgotten. Sampling any other player does the
    // clearing.
    view->sample_body({&other, 1}, 0, player_view_at(5.1));
    EXPECT_TRUE(view->state_of(7).has_value());
    view->sample_body({&other, 1}, 0, player_view_at(5.2));
    EXPECT_FALSE(view->state_of(7).has_value());
    // Seen again: phase 0 and the yaw of its new heading.
    walker.velocity = {0.0f, 0.0f, 1.0f};
    view->sample_body({&walker, 1}, 0, player_view_at(5.3));
    EXPECT_EQ(view->state_of(7)->phase, 0.0);
    EXPECT_NEAR(view->state_of(7)->yaw, -std::numbers::pi_v<float> / 2.0f, 1e-6f);
}

TEST(PlayerBodyView, AMissingClipCountsOneTickAndDrawsNothing) {
    const auto view = player_view_test_body(false);
    const PlayerBodySample body = player_view_body({0, 0, 0});
    EXPECT_TRUE(view->sample_body({&body, 1}, 0, player_view_at(0.0)).empty());
    EXPECT_TRUE(view->sample_body({&body, 1}, 0, player_view_at(0.0125)).empty());
    // A missing clip counts as one tick long: 0.0125 s at 60 ticks per second is 0.75 of a loop.
    // The state moves on even though there is nothing to draw.
    EXPECT_NEAR(view->state_of(0)->phase, 0.75, 1e-9); // 60 loops per second
}

TEST(PlayerBodyView, PlacesTheFigureAboveTheFeetTurnedByItsYaw) {
    const auto view = player_view_test_body();
    ASSERT_EQ(view->material_colours(), (std::vector<quarn_client::MaterialColour>{{216, 200, 100, 50}}));
    PlayerBodySample body = player_view_body({0, 0, 0});
    body.position = {1.0, 2.0, 3.0};
    body.facing_valid = 1;
    body.facing_yaw = 0.0f; // looking along -z: yaw pi/2
    // Half the cell size, which is the centre of a cell that starts at the origin.
    const float c = 0.03125f;
    // Sine and cosine of 45 degrees, half the quarter turn, as the y and w parts of the rotation
    // quaternion (x, y, z, w).
    const float h = std::sqrt(0.5f);
    struct Case {
        bool in_water;
        float lift;
    };
    // The lift depends on the water: the cube's height is 2.84375 on land and 2.93125 in it. Both
    // samples have the same time, so nothing advances between them and only the lift differs.
    for (const auto& [in_water, lift] : {Case{false, 0.8125f}, Case{true, 0.9f}}) {
        body.in_water = in_water ? 1 : 0;
        const auto cubes = view->sample_body({&body, 1}, 40, kPlayerViewT0);
        ASSERT_EQ(cubes.size(), 1u);
        // (c, c, c) turned a quarter about +y is (c, c, -c).
        EXPECT_NEAR(cubes[0].offset[0], 1.0f + c, 1e-6f);
        EXPECT_NEAR(cubes[0].offset[1], 2.0f + lift + c, 1e-6f);
        EXPECT_NEAR(cubes[0].offset[2], 3.0f - c, 1e-6f);
        // The figure has a single tint, so its index is the base of 40 itself.
        EXPECT_EQ(cubes[0].material, 40u);
        EXPECT_EQ(cubes[0].size, (std::array<float, 3>{0.0625f, 0.0625f, 0.0625f}));
        for (int i = 0; i < 4; ++i)
            EXPECT_NEAR(cubes[0].rotation[i], (std::array<float, 4>{0.0f, h, 0.0f, h})[i], 1e-6f);
    }
}

TEST(PlayerBodyView, BodiesOfManyPlayersKeepTheirOwnStates) {
    const auto view = player_view_test_body();
    std::vector<PlayerBodySample> bodies;
    for (std::uint64_t id = 0; id < 4; ++id)
        bodies.push_back(player_view_body({0.5f * static_cast<float>(id + 1), 0.0f, 0.0f}, false, id));
    // The view is meant for one thread; its lock still keeps callers from several apart.
    std::vector<std::thread> threads;
    // t is captured by value because the loop changes it while earlier threads still run.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            // The threads' times interleave, so one call may carry an earlier time than the call
            // before it, and the view has to cope with that.
            for (int frame = 0; frame < 200; ++frame)
                view->sample_body(bodies, 0, player_view_at(0.001 * frame + 0.0001 * t));
        });
    for (auto& thread : threads)
        thread.join();
    for (std::uint64_t id = 0; id < 4; ++id)
        EXPECT_TRUE(view->state_of(id).has_value()) << id;
    // The last frame was before 0.2 s, so no player has been forgotten, and each of the four adds
    // its one cell.
    const auto cubes = view->sample_body(bodies, 0, player_view_at(1.0));
    EXPECT_EQ(cubes.size(), 4u);
}

// Two different failures: a readable asset whose material key has no mapping, and bytes that
// cannot be read as an asset, which keep the asset reader's own error type.
TEST(PlayerBodyView, RefusesATintedRunOfAnUnmappedMaterial) {
    body_asset_fixture::Model model_desc;
    model_desc.name = "Player";
    model_desc.keys = {"glass"};
    const auto view = bpl::PlayerBodyView::from_bytes(body_asset_fixture::bytes(model_desc));
    ASSERT_FALSE(view.has_value());
    EXPECT_EQ(view.error().message(), "unmapped player material");
    const std::uint8_t junk[] = {0};
    const auto unreadable = bpl::PlayerBodyView::from_bytes(junk);
    ASSERT_FALSE(unreadable.has_value());
    EXPECT_TRUE(std::holds_alternative<quarn_asset::AssetError>(unreadable.error().value));
}

} // namespace
