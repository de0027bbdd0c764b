// The screenshot tour on the test's clock: when it starts, each step's wait and screenshot, the
// movement it drives, and the window closing after the last shot.

#include <quarn_client/window/tour/tour.hpp>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/interactive_fixture.hpp"
#include "app/interactive_test_access.hpp"
#include "hud/fifo_watchdog.hpp"

namespace quarn_client::window::app {
namespace {

using namespace std::chrono_literals;
using interactive_test::AppFixture;

// Runs the app against the fixture's clock, so a tour of many seconds takes no real time. The tour
// and its folder go into the fixture's content before make() builds the app from it, and the app
// exists before it is resumed or given a pose.
struct TourCase {
    AppFixture fixture;
    ScriptedEventLoop loop;
    std::unique_ptr<InteractiveApp> app;

    explicit TourCase(std::string_view tour, bool resume = false, bool pose = true) {
        fixture.content.shots = parse_tour(tour).value();
        fixture.content.shots_dir = "tour-out";
        app = fixture.make();
        if (resume)
            app->resumed(loop);
        // The tour starts settling only once a pose has been published, so a case with pose =
        // false holds it back for good.
        if (pose)
            fixture.shared->update_pose([](PredictedPlayer& p) {
                p.state.position = {1, 2, 3};
                p.published_at = InteractiveClock::time_point{std::chrono::hours(2)};
            });
    }
    // The clock moves first and the redraw then sees the new time, so frame(0ms) draws again at
    // the same instant and frame(1ms) can step exactly over a deadline.
    void frame(std::chrono::nanoseconds after) {
        fixture.advance(after);
        app->window_event(loop, WindowId{1}, events::RedrawRequested{});
    }
    // Picks the tour's step lines out of everything the app printed. The lines keep their trailing
    // newline, which comparisons have to include.
    std::vector<std::string> step_lines() const {
        std::vector<std::string> lines;
        for (const auto& l : *fixture.out)
            if (l.starts_with("quarn-interactive: shot step "))
                lines.push_back(l);
        return lines;
    }
    std::array<float, 3> movement() const { return fixture.shared->input().movement; }
};

// Each deadline is tried 1 ms early and then exactly: settling at 7999 + 1 ms, the walk's shot at
// 1999 + 1 ms, the closing at 2299 + 1 ms.
TEST(TourStage, ViewAndWalkTakeOneShotAndCloseAfterIt) {
    TourCase c("view:normals; walk");
    c.frame(0ms);  // the first pose: the settling time starts
    c.frame(7999ms);
    EXPECT_TRUE(c.step_lines().empty());
    c.frame(1ms);    // the view step (0.5 s)
    c.frame(500ms);  // the walk step: its shot 2 s later
    ASSERT_EQ(c.step_lines().size(), 2u);
    c.frame(1999ms);
    EXPECT_FALSE(InteractiveAppTestAccess::requests(*c.app).screenshot.has_value());
    c.frame(1ms);
    EXPECT_EQ(InteractiveAppTestAccess::requests(*c.app).screenshot, std::filesystem::path("tour-out") / "shot-00.png");
    // The view step took no shot of its own, so the walk's shot is number 00 and the index moves
    // to 1 as soon as it is requested.
    EXPECT_EQ(c.app->tour().shot_index(), 1u);
    c.frame(2299ms);
    EXPECT_FALSE(c.loop.exiting());
    EXPECT_FALSE(c.fixture.shared->stop_requested());
    c.frame(1ms);  // 0.8 s + 1.5 s after the request
    EXPECT_TRUE(c.loop.exiting());
    EXPECT_TRUE(c.fixture.shared->stop_requested());
    EXPECT_EQ(c.app->tour().shot_index(), 1u);
}

// The play step drops whatever follows it: no steps are left, nothing is due, and the walk behind
// it never prints a line.
TEST(TourStage, PlayHandsOverAndNeverCloses) {
    TourCase c("play; walk");
    c.frame(0ms);
    c.frame(8s);
    EXPECT_TRUE(c.fixture.printed("quarn-interactive: capture tour complete; ready for player input\n", *c.fixture.out));
    EXPECT_EQ(c.app->tour().steps_left(), 0u);
    EXPECT_FALSE(c.app->tour().due().has_value());
    // 500 s of further frames, far past the 2.3 s after which a finished tour would close the
    // window.
    for (int i = 0; i < 5; ++i)
        c.frame(100s);
    EXPECT_FALSE(c.loop.exiting());
    EXPECT_EQ(c.step_lines().size(), 1u);
}

// 30 s is well past the 8 s settling time, so only the absent pose can be what keeps the tour from
// starting.
TEST(TourStage, NoPoseNoStart) {
    TourCase c("walk", false, false);
    for (int i = 0; i < 30; ++i)
        c.frame(1s);
    EXPECT_FALSE(c.app->tour().due().has_value());
    EXPECT_TRUE(c.step_lines().empty());
    EXPECT_FALSE(c.loop.exiting());
}

TEST(TourStage, MoveWalksForItsSecondsAndTheShotStopsIt) {
    // The fields are seconds, sideways movement, forward movement and a flag that shows up as the
    // bit of value 2 in the first button entry.
    TourCase c("move:3,0.5,-1,1");
    c.frame(0ms);
    c.frame(8s);
    EXPECT_EQ(c.movement(), (std::array<float, 3>{0.5f, 0, -1}));
    EXPECT_EQ(c.fixture.shared->input().buttons[0] & 2, 2);
    c.frame(2999ms);
    EXPECT_EQ(c.movement(), (std::array<float, 3>{0.5f, 0, -1}));
    EXPECT_FALSE(InteractiveAppTestAccess::requests(*c.app).screenshot.has_value());
    // At exactly 3 s one frame both clears the movement and asks for the screenshot, so the player
    // is no longer being driven when the shot is requested.
    c.frame(1ms);
    EXPECT_EQ(c.movement(), (std::array<float, 3>{0, 0, 0}));
    EXPECT_EQ(InteractiveAppTestAccess::requests(*c.app).screenshot, std::filesystem::path("tour-out") / "shot-00.png");
}

TEST(TourStage, WaitOfNotANumberIsZeroAndInfiniteNeverEnds) {
    TourCase nan_wait("wait:nan; walk");
    nan_wait.frame(0ms);
    nan_wait.frame(8s);
    nan_wait.frame(0ms);  // the wait is already over
    // Two lines at the same instant: the wait ended with a length of zero and the walk ran without
    // any time passing.
    EXPECT_EQ(nan_wait.step_lines().size(), 2u);

    TourCase forever("wait:inf; walk");
    forever.frame(0ms);
    forever.frame(8s);
    for (int i = 0; i < 4; ++i)
        forever.frame(std::chrono::hours(10'000));
    EXPECT_EQ(forever.step_lines().size(), 1u);
    EXPECT_FALSE(forever.loop.exiting());
    // An instant that is still due tells an endless wait from a finished tour, which has none, as
    // after the play step. The frames before this cover 40,000 hours.
    EXPECT_TRUE(forever.app->tour().due().has_value());
}

TEST(TourStage, CameraFliesToTheEyeWithThePitchClamped) {
    // Eye x, y, z, then yaw and pitch in degrees. The pitch of 100 degrees is about 1.745 rad and
    // is cut to 1.5, while the yaw of 90 degrees passes unchanged as about 1.571 rad.
    TourCase c("4,30,-2,90,100");
    c.frame(0ms);
    // The stage alone, so that no terrain batch of the same frame sets a new centre.
    InteractiveAppTestAccess::feeds(*c.app).set_centre(std::array<double, 3>{1, 1, 1});
    c.fixture.advance(8s);
    c.app->tour_stage(*c.fixture.time, c.loop);
    ASSERT_TRUE(c.app->camera().flight_camera.has_value());
    EXPECT_EQ(*c.app->camera().flight_camera, (std::array<float, 3>{4, 30, -2}));
    EXPECT_FLOAT_EQ(c.app->camera().yaw, 90 * 0.017453292f);
    EXPECT_FLOAT_EQ(c.app->camera().pitch, 1.5f);
    // The centre set above is gone again: the camera step clears it when the eye moves.
    EXPECT_FALSE(InteractiveAppTestAccess::feeds(*c.app).rebuild().centre.has_value());
    EXPECT_TRUE(c.app->tour().shot_pending());
    // 1 ms short of the camera step's 6 s, so its shot is still pending and not yet requested.
    c.frame(5999ms);
    EXPECT_FALSE(InteractiveAppTestAccess::requests(*c.app).screenshot.has_value());
}

TEST(TourStage, EnvironmentReachesTheAppAndTheRenderer) {
    // Resumed, because the checks below read the renderer's outputs and need one to exist.
    TourCase c("env:night", true);
    ASSERT_NE(InteractiveAppTestAccess::renderer(*c.app), nullptr);
    c.frame(16ms);
    c.frame(8s);
    const auto night = quarn_render::preset_lighting(quarn_render::LightingPreset::Night);
    EXPECT_EQ(c.app->lighting_environment(), night);
    EXPECT_EQ(InteractiveAppTestAccess::renderer(*c.app)->outputs().lighting, night);
    // Choosing a fixed environment also stops both the renderer and the app from following the
    // world clock.
    EXPECT_FALSE(InteractiveAppTestAccess::renderer(*c.app)->outputs().follow_world_clock);
    EXPECT_FALSE(c.app->follows_world_clock());
    EXPECT_FALSE(c.app->run_error().has_value());
}

TEST(TourStage, EachStepPrintsItsDebugFormAndTheShotIndex) {
    TourCase c("walk; wait:1.5; weather:snow");
    c.frame(0ms);
    c.frame(8s);     // walk
    c.frame(2s);     // its shot
    c.frame(800ms);  // wait
    c.frame(1500ms); // weather
    // The index printed is that of the next shot, so it rises only after the walk's own. The wait
    // takes none, and the weather step prints 1 again. A weather without a strength gets Medium.
    EXPECT_EQ(c.step_lines(), (std::vector<std::string>{
                                  "quarn-interactive: shot step Walk (next shot index 0)\n",
                                  "quarn-interactive: shot step Wait(1.5) (next shot index 1)\n",
                                  "quarn-interactive: shot step Weather(Some(Snow), Some(Medium)) (next shot index 1)\n",
                              }));
    EXPECT_TRUE(InteractiveAppTestAccess::panels(*c.app).admin_request_outstanding());
    // The weather step does not change the weather here but queues a single admin command for it.
    const auto admin = c.fixture.shared->take_admin_requests();
    ASSERT_EQ(admin.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<quarn_protocol::AdminCommand::SetWeather>(admin[0].command.value));
}

// A FIFO that anyone may put at the report's path in the temporary folder: the report step says
// it could not save and the tour goes on to its next shot.
TEST(TourStage, ReportIntoAFifoLetsTheNextShotCome) {
    // The process id keeps test runs side by side out of each other's folder, and remove_all
    // clears what an earlier run with the same id left.
    const auto root = std::filesystem::path(::testing::TempDir()) / ("tour-fifo-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root / "bin");
    const auto fifo = root / "quarn-debug-report.txt";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Copied into a string at once, since a later setenv may invalidate the pointer that getenv
    // returned.
    const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    const char* old_tmpdir = std::getenv("TMPDIR");
    // nullopt records that the variable was not set, so that the end can unset it instead of
    // leaving it empty.
    const std::optional<std::string> kept_tmpdir = old_tmpdir ? std::optional<std::string>(old_tmpdir) : std::nullopt;
    ::setenv("PATH", (root / "bin").c_str(), 1); // no clipboard tool
    ::setenv("TMPDIR", root.c_str(), 1);

    TourCase c("0,5,0,0,0; report; 0,5,0,0,0", true);
    hud::test::FifoWatchdog watchdog(fifo);
    c.frame(0ms);
    c.frame(8s);    // the first camera step
    c.frame(6s);    // its shot
    c.frame(800ms); // the report
    c.frame(500ms); // its shot
    c.frame(800ms); // the second camera step
    c.frame(6s);    // its shot
    // Finished before the folder with the FIFO is removed. The checks come after the environment
    // is restored, so a failure cannot leave the changed PATH and TMPDIR to later tests.
    const bool waited = watchdog.finish();

    ::setenv("PATH", old_path.c_str(), 1);
    if (kept_tmpdir)
        ::setenv("TMPDIR", kept_tmpdir->c_str(), 1);
    else
        ::unsetenv("TMPDIR");
    std::filesystem::remove_all(root);

    EXPECT_FALSE(waited) << "the report waited for a reader of the FIFO";
    EXPECT_TRUE(c.fixture.printed("quarn-interactive: Could not copy or save the report\n", *c.fixture.out))
        << ::testing::PrintToString(*c.fixture.out);
    // One shot for each of the three steps; a report that held up the tour would leave the index
    // lower.
    EXPECT_EQ(c.app->tour().shot_index(), 3u) << "the shot after the report came";
}

// Negative seconds become zero. Infinity and 2e19 s, which is far beyond what a 64-bit count of
// nanoseconds holds, both become the same longest delay, measured from now.
TEST(TourDelay, SaturatesWhatNoDelayHolds) {
    const InteractiveClock::time_point now{std::chrono::hours(5)};
    EXPECT_EQ(tour_delay(-3.0f, now), 0ns);
    EXPECT_EQ(tour_delay(1.25f, now), 1250ms);
    const auto longest = tour_delay(std::numeric_limits<float>::infinity(), now);
    EXPECT_EQ(tour_delay(2e19f, now), longest);
    // The closing margin can still be added to the saturated instant.
    EXPECT_LT(now + longest, InteractiveClock::time_point::max() - kTourCloseAfter);
}

} // namespace
} // namespace quarn_client::window::app
