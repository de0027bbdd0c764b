// The interface overlay's tree: each HUD piece with the inputs the frame gives it, in the order
// that decides what covers what.

#include <quarn_client/window/overlay.hpp>

#include <algorithm>

#include <quarn_client/window/hud/game_hud.hpp>
#include <quarn_client/window/hud/held_item.hpp>
#include <quarn_client/window/hud/status.hpp>
#include <quarn_client/window/render/renderer.hpp>
#include <quarn_render/camera.hpp>

namespace quarn_client::window {

namespace {

// Every change the input adapter keeps for its three buttons: a frame hands all of them over.
constexpr std::size_t kMostUiFramesPerFrame = 3 * render::UiInputAdapter::kMaxWaitingTransitions;

// Lets build_overlay leave the cue row out altogether while no cue has any intensity.
bool any_cue_shown(const std::array<hud::CueSlot, hud::kCueCount>& cues) {
    return std::any_of(cues.begin(), cues.end(), [](const hud::CueSlot& c) { return c.intensity > 0; });
}

} // namespace

// Lists items for the two pieces that build_overlay gives the icons to, the pack panel and the
// crafting overlay. Another piece that draws item icons has to be added here too, or its icons are
// not requested before the layout is built.
std::vector<std::uint16_t> overlay_icon_items(const OverlayHud& hud) {
    std::vector<std::uint16_t> items;
    if (hud.pack_panel)
        hud::collect_icon_items(*hud.pack_panel, items);
    if (hud.crafting_overlay)
        hud::collect_icon_items(*hud.crafting_overlay, items);
    return items;
}

// Fills an already reset layout for one pass. It may run several times per drawn frame, so what a
// click changes goes out through preset_slot and scene rather than being kept here.
void build_overlay(hud::UiLayout& ui, const OverlayHud& hud, const hud::ItemIcons& item_icons, const OverlayFrame& frame,
                   const std::optional<CameraView>& camera, const std::optional<ShowcasePanel>& panel,
                   const std::optional<hud::OpenAdminMenu>& admin_menu,
                   std::optional<quarn_render::LightingPreset>& preset_slot, OverlayScene scene) {
    const hud::Vec2 size = frame.logical_size;
    // The pieces are siblings at the root, so that each later one draws over the earlier ones.
    std::optional<hud::OverlayMessage> message;
    if (panel)
        message = hud::OverlayMessage{panel->title, panel->help, panel->status};
    // While a showcase panel is up the admin menu is withheld, even if it is open. The height has
    // a floor of 100, so a very small window does not give a zero or negative one.
    hud::menu_hint_and_admin(ui, {0, 0}, message, panel ? std::nullopt : admin_menu,
                             std::max(size.y - 24.0f, 100.0f), preset_slot, scene.lighting,
                             scene.follow_world_clock, scene.render_view);
    hud::status_widgets(ui, hud.status);
    if (camera && hud.world_label) {
        // The floor on the aspect keeps the projection usable when the surface has no width.
        const quarn_render::SceneCamera pose = quarn_render::SceneCamera::create(
            {camera->eye[0], camera->eye[1], camera->eye[2]},
            {camera->forward[0], camera->forward[1], camera->forward[2]}, 1.3089969f,
            std::max(frame.aspect, 0.0001f));
        // No label is drawn when the position has no point on the screen.
        if (const auto at = hud::label_screen_point(pose, hud.world_label->position, frame.surface_size[0],
                                                    frame.surface_size[1], frame.scale))
            hud::world_label(ui, hud::Insets{at->x, 0, at->y, 0}, hud.world_label->text, {0, 0});
    }
    if (any_cue_shown(frame.cues))
        hud::cue_icons(ui, frame.cue_textures, frame.cues, {1.0f, 1.0f});
    if (hud.pack_panel)
        hud::pack_panel(ui, *hud.pack_panel, frame.pack_tarp, item_icons, size);
    if (hud.crafting_overlay)
        hud::crafting_overlay(ui, *hud.crafting_overlay, frame.book, item_icons, size);
    if (hud.meter)
        hud::meter_bar(ui, hud::meter_color(hud.meter->exhausted), hud.meter->value, {0.5f, 1.0f});
    if (hud.text_box)
        game_hud::text_box(ui, *hud.text_box);
    if (hud.compass_heading)
        held_item::compass_dial(ui, *hud.compass_heading, size);
    if (hud.note_text)
        held_item::note_panel(ui, *hud.note_text, size);
    if (hud.banner)
        game_hud::banner(ui, *hud.banner, size);
    // Comes last so that its dimming covers all the other pieces.
    if (hud.pause_menu)
        hud::esc_menu::show_over_dimmed_screen(ui, size, std::max(size.y - 60.0f, 160.0f), scene.pause_menu_clicks,
                                               *hud.pause_menu);
}

// Does nothing unless a preset was chosen in this pass. The scene is passed by value, so these
// writes reach the renderer's state through the references it holds.
void apply_chosen_preset(const std::optional<quarn_render::LightingPreset>& preset, OverlayScene scene) {
    if (!preset)
        return;
    scene.lighting = quarn_render::preset_lighting(*preset);
    scene.follow_world_clock = false;
}

} // namespace quarn_client::window

namespace quarn_client::window {

std::expected<std::optional<std::uint32_t>, ClientRunError>
WindowRenderer::record_overlay(quarn_gpu::CommandEncoder& encoder, const PreparedFrame& prepared, const FrameInputs& in,
                               FrameTimings& timings) {
    using Ms = std::chrono::duration<float, std::milli>;
    // Also the start of the CPU time reported in overlay_ms, which therefore covers the icons, all
    // input passes and the recording.
    const auto started = now();
    std::optional<std::uint32_t> slot;
    if (m_timer) {
        // Polled before this frame's start mark is written, so a reading that arrives here belongs
        // to earlier work. Without a free slot this frame goes untimed and the function returns no
        // slot.
        const GpuTimerPoll polled = m_timer->poll();
        timings.gpu_ms = polled.new_reading_ms;
        slot = polled.free_slot;
        if (slot)
            m_timer->write_start(encoder);
    }
    if (in.icon_source) {
        // Runs before the passes below, since each of them builds its layout with these icons.
        const std::vector<std::uint16_t> items = overlay_icon_items(in.hud);
        m_item_icons.ensure(items, *in.icon_source, *m_ui);
    }
    // Measured from start to start, so the time spent in this function counts towards the next
    // step.
    const float ui_dt = std::chrono::duration<float>(started - m_last_ui_frame_at).count();
    m_last_ui_frame_at = started;
    // The toolkit sees one state per button a frame: button changes that came since the last frame
    // get frames of their own, which run the widgets' clicks and draw nothing, so that each press
    // and release acts where it happened and the drawn frame shows the last of them.
    const std::size_t frames = std::min(m_ui_input.waiting_changes(), kMostUiFramesPerFrame);
    // The elapsed time is shared out among the passes: 15 ms with three waiting changes gives
    // three steps of 5 ms. The floor of 1 covers a frame without changes, which still gets its one
    // drawn pass.
    const float frame_dt = ui_dt / static_cast<float>(std::max<std::size_t>(frames, 1));
    OverlayFrame frame;
    frame.surface_size = {static_cast<float>(m_config.width), static_cast<float>(m_config.height)};
    frame.scale = m_ui_scale;
    frame.aspect = m_aspect;
    frame.cues = in.cues;
    frame.cue_textures = m_pictures.cue_icons;
    frame.pack_tarp = m_pictures.pack_tarp;
    frame.book = {m_pictures.blueprint_book, m_pictures.crafting_cloth};
    const OverlayScene scene{m_out.lighting, m_out.follow_world_clock, m_out.render_view, m_pause_clicks};
    for (std::size_t n = 1;; ++n) {
        const hud::UiInput input = m_ui_input.frame_input({m_config.width, m_config.height}, m_ui_scale, frame_dt);
        if (auto begun = m_ui->begin_frame(input); !begun)
            return std::unexpected(ClientRunError::render(begun.error().message()));
        frame.logical_size = input.logical_size;
        // Fresh for each pass, so a preset chosen in one is not applied again in the next.
        std::optional<quarn_render::LightingPreset> preset;
        m_overlay_layout.reset(input.logical_size);
        build_overlay(m_overlay_layout, in.hud, m_item_icons, frame, in.camera, in.panel, in.admin_menu, preset,
                      scene);
        m_ui->draw(m_overlay_layout);
        // Ends early if the waiting changes run out before the planned number of passes. Exactly
        // one pass is the last, and that one closes with end_frame.
        const bool last = n >= frames || m_ui_input.waiting_changes() == 0;
        if (last)
            m_ui->end_frame();
        else
            m_ui->end_input_frame();
        // Updated after every pass, so the next button change is judged against the layout just
        // built, for example when the previous click opened or closed something.
        m_ui_input.set_input_areas(m_ui->input_areas(), m_ui_scale);
        // Applied between passes, so the next one already shows the new lighting.
        apply_chosen_preset(preset, scene);
        if (last)
            break;
    }

    if (auto drawn = m_ui->render(encoder, prepared.view); !drawn)
        return std::unexpected(ClientRunError::render(drawn.error().message()));
    // Uses the slot polled above, so the start and end marks belong to the same measurement.
    if (slot)
        m_timer->write_end(encoder, *slot);
    timings.overlay_ms = std::chrono::duration_cast<Ms>(now() - started).count();
    return slot;
}

} // namespace quarn_client::window
