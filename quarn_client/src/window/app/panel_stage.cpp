// The craft cycle is the inventory session's (`hud::book::CraftSession`): its outcomes, its resend
// of a craft refused for a stale revision under a new id, and its 0.5 s inventory query. An older
// wording of the cycle with response codes 9 / 8 / 1 and a 1.5 s catalogue query is not built
// beside it, so that one cycle decides what the book shows.

#include <quarn_client/window/app/panel_stage.hpp>

#include <algorithm>

#include <quarn_client/window/panel_models.hpp>

namespace quarn_client::window::app {

void PanelStage::slide_and_craft(Clock::time_point at, const PackView* pack, InteractiveShared& shared) {
    // The first call has no earlier time and moves nothing. The cap keeps a stall from finishing a
    // slide in one jump: a 2 s gap counts as 0.1 s.
    const float dt =
        m_last_ui ? std::clamp(std::chrono::duration<float>(at - *m_last_ui).count(), 0.0f, 0.1f) : 0.0f;
    m_last_ui = at;
    m_pack_open = slide_panel(m_pack_open, m_pack_shown, dt);
    m_book_open = slide_panel(m_book_open, m_book_shown, dt);
    // The slides above run before this return, so a panel that was just closed still animates
    // shut. The craft session is refreshed only while a panel is shown and the pack view exists.
    if (!(m_pack_shown || m_book_shown) || !pack)
        return;
    auto& session = craft_session();
    const auto requests = session.refresh(shared.take_progression_responses(), at, m_book, *pack);
    for (const auto& request : requests)
        shared.push_progression_request(request);
}

// A closing panel still counts until its open fraction is back at 0.
bool PanelStage::covers_view() const {
    return m_pack_shown || m_pack_open > 0 || m_book_shown || m_book_open > 0;
}

// Pack and book exclude each other: opening one clears the other's shown flag, and the slide then
// closes it over the next frames.
void PanelStage::open_pack() {
    m_book_shown = false;
    m_book.close();
    m_pack_shown = true;
}

void PanelStage::close_pack() { m_pack_shown = false; }

std::optional<std::uint16_t> PanelStage::pack_entry_at(hud::Vec2 screen, hud::Vec2 cursor) {
    // The hit test writes its hover result into a copy, so the hover state of m_pack is left as it
    // was.
    hud::PackPanel probe = m_pack;
    probe.open = m_pack_shown;
    probe.open_fraction = m_pack_open;
    probe.hit_slot(screen, cursor, craft_session().inventory());
    return probe.hover ? std::optional<std::uint16_t>(probe.hovered_item) : std::nullopt;
}

void PanelStage::pack_model(OverlayHud& hud, const PackView* pack, hud::Vec2 screen,
                            std::optional<hud::Vec2> cursor) {
    // Cleared first, so a missing pack view leaves no panel from an earlier frame on the HUD.
    hud.pack_panel.reset();
    if (!pack)
        return;
    m_pack.open = m_pack_shown;
    m_pack.open_fraction = m_pack_open;
    hud.pack_panel = pack_panel_model(m_pack, *pack, screen, cursor, craft_session().inventory(), m_held_item);
}

PackChoice PanelStage::choose(std::uint16_t item, const PackView& pack) {
    // Tools toggle and leave the pack open: choosing item 7 holds it, choosing 7 again empties the
    // hand, and choosing 9 instead swaps to 9.
    if (pack.tool_for_item(item)) {
        m_held_item = m_held_item == item ? std::nullopt : std::optional<std::uint16_t>(item);
        return PackChoice::InHand;
    }
    const HeldItemPanel panel = pack.held_item_panel(item);
    if (std::holds_alternative<HeldItemPanel::FirePit>(panel.value)) {
        // The item is only remembered here; nothing is placed or taken from the inventory by this
        // method.
        m_item_to_place = item;
        close_pack();
        return PackChoice::ToPlace;
    }
    if (std::holds_alternative<HeldItemPanel::Compass>(panel.value)) {
        m_compass_shown = !m_compass_shown;
        close_pack();
        return PackChoice::Compass;
    }
    if (const auto* note = std::get_if<HeldItemPanel::Note>(&panel.value)) {
        close_pack();
        m_note = note->text;
        return PackChoice::Note;
    }
    return PackChoice::Nothing;
}

void PanelStage::release_spent_item() {
    if (!m_held_item)
        return;
    const auto& inventory = craft_session().inventory();
    // Only an item that the inventory lists with a total of 0 leaves the hand. Without an
    // inventory, or with the item not listed at all, nothing proves it spent, so it stays held.
    const bool listed = inventory && std::any_of(inventory->begin(), inventory->end(),
                                                 [&](const auto& s) { return s.item_id == *m_held_item; });
    if (listed && hud::book::have_count(inventory, *m_held_item) == 0)
        m_held_item.reset();
}

void PanelStage::open_book() {
    m_pack_shown = false;
    m_book_shown = true;
    m_book.reset_for_open();
}

void PanelStage::close_book() {
    m_book_shown = false;
    m_book.close();
}

void PanelStage::book_model(OverlayHud& hud, const PackView* pack, hud::Vec2 screen,
                            std::optional<hud::Vec2> cursor) {
    hud.crafting_overlay.reset();
    if (!pack)
        return;
    auto& session = craft_session();
    hud.crafting_overlay =
        window::book_model(m_book, *pack, screen, cursor, m_book_open, session.inventory(), session.crafting());
}

void PanelStage::book_pointer(bool pressed, std::optional<std::pair<hud::Vec2, hud::Vec2>> at, const PackView& pack,
                              InteractiveShared& shared) {
    // Without a new position the last screen and cursor stay in force, so a release is still
    // judged somewhere.
    if (at) {
        m_book.screen = at->first;
        m_book.cursor = at->second;
    }
    auto& session = craft_session();
    if (pressed)
        return m_book.press(pack, session.inventory());
    // A craft starts on release, not on press, and carries the catalogue version of the pack view
    // it was chosen from.
    if (const auto blueprint = m_book.release(pack, session.inventory(), session.crafting()))
        shared.push_progression_request(session.begin_craft(*blueprint, pack.catalog_version()));
}

// The session is made on first use and then kept, so m_first_progression_id matters only until
// that call. An id of 0 is replaced by 1.
hud::book::CraftSession& PanelStage::craft_session() {
    if (!m_craft)
        m_craft.emplace(m_first_progression_id == 0 ? 1 : m_first_progression_id);
    return *m_craft;
}

} // namespace quarn_client::window::app
