// The window's panels through the application with its renderer and the real interface toolkit:
// the admin menu's line for the server's answer as the record applier stores it, the pack's click
// on the entry under the cursor at the click, and the craft answers the book takes from the state
// the applier writes.

#include <quarn_client/window/app/interactive_app.hpp>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <asio.hpp>
#include <gtest/gtest.h>
#include <imgui.h>

#include <quarn_client/net/control_applier.hpp>
#include <quarn_client/net/session.hpp>
#include <quarn_client/window/hud/crafting_book.hpp>
#include <quarn_client/window/hud/pack_panel.hpp>
#include <quarn_client/window/hud/placed_widgets.hpp>
#include <quarn_client/window/hud/ui.hpp>
#include <quarn_replica/replica.hpp>

#include "interactive_fixture.hpp"
#include "interactive_test_access.hpp"

namespace quarn_client::window::app {
namespace {

using namespace std::chrono_literals;
using interactive_test::AppFixture;
using interactive_test::escape_key;
using interactive_test::key_event;
namespace qp = quarn_protocol;

// The texts of the toolkit's last frame, read back from its glyph quads: each quad whose corners
// carry a baked glyph's atlas corners is that glyph. One row per line top, its glyphs left to
// right by their left edge; the toolkit draws no quad for a space, so the rows hold none.
std::map<long, std::vector<std::pair<float, char>>> drawn_rows(const hud::Ui& ui) {
    std::map<std::pair<float, float>, std::pair<const ImFontGlyph*, char>> glyphs;
    for (float size : hud::kUiFontSizes) {
        const ImFont* font = ui.font_for(size);
        for (const ImFontGlyph& g : font->Glyphs)
            if (g.Visible && g.Codepoint < 128)
                glyphs[{g.U0, g.V0}] = {&g, static_cast<char>(g.Codepoint)};
    }
    std::map<long, std::vector<std::pair<float, char>>> rows;
    for (const auto& list : ui.draw_data().lists) {
        const auto& v = list.vertices;
        for (std::size_t i = 0; i + 2 < v.size(); ++i) {
            const auto found = glyphs.find({v[i].u, v[i].v});
            if (found == glyphs.end())
                continue;
            const ImFontGlyph& g = *found->second.first;
            if (v[i + 1].u != g.U1 || v[i + 1].v != g.V0 || v[i + 2].u != g.U1 || v[i + 2].v != g.V1)
                continue;
            // Glyphs of one line share their line top: the quad's top less the glyph's offset, at
            // the scale the quad's width gives.
            const float scale = g.X1 > g.X0 ? (v[i + 1].x - v[i].x) / (g.X1 - g.X0) : 1.0f;
            rows[std::lround(v[i].y - g.Y0 * scale)].emplace_back(v[i].x, found->second.second);
            i += 3;
        }
    }
    for (auto& [y, row] : rows)
        std::sort(row.begin(), row.end());
    return rows;
}

std::vector<std::string> drawn_lines(const hud::Ui& ui) {
    std::vector<std::string> lines;
    for (const auto& [y, row] : drawn_rows(ui)) {
        std::string line;
        for (const auto& [x, c] : row)
            line += c;
        lines.push_back(std::move(line));
    }
    return lines;
}

std::string without_spaces(std::string text) {
    std::erase(text, ' ');
    return text;
}

bool drawn(const hud::Ui& ui, std::string_view text) {
    const std::string want = without_spaces(std::string(text));
    const auto lines = drawn_lines(ui);
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(want) != std::string::npos; });
}

// A point inside the first glyph of `text` as the toolkit's last frame drew it.
std::optional<hud::Vec2> drawn_at(const hud::Ui& ui, std::string_view text) {
    const std::string want = without_spaces(std::string(text));
    for (const auto& [y, row] : drawn_rows(ui)) {
        std::string line;
        for (const auto& [x, c] : row)
            line += c;
        if (const auto at = line.find(want); at != std::string::npos)
            return hud::Vec2{row[at].first + 2, static_cast<float>(y) + 6};
    }
    return std::nullopt;
}

// The app with its window and renderer over the fixture's pack, the cursor released.
struct PanelCase {
    AppFixture fixture;
    ScriptedEventLoop loop;
    std::unique_ptr<InteractiveApp> app;

    explicit PanelCase(std::shared_ptr<PackView> pack = std::make_shared<interactive_test::FixturePack>()) {
        fixture.content.pack_view = std::move(pack);
        app = fixture.make();
        app->resumed(loop);
        app->set_cursor_capture(false);
    }
    void send(const WindowEvent& e) { app->window_event(loop, WindowId{1}, e); }
    void frame(std::chrono::nanoseconds after = 100ms) {
        fixture.advance(after);
        send(events::RedrawRequested{});
    }
    const hud::Ui& ui() { return WindowRendererTestAccess::ui(*InteractiveAppTestAccess::renderer(*app)); }
    PanelStage& panels() { return InteractiveAppTestAccess::panels(*app); }
    hud::Vec2 screen() const {
        const auto size = loop.windows.at(0)->inner_size();
        return {static_cast<float>(size.width), static_cast<float>(size.height)};
    }
};

// The record applier over an in-process link, its window copies in `shared`, as the session
// builds it.
void apply_record(const std::shared_ptr<InteractiveShared>& shared, qp::ControlRecord record) {
    auto [sender, receiver] = net::make_control_channel(16);
    net::ControlApplierInputs in;
    in.link = std::make_shared<net::SessionLink>(
        std::move(receiver), [](qp::ControlRecord) -> asio::awaitable<net::SessionLink::SendResult> { co_return 0; });
    in.counters = std::make_shared<net::SessionCounters>();
    std::mutex replica_mutex;
    quarn_replica::Replica replica = quarn_replica::Replica::create();
    in.replica_mutex = &replica_mutex;
    in.replica = &replica;
    in.window = net::interactive_applier_window(shared);
    in.console = [](std::string_view) {};
    net::ControlApplier applier(std::move(in));
    asio::io_context io;
    asio::co_spawn(io, applier.handle(std::move(record)), asio::detached);
    io.run();
}

// F10, a world reset asked for, and the server's answer through the applier: the menu shows it in
// the server's words, refused or accepted, and waits while a request has none.
TEST(PanelToolkit, TheAdminMenuShowsTheServersAnswerToTheLastRequest) {
    PanelCase c;
    c.send(key_event(KeyAction::AdminMenu));
    ASSERT_TRUE(c.panels().admin_menu_shown());
    // The answer line sits low in the menu: the wheel brings it into the window.
    const auto shows = [&](std::string_view text) {
        c.send(events::CursorMoved{40, 200});
        for (int turn = 0; turn < 80; ++turn) {
            c.frame(16ms);
            if (drawn(c.ui(), text))
                return true;
            c.send(events::MouseWheel{events::MouseWheel::Unit::Lines, 0, -1});
        }
        return false;
    };
    struct Answer {
        bool accepted;
        const char* message;
        const char* line;
    };
    for (const Answer& a : {Answer{false, "admin commands are off on this server (start it with --admin)",
                                   "Refused: admin commands are off on this server (start it with --admin)"},
                            Answer{true, "the world is reset: it stands as it started, every player by the spawn",
                                   "Server: the world is reset: it stands as it started, every player by the spawn"}}) {
        SCOPED_TRACE(a.line);
        c.panels().admin_clicks().reset_world = true;
        c.frame(16ms);
        const auto sent = c.fixture.shared->take_admin_requests();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_TRUE(std::holds_alternative<qp::AdminCommand::ResetWorld>(sent[0].command.value));
        EXPECT_TRUE(shows("Waiting for the server..."));
        apply_record(c.fixture.shared, qp::AdminStatus{sent[0].request_id, a.accepted, a.message});
        EXPECT_TRUE(shows(a.line));
        EXPECT_FALSE(drawn(c.ui(), "Waiting for the server..."));
    }
}

// The fixture pack's listing: a tool (item 1), a compass (3) and an item that shows nothing in
// hand (5), in the first three cells.
qp::ProgressionResponse pack_listing(std::uint64_t id) {
    return {id, 5, 4, {qp::ProgressionOutcome::Inventory{}}, {{1, 1}, {3, 1}, {5, 2}}};
}

// A move and a click between two frames act on the entry under the cursor at the click, whatever
// the frame before found under it.
TEST(PanelToolkit, APackClickTakesTheEntryUnderTheCursorAtTheClick) {
    PanelCase c;
    c.send(key_event(KeyAction::Pack));
    ASSERT_TRUE(c.panels().pack_shown());
    c.fixture.shared->set_progression_response(pack_listing(1));
    for (int i = 0; i < 5; ++i)
        c.frame();
    const hud::PackGeometry g = hud::PackGeometry::at(c.screen(), 1.0f);
    const auto centre = [&](std::size_t cell) {
        const hud::Rect r = g.cell(cell);
        return events::CursorMoved{r.min.x + r.size.x / 2, r.min.y + r.size.y / 2};
    };
    const auto move_and_click = [&](std::size_t cell) {
        c.send(centre(cell));
        c.send(events::MouseInput{MouseButton::Left, ElementState::Pressed});
        c.send(events::MouseInput{MouseButton::Left, ElementState::Released});
    };
    // The compass hovered in a frame, then the tool clicked: the tool goes in hand.
    c.send(centre(1));
    c.frame();
    move_and_click(0);
    EXPECT_EQ(c.panels().held_item(), std::optional<std::uint16_t>(1));
    EXPECT_FALSE(c.panels().compass_shown());
    EXPECT_TRUE(c.panels().pack_shown());
    // The tool hovered, then an empty cell clicked: nothing happens, the tool stays in hand.
    c.frame();
    move_and_click(7);
    EXPECT_EQ(c.panels().held_item(), std::optional<std::uint16_t>(1));
    EXPECT_TRUE(c.panels().pack_shown());
    // An item that shows nothing in hand: nothing happens either.
    c.frame();
    move_and_click(2);
    EXPECT_EQ(c.panels().held_item(), std::optional<std::uint16_t>(1));
    EXPECT_FALSE(c.panels().item_to_place().has_value());
    EXPECT_TRUE(c.panels().pack_shown());
    // The empty cell hovered in a frame, then the compass clicked: the click is not lost.
    c.send(centre(7));
    c.frame();
    move_and_click(1);
    EXPECT_TRUE(c.panels().compass_shown());
    EXPECT_FALSE(c.panels().pack_shown());
}

// A craft's answer and an inventory answer arrive before a frame takes either: the book settles the
// craft. A craft whose answer is late is never asked again nor given up, and its answer, come while
// the book was shut, settles it once the book opens again.
TEST(PanelToolkit, TheBookSettlesACraftWhoseAnswerAnInventoryAnswerFollowed) {
    PanelCase c;
    c.send(key_event(KeyAction::Book));
    ASSERT_TRUE(c.panels().book_shown());
    auto& shared = *c.fixture.shared;
    c.frame();
    (void)shared.take_progression_requests();
    auto& session = c.panels().craft_session();

    const qp::ProgressionRequest craft = session.begin_craft(3, 5);
    shared.push_progression_request(craft);
    apply_record(c.fixture.shared, qp::ProgressionResponse{craft.request_id, 5, 5, {qp::ProgressionOutcome::Crafted{}},
                                                           {{1, 1}, {3, 2}}});
    apply_record(c.fixture.shared, pack_listing(session.next_request_id()));
    c.frame();
    EXPECT_FALSE(session.crafting());
    EXPECT_EQ(c.panels().book().outcome, std::optional<std::string>("Made it"));
    EXPECT_EQ(session.inventory_revision(), 4u) << "the newer listing is the pack's";

    // No answer for twenty seconds of frames: no craft goes out, and the craft stays pending.
    (void)shared.take_progression_requests();
    const qp::ProgressionRequest late = session.begin_craft(3, 5);
    for (int i = 0; i < 200; ++i) {
        c.frame();
        apply_record(c.fixture.shared, pack_listing(session.next_request_id()));
        for (const auto& r : shared.take_progression_requests())
            ASSERT_FALSE(std::holds_alternative<qp::ProgressionAction::Craft>(r.action.value)) << "frame " << i;
    }
    EXPECT_TRUE(session.crafting());
    EXPECT_EQ(c.panels().book().outcome, std::optional<std::string>("Made it")) << "still the first craft's line";

    // The book shut, the answer arriving, then the book opened again.
    c.send(key_event(KeyAction::Book));
    ASSERT_FALSE(c.panels().book_shown());
    apply_record(c.fixture.shared,
                 qp::ProgressionResponse{late.request_id, 5, 6, {qp::ProgressionOutcome::Crafted{}}, {{1, 1}, {3, 3}}});
    c.frame();
    EXPECT_TRUE(session.crafting()) << "nothing takes an answer while both panels are shut";
    c.send(key_event(KeyAction::Book));
    ASSERT_TRUE(c.panels().book_shown());
    c.frame();
    EXPECT_FALSE(session.crafting());
    EXPECT_EQ(c.panels().book().outcome, std::optional<std::string>("Made it"));
}

// Four frames a second, as software devices draw the world at High lighting.
constexpr auto kSlowFrame = 250ms;

void press(PanelCase& c) { c.send(events::MouseInput{MouseButton::Left, ElementState::Pressed}); }
void release(PanelCase& c) { c.send(events::MouseInput{MouseButton::Left, ElementState::Released}); }
events::CursorMoved cursor_at(hud::Vec2 p) { return {p.x, p.y}; }
hud::Vec2 centre_of(const hud::Rect& r) { return {r.min.x + r.size.x / 2, r.min.y + r.size.y / 2}; }

// A blueprint of four stones in a row (item 6) making a fire pit (item 8, recipe 9).
class StonePack final : public PackView {
public:
    StonePack() {
        Blueprint pit;
        for (int i = 0; i < 4; ++i)
            pit.slots.push_back({{0.2f + 0.2f * static_cast<float>(i), 0.5f}, 0.16f, 6});
        pit.output = {8, 1};
        pit.recipe_id = 9;
        m_blueprints.push_back(std::move(pit));
    }
    std::optional<std::string_view> item_name(std::uint16_t) const override { return std::nullopt; }
    std::optional<std::span<const std::uint8_t>> item_icon(std::uint16_t) const override { return std::nullopt; }
    std::span<const Blueprint> blueprints() const override { return m_blueprints; }
    std::uint32_t catalog_version() const override { return 5; }
    std::string debug() const override { return "stone pack"; }
    std::span<const ModelPart> item_model(std::uint16_t) const override { return {}; }
    void world_item_instances(std::uint16_t, float, float, std::uint64_t, std::vector<ModelPart>&) const override {}
    HeldItemPanel held_item_panel(std::uint16_t) const override { return {}; }
    std::vector<MaterialColour> material_colours() const override { return {}; }
    std::optional<std::uint16_t> tool_for_item(std::uint16_t) const override { return std::nullopt; }

private:
    std::vector<Blueprint> m_blueprints;
};

// The crafts the book sent since the last call.
std::vector<qp::ProgressionRequest> crafts_sent(InteractiveShared& shared) {
    std::vector<qp::ProgressionRequest> crafts;
    for (auto& r : shared.take_progression_requests())
        if (std::holds_alternative<qp::ProgressionAction::Craft>(r.action.value))
            crafts.push_back(std::move(r));
    return crafts;
}

// At four frames a second every step of the book lands within one frame gap, as a quick player's
// hand does: each acts as it would between fast frames.
TEST(PanelToolkit, TheBookActsOnEveryStepBetweenTwoSlowFrames) {
    PanelCase c(std::make_shared<StonePack>());
    auto& shared = *c.fixture.shared;
    c.send(key_event(KeyAction::Book));
    shared.set_progression_response({1, 5, 4, {qp::ProgressionOutcome::Inventory{}}, {{6, 4}}});
    // The book slides open over 0.3 s of frames, each counting at most 0.1 s.
    for (int i = 0; i < 5; ++i)
        c.frame(kSlowFrame);
    const auto g = hud::book::BookGeometry::at(c.screen(), 1.0f);
    const auto& book = c.panels().book();
    const PackView& pack = *c.fixture.content.pack_view;
    c.send(cursor_at(centre_of(g.card(0))));
    press(c);
    release(c);
    c.frame(kSlowFrame);
    ASSERT_EQ(book.selected, std::optional<std::uint64_t>(0));
    const auto& slots = book.selected_blueprint(pack)->slots;
    const auto slot = [&](std::size_t i) { return centre_of(hud::book::slot_rect(g.pattern(), slots[i])); };
    // A stone from the pack dragged into slot i, the drag's press, moves and release in one gap.
    const auto lay = [&](std::size_t i) {
        c.send(cursor_at(centre_of(g.material(0))));
        press(c);
        c.send(cursor_at({centre_of(g.material(0)).x, slot(i).y}));
        c.send(cursor_at(slot(i)));
        release(c);
    };
    const auto settle = [&](const qp::ProgressionRequest& craft) {
        shared.set_progression_response({craft.request_id, 5, 5, {qp::ProgressionOutcome::Crafted{}}, {{6, 4}}});
        c.frame(kSlowFrame);
        ASSERT_EQ(book.outcome, std::optional<std::string>("Made 1 items"));
        ASSERT_FALSE(book.is_placed(0));
    };
    for (std::size_t i = 0; i < 4; ++i) {
        lay(i);
        c.frame(kSlowFrame);
    }
    ASSERT_TRUE(book.complete(*book.selected_blueprint(pack)));
    (void)shared.take_progression_requests();

    // The pointer rests on the fourth laid stone for a frame, then moves to Craft and clicks.
    c.send(cursor_at(slot(3)));
    c.frame(kSlowFrame);
    c.send(cursor_at(centre_of(g.craft())));
    press(c);
    release(c);
    c.frame(kSlowFrame);
    EXPECT_TRUE(book.is_placed(3)) << "the click on Craft took the stone under the last frame's pointer";
    auto crafts = crafts_sent(shared);
    ASSERT_EQ(crafts.size(), 1u) << "a move to Craft and a click";
    EXPECT_EQ(std::get<qp::ProgressionAction::Craft>(crafts[0].action.value).recipe_id, 9);
    settle(crafts[0]);

    // Three stones laid in frames of their own; the fourth dragged in and Craft clicked in one gap.
    for (std::size_t i = 0; i < 3; ++i) {
        lay(i);
        c.frame(kSlowFrame);
    }
    lay(3);
    c.send(cursor_at(centre_of(g.craft())));
    press(c);
    release(c);
    c.frame(kSlowFrame);
    crafts = crafts_sent(shared);
    ASSERT_EQ(crafts.size(), 1u) << "a drag into the fourth slot, then Craft";
    settle(crafts[0]);

    // Craft shown green under the pointer, then one press and release.
    for (std::size_t i = 0; i < 4; ++i)
        lay(i);
    c.send(cursor_at(centre_of(g.craft())));
    c.frame(kSlowFrame);
    press(c);
    release(c);
    c.frame(kSlowFrame);
    crafts = crafts_sent(shared);
    ASSERT_EQ(crafts.size(), 1u) << "a press and release on a green Craft";
}

// The toolkit's own panels at four frames a second: a click on a menu button acts at the place
// it happened although the pointer left before the next frame, a key struck after that click acts
// once, and a click beside the admin menu is the world's although the last frame saw the pointer
// over the menu.
TEST(PanelToolkit, TheMenusActOnEveryStepBetweenTwoSlowFrames) {
    PanelCase c;
    c.app->set_cursor_capture(true);
    c.send(escape_key());
    c.send(escape_key(ElementState::Released));
    ASSERT_TRUE(InteractiveAppTestAccess::keys(*c.app).menu_open());
    const hud::Vec2 aside{5, c.screen().y - 5};
    c.send(cursor_at(aside));
    std::optional<hud::Vec2> resume;
    for (int i = 0; i < 4 && !resume; ++i) {
        c.frame(kSlowFrame);
        resume = drawn_at(c.ui(), "Resume");
    }
    ASSERT_TRUE(resume) << "the pause menu shows Resume";

    // Onto Resume, a click, and away again, all before the next frame.
    c.send(cursor_at(*resume));
    press(c);
    release(c);
    c.send(cursor_at(aside));
    for (int i = 0; i < 3; ++i)
        c.frame(kSlowFrame);
    EXPECT_FALSE(InteractiveAppTestAccess::keys(*c.app).menu_open()) << "Resume was clicked";
    EXPECT_TRUE(InteractiveAppTestAccess::pointer(*c.app).captured());

    // A second menu: its Resume clicked without leaving it; T struck in the gap after the frame
    // that saw the click's press, before the frame that saw its release.
    c.send(escape_key());
    c.send(escape_key(ElementState::Released));
    c.frame(kSlowFrame);
    c.frame(kSlowFrame);
    resume = drawn_at(c.ui(), "Resume");
    ASSERT_TRUE(resume);
    c.send(cursor_at(*resume));
    press(c);
    release(c);
    c.frame(kSlowFrame);
    c.send(key_event(KeyAction::Torch));
    c.send(key_event(KeyAction::Torch, ElementState::Released));
    EXPECT_TRUE(InteractiveAppTestAccess::requests(*c.app).torch) << "T after a click on the menu";
    c.frame(kSlowFrame);
    EXPECT_FALSE(InteractiveAppTestAccess::keys(*c.app).menu_open());
    EXPECT_FALSE(InteractiveAppTestAccess::requests(*c.app).torch) << "the frame took the torch once";

    // The admin menu under the pointer in a frame; then a move beside it and a click in one gap
    // take the pointer into the world.
    c.app->set_cursor_capture(false);
    c.send(key_event(KeyAction::AdminMenu));
    c.send(key_event(KeyAction::AdminMenu, ElementState::Released));
    ASSERT_TRUE(c.panels().admin_menu_shown());
    c.send(events::CursorMoved{60, 60});
    c.frame(kSlowFrame);
    c.frame(kSlowFrame);
    const hud::Vec2 world{c.screen().x - 10, c.screen().y / 2};
    const auto areas = c.ui().input_areas();
    ASSERT_TRUE(std::any_of(areas.begin(), areas.end(), [](const hud::Rect& r) { return hud::contains(r, {60, 60}); }));
    ASSERT_TRUE(std::none_of(areas.begin(), areas.end(), [&](const hud::Rect& r) { return hud::contains(r, world); }));
    c.send(cursor_at(world));
    press(c);
    release(c);
    EXPECT_TRUE(InteractiveAppTestAccess::pointer(*c.app).captured()) << "the click beside the menu";
}

} // namespace
} // namespace quarn_client::window::app
