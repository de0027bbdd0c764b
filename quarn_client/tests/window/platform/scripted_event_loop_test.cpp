/*
 * Pins down the order in which the scripted event loop delivers its steps, since tests that use it
 * in place of a real window system depend on that order. A recorder turns each notification into a
 * line of text, and the tests compare the whole list, so an extra or misplaced call shows up as
 * well as a lacking one. The remaining tests use the loop's windows and the error types directly,
 * without a run.
 */
#include <quarn_client/window/platform/scripted_event_loop.hpp>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace quarn_client::window {
namespace {

// Writes every notification as a line; exits on the user event when asked.
class ScriptedLoopRecorder final : public ApplicationHandler {
public:
    void resumed(ActiveEventLoop& loop) override {
        lines.push_back("resumed");
        // Dereferenced without a check, so the recorder is for loops that grant their windows.
        window = *loop.create_window({"quarn test", {320, 200}});
        if (on_resume)
            on_resume(*window);
    }
    void window_event(ActiveEventLoop& loop, WindowId, const WindowEvent& event) override {
        if (const auto* r = std::get_if<events::Resized>(&event))
            lines.push_back("resized " + std::to_string(r->size.width));
        else if (std::holds_alternative<events::RedrawRequested>(event))
            lines.push_back("redraw");
        else if (std::holds_alternative<events::CloseRequested>(event)) {
            // Closing ends the run, so in these scripts the steps placed after a close test that
            // nothing more is delivered.
            lines.push_back("close");
            loop.exit();
        } else
            lines.push_back("window event");
    }
    void device_event(ActiveEventLoop&, const DeviceEvent&) override { lines.push_back("motion"); }
    void user_event(ActiveEventLoop& loop) override {
        lines.push_back("user");
        if (exit_on_user)
            loop.exit();
    }

    std::vector<std::string> lines;
    std::shared_ptr<Window> window;
    std::function<void(Window&)> on_resume;
    bool exit_on_user = false;
};

TEST(ScriptedEventLoop, StepsThenRedrawsEachRoundAndNothingAfterExit) {
    // The close is the fifth of seven steps, so the focus change and the user event behind it must
    // leave no line. The idle step leaves none either, because no redraw was requested.
    ScriptedEventLoop loop({WindowEvent{events::Focused{true}}, DeviceEvent{events::MouseMotion{1, 2}}, ScriptedIdle{},
                            ScriptedUserEvent{}, WindowEvent{events::CloseRequested{}},
                            WindowEvent{events::Focused{false}}, ScriptedUserEvent{}});
    ScriptedLoopRecorder app;
    loop.run(app);
    EXPECT_EQ(app.lines, (std::vector<std::string>{"resumed", "window event", "motion", "user", "close"}));

}

TEST(ScriptedEventLoop, ResizeAnswersComeFirstAndRedrawRequestsMerge) {
    // The idle step provides a round in which the pending resize and redraw are delivered before
    // the close.
    ScriptedEventLoop loop({ScriptedIdle{}, WindowEvent{events::CloseRequested{}}});
    ScriptedLoopRecorder app;
    // The size is requested last but answered first, and the two redraw requests become a single
    // redraw. A handler therefore knows the new size before it draws.
    app.on_resume = [](Window& window) {
        window.request_redraw();
        window.request_redraw();
        window.request_inner_size({960, 540});
    };
    loop.run(app);
    EXPECT_EQ(app.lines, (std::vector<std::string>{"resumed", "resized 960", "redraw", "close"}));
    EXPECT_EQ(loop.windows.at(0)->size_requests, (std::vector<PhysicalSize>{{960, 540}}));
    EXPECT_EQ(loop.redraws, 1u);
}

TEST(ScriptedEventLoop, ConfinedGrabIsRefusedAndLockedIsKept) {
    ScriptedEventLoop loop;
    // A window can be made without a run, which is enough here because the grab answers at once
    // and needs no events.
    auto window = *loop.create_window({"quarn test", {64, 64}});
    auto confined = window->set_cursor_grab(CursorGrabMode::Confined);
    ASSERT_FALSE(confined);
    EXPECT_EQ(confined.error(), CursorGrabError{CursorGrabError::CannotConfine{}});
    // The refusal must not disturb the mode already in force.
    EXPECT_EQ(window->cursor_grab(), CursorGrabMode::None);
    EXPECT_TRUE(window->set_cursor_grab(CursorGrabMode::Locked));
    EXPECT_EQ(window->cursor_grab(), CursorGrabMode::Locked);
}

// The window system's own description where it gave one, else the fixed text of the refusal.
TEST(ScriptedEventLoop, WindowSystemRefusalsSayTheirText) {
    using Loop = EventLoopError;
    using Create = CreateWindowError;
    using Grab = CursorGrabError;
    // Most refusals appear both without a description, where the fixed text is expected, and with
    // one, where that description must come through alone and unchanged.
    const std::pair<std::string, std::string> cases[] = {
        {Loop{Loop::AlreadyCreated{}}.message(), "the window event loop can be created only once per process"},
        {Loop{Loop::NotStarted{}}.message(), "the window system could not start"},
        {Loop{Loop::NotStarted{"X11: The DISPLAY environment variable is missing"}}.message(),
         "X11: The DISPLAY environment variable is missing"},
        {Loop{Loop::Failed{"X connection lost"}}.message(), "X connection lost"},
        {Create{Create::TooLarge{40000, 2, 32767}}.message(),
         "the window system could not create a window of 40000 x 2 pixels (at most 32767 per side)"},
        {Create{Create::Refused{}}.message(), "the window system could not create a window"},
        {Create{Create::Refused{"GLX: no visual"}}.message(), "GLX: no visual"},
        {Grab{Grab::CannotConfine{}}.message(), "the window system cannot confine the cursor"},
        {Grab{Grab::LockRefused{}}.message(), "the window system refused to lock the cursor"},
        {Grab{Grab::LockRefused{"X11: grab denied"}}.message(), "X11: grab denied"},
    };
    for (const auto& [said, expected] : cases)
        EXPECT_EQ(said, expected);
}

} // namespace
} // namespace quarn_client::window
