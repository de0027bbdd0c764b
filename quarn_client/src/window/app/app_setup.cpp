// The application's set-up: materials, environment readings, the workers, the window on the
// first resume and the frame pacing.

#include <quarn_client/window/app/interactive_app.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include <quarn_client/window/seasonal_tint.hpp>
#include <quarn_core/expect.hpp>
#include <quarn_core/f32_math.hpp>
#include <quarn_core/trim.hpp>

namespace quarn_client::window::app {
namespace {

// Sets the interactive application up and paces its frames. build_render_materials lays palette,
// marker and tints out in one table; create fills in missing hooks, reads the environment and
// starts the workers, and the first resumed opens the window and its renderer. After that
// about_to_wait asks for redraws at the allowed rate and watches for a worker's failure. Errors
// from resumed or about_to_wait go through fail, which keeps the error and leaves the event loop.
// Clock, environment and renderer creation are reached through InteractiveHooks, so a caller can
// replace them.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
    text = quarn_core::trim_ascii_space(text);
    // One plus sign is accepted: "+800" gives 800, while "++800" fails the digit check below.
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9')
            return std::nullopt;
    std::uint32_t value = 0;
    // With nothing but digits left, the failure to expect here is overflow: 4294967296 is one too
    // many for 32 bits and gives no value.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

void write_stream(std::FILE* stream, std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stream);
    // Flushed after each write, so a line shows at once even when the stream is a pipe or a file.
    std::fflush(stream);
}

} // namespace

std::optional<std::string> process_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr)
        return std::nullopt;
    // Copied, because the buffer getenv points to may change when the environment is modified
    // later.
    return std::string(value);
}

// Splits at the first x of either case and trims both halves: "1280x720" and "1280 X 720" give the
// same size. "1x2x3" is refused, since "2x3" is not a number.
std::optional<PhysicalSize> parse_window_size(std::string_view text) {
    const std::size_t at = text.find_first_of("xX");
    if (at == std::string_view::npos)
        return std::nullopt;
    const auto width = parse_u32(text.substr(0, at));
    const auto height = parse_u32(text.substr(at + 1));
    if (!width || !height)
        return std::nullopt;
    return PhysicalSize{*width, *height};
}

std::optional<PhysicalSize> window_size_from_env(const EnvLookup& env) {
    const auto text = env("QUARN_WINDOW_SIZE");
    if (!text)
        return std::nullopt;
    return parse_window_size(*text);
}

// Zero means no timed cap, and about_to_wait then asks for a redraw on every pass. When uncapped
// is set, "60" gives 16666667 ns, "0" or a negative number gives zero, and missing or unreadable
// text such as "60fps" falls back to 3333333 ns, or 300 frames a second.
std::chrono::nanoseconds frame_interval(bool uncapped, const std::optional<std::string>& max_fps) {
    using std::chrono::nanoseconds;
    const nanoseconds fallback{1'000'000'000 / 300};
    if (!uncapped)
        return nanoseconds::zero();
    // strtod would skip leading white space; the text must be the number alone.
    if (!max_fps || max_fps->empty() || quarn_core::trim_ascii_space(std::string_view(*max_fps).substr(0, 1)).empty())
        return fallback;
    // The whole text, untrimmed, as a floating-point number.
    const char* begin = max_fps->c_str();
    char* end = nullptr;
    const double v = std::strtod(begin, &end);
    // Comparing with the string's full length refuses trailing text, and also a NUL inside the
    // string, where strtod would stop.
    if (end != begin + max_fps->size() || std::isnan(v))
        return fallback;
    if (v <= 0)
        return nanoseconds::zero();
    const double ns = 1e9 / v;
    // An interval no duration holds (1 / v overflowing) keeps the default cap.
    if (!std::isfinite(ns) || ns >= static_cast<double>(std::numeric_limits<std::int64_t>::max() / 2))
        return fallback;
    // A cap of a frame a second at least: a window redrawn more rarely looks hung, and one of 1e-9
    // frames per second would never draw its first frame.
    return std::min(nanoseconds(static_cast<std::int64_t>(std::llround(ns))), kLongestFrameInterval);
}

// Counts four cells to the metre, rounded up, and makes the side twice that plus 256, raised to a
// multiple of 32. 120 m gives 480 cells and a side of 1216, already a multiple; 50.1 m gives 201
// cells, 658, and so 672.
WaterFieldSize water_field_size(float view_distance_m) {
    const auto cells = static_cast<std::uint32_t>(std::ceil(static_cast<double>(view_distance_m) * 4.0));
    std::uint32_t side = 2 * cells + 256;
    if (side % 32 != 0)
        side += 32 - side % 32;
    return {cells, side};
}

namespace {

// The scene's material of one palette entry (the palette's own conversion, whatever its id).
quarn_render::Material render_material(quarn_voxel::MaterialDef def) {
    // The palette passed on holds this one entry, so it takes id 0 and its result is the front
    // one. def is a copy, so the caller's entry keeps its id.
    def.id = 0;
    return quarn_render::materials_from_palette(std::span(&def, 1)).front();
}

} // namespace

// The table runs in a fixed order: palette, marker, then player, creature and pack tints, and the
// marker and base fields are indices into it. With 40 palette slots the marker is 40 and the first
// tint 41, so a change of order has to move the indices with it.
RenderMaterials build_render_materials(const quarn_voxel::MaterialTable& palette, const InteractiveContent& content) {
    RenderMaterials out;
    out.table = quarn_render::materials_from_palette(palette.entries());
    out.marker = static_cast<std::uint32_t>(out.table.size());
    out.table.push_back(quarn_render::Material{{0.02f, 0.9f, 0.9f}, 0.5f, 0.0f, 2.0f, 1.0f, 0.0f});

    // The views' tints are palette entries of their own, appended after the marker's slot; each
    // keeps every property of the entry it copies but its albedo.
    std::vector<quarn_voxel::MaterialDef> defs(out.table.size());
    // Placed by id rather than by position, so that an index into defs means the same material as
    // that index in out.table. The marker's slot holds only a default entry.
    for (const auto& def : palette.entries())
        defs[def.id] = def;
    // Adds one table row for each entry the call appended to defs. The two lists stay equally
    // long, which the next call needs for its base to be right.
    const auto append = [&](const std::vector<MaterialColour>& colours) {
        const std::uint32_t base = append_tint_materials(defs, colours);
        for (std::size_t k = base; k < defs.size(); ++k)
            out.table.push_back(render_material(defs[k]));
        return base;
    };
    // A view that is absent passes an empty list: nothing is appended, but its base is still set.
    out.player_base = append(content.player_view ? content.player_view->material_colours() : std::vector<MaterialColour>{});
    out.creature_base =
        append(content.creature_view ? content.creature_view->material_colours() : std::vector<MaterialColour>{});
    out.pack_base = append(content.pack_view ? content.pack_view->material_colours() : std::vector<MaterialColour>{});
    for (std::size_t i = 0; i < out.table.size(); ++i) {
        quarn_render::Material& m = out.table[i];
        // Jitter goes to opaque materials that do not glow, tints included; the marker is left out
        // by index.
        if (i != out.marker && m.emissive == 0.0f && m.alpha >= 1.0f)
            m.jitter = 0.18f;
    }

    // Each slot starts as NotSeasonal and only palette entries are then classed, by their names.
    // Tint rows therefore stay out of the seasonal change even when the entry they copy is in it.
    out.seasonal_classes.assign(out.table.size(), static_cast<std::uint8_t>(SeasonalClass::NotSeasonal));
    for (const auto& def : palette.entries()) {
        out.names.emplace(def.id, def.name);
        if (def.id < out.marker)
            out.seasonal_classes[def.id] = static_cast<std::uint8_t>(seasonal_class_of(def.name));
    }
    return out;
}

InteractiveHooks InteractiveHooks::real() {
    InteractiveHooks h;
    h.out = [](std::string_view line) { write_stream(stdout, line); };
    h.err = [](std::string_view line) { write_stream(stderr, line); };
    h.clock = [] { return InteractiveClock::now(); };
    h.env = process_env;
    h.wall_ms = [] {
        const auto since = std::chrono::system_clock::now().time_since_epoch();
        // A clock set before 1970 gives zero; cast to unsigned, its negative count would become a
        // huge number.
        return since.count() < 0 ? std::uint64_t{0}
                                 : static_cast<std::uint64_t>(
                                       std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
    };
    h.make_renderer = [](std::shared_ptr<Window> window, ActiveEventLoop& loop, WindowRendererSetup setup) {
        const std::vector<std::string> extensions = loop.surface_extensions();
        return WindowRenderer::create(std::move(window), extensions, std::move(setup));
    };
    h.load_bindings = [] { return KeyBindings::load(); };
    h.save_bindings = [](const KeyBindings& b) { b.save(); };
    h.process = current_process;
    h.report_env = [] { return hud::collect_report_env_vars(); };
    return h;
}

// Reads Linux's /proc. Where that cannot be read, the path or the arguments stay empty and no
// error is raised.
ProcessIdentity current_process() {
    ProcessIdentity out;
    std::error_code error;
    // The overload with an error code is used so that a missing link does not throw.
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error)
        out.exe = exe.string();
    // The command line: NUL-terminated arguments; a read failure leaves none.
    if (std::FILE* file = std::fopen("/proc/self/cmdline", "rb")) {
        std::string raw;
        char chunk[4096];
        std::size_t n = 0;
        while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0 && raw.size() < (std::size_t{1} << 20))
            raw.append(chunk, n);
        std::fclose(file);
        std::size_t at = 0;
        while (at < raw.size()) {
            // find gives npos when the last argument has no closing NUL, and min turns that into
            // the end of the text. Empty arguments are kept: a, NUL, NUL, b, NUL gives "a", "" and
            // "b".
            const std::size_t end = std::min(raw.find('\0', at), raw.size());
            out.args.emplace_back(raw.substr(at, end - at));
            at = end + 1;
        }
    }
    return out;
}

// m_sound copies the pointer that m_shared then moves from. Members are initialised in the order
// the class declares them, not the order written here, so m_sound has to be declared before
// m_shared.
InteractiveApp::InteractiveApp(std::shared_ptr<InteractiveShared> shared, quarn_render::SceneLighting lighting,
                               RenderMaterials materials, InteractiveContent content, InteractiveHooks hooks)
    : m_sound(shared), m_shared(std::move(shared)), m_lighting(lighting), m_materials(std::move(materials)),
      m_content(std::move(content)), m_hooks(std::move(hooks)) {}

InteractiveApp::~InteractiveApp() = default;

std::expected<std::unique_ptr<InteractiveApp>, ClientRunError>
InteractiveApp::create(std::shared_ptr<InteractiveShared> shared, quarn_render::SceneLighting lighting,
                       RenderMaterials materials, InteractiveContent content, bool unknown_as_open,
                       InteractiveHooks hooks) {
    // Hooks are filled in one at a time, so a caller can replace just the clock and keep the real
    // rest.
    const InteractiveHooks defaults = InteractiveHooks::real();
    if (!hooks.out)
        hooks.out = defaults.out;
    if (!hooks.err)
        hooks.err = defaults.err;
    if (!hooks.clock)
        hooks.clock = defaults.clock;
    if (!hooks.env)
        hooks.env = defaults.env;
    if (!hooks.wall_ms)
        hooks.wall_ms = defaults.wall_ms;
    if (!hooks.make_renderer)
        hooks.make_renderer = defaults.make_renderer;
    if (!hooks.load_bindings)
        hooks.load_bindings = defaults.load_bindings;
    if (!hooks.save_bindings)
        hooks.save_bindings = defaults.save_bindings;

    // 1. Which materials glow, for the rebuild worker's glow cubes.
    std::vector<std::uint8_t> emissive;
    // One byte for each table slot, in table order. It has to be built here, before materials is
    // moved into the application.
    emissive.reserve(materials.table.size());
    for (const auto& m : materials.table)
        emissive.push_back(m.emissive > 0.0f ? 1 : 0);

    // 2. The starting quality.
    quarn_render::LightingQuality quality = quarn_render::LightingQuality::High;
    // Text that names no known quality is ignored and leaves High.
    if (const auto text = hooks.env("QUARN_LIGHTING"))
        if (const auto parsed = quarn_render::parse_lighting_quality(*text))
            quality = *parsed;

    // 3. The view distance.
    if (content.view_distance)
        set_view_distance(std::clamp(*content.view_distance, 16.0f, 120.0f));

    // 4. The water field covers the view.
    const WaterFieldSize water = water_field_size(view_distance());
    shared->with_surfaces([&](quarn_replica::ColumnSurfaces& surfaces) { surfaces.set_field_size(water.view_cells, water.side); });

    // Read before hooks is moved from. The same instant then serves the timers, the status time
    // and the frame pacing.
    const auto now = hooks.clock();
    std::unique_ptr<InteractiveApp> app(
        new InteractiveApp(shared, lighting, std::move(materials), std::move(content), std::move(hooks)));
    // The starting quality goes into the cell before its view is handed to the rebuild worker, so
    // the worker does not begin with another tier.
    app->m_quality_cell = LightingQualityCell(static_cast<std::uint8_t>(quality));
    app->m_toggles.quality = quality;

    TerrainRebuildConfig config;
    config.unknown_as_open = unknown_as_open;
    config.emissive = std::move(emissive);
    config.quality = app->m_quality_cell.view();
    // The one step here that returns an error; it comes before the sound workers, so a failed
    // start leaves none of them running.
    if (auto started = app->m_feeds.start(shared, std::move(config)); !started)
        return std::unexpected(std::move(started.error()));

    // Sound and tour: the workers start in their order (ambience, footsteps, breathing, weather,
    // cues) around the bird-song timer; without a catalogue the application is silent.
    if (app->m_content.audio)
        app->m_sound.start(*app->m_content.audio, app->m_hooks.audio_output,
                           app->m_hooks.env("QUARN_FOOTSTEP_LOG").has_value(),
                           app->m_hooks.env("QUARN_BREATHING_LOG").has_value(), app->now());
    app->m_sound.start_timers(now);
    app->m_tour = TourStage(app->m_content.shots, app->m_content.shots_dir);
    const std::uint64_t wall = app->m_hooks.wall_ms();
    // A wall clock of zero, which the real hook gives for a time before 1970, is replaced by 1.
    app->m_panels = PanelStage(wall == 0 ? 1 : wall);
    app->m_keys = KeyControls(app->m_hooks.load_bindings(), app->m_hooks.save_bindings);
    // Dated a second back, so a status interval of up to one second has already run out at the
    // first check.
    app->m_status_at = now - std::chrono::seconds(1);
    app->m_started = now;
    app->m_last_redraw_request = now;
    // Only the presence of these variables counts, not their text: QUARN_NO_SKYVIS=0 turns the
    // skylight off as well.
    app->m_toggles.skylight = !app->m_hooks.env("QUARN_NO_SKYVIS").has_value();
    app->m_toggles.bounce = !app->m_hooks.env("QUARN_NO_BOUNCE").has_value();
    app->m_frame_trace = app->m_hooks.env("QUARN_FRAME_TRACE").has_value();
    return app;
}

// The event loop may resume more than once; with a window already there, later calls do nothing.
void InteractiveApp::resumed(ActiveEventLoop& loop) {
    if (m_window)
        return;
    WindowAttributes attributes;
    attributes.title = std::string(kInteractiveTitle);
    attributes.inner_size = window_size_from_env(m_hooks.env).value_or(kDefaultWindowSize);
    auto window = loop.create_window(attributes);
    if (!window)
        return fail(loop, ClientRunError::gpu(std::move(window.error())));
    WindowRendererSetup setup;
    setup.lighting = m_lighting;
    setup.materials = m_materials.table;
    setup.seasonal_classes = m_materials.seasonal_classes;
    setup.uncapped = m_content.uncapped;
    setup.follow_world_clock = m_content.follow_world_clock.value_or(true);
    // The foliage worker gets the same fault record that about_to_wait checks, so its failure ends
    // the run like that of the other workers.
    setup.start_foliage = [fault = m_feeds.worker_fault()](std::uint32_t material_base) {
        return spawn_foliage_worker(material_base, FoliageCollectors::from_ecology(), fault);
    };
    auto renderer = m_hooks.make_renderer(*window, loop, std::move(setup));
    if (!renderer)
        return fail(loop, std::move(renderer.error()));
    // Both members are set only once window and renderer exist, so a failure above leaves neither
    // behind. The capture comes last because set_cursor_capture does nothing without m_window.
    m_window = std::move(*window);
    m_renderer = std::move(*renderer);
    set_cursor_capture(true);
}

// A worker's fault is looked at first on each pass, so it ends the run even while the frame cap is
// holding redraws back.
void InteractiveApp::about_to_wait(ActiveEventLoop& loop) {
    if (auto failed = m_feeds.worker_fault()->text())
        return fail(loop, ClientRunError::render(std::move(*failed)));
    const auto interval = m_content.uncapped ? frame_interval(true, m_hooks.env("QUARN_MAX_FPS"))
                                             : std::chrono::nanoseconds::zero();
    const auto at = now();
    if (interval != std::chrono::nanoseconds::zero()) {
        const auto next = m_last_redraw_request + interval;
        if (at < next) {
            // Sleeps until the next frame is due instead of spinning. An event may wake the loop
            // sooner, and then the same test runs again.
            loop.set_control_flow(ControlFlow::wait_until(next));
            return;
        }
    }
    // Counts from the present moment, not from the time the frame was due, so a long stall is not
    // followed by a burst of catch-up frames.
    m_last_redraw_request = at;
    loop.set_control_flow(ControlFlow::poll());
    if (m_window)
        m_window->request_redraw();
}

// Leaving the loop carries no reason with it, so the error is stored in m_run_error first.
void InteractiveApp::fail(ActiveEventLoop& loop, ClientRunError error) {
    m_run_error = std::move(error);
    loop.exit();
}

} // namespace quarn_client::window::app
