// The pause menu under the real immediate-mode toolkit, fed window events as the window renderer
// feeds them: the wheel scrolls the key list to its last row and a click on a key button rebinds,
// in a large window and in windows too small for the whole menu.

#include <algorithm>
#include <optional>
#include <utility>

#include <gtest/gtest.h>

#include <quarn_client/window/hud/esc_menu.hpp>
#include <quarn_client/window/hud/ui.hpp>
#include <quarn_client/window/hud/ui_recorder.hpp>
#include <quarn_client/window/render/ui_input.hpp>
#include <quarn_gpu/testsupport/fake_device.hpp>

namespace {

using namespace quarn_client::window;
using namespace quarn_client::window::hud;
using hud::esc_menu::PauseMenuActions;
using hud::esc_menu::PauseMenuModel;

constexpr std::uint8_t kEscToolkitLastAction = KEY_ACTION_COUNT - 1;

bool esc_toolkit_inside(Vec2 p, const Rect& r) {
    return p.x >= r.min.x && p.x < r.right() && p.y >= r.min.y && p.y < r.bottom();
}

// One pause menu over a window of `screen` logical pixels (scale 1), drawn by the toolkit.
class EscMenuToolkit {
public:
    explicit EscMenuToolkit(Vec2 screen) : m_screen(screen) {
        EscMenuState state;
        m_model = esc_menu::pause_menu_model(KeyBindings::defaults(), state);
    }

    float max_height() const { return esc_menu::pause_menu_max_height(m_screen.y, 1); }

    // The menu's rectangles with both scroll areas at rest, as laid out for this window.
    UiRecorder layout_at_rest() const {
        PauseMenuActions ignored;
        UiLayout ui(m_screen);
        esc_menu::show_over_dimmed_screen(ui, m_screen, max_height(), ignored, m_model);
        UiRecorder r;
        ui.emit(r);
        return r;
    }

    void frame() {
        m_ui.begin_frame(m_input.frame_input({static_cast<std::uint32_t>(m_screen.x),
                                              static_cast<std::uint32_t>(m_screen.y)},
                                             1.0f, 0.016f));
        UiLayout layout(m_screen);
        esc_menu::show_over_dimmed_screen(layout, m_screen, max_height(), actions, m_model);
        m_ui.draw(layout);
        m_ui.end_frame();
    }
    void move_to(Vec2 p) {
        m_input.handle(events::CursorMoved{p.x, p.y});
        frame();
        frame();
    }
    // Wheel turns towards the end, one a frame, then a few frames for the toolkit to settle.
    void wheel_down(int turns) {
        for (int i = 0; i < turns; ++i) {
            m_input.handle(events::MouseWheel{events::MouseWheel::Unit::Lines, 0, -1});
            frame();
        }
        for (int i = 0; i < 3; ++i)
            frame();
    }
    // A click at `p`; returns the rebind it reported and clears the actions, as the application does.
    std::uint8_t click_rebind(Vec2 p) {
        move_to(p);
        m_input.handle(events::MouseInput{MouseButton::Left, ElementState::Pressed});
        m_input.handle(events::MouseInput{MouseButton::Left, ElementState::Released});
        for (int i = 0; i < 3; ++i)
            frame();
        return std::exchange(actions, PauseMenuActions{}).rebind;
    }

    PauseMenuActions actions;

private:
    Vec2 m_screen;
    PauseMenuModel m_model;
    std::shared_ptr<quarn_gpu::testsupport::FakeDevice> m_device =
        std::make_shared<quarn_gpu::testsupport::FakeDevice>();
    Ui m_ui{m_device, quarn_gpu::TextureFormat::Rgba8UnormSrgb, 1};
    render::UiInputAdapter m_input;
};

// The key list is the second scroll area (inside the panel's); key buttons follow Resume, Reset
// and Quit in action order.
struct EscMenuGeometry {
    Rect panel, list;
    float key_x = 0;
    float panel_scroll = 0;  // how far the panel's own area can scroll

    static EscMenuGeometry of(const UiRecorder& r) {
        EscMenuGeometry g;
        EXPECT_EQ(r.scroll_areas.size(), 2u);
        EXPECT_EQ(r.buttons.size(), 3 + KEY_ACTION_COUNT);
        if (r.scroll_areas.size() != 2 || r.buttons.size() != 3 + KEY_ACTION_COUNT)
            return g;
        g.panel = r.scroll_areas[0];
        g.list = r.scroll_areas[1];
        g.panel_scroll = std::max(r.scroll_content_heights[0] - g.panel.size.y, 0.0f);
        g.key_x = r.buttons[3 + kEscToolkitLastAction].rect.min.x + 6;
        return g;
    }
};

TEST(EscMenuToolkit, TheWheelBringsTheLastRowAndItsKeyButtonRebinds) {
    struct Case {
        Vec2 screen;
        int list_turns;
    };
    for (const Case& c : {Case{{1280, 720}, 10}, Case{{320, 220}, 40}, Case{{320, 200}, 40}}) {
        SCOPED_TRACE(testing::Message() << c.screen.x << " x " << c.screen.y);
        EscMenuToolkit menu(c.screen);
        const UiRecorder rest = menu.layout_at_rest();
        const EscMenuGeometry g = EscMenuGeometry::of(rest);
        const Rect screen{{0, 0}, c.screen};
        ASSERT_GT(g.list.size.y, 0.0f);

        // Where the last row sits once the panel and the list are scrolled to their ends: the
        // list's bottom, inside the panel's view and the window.
        const Vec2 last_key{g.key_x, g.list.bottom() - g.panel_scroll - 8};
        ASSERT_TRUE(esc_toolkit_inside(last_key, g.panel)) << "the panel shows the list's end";
        ASSERT_TRUE(esc_toolkit_inside(last_key, screen));

        // Before any scroll a click there rebinds the row laid out under it, never the last.
        menu.frame();
        const Rect first_button = rest.buttons[3].rect;
        const Vec2 first_key{first_button.min.x + 6, first_button.min.y + 6};
        if (esc_toolkit_inside(first_key, g.panel) && esc_toolkit_inside(first_key, g.list)) {
            EXPECT_EQ(menu.click_rebind(first_key), 0) << "the first row's key button rebinds";
        }
        const auto under = std::find_if(rest.buttons.begin() + 3, rest.buttons.end(), [&](const RecordedButton& b) {
            return esc_toolkit_inside(last_key, b.rect);
        });
        if (esc_toolkit_inside(last_key, g.list) && under != rest.buttons.end()) {
            const auto row = static_cast<std::uint8_t>(under - rest.buttons.begin() - 3);
            ASSERT_NE(row, kEscToolkitLastAction);
            EXPECT_EQ(menu.click_rebind(last_key), row) << "at rest the row laid out there";
        }

        // A panel too short for the menu scrolls from over its title; then the list scrolls from
        // over itself.
        if (g.panel_scroll > 0) {
            menu.move_to({g.panel.min.x + 30, g.panel.min.y + 6});
            menu.wheel_down(6);
        }
        const Vec2 over_list{g.list.min.x + 20, g.list.min.y - g.panel_scroll + 10};
        ASSERT_TRUE(esc_toolkit_inside(over_list, g.panel));
        menu.move_to(over_list);
        menu.wheel_down(c.list_turns);
        EXPECT_EQ(menu.click_rebind(last_key), kEscToolkitLastAction) << "the last row's key button rebinds";
        // The list stays where it was: the same button takes another click.
        EXPECT_EQ(menu.click_rebind(last_key), kEscToolkitLastAction);
    }
}

} // namespace
