// The run's two sides: the window loop and the network thread, how the run waits for both and
// which outcome becomes its result.

#include <quarn_client/window/app/run.hpp>

#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "interactive_fixture.hpp"

namespace quarn_client::window::app {
namespace {

using namespace std::chrono_literals;
using interactive_test::AppFixture;

// Each row clears the flag that won in the row above and leaves the later ones set, so the
// expected text changes one step at a time: panic, loop, app, session, success. Swapping two
// checks in fold_run_outcomes makes at least one row report the wrong text.
TEST(InteractiveRunOutcome, FirstMatchWins) {
    struct Case {
        bool panicked;
        bool loop_error;
        bool app_error;
        bool session_error;
        std::optional<std::string> message;
    };
    const Case cases[] = {
        {true, true, true, true, "network session thread panicked"},
        {false, true, true, true, "window event loop failed: loop broke"},
        {false, false, true, true, "rendering failed: lost device"},
        {false, false, false, true, "network session failed: " + net::ClientError::runtime("no runtime").message()},
        {false, false, false, false, std::nullopt},
    };
    for (const Case& c : cases) {
        RunOutcomes o;
        o.session_panicked = c.panicked;
        if (c.loop_error)
            o.loop_error = EventLoopError{EventLoopError::Failed{"loop broke"}};
        if (c.app_error)
            o.app_error = ClientRunError::render("lost device");
        if (c.session_error)
            o.session_error = net::ClientError::runtime("no runtime");
        const auto result = fold_run_outcomes(std::move(o));
        if (c.message) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().message(), *c.message);
        } else {
            EXPECT_TRUE(result.has_value());
        }
    }
}

// A session that runs until the window asks it to stop, then takes a while to close.
struct InteractiveRunSession {
    // The flags are shared because the closure made by body() copies the pointers and can be moved
    // into the run, while the test still reads them through the session. They are atomic because
    // the network thread writes them and the test's thread reads them.
    std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> had_shared = std::make_shared<std::atomic<bool>>(false);

    NetworkBody body(std::function<std::expected<net::ClientRunReport, net::ClientError>()> finish) {
        return [ended = ended, had_shared = had_shared, finish = std::move(finish)](
                   net::SessionSettings settings, quarn_voxel::MaterialTable, std::optional<quarn_core::Hash32>,
                   std::vector<quarn_protocol::ProgressionRequest>) {
            had_shared->store(settings.interactive != nullptr);
            // The deadline bounds the wait: if the run failed to ask for a stop, the body would
            // still end after 30 s and the test could report a failure instead of hanging.
            const auto deadline = std::chrono::steady_clock::now() + 30s;
            while (settings.interactive && !settings.interactive->stop_requested() &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(1ms);
            // The delay keeps the network side alive well after the stop request. A run that
            // returned without waiting for the thread would do so while ended is still false, and
            // the checks on ended would catch it.
            std::this_thread::sleep_for(150ms);
            // Set before finish() so that the flag also holds when finish returns an error or
            // throws.
            ended->store(true);
            return finish();
        };
    }
};

struct InteractiveRunCase {
    AppFixture fixture;
    ScriptedEventLoop loop;
    std::atomic<int> wakes{0};
    // Holds the wake count seen at each discard, so its length tells how many discards there were
    // and its values tell whether a wake came before them.
    std::vector<int> wakes_at_discard;

    std::expected<void, ClientRunError> run(NetworkBody body,
                                            std::optional<EventLoopError> loop_error = std::nullopt) {
        LoopDriver driver;
        driver.run = [this, loop_error](ApplicationHandler& app) -> std::expected<void, EventLoopError> {
            // The scripted loop runs to its end before the given error is returned. The
            // application can therefore record an error of its own first, and one run can carry
            // both.
            loop.run(app);
            if (loop_error)
                return std::unexpected(*loop_error);
            return {};
        };
        driver.wake = [this] { wakes.fetch_add(1); };
        driver.discard_wake = [this] { wakes_at_discard.push_back(wakes.load()); };
        InteractiveRunInputs inputs{{}, interactive_test::palette(), {}, {}, quarn_render::SceneLighting::create_default(), {}};
        RunHooks hooks;
        hooks.network = std::move(body);
        hooks.app = fixture.hooks();
        return run_interactive_on(std::move(driver), fixture.shared, std::move(inputs), std::move(hooks));
    }
};

TEST(InteractiveRun, CloseEndsTheRunOnlyAfterTheNetworkThread) {
    InteractiveRunCase c;
    c.loop.push(WindowEvent{events::CloseRequested{}});
    InteractiveRunSession session;
    const auto result = c.run(session.body([] { return net::ClientRunReport{}; }));
    // The streamed message is evaluated only when the check fails, which matters because error()
    // may not be called on a result that holds a value.
    EXPECT_TRUE(result.has_value()) << result.error().message();
    EXPECT_TRUE(session.ended->load());
    EXPECT_TRUE(session.had_shared->load());
    EXPECT_TRUE(c.fixture.shared->stop_requested());
    EXPECT_EQ(c.wakes.load(), 1);
    // The thread's wake-up came after the loop's end; it is dropped once, after the thread.
    EXPECT_EQ(c.wakes_at_discard, std::vector<int>{1});
}

TEST(InteractiveRun, WindowErrorWinsOverTheSessionError) {
    InteractiveRunCase c;
    // The refusal alone ends the loop, so no close event is queued. The session then sees the stop
    // request and returns its own error, leaving two errors to choose between.
    c.loop.refuse_windows = "no display";
    InteractiveRunSession session;
    const auto result = c.run(session.body(
        []() -> std::expected<net::ClientRunReport, net::ClientError> {
            return std::unexpected(net::ClientError::runtime("no runtime"));
        }));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "GPU initialization failed: no display");
    // The wait for the thread applies on the failing path too, not just after an ordinary close.
    EXPECT_TRUE(session.ended->load());
}

TEST(InteractiveRun, ThrowingSessionWinsOverTheWindowError) {
    InteractiveRunCase c;
    c.loop.refuse_windows = "no display";
    InteractiveRunSession session;
    const auto result = c.run(session.body(
        []() -> std::expected<net::ClientRunReport, net::ClientError> { throw std::runtime_error("broken"); }));
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().is<ClientRunError::SessionThreadPanicked>());
    EXPECT_EQ(result.error().message(), "network session thread panicked");
}

TEST(InteractiveRun, SessionErrorAloneIsTheResult) {
    InteractiveRunCase c;
    c.loop.push(WindowEvent{events::CloseRequested{}});
    InteractiveRunSession session;
    const auto result = c.run(session.body(
        []() -> std::expected<net::ClientRunReport, net::ClientError> {
            // With a clean close the session's error is the single outcome set, so it becomes the
            // result. The errno value ends up as the system's text at the end of the message.
            return std::unexpected(net::ClientError::io("out/summary.json", ENOSPC));
        }));
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().is<ClientRunError::Session>());
    EXPECT_EQ(result.error().message(),
              "network session failed: i/o: out/summary.json: No space left on device");
}

TEST(InteractiveRun, LoopErrorWinsOverTheWindowError) {
    InteractiveRunCase c;
    c.loop.refuse_windows = "no display";
    InteractiveRunSession session;
    // The refused window gives the application an error and the driver then returns one as well.
    // The loop's error is checked earlier in the fold, so "no display" must not appear in the
    // result.
    const auto result =
        c.run(session.body([] { return net::ClientRunReport{}; }),
              EventLoopError{EventLoopError::Failed{"X connection lost"}});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "window event loop failed: X connection lost");
}

} // namespace
} // namespace quarn_client::window::app
