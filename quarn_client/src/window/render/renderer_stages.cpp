// The frame's slowly changing surroundings, each throttled by its own key and timer: the foliage
// exchange with its worker, the season's materials, the local weather and the ground snow.

#include <quarn_client/window/render/renderer.hpp>

#include <cstdlib>

#include <fmt/format.h>

#include <quarn_client/window/bridge/bridge_shared.hpp>
#include <quarn_core/log.hpp>

namespace quarn_client::window {

namespace {

using quarn_core::log::kv;
using Seconds = std::chrono::duration<double>;

// At most one foliage request goes out per 400 ms, and a snow slice runs at most every 100 ms
// unless it is the first one or ground snow was just switched on or off.
constexpr auto kFoliageRequestInterval = std::chrono::milliseconds(400);
constexpr auto kSnowInterval = std::chrono::milliseconds(100);
constexpr auto kSnowBudget = std::chrono::milliseconds(4);
// The 4 ms budget is tested between chunk builds and not inside one, so a slice can run past it.
// The log line appears above 8 ms, close to the 8.33 ms that one frame lasts at 120 Hz.
constexpr float kSnowSlowSliceMs = 8.0f;

} // namespace

// Sums the footprints over the frames and passes over empty pointers. The total is logged as
// track_contacts by the snow capture.
std::uint64_t footprint_contacts(const std::vector<quarn_replica::SharedSnowFrame>& chunks) {
    std::uint64_t contacts = 0;
    for (const quarn_replica::SharedSnowFrame& chunk : chunks)
        if (chunk)
            contacts += chunk->footprints.size();
    return contacts;
}

// Works in two halves: replies are drained first, even without a camera, then at most one new
// request leaves. A single request is in flight at a time. Its id ties the reply to it, and the
// key stored at sending tells which source, viewer position and terrain revision it was made for.
void WindowRenderer::exchange_foliage(const FrameInputs& in) {
    const std::optional<CameraView>& camera = in.camera;
    // Replies: only the one the frame waits for is uploaded.
    while (m_foliage_replies) {
        auto reply = m_foliage_replies->try_recv();
        if (!reply)
            break;
        // A reply whose request was given up no longer matches and is dropped, and the loop goes
        // on to the one behind it. If the source went away while request 7 was out, a late reply 7
        // ends here.
        if (!m_foliage_in_flight || reply->id != *m_foliage_in_flight)
            continue;
        m_foliage_in_flight.reset();
        const auto t = now();
        // An upload the device cannot back leaves the previous foliage drawn.
        (void)m_scene->set_foliage_instances(*m_device, reply->instances);
        if (m_vegetation_trace)
            say(fmt::format("quarn-vegetation-trace: upload of {} instances took {:.2f} ms\n", reply->instances.size(),
                            std::chrono::duration<double, std::milli>(now() - t).count()));
    }
    if (!camera)
        return;
    // Forgetting the key lets the same source be requested again when it returns. Forgetting the
    // id keeps a late reply from bringing back the foliage that is cleared here.
    if (!in.kept.foliage_source || !in.kept.foliage_source->frame) {
        m_last_foliage_key.reset();
        m_foliage_in_flight.reset();
        (void)m_scene->set_foliage_instances(*m_device, {});
        return;
    }
    if (m_foliage_in_flight)
        return;
    const render::FoliageKey key =
        render::foliage_key(in.kept.foliage_source->version, camera->eye, m_scene->terrain_revision());
    if (m_last_foliage_key == key)
        return;
    const auto t = now();
    // Key changes inside the interval are not queued. The request that leaves once 400 ms have
    // passed is built from the viewer and terrain of that moment.
    if (t - m_last_foliage_request_at < kFoliageRequestInterval)
        return;
    if (std::getenv("QUARN_NO_FOLIAGE") != nullptr || !m_foliage_requests_out)
        return;
    ++m_foliage_requests;
    FoliageRequest request;
    request.source = in.kept.foliage_source->frame;
    // The request carries its own set of the chunks that have a terrain mesh now, so later changes
    // to the scene do not alter it.
    for (const auto& [chunk, mesh] : m_scene->terrain_meshes())
        request.resident_chunks.insert(quarn_voxel::BrickCoord{chunk[0], chunk[1], chunk[2]});
    request.id = m_foliage_requests;
    request.viewer = camera->eye;
    request.terrain = in.kept.terrain_copy;
    // Id, key and time are stored only after a successful send. When the channel refuses, the next
    // frame tries again under a new id without waiting out the interval, so ids can have gaps.
    if (m_foliage_requests_out->try_send(std::move(request))) {
        m_foliage_in_flight = m_foliage_requests;
        m_last_foliage_key = key;
        m_last_foliage_request_at = t;
    }
}

std::expected<void, ClientRunError> WindowRenderer::step_season_materials(const FrameInputs& in) {
    const auto t = now();
    const float dt = static_cast<float>(Seconds(t - m_last_frame_at).count());
    // Stored before the weather check, so a stretch without weather input does not pile up into
    // one large step when the input returns.
    m_last_frame_at = t;
    if (!in.kept.weather_input)
        return {};
    const quarn_protocol::WeatherState& w = in.kept.weather_input->state;
    const SeasonWeights target = render::season_target(w.clock_ms, w.season_length_ms, w.season_offset);
    // The step is held between 0 and 0.25 s, so a stall of 3 s moves the season blend by a quarter
    // of a second. Materials are uploaded when the step yields a new table.
    if (auto table = m_season.step(target, std::min(std::max(dt, 0.0f), 0.25f)))
        if (auto set = m_scene->set_materials(*m_device, *table); !set)
            return std::unexpected(ClientRunError::render(set.error()));
    return {};
}

std::expected<void, ClientRunError> WindowRenderer::update_weather(const FrameInputs& in, const CameraView& camera) {
    WeatherSwitches switches;
    switches.weather_enabled = in.kept.show_weather;
    switches.fade_out = in.camera_underwater;
    switches.lightning_reduced = in.kept.suppress_lightning;
    if (!in.kept.show_weather)
        m_weather.clear_effects();
    const auto t = now();
    // A clock that has not advanced gives 0, and a long gap is cut to 0.1 s below, so a hitch of 2
    // s does not throw the weather far ahead.
    double dt = t > m_last_weather_at ? Seconds(t - m_last_weather_at).count() : 0.0;
    m_last_weather_at = t;
    dt = std::min(dt, 0.1);

    // Without a weather state or terrain the scene gets no particles and a neutral atmosphere:
    // exposure and visibility 1, precipitation, wind, storm dimming and lightning 0.
    if (!in.kept.weather_input || !in.kept.terrain_copy) {
        if (auto set = m_scene->set_weather({}, quarn_render::WeatherAtmosphere{1, 0, 0, 1, 0, 0}); !set)
            return std::unexpected(ClientRunError::render(std::string(quarn_render::message(set.error()))));
        return {};
    }
    const LocalWeatherFrame frame = m_weather.update(*in.kept.weather_input, camera.eye, dt, *in.kept.terrain_copy, switches);
    if (m_pending_screenshot)
        QUARN_LOG_INFO(kRendererLogTarget, "weather capture presentation",
                       kv("kind", static_cast<unsigned>(in.kept.weather_input->state.kind)),
                       kv("particles", frame.particles.size()), kv("exposure", frame.sky_exposure));
    m_out.weather_exposure = frame.sky_exposure;
    const quarn_render::WeatherAtmosphere atmosphere{frame.sky_exposure, frame.precipitation, frame.wind,
                                                     frame.visibility,   frame.storm_dimming, frame.lightning_flash};
    if (auto set = m_scene->set_weather(frame.particles, atmosphere); !set)
        return std::unexpected(ClientRunError::render(std::string(quarn_render::message(set.error()))));
    // Fade and precipitation are read after the update, so they describe this frame.
    m_out.underwater_blend = m_weather.fade();
    m_out.weather_level = m_weather.precipitation();
    return {};
}

std::expected<void, ClientRunError> WindowRenderer::update_ground_snow(const FrameInputs& in, const CameraView& camera) {
    const std::optional<std::uint64_t> terrain_stamp =
        in.kept.terrain_copy ? std::optional(in.kept.terrain_copy_stamp) : std::nullopt;
    const render::SnowRebuildKey key =
        render::snow_rebuild_key(in.kept.snow_revision, terrain_stamp, camera.eye, in.kept.show_ground_snow);
    // An unchanged key is not enough to stop: if 40 chunks need building and a slice manages 10,
    // three further slices run under the same key.
    const bool settled = m_last_snow_key == key && m_snow.stats().waiting == 0;
    const auto t = now();
    const bool due = !m_last_snow_key || m_last_snow_key->enabled != key.enabled || !m_last_snow_at ||
                     t - *m_last_snow_at >= kSnowInterval;
    if (!settled && due) {
        m_last_snow_at = t;
        std::vector<quarn_render::SnowChunkMesh> meshes;
        std::vector<quarn_replica::SnowChunkKey> removed;
        if (in.kept.show_ground_snow && in.kept.terrain_copy) {
            // The radius follows the view distance between 16 and 96, so a view of 200 gives 96
            // and one of 10 gives 16.
            m_snow.set_radius(std::max(16.0f, std::min(view_distance(), 96.0f)));
            SnowMeshUpdate update = m_snow.update(in.kept.snow_chunks, *in.kept.terrain_copy, camera.eye, kSnowBudget);
            const SnowCoverStats& stats = m_snow.stats();
            if (stats.build_ms > kSnowSlowSliceMs)
                QUARN_LOG_INFO(kRendererLogTarget, "ground snow mesh slice exceeded one 120 Hz frame",
                               kv("build_ms", stats.build_ms), kv("tiles", stats.built));
            meshes.reserve(update.meshes.size());
            for (SnowChunkMesh& m : update.meshes)
                meshes.push_back({m.key, std::move(m.mesh.vertices), std::move(m.mesh.indices)});
            removed = std::move(update.removed);
        } else {
            // The keys are read before the cover is replaced, because the new one is empty and
            // could not name the meshes the scene has to drop.
            removed = m_snow.mesh_keys();
            m_snow = SnowCover{};
        }
        if (auto set = m_scene->update_snow_meshes(*m_device, meshes, removed); !set)
            return std::unexpected(ClientRunError::render(set.error()));
        // Reached only when the scene took the update; a failure returns above and leaves the old
        // key in place.
        m_last_snow_key = key;
    }
    if (m_pending_screenshot) {
        const SnowCoverStats& s = m_snow.stats();
        QUARN_LOG_INFO(kRendererLogTarget, "snow capture presentation",
                       kv("camera", fmt::format("({}, {}, {})", camera.eye[0], camera.eye[1], camera.eye[2])),
                       kv("frames", m_snow.pass()), kv("faces", s.snow_columns), kv("tiles", s.entries_with_mesh),
                       kv("fine_tiles", s.near_entries_with_mesh), kv("triangles", s.triangles),
                       kv("pending", s.waiting), kv("build_ms", s.build_ms), kv("tracks", s.near_footprint_marks),
                       kv("carved_quads", s.footprint_quads), kv("max_depth_mm", s.deepest_mm),
                       kv("hidden", s.rejected_columns), kv("stale", s.unresolved_columns),
                       kv("nearest_m", s.min_distance), kv("enabled", in.kept.show_ground_snow),
                       kv("track_contacts", footprint_contacts(in.kept.snow_chunks)));
    }
    return {};
}

std::expected<void, ClientRunError> WindowRenderer::reset_world() {
    m_weather = LocalWeather{};
    // Without a last key the next update_ground_snow is due at once, whatever the 100 ms timer
    // says.
    m_last_snow_key.reset();
    m_snow = SnowCover{};
    // The scene's own list, so nothing of the old world stays drawn whatever the cover knew.
    const std::vector<quarn_replica::SnowChunkKey> removed = m_scene->snow_mesh_keys();
    if (auto set = m_scene->update_snow_meshes(*m_device, {}, removed); !set)
        return std::unexpected(ClientRunError::render(set.error()));
    return {};
}

} // namespace quarn_client::window
