#pragma once
// The pack panel, the crafting book and the admin menu with what they keep between frames: which
// are shown and how far each has slid, the pack's hover and the choices made in it (the item in
// hand, the item to place, the compass, the note), the book with its craft session, and the admin
// menu's settings, clicks and model. What a panel change means for the cursor and the held keys is
// the application's.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <quarn_client/content_views.hpp>
#include <quarn_client/interactive_shared.hpp>
#include <quarn_client/window/hud/admin_menu.hpp>
#include <quarn_client/window/hud/craft_session.hpp>
#include <quarn_client/window/hud/crafting_book.hpp>
#include <quarn_client/window/hud/pack_panel.hpp>
#include <quarn_client/window/overlay.hpp>

namespace quarn_client::window::app {

/// What choosing a pack entry did.
enum class PackChoice : std::uint8_t { Nothing, InHand, ToPlace, Compass, Note };

class PanelStage {
public:
    using Clock = InteractiveClock;

    PanelStage() = default;
    /// The craft session's first request id is `first_progression_id` (0 counts as 1).
    explicit PanelStage(std::uint64_t first_progression_id) : m_first_progression_id(first_progression_id) {}

    /// Stage 11: the pack and the book slide towards their state; while one is open over a pack
    /// view, the craft session takes the latest response and sends the requests it owes.
    void slide_and_craft(Clock::time_point at, const PackView* pack, InteractiveShared& shared);
    /// The pack or the book, open or still sliding, covers the view.
    bool covers_view() const;

    // --- The pack panel.
    bool pack_shown() const { return m_pack_shown; }
    /// The pack opens over a closed book.
    void open_pack();
    void close_pack();
    /// The entry under `cursor` (UI units) in the open pack as it lies now, found when the click
    /// comes rather than from the last frame's hover, which at a few frames a second lags a quick
    /// move of the mouse; none over an empty cell, outside the cells or with the pack shut.
    std::optional<std::uint16_t> pack_entry_at(hud::Vec2 screen, hud::Vec2 cursor);
    /// The pack panel's model of this frame into the HUD (none without a pack view).
    void pack_model(OverlayHud& hud, const PackView* pack, hud::Vec2 screen, std::optional<hud::Vec2> cursor);
    /// A tool goes into the hand or back; a fire pit waits to be placed and a compass shows or
    /// hides, both closing the pack; a note closes the pack and shows its text; anything else
    /// changes nothing.
    PackChoice choose(std::uint16_t item, const PackView& pack);
    const std::optional<std::uint16_t>& held_item() const { return m_held_item; }
    /// The item in hand goes back once the inventory lists none of it.
    void release_spent_item();
    const std::optional<std::uint16_t>& item_to_place() const { return m_item_to_place; }
    std::optional<std::uint16_t> take_item_to_place() { return std::exchange(m_item_to_place, std::nullopt); }
    bool compass_shown() const { return m_compass_shown; }

    // --- The note a pack entry shows.
    const std::optional<std::string>& note() const { return m_note; }
    void show_note(std::string text) { m_note = std::move(text); }
    /// True when a note was shown (and is now gone).
    bool dismiss_note() { return std::exchange(m_note, std::nullopt).has_value(); }

    // --- The crafting book.
    bool book_shown() const { return m_book_shown; }
    /// The book opens on its first page over a closed pack.
    void open_book();
    void close_book();
    const hud::book::CraftingBook& book() const { return m_book; }
    /// The book's model of this frame into the HUD (none without a pack view).
    void book_model(OverlayHud& hud, const PackView* pack, hud::Vec2 screen, std::optional<hud::Vec2> cursor);
    /// A press or release of the left button in the book; `at` is the screen and the cursor in UI
    /// units (none: where the book last saw them). A release that finishes a craft click sends it.
    void book_pointer(bool pressed, std::optional<std::pair<hud::Vec2, hud::Vec2>> at, const PackView& pack,
                      InteractiveShared& shared);
    /// The inventory and the craft cycle (created at the first use).
    hud::book::CraftSession& craft_session();
    std::uint64_t first_progression_id() const { return m_first_progression_id; }

    // --- The admin menu.
    bool admin_menu_shown() const { return m_admin_shown; }
    void toggle_admin_menu() { m_admin_shown = !m_admin_shown; }
    void close_admin_menu() { m_admin_shown = false; }
    hud::admin_menu::MenuSettings& menu_settings() { return m_menu_settings; }
    const hud::admin_menu::MenuSettings& menu_settings() const { return m_menu_settings; }
    /// The clicks the menu writes while it is drawn; the frame takes them after the render.
    hud::admin_menu::AdminMenuActions& admin_clicks() { return m_admin_clicks; }
    hud::admin_menu::AdminMenuActions take_admin_clicks() { return std::exchange(m_admin_clicks, {}); }
    const hud::admin_menu::AdminMenuModel& admin_model() const { return m_admin_model; }
    void show_admin_model(hud::admin_menu::AdminMenuModel model) { m_admin_model = std::move(model); }
    /// An admin request went out and its answer has not come yet.
    bool admin_request_outstanding() const { return m_admin_outstanding; }
    void admin_request_sent() { m_admin_outstanding = true; }
    void admin_answered() { m_admin_outstanding = false; }
    /// The last report export's message and when it was made.
    const std::optional<std::pair<std::string, Clock::time_point>>& export_status() const { return m_export_status; }
    void exported(std::string message, Clock::time_point at) { m_export_status = std::pair{std::move(message), at}; }

private:
    bool m_pack_shown = false;
    bool m_book_shown = false;
    bool m_admin_shown = false;
    hud::PackPanel m_pack;
    float m_pack_open = 0;
    float m_book_open = 0;
    std::optional<Clock::time_point> m_last_ui;
    std::optional<std::uint16_t> m_held_item;
    std::optional<std::uint16_t> m_item_to_place;
    bool m_compass_shown = false;
    std::optional<std::string> m_note;
    hud::book::CraftingBook m_book;
    std::uint64_t m_first_progression_id = 1;
    std::optional<hud::book::CraftSession> m_craft;
    hud::admin_menu::MenuSettings m_menu_settings;
    hud::admin_menu::AdminMenuActions m_admin_clicks;
    hud::admin_menu::AdminMenuModel m_admin_model;
    bool m_admin_outstanding = false;
    std::optional<std::pair<std::string, Clock::time_point>> m_export_status;
};

} // namespace quarn_client::window::app
