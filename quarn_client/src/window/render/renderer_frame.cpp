// One window frame: the cube uploads and the acquisition, then the scene inputs, the scene or the
// connecting clear, the interface pass with its GPU timer, the screenshot copy, the submission and
// the presentation.

#include <quarn_client/window/render/renderer.hpp>

#include <cstdlib>

#include <fmt/format.h>

#include <quarn_client/window/bridge/bridge_shared.hpp>

namespace quarn_client::window {

namespace {

using Ms = std::chrono::duration<float, std::milli>;

// Gives fractions of a millisecond: the cast goes to a float duration, so 1,500 microseconds come
// out as 1.5.
float frame_ms_between(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
    return std::chrono::duration_cast<Ms>(to - from).count();
}

// Copies the coordinates one to one and in order; an empty list gives an empty list.
std::vector<quarn_render::ChunkKey> frame_chunk_keys(std::span<const quarn_voxel::BrickCoord> bricks) {
    std::vector<quarn_render::ChunkKey> keys;
    keys.reserve(bricks.size());
    for (const quarn_voxel::BrickCoord& b : bricks)
        keys.push_back({b.x, b.y, b.z});
    return keys;
}

// Long enough for any presentation engine to hand back an image; a shorter wait shows as a
// skipped frame.
constexpr auto kFrameAcquireTimeout = std::chrono::seconds(1);

} // namespace

// Clears what belongs to a single frame, so that a request or an upload is not repeated in the
// next. The kept group and the camera are not touched here: their values last until they are set
// again.
void FrameInputs::next_frame() {
    // Field by field: the admin menu's records hold references and cannot be assigned.
    body_meshes = {};
    keep_body_ids = {};
    panel.reset();
    admin_menu.reset();
    icon_source = nullptr;
    world_clock.reset();
    day = kDefaultWindowDay;
    camera_underwater = false;
    cubes.reset();
    point_lights.clear();
    grade = {};
    terrain = {};
    water_surfaces = nullptr;
    water_viewer.reset();
    lighting_requests.clear();
    lighting.reset();
    render_view.reset();
    follow_world_clock.reset();
}

// What the screenshot needs between recording the copy and reading it back after submission. The
// buffer holds height rows of row_pitch bytes each, and bgra tells the conversion which channel
// order the image has.
struct WindowRenderer::Capture {
    std::filesystem::path path;
    std::shared_ptr<quarn_gpu::Buffer> buffer;
    std::uint32_t width = 0, height = 0, row_pitch = 0;
    bool bgra = false;
};

// Uploads the cubes and acquires the swapchain image. It ends in one of three ways: a frame ready
// for render_frame, a skipped frame that carries its timings, or an error that ends the run. The
// uploads are done before the acquisition and stay in the scene even if the frame is then skipped.
FrameAcquire WindowRenderer::prepare_frame(std::optional<std::span<const quarn_render::CubeInstance>> world_cubes,
                                           std::span<const quarn_render::CubeInstance> cubes) {
    const auto started = now();
    std::optional<float> upload_ms;
    std::optional<std::uint32_t> upload_count;
    // Without a value the scene keeps the world cubes it has, and the timings show no upload. An
    // empty list is a value: it replaces them with none.
    if (world_cubes) {
        const auto t = now();
        if (auto set = m_scene->set_world_cubes(*m_device, *world_cubes); !set)
            return ClientRunError::render(set.error());
        upload_ms = frame_ms_between(t, now());
        upload_count = static_cast<std::uint32_t>(world_cubes->size());
    }
    // The loose cubes have no such option: they are replaced on each call, and an empty list
    // clears them.
    if (auto set = m_scene->set_cube_instances(*m_device, cubes); !set)
        return ClientRunError::render(set.error());

    const auto acquire_start = now();
    quarn_gpu::AcquiredTexture acquired = m_surface->acquire(kFrameAcquireTimeout);
    using quarn_gpu::AcquireStatus;
    // Reconfigured, the next image of a suboptimal swapchain matches the window. Where the surface
    // refuses the stored size (a window larger than the device's images) and keeps its swapchain,
    // the image still presents: the frame goes on at the last good size.
    if (acquired.status == AcquireStatus::Suboptimal && !m_surface->configure(m_device, m_config) &&
        m_surface->configuration())
        acquired.status = AcquireStatus::Success;
    switch (acquired.status) {
    case AcquireStatus::Success: {
        PreparedFrame frame;
        frame.world_cube_upload_ms = upload_ms;
        frame.world_cube_count = upload_count;
        // The view is made before the next line moves the texture away.
        frame.view = acquired.texture->create_view();
        frame.texture = std::move(acquired.texture);
        frame.started_at = started;
        // Includes any reconfiguration of a suboptimal swapchain, as that happens within the
        // measured stretch.
        frame.acquire_ms = frame_ms_between(acquire_start, now());
        return frame;
    }
    // Not a passing state like the ones below, so it is reported as an error instead of a skipped
    // frame.
    case AcquireStatus::Validation:
        return ClientRunError::render(AcquireValidation{});
    case AcquireStatus::Suboptimal:
        break;  // reconfigured above; the image was given back
    case AcquireStatus::Outdated:
    case AcquireStatus::Lost:
        // A refused reconfiguration shows again at the next acquisition.
        (void)m_surface->configure(m_device, m_config);
        break;
    case AcquireStatus::Timeout:
    case AcquireStatus::Occluded:
        break;
    }
    // The frame gave no image, but the upload may have cost time, so its figures are still passed
    // on.
    SkippedFrame skipped;
    skipped.timings.world_cube_upload_ms = upload_ms;
    skipped.timings.world_cube_count = upload_count;
    const auto end = now();
    skipped.timings.acquire_ms = frame_ms_between(acquire_start, end);
    skipped.timings.total_ms = frame_ms_between(started, end);
    return skipped;
}

// Records, submits and presents one prepared frame. The order matters: requests and scene inputs
// come before the scene is drawn, the interface goes over the scene, the screenshot copy follows
// both, and the mappings wait for the submission. An error returns at once, so the image of that
// frame is not presented.
std::expected<FrameTimings, ClientRunError> WindowRenderer::render_frame(PreparedFrame prepared, const FrameInputs& in) {
    // Turns an error text into the run's render error, for the steps that report a message.
    const auto fail = [](const auto& error) { return std::unexpected(ClientRunError::render(std::string(error))); };
    FrameTimings timings;
    timings.world_cube_upload_ms = prepared.world_cube_upload_ms;
    timings.world_cube_count = prepared.world_cube_count;
    timings.acquire_ms = prepared.acquire_ms;

    // 0. The application's requests, then what it feeds the scene this frame.
    apply_requests(in, timings);
    if (auto fed = feed_scene(in, timings); !fed)
        return std::unexpected(std::move(fed.error()));
    m_out.resident_chunks = m_scene->terrain_meshes().size();

    // 1. Lighting and the calendar from the world clock.
    if (in.world_clock && m_out.follow_world_clock) {
        // Runs after the requests, so a lighting request of this same frame has already stopped
        // the clock from overwriting it.
        const DayCycle cycle = time_of_day_lighting(*in.world_clock, in.day);
        m_out.lighting = cycle.lighting;
        m_out.calendar_line = render::calendar_line(cycle);
    }
    // 2-4. Occluders (none from the window), body meshes, the animation clock.
    if (auto set = m_scene->set_occluder_cubes(*m_device, {}); !set)
        return fail(set.error().message());
    if (auto set = m_scene->set_body_meshes(*m_device, in.body_meshes, in.keep_body_ids); !set)
        return fail(set.error().message());
    // Seconds since set-up finished, not the world's time of day.
    m_scene->set_clock(std::chrono::duration<float>(now() - m_clock_origin).count());
    // 5-7. Fog, foliage, transparent cubes.
    apply_fog();
    // Goes on before the first camera pose as well, since it stands outside the camera branch
    // below.
    exchange_foliage(in);
    std::optional<std::array<float, 3>> eye;
    // Before the first pose there is no eye, and the sorting of the transparent cubes gets none.
    if (in.camera)
        eye = in.camera->eye;
    render::clip_and_sort_transparent(in.kept.transparent_source, in.kept.transparent_centre, eye, view_distance(),
                                      m_transparent);
    if (auto set = m_scene->set_transparent_cubes(*m_device, m_transparent); !set)
        return fail(set.error().message());

    // 8-9. The encoder and the season's materials.
    std::unique_ptr<quarn_gpu::CommandEncoder> encoder = m_device->create_command_encoder("quarn-interactive-encoder");
    if (auto stepped = step_season_materials(in); !stepped)
        return std::unexpected(std::move(stepped.error()));

    if (!in.camera) {
        // 10. Before the first camera pose: the horizon colour.
        const std::array<double, 4> c = quarn_render::srgb_color_to_linear(m_out.lighting);
        quarn_gpu::RenderPassDesc pass;
        pass.label = "quarn-interactive-connecting-clear";
        pass.colors.push_back({prepared.view, quarn_gpu::LoadOp::Clear, {c[0], c[1], c[2], c[3]},
                               quarn_gpu::StoreOp::Store});
        // The pass draws nothing; beginning it with a clear and a store is enough to fill the
        // image.
        encoder->begin_render_pass(pass);
        encoder->end_render_pass();
    } else {
        // 11-14. Camera, weather, ground snow, the scene.
        const CameraView& view = *in.camera;
        // The aspect is held above zero, so the projection does not divide by zero.
        quarn_render::SceneCamera camera = quarn_render::SceneCamera::create(
            {view.eye[0], view.eye[1], view.eye[2]}, {view.forward[0], view.forward[1], view.forward[2]}, 1.3089969f,
            std::max(m_aspect, 0.0001f));
        camera.near = 0.05f;
        camera.far = 300.0f;
        // Weather and ground snow are brought up to date before the scene is recorded, so the
        // image shows this frame's state.
        if (auto weather = update_weather(in, view); !weather)
            return std::unexpected(std::move(weather.error()));
        if (auto snow = update_ground_snow(in, view); !snow)
            return std::unexpected(std::move(snow.error()));
        if (auto drawn = m_scene->render(*m_device, *encoder, prepared.view, camera, m_out.lighting, m_out.render_view); !drawn)
            return fail(drawn.error().message());
    }
    m_out.drawn_chunks = m_scene->drawn_chunks();

    // 15. The interface pass inside the GPU timer's bracket.
    auto overlay = record_overlay(*encoder, prepared, in, timings);
    if (!overlay)
        return std::unexpected(std::move(overlay.error()));
    // Empty when this frame was not timed, for example because there is no timer or no slot is
    // free.
    const std::optional<std::uint32_t> timer_slot = *overlay;

    // 16. The screenshot copy.
    std::optional<Capture> capture = record_screenshot_copy(*encoder, prepared);

    // 17. Submission, bounding the frames in flight where the presentation engine does not.
    const auto submit_start = now();
    // Remembered before the next line overwrites it. When frame 8 has been submitted the wait is
    // for frame 7, so the CPU runs at most one frame ahead while the GPU can still overlap with
    // it.
    const std::optional<quarn_gpu::SubmissionIndex> previous = m_last_submission;
    m_last_submission = m_device->submit(std::move(encoder));
    if (previous && m_wait_for_previous_frame)
        if (auto waited = m_device->wait_for(*previous); !waited)
            return fail(waited.error().message());
    // 18. The screenshot read-back.
    if (capture)
        if (auto read = read_back_screenshot(std::move(*capture)); !read)
            return std::unexpected(std::move(read.error()));
    // 19. Results of this frame's queries, then one poll that never waits.
    m_scene->after_submit(*m_device);
    // The copy into this slot's buffer was part of the submission, so the mapping is asked for
    // afterwards; asked for earlier, it would claim a buffer the GPU still has to write.
    if (timer_slot)
        m_timer->begin_readback(*m_device, *timer_slot);
    m_device->poll();
    // Covers the wait for the previous frame and any screenshot read-back, so a screenshot shows
    // as a spike here.
    timings.submit_ms = frame_ms_between(submit_start, now());

    // 20. Presentation.
    const auto present_start = now();
    m_surface->present();
    const auto end = now();
    timings.present_ms = frame_ms_between(present_start, end);
    // Counted from the start of prepare_frame, so it also holds whatever the caller did between
    // the two calls.
    timings.total_ms = frame_ms_between(prepared.started_at, end);
    return timings;
}

// Applies what the application asked for this frame. A refusal by the light cache does not end the
// frame: it goes into the timings together with its request, so the application can show it.
void WindowRenderer::apply_requests(const FrameInputs& in, FrameTimings& timings) {
    // Fixed lighting stops the world clock from driving it. The follow request is read after this,
    // so when both come in one frame the follow request decides.
    if (in.lighting) {
        m_out.lighting = *in.lighting;
        m_out.follow_world_clock = false;
    }
    if (in.follow_world_clock)
        m_out.follow_world_clock = *in.follow_world_clock;
    if (in.render_view)
        m_out.render_view = *in.render_view;
    using Request = LightingRequest;
    using quarn_render::LightingQuality;
    // Handled in the order given, so of two requests for the same setting the later one counts.
    for (const LightingRequest& request : in.lighting_requests) {
        if (const auto* quality = std::get_if<Request::Quality>(&request.value)) {
            // A changed level sets the bounce with it, as the light cache does.
            if (quality->quality != m_lighting_settings.quality)
                m_lighting_settings.bounce = quality->quality >= LightingQuality::Medium;
            // Stored after the comparison above, which needs the old level. Rising from below
            // Medium to Medium turns the bounce on, while asking for Medium again leaves a bounce
            // that was switched off as it is.
            m_lighting_settings.quality = quality->quality;
            if (auto done = m_scene->set_lighting_quality(*m_device, quality->quality); !done)
                timings.lighting_refused.push_back({request, done.error()});
        } else if (const auto* bounce = std::get_if<Request::Bounce>(&request.value)) {
            // Kept here as well as in the scene, so that a cache made later can be given the same
            // choice.
            m_lighting_settings.bounce = bounce->on;
            if (auto done = m_scene->set_bounce_enabled(*m_device, bounce->on); !done) {
                // The application shows a refused switch as off; the next cache starts so too.
                m_lighting_settings.bounce = false;
                timings.lighting_refused.push_back({request, done.error()});
            }
        } else {
            const auto& skylight = std::get<Request::Skylight>(request.value);
            // Has to be read before the skylight is set, since setting it is what makes the cache.
            // Zero bytes mean there is none yet, and a fresh one still needs the remembered
            // settings.
            const bool makes_cache = skylight.source && m_scene->light_cache_gpu_bytes() == 0;
            if (auto done = m_scene->set_skylight(*m_device, skylight.source); !done) {
                // A cache the device could not finish is dropped whole: the skylight is then plainly off.
                (void)m_scene->set_skylight(*m_device, std::nullopt);
                timings.lighting_refused.push_back({request, done.error()});
            } else if (makes_cache) {
                give_lighting_settings(timings);
            }
        }
    }
}

// Gives a newly made light cache the quality and bounce remembered from earlier requests. Refusals
// are reported as if the application had just asked for those settings.
void WindowRenderer::give_lighting_settings(FrameTimings& timings) {
    using Request = LightingRequest;
    // The quality first, as a changed level sets the bounce itself.
    const LightingSettings kept = m_lighting_settings;
    if (auto done = m_scene->set_lighting_quality(*m_device, kept.quality); !done)
        timings.lighting_refused.push_back({{Request::Quality{kept.quality}}, done.error()});
    if (auto done = m_scene->set_bounce_enabled(*m_device, kept.bounce); !done) {
        m_lighting_settings.bounce = false;
        // Built from the copy, so the report names the value that was asked for and not the false
        // just stored.
        timings.lighting_refused.push_back({{Request::Bounce{kept.bounce}}, done.error()});
    }
}

// Passes this frame's terrain, water, cubes, lights and grade to the scene. Point lights and grade
// are set on each call, so leaving them out resets them; water and cubes without a value stay as
// they are.
std::expected<void, ClientRunError> WindowRenderer::feed_scene(const FrameInputs& in, FrameTimings& timings) {
    m_scene->set_terrain_meshes_enabled(in.kept.terrain_meshes_shown);
    // A frame without terrain changes skips the call, and its timings then show no terrain upload.
    if (!in.terrain.empty()) {
        const auto started = now();
        auto done = m_scene->apply_terrain_meshes(*m_device, in.terrain.updated, frame_chunk_keys(in.terrain.removed),
                                                  frame_chunk_keys(in.terrain.lod_only));
        if (!done)
            return std::unexpected(ClientRunError::render(done.error()));
        timings.terrain_upload_ms = frame_ms_between(started, now());
        timings.terrain_chunks_updated = in.terrain.updated.size();
    }
    if (in.water_surfaces)
        update_water(in.water_surfaces, in.water_viewer);
    // Replaces the cubes that prepare_frame set earlier in the same frame.
    if (in.cubes)
        if (auto set = m_scene->set_cube_instances(*m_device, *in.cubes); !set)
            return std::unexpected(ClientRunError::render(set.error()));
    m_scene->set_point_lights(in.point_lights);
    m_scene->set_grade(in.grade);
    return {};
}

// Sets the fog from the view distance and the weather's visibility. The environment switch is read
// on each call, unlike the trace switches, which are read once.
void WindowRenderer::apply_fog() {
    const bool off = std::getenv("QUARN_NO_FOG") != nullptr;
    const render::DistanceFog fog = render::distance_fog(off, view_distance(), m_scene->weather_atmosphere().visibility);
    m_scene->set_fog(fog.start, fog.end);
    // Without a weather value the scene keeps the fog weather it was last given.
    if (fog.weather)
        m_scene->set_fog_weather(*fog.weather);
}

// Records the copy of the finished image into a buffer the CPU can map. Trouble with a screenshot
// is reported and the frame carries on without it.
std::optional<WindowRenderer::Capture> WindowRenderer::record_screenshot_copy(quarn_gpu::CommandEncoder& encoder, const PreparedFrame& prepared) {
    if (!m_pending_screenshot)
        return std::nullopt;
    std::filesystem::path path = std::move(*m_pending_screenshot);
    // The request is used up before anything can fail, so a screenshot that cannot be made is not
    // tried again in each following frame.
    m_pending_screenshot.reset();
    if (!quarn_gpu::has(m_config.usage, quarn_gpu::TextureUsage::CopySrc)) {
        say("quarn-interactive: this surface cannot be read back; screenshot skipped\n");
        return std::nullopt;
    }
    Capture capture;
    capture.path = std::move(path);
    capture.width = prepared.texture->width();
    capture.height = prepared.texture->height();
    // The buffer size below is worked out in 64 bits: a pitch of 262,144 bytes over 16,384 rows is
    // 4,294,967,296, which would wrap to zero in 32.
    capture.row_pitch = render::screenshot_row_pitch(capture.width);
    capture.bgra = render::is_bgra(m_config.format);
    // Sized by the swapchain's image, which the window system chooses.
    auto buffer = m_device->try_create_buffer({"quarn-interactive-screenshot",
                                               std::uint64_t{capture.row_pitch} * capture.height,
                                               quarn_gpu::BufferUsage::MapRead | quarn_gpu::BufferUsage::CopyDst});
    if (!buffer) {
        say(fmt::format("quarn-interactive: screenshot {} skipped: {}\n", capture.path.string(),
                        buffer.error().message()));
        return std::nullopt;
    }
    capture.buffer = std::move(*buffer);
    // This records the copy; the bytes are there once the submission has run, which is why the
    // read-back waits for it.
    encoder.copy_texture_to_buffer({prepared.texture, 0, 0, 0}, {capture.buffer, 0, capture.row_pitch, capture.height},
                                   capture.width, capture.height);
    return capture;
}

// Blocks until this frame's submission is done, converts the pixels and starts the saver. It
// relies on m_last_submission being the submission that holds the copy, so it is called after
// submit and before any other one.
std::expected<void, ClientRunError> WindowRenderer::read_back_screenshot(Capture capture) {
    using Outcome = std::expected<void, quarn_gpu::MapError>;
    auto [sender, receiver] = quarn_core::make_channel<Outcome>(1);
    // Asked for before the wait, because the wait is what runs the callback.
    m_device->map_async(capture.buffer, quarn_gpu::MapMode::Read, 0, capture.buffer->size(),
                        [sender = std::move(sender)](Outcome result) mutable { (void)sender.try_send(result); });
    if (auto waited = m_device->wait_for(*m_last_submission); !waited)
        return std::unexpected(ClientRunError::render(waited.error().message()));
    // The wait has run every completed mapping's callback on this thread: nothing can arrive later.
    auto outcome = receiver.try_recv();
    // Two things can be missing: an outcome in the channel, or success in that outcome. Either way
    // there are no bytes to read.
    auto mapped = outcome && *outcome ? capture.buffer->mapped_range() : std::nullopt;
    if (!mapped) {
        capture.buffer->unmap();
        say("quarn-interactive: screenshot readback failed\n");
        // Counts as success for the frame, which is still presented; an error from here would end
        // the run.
        return {};
    }
    std::vector<std::uint8_t> pixels;
    // Copies into memory of our own, as the mapped bytes may not be used after the unmap that
    // follows.
    render::convert_screenshot(*mapped, capture.width, capture.height, capture.row_pitch, capture.bgra, pixels);
    capture.buffer->unmap();
    // Only a saver that could not start is seen here; with the default saver the file is written
    // later, on its own thread.
    if (auto started = m_start_saver(capture.path, std::move(pixels), capture.width, capture.height); !started)
        say(fmt::format("quarn-interactive: screenshot {} failed: {}\n", capture.path.string(),
                        started.error().message()));
    return {};
}

} // namespace quarn_client::window
