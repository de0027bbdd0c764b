/*
 * Turns the client's current state into the plain values its panels draw, and its input into
 * action requests. The panel builders follow one pattern: pointer and settings state is copied in
 * first, then the hud code produces the model, and the last fields are filled on the result.
 * Nothing is remembered here between calls; what must last lives in the panel and book objects
 * passed by reference, or with the caller.
 */
#include <quarn_client/window/panel_models.hpp>

#include <algorithm>

#include <quarn_client/window/prompts.hpp>

namespace quarn_client::window {

// Hover is settled before build, and with no cursor it is cleared so an old highlight does not
// linger. The held item is marked only when build returned a model.
std::optional<hud::PackModel> pack_panel_model(hud::PackPanel& panel, const ItemCatalogue& pack, hud::Vec2 screen,
                                               std::optional<hud::Vec2> cursor, const hud::book::Inventory& inventory,
                                               std::optional<std::uint16_t> held) {
    if (cursor)
        panel.hit_slot(screen, *cursor, inventory);
    else
        panel.hover = false;
    auto model = panel.build(pack, screen, inventory);
    if (model && held)
        hud::mark_in_hand(*model, *held);
    return model;
}

hud::book::BookModel book_model(hud::book::CraftingBook& book, const ItemCatalogue& pack, hud::Vec2 screen,
                           std::optional<hud::Vec2> cursor, float open_fraction, const hud::book::Inventory& inventory,
                           bool crafting) {
    book.screen = screen;
    // Without a cursor the book gets (-1, -1), a point left of and above the screen origin.
    book.cursor = cursor.value_or(hud::Vec2{-1, -1});
    book.open_fraction = open_fraction;
    return book.show(pack, inventory, crafting);
}

hud::admin_menu::AdminMenuModel admin_panel_model(const InteractiveShared& shared, const AdminPanelInputs& in) {
    hud::MenuStatusInputs status;
    status.flying = in.flying;
    status.waiting_for_server = in.request_outstanding;
    status.skylight_on = in.skylight;
    status.bounce_on = in.bounce;
    status.day_cycle_running = in.follow_world_clock;
    status.quality_name = in.quality_name;
    status.clock_text = in.clock_text;
    status.frame_lines = in.frame_lines;
    // The export message is dropped once its age reaches the lifetime; an age exactly equal to it
    // already hides the text.
    if (in.export_status && in.now - in.export_status->second < kExportStatusLifetime)
        status.export_status = in.export_status->first;
    hud::admin_menu::AdminMenuModel model = hud::connection_status_lines(shared, std::move(status));
    model.weather_line = hud::admin_menu::weather_line(weather_line_state(in.weather));
    model.biome_sound_line = hud::admin_menu::biome_sound_line(in.chosen_ambience);
    model.snow_line = hud::admin_menu::snow_line(in.snow_faces, in.snow_depth_mm, in.snow_tracks);
    model.felt_cold = in.feel.cold;
    model.wetness = in.feel.wet;
    // Without settings these fields keep whatever connection_status_lines left in the model.
    if (in.settings) {
        const auto& s = *in.settings;
        model.preview = s.previews;
        model.nature_volume = s.nature_volume;
        model.weather_volume = s.weather_volume;
        model.footsteps_volume = s.footsteps_volume;
        model.nature_muted = s.nature_muted;
        model.weather_muted = s.weather_muted;
    }
    model.effects_on = in.show_weather;
    model.ground_snow_on = in.show_ground_snow;
    model.lightning_reduced = in.suppress_lightning;
    model.hammer_in_hand = in.hammer_armed;
    return model;
}

quarn_protocol::ActionRequest frame_action_request(FrameAction action, std::uint16_t parameter, std::uint64_t id,
                                                   const std::array<float, 3>& eye,
                                                   const std::array<float, 3>& direction,
                                                   std::optional<std::int64_t> hammer_radius) {
    using quarn_protocol::ActionKind;
    quarn_protocol::ActionRequest request;
    request.request_id = id;
    // One id serves as both request id and sequence, so the caller must supply it in the order it
    // wants the sequence to run.
    request.sequence = id;
    switch (action) {
    case FrameAction::Break:
        request.kind = ActionKind::Use;
        break;
    case FrameAction::Torch:
        request.kind = ActionKind::Place;
        break;
    case FrameAction::Interact:
        request.kind = ActionKind::Interact;
        break;
    case FrameAction::Place:
        request.kind = ActionKind::UseItem;
        break;
    }
    request.tool = parameter;
    request.aim_origin_m = {eye[0], eye[1], eye[2]};
    request.aim_dir = direction;
    request.target.value = quarn_protocol::ActionTarget::Terrain{};
    request.brush.centre = {0, 0, 0};
    // The radius is limited to 0..8 before the shift by 8 bits: 3 gives 768, 12 is cut to 8 and
    // gives 2048, and no hammer gives 0.
    request.brush.radius = hammer_radius ? std::clamp<std::int64_t>(*hammer_radius, 0, 8) << 8 : 0;
    return request;
}

// A click fires at once, whatever the interval. Holding fires when nothing has fired yet or the
// interval has passed: with a repeat of 200 ms, 150 ms is too early and 200 ms fires. The caller
// has to record the time of firing.
bool button_fires(bool clicked, bool held, std::optional<InteractiveClock::time_point> last_fire,
                  InteractiveClock::time_point now, std::chrono::milliseconds repeat) {
    return clicked || (held && (!last_fire || now - *last_fire >= repeat));
}

float slide_panel(float value, bool open, float dt) {
    // A full slide takes a summed dt of 0.3. From 0.5, a dt of 0.06 moves by 0.2, to 0.7 when
    // opening or 0.3 when closing; the clamp stops overshoot at either end.
    const float step = dt / 0.3f;
    return std::clamp(open ? value + step : value - step, 0.0f, 1.0f);
}

} // namespace quarn_client::window
