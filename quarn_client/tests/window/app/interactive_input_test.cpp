// Window and device events through the application: resize, wheel, clicks, the keyboard's
// routing between the panels, the menus and the actions, look, and the toggles' lines.

#include <quarn_client/window/app/interactive_app.hpp>

#include <concepts>
#include <cstdint>
#include <type_traits>
#include <utility>

#include <gtest/gtest.h>

#include "interactive_fixture.hpp"
#include "interactive_test_access.hpp"

namespace quarn_client::window::app {
namespace {

using interactive_test::AppFixture;
using interactive_test::escape_key;
using interactive_test::key_event;

// An app with a window and renderer on the scripted loop, the cursor released, with the pack and
// player views.
struct InteractiveInputCase {
    // Members are destroyed in reverse order, so the app goes first, while the loop and the
    // fixture it was made from still exist.
    AppFixture fixture;
    ScriptedEventLoop loop;
    std::unique_ptr<InteractiveApp> app;

    // The views are put into the content before make(), as the app is built from it. With `resume`
    // false there is neither window nor renderer, for the tests of events that come too early.
    explicit InteractiveInputCase(bool resume = true) {
        fixture.content.pack_view = std::make_shared<interactive_test::FixturePack>();
        fixture.content.player_view = std::make_shared<interactive_test::FixturePlayers>();
        app = fixture.make();
        if (resume)
            app->resumed(loop);
    }
    void send(const WindowEvent& e) { app->window_event(loop, WindowId{1}, e); }
    // Compares whole lines, so the text given must include the newline at its end.
    std::size_t out_count(std::string_view line) const {
        return static_cast<std::size_t>(std::count(fixture.out->begin(), fixture.out->end(), line));
    }
    std::size_t err_count(std::string_view line) const {
        return static_cast<std::size_t>(std::count(fixture.err->begin(), fixture.err->end(), line));
    }
};

TEST(InteractiveInput, ResizeToZeroOrBeforeTheRendererChangesNothing) {
    // Not resumed: the size arrives while there is no renderer to configure. It must neither
    // create one nor end the run with an error.
    InteractiveInputCase early(false);
    early.send(events::Resized{{800, 600}});
    EXPECT_EQ(InteractiveAppTestAccess::renderer(*early.app), nullptr);
    EXPECT_FALSE(early.app->run_error().has_value());

    InteractiveInputCase c;
    const auto before = InteractiveAppTestAccess::renderer(*c.app)->configuration();
    // One zero side is enough for the whole size to be ignored; the height of 600 is not taken
    // over either.
    c.send(events::Resized{{0, 600}});
    EXPECT_EQ(InteractiveAppTestAccess::renderer(*c.app)->configuration().width, before.width);
    EXPECT_EQ(InteractiveAppTestAccess::renderer(*c.app)->configuration().height, before.height);
    // A proper size after the ignored one is taken as usual, and the aspect follows it: 800 / 600.
    c.send(events::Resized{{800, 600}});
    EXPECT_EQ(InteractiveAppTestAccess::renderer(*c.app)->configuration().width, 800u);
    EXPECT_FLOAT_EQ(InteractiveAppTestAccess::renderer(*c.app)->aspect(), 800.0f / 600.0f);
}

// A size the surface refuses neither stops the game nor moves its size: one line says so, the
// picture stays at the last good size, and the next resize is tried again.
TEST(InteractiveInput, RefusedResizeKeepsTheGameAndItsLastGoodSize) {
    InteractiveInputCase c;
    c.send(events::Resized{{800, 600}});
    // Refuses the next configuration and then no more: the first 1024 x 768 fails, the second goes
    // through.
    c.fixture.instance.surface->refuse_configure = quarn_gpu::SurfaceError{quarn_gpu::SurfaceError::CannotPresent{}};
    c.send(events::Resized{{1024, 768}});
    EXPECT_FALSE(c.app->run_error().has_value());
    // The line names both the size asked for and the one still drawn at. Exactly one is printed
    // per refused resize.
    EXPECT_EQ(c.err_count("quarn-interactive: window size 1024 x 768 not taken: the surface refused it: the device's "
                          "queue cannot present to the surface; drawing at 800 x 600\n"),
              1u);
    const WindowRenderer& renderer = *c.app->renderer();
    // Configuration and aspect must stay a pair. An aspect taken from the refused size would
    // distort the picture drawn at 800 x 600.
    EXPECT_EQ(renderer.configuration().width, 800u);
    EXPECT_FLOAT_EQ(renderer.aspect(), 800.0f / 600.0f);
    // The same size again: a refused size is not remembered as the current one, or this event
    // would be dropped as no change.
    c.send(events::Resized{{1024, 768}});
    EXPECT_EQ(renderer.configuration().width, 1024u);
    EXPECT_FLOAT_EQ(renderer.aspect(), 1024.0f / 768.0f);
}

// A refusal that lets the swapchain go, and the last good size refused again: the line says that
// nothing is drawn until a size is taken.
TEST(InteractiveInput, RefusedResizeThatLeavesNoSwapchainSaysNothingIsDrawn) {
    InteractiveInputCase c;
    c.send(events::Resized{{800, 600}});
    auto& surface = *c.fixture.instance.surface;
    // Two refusals are needed: one for 1024 x 768, and one for the attempt to go back to 800 x
    // 600. With the swapchain dropped as well, no size is left to draw at.
    surface.refuse_configure = quarn_gpu::SurfaceError{quarn_gpu::SurfaceError::CreateSwapchain{-2}};
    surface.refusals = 2;
    surface.refusal_drops_swapchain = true;
    c.send(events::Resized{{1024, 768}});
    EXPECT_FALSE(c.app->run_error().has_value());
    EXPECT_EQ(c.err_count("quarn-interactive: window size 1024 x 768 not taken: the surface refused it: "
                          "vkCreateSwapchainKHR: VK_ERROR_OUT_OF_DEVICE_MEMORY; drawing nothing until a size is "
                          "taken\n"),
              1u);
    // No drawing size is the state in which nothing is drawn; the run itself goes on without an
    // error.
    EXPECT_EQ(c.app->renderer()->drawing_size(), std::nullopt);
}

TEST(InteractiveInput, WheelStepsTheArmedHammer) {
    InteractiveInputCase c;
    InteractiveAppTestAccess::pointer(*c.app).arm_hammer(true);
    // One below the upper end, so the first turn of three lines reaches 8 and is stopped there.
    InteractiveAppTestAccess::pointer(*c.app).set_hammer_radius(7);
    using U = events::MouseWheel::Unit;
    c.send(events::MouseWheel{U::Lines, 0, 3});
    EXPECT_EQ(InteractiveAppTestAccess::pointer(*c.app).hammer_radius(), 8);
    // Already at 8: the radius stays, but the line is printed again, which makes the two counted
    // below.
    c.send(events::MouseWheel{U::Lines, 0, 1});
    EXPECT_EQ(InteractiveAppTestAccess::pointer(*c.app).hammer_radius(), 8);
    EXPECT_EQ(c.err_count("quarn-interactive: hammer radius 8 cells\n"), 2u);
    // Pixel deltas count in steps of 20: -19 is too little and prints nothing, -20 takes one step,
    // from 8 to 7.
    c.send(events::MouseWheel{U::Pixels, 0, -19});
    EXPECT_EQ(InteractiveAppTestAccess::pointer(*c.app).hammer_radius(), 8);
    c.send(events::MouseWheel{U::Pixels, 0, -20});
    EXPECT_EQ(InteractiveAppTestAccess::pointer(*c.app).hammer_radius(), 7);
    // Far beyond what an integer can hold. The step has to be limited before it is converted, and
    // the radius ends at 0.
    c.send(events::MouseWheel{U::Lines, 0, -1e300});
    EXPECT_EQ(InteractiveAppTestAccess::pointer(*c.app).hammer_radius(), 0);
    // Four lines in all: 8, 8 again, 7 and 0. The turn of -19 pixels adds none.
    EXPECT_EQ(std::count_if(c.fixture.err->begin(), c.fixture.err->end(),
                            [](const std::string& l) { return l.starts_with("quarn-interactive: hammer radius"); }),
              4);
    EXPECT_EQ(c.err_count("quarn-interactive: hammer radius 0 cells\n"), 1u);
    // Without the armed hammer the wheel must leave the radius alone.
    InteractiveAppTestAccess::pointer(*c.app).arm_hammer(false);
    c.send(events::MouseWheel{U::Lines, 0, 2});
    EXPECT_EQ(InteractiveAppTestAccess::pointer(*c.app).hammer_radius(), 0);
}

TEST(InteractiveInput, FirstClickCapturesTheSecondLatches) {
    InteractiveInputCase c;
    // Resuming captures the cursor, so it is released first to get the state in which a click
    // means capture.
    c.app->set_cursor_capture(false);
    const events::MouseInput press{MouseButton::Left, ElementState::Pressed};
    const events::MouseInput release{MouseButton::Left, ElementState::Released};
    // The click that captures the pointer is used up by that and must not also act in the world.
    c.send(press);
    EXPECT_TRUE(InteractiveAppTestAccess::pointer(*c.app).captured());
    EXPECT_FALSE(InteractiveAppTestAccess::pointer(*c.app).left_click());
    c.send(release);
    c.send(press);
    // Two separate states: the latch records that a click happened, the held flag follows the
    // button.
    EXPECT_TRUE(InteractiveAppTestAccess::pointer(*c.app).left_click());
    EXPECT_TRUE(InteractiveAppTestAccess::pointer(*c.app).left_held());
    c.send(release);
    EXPECT_FALSE(InteractiveAppTestAccess::pointer(*c.app).left_held());
    EXPECT_TRUE(InteractiveAppTestAccess::pointer(*c.app).left_click());  // a release never clears the latch
    // The right button must not be taken for the left one.
    c.send(events::MouseInput{MouseButton::Right, ElementState::Pressed});
    EXPECT_FALSE(InteractiveAppTestAccess::pointer(*c.app).left_held());
}

TEST(InteractiveInput, BookRouting) {
    InteractiveInputCase c;
    // Opening the book frees the pointer, so that it can be used on the page.
    c.send(key_event(KeyAction::Book));
    ASSERT_TRUE(InteractiveAppTestAccess::panels(*c.app).book_shown());
    EXPECT_FALSE(InteractiveAppTestAccess::pointer(*c.app).captured());
    // debug_view acts with the book left open.
    c.send(key_event(KeyAction::DebugView));
    EXPECT_TRUE(InteractiveAppTestAccess::panels(*c.app).book_shown());
    EXPECT_EQ(c.out_count("quarn-interactive: render view indirect_only\n"), 1u);
    // forward closes the book and walks.
    c.send(key_event(KeyAction::Forward));
    EXPECT_FALSE(InteractiveAppTestAccess::panels(*c.app).book_shown());
    EXPECT_TRUE(InteractiveAppTestAccess::pointer(*c.app).captured());
    // Forward is +1 on the third component of the movement.
    EXPECT_EQ(c.fixture.shared->input().movement, (std::array<float, 3>{0, 0, 1}));
    // The book key only closes it.
    c.send(key_event(KeyAction::Book));
    ASSERT_TRUE(InteractiveAppTestAccess::panels(*c.app).book_shown());
    c.send(key_event(KeyAction::Book));
    EXPECT_FALSE(InteractiveAppTestAccess::panels(*c.app).book_shown());
    // Escape closes it without opening the pause menu.
    c.send(key_event(KeyAction::Book));
    c.send(escape_key());
    EXPECT_FALSE(InteractiveAppTestAccess::panels(*c.app).book_shown());
    EXPECT_FALSE(InteractiveAppTestAccess::keys(*c.app).menu_open());
}

TEST(InteractiveInput, PackAdminAndPauseMenuRouting) {
    InteractiveInputCase c;
    c.send(key_event(KeyAction::Pack));
    ASSERT_TRUE(InteractiveAppTestAccess::panels(*c.app).pack_shown());
    // An open panel takes Escape before the pause menu does, and closing it captures the pointer
    // again.
    c.send(escape_key());
    EXPECT_FALSE(InteractiveAppTestAccess::panels(*c.app).pack_shown());
    EXPECT_FALSE(InteractiveAppTestAccess::keys(*c.app).menu_open());
    EXPECT_TRUE(InteractiveAppTestAccess::pointer(*c.app).captured());

    c.send(key_event(KeyAction::AdminMenu));
    ASSERT_TRUE(InteractiveAppTestAccess::panels(*c.app).admin_menu_shown());
    EXPECT_FALSE(InteractiveAppTestAccess::pointer(*c.app).captured());
    c.send(escape_key());
    EXPECT_FALSE(InteractiveAppTestAccess::panels(*c.app).admin_menu_shown());
    EXPECT_FALSE(InteractiveAppTestAccess::keys(*c.app).menu_open());

    // Now no panel is open, so the same key opens the pause menu.
    c.send(escape_key());
    ASSERT_TRUE(InteractiveAppTestAccess::keys(*c.app).menu_open());
    // In the menu only Escape (or a capture) acts.
    c.send(key_event(KeyAction::Forward));
    EXPECT_FALSE(c.app->camera().held.forward);
    // While a capture waits, the next key is taken as the new binding and not as an action. T
    // becomes the torch key and the bindings are saved once.
    InteractiveAppTestAccess::keys(*c.app).start_capture(KeyAction::Torch);
    c.send(events::KeyboardInput{KeyCode::KeyT, 0, ElementState::Pressed, false});
    EXPECT_EQ(*c.fixture.saves, 1);
    EXPECT_EQ(InteractiveAppTestAccess::keys(*c.app).bindings().key_for(KeyAction::Torch), KeyCode::KeyT);
    c.send(escape_key());
    EXPECT_FALSE(InteractiveAppTestAccess::keys(*c.app).menu_open());
    EXPECT_TRUE(InteractiveAppTestAccess::pointer(*c.app).captured());
}

TEST(InteractiveInput, MessageIsDismissedFirst) {
    InteractiveInputCase c;
    c.send(key_event(KeyAction::Pack));
    // Item 4 carries a written message. Selecting it swaps the pack for the message, and the
    // pointer stays free to be used on it.
    c.app->select_pack_item(4);
    ASSERT_EQ(InteractiveAppTestAccess::panels(*c.app).note(), std::optional<std::string>("meet at the ford"));
    EXPECT_FALSE(InteractiveAppTestAccess::panels(*c.app).pack_shown());
    EXPECT_FALSE(InteractiveAppTestAccess::pointer(*c.app).captured());
    // Escape ends with the message: it goes away, the pointer is captured and the pause menu stays
    // shut.
    c.send(escape_key());
    EXPECT_FALSE(InteractiveAppTestAccess::panels(*c.app).note().has_value());
    EXPECT_FALSE(InteractiveAppTestAccess::keys(*c.app).menu_open());
    EXPECT_TRUE(InteractiveAppTestAccess::pointer(*c.app).captured());

    InteractiveAppTestAccess::panels(*c.app).show_note("again");
    // Another key puts the message away as well, but is not used up by it: Left walks at once, as
    // -1 on the first component.
    c.send(key_event(KeyAction::Left));
    EXPECT_FALSE(InteractiveAppTestAccess::panels(*c.app).note().has_value());
    EXPECT_EQ(c.fixture.shared->input().movement, (std::array<float, 3>{-1, 0, 0}));
}

TEST(InteractiveInput, HeldToolClickedTwiceIsPutAway) {
    InteractiveInputCase c;
    c.send(key_event(KeyAction::Pack));
    // Item 1 is held in the hand. Taking it leaves the pack open, so the same entry can be clicked
    // again.
    c.app->select_pack_item(1);
    EXPECT_EQ(InteractiveAppTestAccess::panels(*c.app).held_item(), std::optional<std::uint16_t>(1));
    EXPECT_TRUE(InteractiveAppTestAccess::panels(*c.app).pack_shown());
    // The second click on the held item puts it away, and the third takes it out again, so no
    // state is left over from the first round.
    c.app->select_pack_item(1);
    EXPECT_FALSE(InteractiveAppTestAccess::panels(*c.app).held_item().has_value());
    c.app->select_pack_item(1);
    EXPECT_EQ(InteractiveAppTestAccess::panels(*c.app).held_item(), std::optional<std::uint16_t>(1));
    // Item 2 is one to place in the world: the pack closes and the pointer is captured, so that
    // the player can aim.
    c.app->select_pack_item(2);
    EXPECT_EQ(InteractiveAppTestAccess::panels(*c.app).item_to_place(), std::optional<std::uint16_t>(2));
    EXPECT_FALSE(InteractiveAppTestAccess::panels(*c.app).pack_shown());
    EXPECT_TRUE(InteractiveAppTestAccess::pointer(*c.app).captured());
}

TEST(InteractiveInput, SprintReleasedWhileFlyingSendsNoButton) {
    InteractiveInputCase c;
    c.send(key_event(KeyAction::Sprint));
    // Sprint is the bit of value 2 in the first button byte.
    EXPECT_EQ(c.fixture.shared->input().buttons[0] & 2, 2);
    // From here the keys steer the fly camera, and the input shared with the player is not
    // written.
    InteractiveAppTestAccess::camera(*c.app).flight_camera = std::array<float, 3>{0, 10, 0};
    c.send(key_event(KeyAction::Sprint, ElementState::Released));
    // The release is still noted in the held keys, while the shared byte keeps its old bit. The
    // same split shows for Forward below: held, but with no movement sent.
    EXPECT_FALSE(c.app->camera().held.sprint);
    EXPECT_EQ(c.fixture.shared->input().buttons[0] & 2, 2);
    c.send(key_event(KeyAction::Forward));
    EXPECT_TRUE(c.app->camera().held.forward);
    EXPECT_EQ(c.fixture.shared->input().movement, (std::array<float, 3>{0, 0, 0}));
}

TEST(InteractiveInput, LookClampsPitchAndLeavesYawUnwrapped) {
    InteractiveInputCase c;
    // Motion turns the view just while the pointer is captured, so this is needed for the events
    // below to count.
    ASSERT_TRUE(InteractiveAppTestAccess::pointer(*c.app).captured());
    // 4000 counts bring the yaw to 10, which is more than a full turn (about 6.28) and is left so.
    // Moving the mouse up has a negative y and raises the pitch, which stops at 1.5, just short of
    // straight up.
    c.app->device_event(c.loop, events::MouseMotion{4000, -2000});
    EXPECT_FLOAT_EQ(c.app->camera().yaw, 10.0f);
    EXPECT_FLOAT_EQ(c.app->camera().pitch, 1.5f);
    c.app->device_event(c.loop, events::MouseMotion{0, 5000});
    EXPECT_FLOAT_EQ(c.app->camera().pitch, -1.5f);
    // The shared view is worked out from the clamped pitch, so the player looks where the camera
    // does.
    EXPECT_EQ(c.fixture.shared->input().view, view_direction(10.0f, -1.5f));
    // With the pointer released, the mouse belongs to the desktop and must not turn the view.
    c.app->set_cursor_capture(false);
    c.app->device_event(c.loop, events::MouseMotion{400, 0});
    EXPECT_FLOAT_EQ(c.app->camera().yaw, 10.0f);
}

TEST(InteractiveInput, RepeatNeverTogglesThirdPerson) {
    InteractiveInputCase c;
    c.send(key_event(KeyAction::ThirdPerson));
    EXPECT_TRUE(c.app->camera().third_person);
    // The repeat that a held key produces, then its release. Neither may toggle, or holding the
    // key would make the view flicker.
    c.send(key_event(KeyAction::ThirdPerson, ElementState::Pressed, true));
    c.send(key_event(KeyAction::ThirdPerson, ElementState::Released));
    EXPECT_TRUE(c.app->camera().third_person);
    EXPECT_EQ(c.out_count("quarn-interactive: third-person view ON\n"), 1u);
    // The single line is all the output there is, so neither event printed anything.
    EXPECT_EQ(c.fixture.out->size(), 1u);
}

// What a const app hands out reads the lighting quality and cannot change it, not even as a copy.
template <class App>
concept QualityWritableFromConst =
    requires(std::remove_cvref_t<decltype(std::declval<const App&>().quality_cell())> copy) { copy.store(0); };
// Checks that the const accessor exists and yields the quality as a byte.
template <class App>
concept QualityReadableFromConst = requires(const App& app) {
    { app.quality_cell().load() } -> std::same_as<std::uint8_t>;
};
// Needed for the next assertion to mean something: that one would also hold if the accessor were
// missing or had another name.
static_assert(QualityReadableFromConst<InteractiveApp>);
static_assert(!QualityWritableFromConst<InteractiveApp>);

TEST(InteractiveInput, QualityCycleSetsBothSwitches) {
    InteractiveInputCase c;
    ASSERT_EQ(InteractiveAppTestAccess::toggles(*c.app).quality, quarn_render::LightingQuality::High);
    // The cycle wraps round from High to Off, and the next press goes on to Low.
    c.send(key_event(KeyAction::Lighting));
    EXPECT_EQ(InteractiveAppTestAccess::toggles(*c.app).quality, quarn_render::LightingQuality::Off);
    EXPECT_FALSE(InteractiveAppTestAccess::toggles(*c.app).skylight);
    EXPECT_FALSE(InteractiveAppTestAccess::toggles(*c.app).bounce);
    // The cell read by others follows the toggle at once; Off is stored as 0.
    EXPECT_EQ(c.app->quality_cell().load(), 0);
    c.send(key_event(KeyAction::Lighting));
    EXPECT_EQ(InteractiveAppTestAccess::toggles(*c.app).quality, quarn_render::LightingQuality::Low);
    // Low turns the skylight on and leaves the bounce off, so the two switches follow the level
    // separately.
    EXPECT_TRUE(InteractiveAppTestAccess::toggles(*c.app).skylight);
    EXPECT_FALSE(InteractiveAppTestAccess::toggles(*c.app).bounce);
    EXPECT_TRUE(InteractiveAppTestAccess::toggles(*c.app).quality_applied);
    const std::vector<std::string> lines{"quarn-interactive: lighting quality Off\n",
                                         "quarn-interactive: lighting quality Low\n"};
    EXPECT_EQ(*c.fixture.out, lines);
}

TEST(InteractiveInput, BounceBeforeTheRendererStillPrints) {
    InteractiveInputCase c(false);
    // Without a renderer there is nothing to switch yet, but the choice is kept and its line
    // printed. The quality stays marked as not applied.
    c.app->toggle_bounce();
    c.app->toggle_skylight();
    const std::vector<std::string> lines{"quarn-interactive: diffuse bounce OFF\n",
                                         "quarn-interactive: visibility-aware skylight OFF (legacy unconditional ambient)\n"};
    EXPECT_EQ(*c.fixture.out, lines);
    EXPECT_FALSE(InteractiveAppTestAccess::toggles(*c.app).quality_applied);
}

TEST(InteractiveInput, CloseSetsTheStopFlagAndEndsTheLoop) {
    InteractiveInputCase c;
    c.send(events::CloseRequested{});
    // Both are needed: the flag tells whoever shares the state to stop, and the exit ends the
    // event loop itself.
    EXPECT_TRUE(c.fixture.shared->stop_requested());
    EXPECT_TRUE(c.loop.exiting());
}

TEST(InteractiveInput, FocusLossReleasesEverything) {
    InteractiveInputCase c;
    // Three kinds of input to drop: a held movement key, a button bit and a torch request that no
    // frame has taken yet.
    c.send(key_event(KeyAction::Forward));
    c.send(key_event(KeyAction::Jump));
    c.send(key_event(KeyAction::Torch));
    // The key releases go to another window from now on, so whatever is still held here would stay
    // held for good.
    c.send(events::Focused{false});
    EXPECT_FALSE(c.app->camera().held.forward);
    EXPECT_FALSE(InteractiveAppTestAccess::requests(*c.app).torch);
    EXPECT_FALSE(InteractiveAppTestAccess::pointer(*c.app).captured());
    EXPECT_EQ(c.fixture.shared->input().movement, (std::array<float, 3>{0, 0, 0}));
    EXPECT_EQ(c.fixture.shared->input().buttons[0], 0);
}

// With the pointer over the admin menu the toolkit wants the mouse, not the keyboard: a click
// there stays the menu's, but a movement key let go stops the walk, and F10 or Escape close it.
TEST(InteractiveInput, KeysActWithThePointerOverTheAdminMenu) {
    for (const bool close_with_escape : {false, true}) {
        InteractiveInputCase c;
        // The player is already walking when the menu opens; the release has to arrive through it.
        c.send(key_event(KeyAction::Left));
        EXPECT_EQ(c.fixture.shared->input().movement, (std::array<float, 3>{-1, 0, 0}));
        c.send(key_event(KeyAction::AdminMenu));
        ASSERT_TRUE(InteractiveAppTestAccess::panels(*c.app).admin_menu_shown());
        const events::CursorMoved over{60, 60};
        c.send(over);
        // The toolkit learns where the menu lies by drawing it, so it may need some frames before
        // it claims the pointer. Ten are the limit, and the ASSERT below reports if it never does.
        for (int i = 0; i < 10 && !InteractiveAppTestAccess::renderer(*c.app)->ui_consumed_input(over); ++i) {
            c.fixture.advance(std::chrono::milliseconds(16));
            c.send(events::RedrawRequested{});
        }
        ASSERT_TRUE(InteractiveAppTestAccess::renderer(*c.app)->ui_consumed_input(over)) << "the pointer is over the menu";
        // If this click reached the application, it would capture the pointer, as a click on the
        // world does.
        c.send(events::MouseInput{MouseButton::Left, ElementState::Pressed});
        EXPECT_FALSE(InteractiveAppTestAccess::pointer(*c.app).captured()) << "the click is the menu's";

        // The release must get through although the toolkit wants the mouse, or the walk would go
        // on under the menu.
        c.send(key_event(KeyAction::Left, ElementState::Released));
        EXPECT_FALSE(c.app->camera().held.left);
        EXPECT_EQ(c.fixture.shared->input().movement, (std::array<float, 3>{0, 0, 0}));
        c.send(close_with_escape ? escape_key() : key_event(KeyAction::AdminMenu));
        EXPECT_FALSE(InteractiveAppTestAccess::panels(*c.app).admin_menu_shown()) << close_with_escape;
        // Escape is used up by closing the admin menu and must not open the pause menu as well.
        EXPECT_FALSE(InteractiveAppTestAccess::keys(*c.app).menu_open()) << close_with_escape;
    }
}

TEST(InteractiveInput, ScreenshotPathCarriesTheWallClock) {
    InteractiveInputCase c;
    c.send(key_event(KeyAction::Screenshot));
    // The key leaves a request holding the finished path. Its number is the fixture's wall clock,
    // so the name can be compared exactly.
    ASSERT_TRUE(InteractiveAppTestAccess::requests(*c.app).screenshot.has_value());
    EXPECT_EQ(*InteractiveAppTestAccess::requests(*c.app).screenshot, std::filesystem::path(".local/screenshots/quarn-1700000000123.png"));
}

// A window whose grabs fail as told.
class InteractiveGrabWindow final : public Window, public std::enable_shared_from_this<InteractiveGrabWindow> {
public:
    // Set by the test before the window is resumed; with both false, each grab is refused.
    bool locked_works = false, confined_works = false;
    bool visible = true;
    WindowId id() const override { return {1}; }
    PhysicalSize inner_size() const override { return {64, 64}; }
    void request_inner_size(PhysicalSize) override {}
    void set_title(std::string_view) override {}
    // Releasing the cursor works whatever the flags say, since just the two grabbing modes are
    // checked.
    std::expected<void, CursorGrabError> set_cursor_grab(CursorGrabMode mode) override {
        if ((mode == CursorGrabMode::Locked && !locked_works) || (mode == CursorGrabMode::Confined && !confined_works))
            return std::unexpected(CursorGrabError{CursorGrabError::LockRefused{"refused"}});
        return {};
    }
    CursorGrabMode cursor_grab() const override { return CursorGrabMode::None; }
    void set_cursor_visible(bool v) override { visible = v; }
    void request_redraw() override {}
    // The target holds a shared pointer to the window, which keeps it alive as long as the target
    // is. For that the window itself must be owned by a shared pointer.
    quarn_gpu::SurfaceTarget surface_target() override {
        return {[](void*) -> std::expected<std::uint64_t, quarn_gpu::SurfaceTargetError> { return 1; }, shared_from_this()};
    }
};

class InteractiveGrabLoop final : public ActiveEventLoop {
public:
    // Made with the loop and handed out on each request, so a test can set its flags beforehand
    // and look at it afterwards.
    std::shared_ptr<InteractiveGrabWindow> window = std::make_shared<InteractiveGrabWindow>();
    std::expected<std::shared_ptr<Window>, CreateWindowError> create_window(const WindowAttributes&) override {
        return window;
    }
    std::vector<std::string> surface_extensions() const override { return {}; }
    void set_control_flow(ControlFlow) override {}
    ControlFlow control_flow() const override { return ControlFlow::poll(); }
    void exit() override {}
    bool exiting() const override { return false; }
};

TEST(InteractiveInput, GrabFallsBackToConfined) {
    struct Case {
        bool locked, confined, captured;
    };
    // The first case is the fallback: locking is refused and confining works. In the second both
    // fail, and the pointer counts as free. In the third locking alone is enough.
    for (const Case c : {Case{false, true, true}, Case{false, false, false}, Case{true, false, true}}) {
        AppFixture f;
        InteractiveGrabLoop loop;
        // Has to come before resumed(), which gets the window and tries the grab.
        loop.window->locked_works = c.locked;
        loop.window->confined_works = c.confined;
        auto app = InteractiveApp::create(f.shared, quarn_render::SceneLighting::create_default(),
                                          build_render_materials(interactive_test::palette(), {}), {}, true,
                                          f.hooks());
        ASSERT_TRUE(app.has_value());
        (*app)->resumed(loop);
        EXPECT_EQ((*app)->pointer().captured(), c.captured) << c.locked << c.confined;
        // The cursor is hidden just when a grab worked. Hidden without one, it would wander out of
        // sight over the desktop.
        EXPECT_EQ(loop.window->visible, !c.captured);
    }
}

} // namespace
} // namespace quarn_client::window::app
