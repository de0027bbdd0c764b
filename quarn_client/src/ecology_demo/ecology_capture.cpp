/*
 * Runs the ecology showcase without a window and writes one picture per capture stage, plus a JSON
 * summary of the state behind each. A single app and renderer serve all stages, so each stage
 * continues from the growth and actions of those before it. The first error ends the run, and the
 * summary is written last, after the pictures it describes.
 */
#include <quarn_client/ecology_demo/ecology_capture.hpp>

#include <fmt/format.h>
#include <string>
#include <system_error>

#include <quarn_client/ecology_demo/showcase_app.hpp>
#include <quarn_client/net/summary_json.hpp>
#include <quarn_render/capture_targets.hpp>
#include <quarn_render/file_replacement.hpp>
#include <quarn_render/game_renderer.hpp>
#include <quarn_render/headless_device.hpp>
#include <quarn_render/png_image.hpp>

namespace quarn_client::ecology_demo {

namespace {

using window::ClientRunError;

// Appends one object to the open JSON array. The caller writes the brackets and commas, and must
// call this before the next stage advances the ecology, since the values are read live from the
// app.
void append_stage(std::string& out, const EcologyShowcaseApp& app, std::string_view stage) {
    std::uint64_t wood = 0;
    for (const auto& [id, tree] : app.ecology().state().trees)
        wood += tree.grown;
    net::json_indent(out, 1);
    net::JsonObjectWriter obj(out, 1);
    net::json_field_u64(obj, "ecology_ms", app.ecology().state().clock_ms);
    net::json_field_text(obj, "frame", stage);
    net::json_field_u64(obj, "instances", app.cubes().list().size());
    net::json_field_text(obj, "message", app.ecology().status());
    net::json_field_u64(obj, "plants", app.ecology().state().trees.size());
    net::json_field_u64(obj, "seeds", app.ecology().state().seeds.size());
    net::json_field_u64(obj, "wood_cells", wood);
    net::json_close_object(obj);
}

} // namespace

std::expected<void, ClientRunError> ecology_capture(EcologyScene scene, const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec)
        return std::unexpected(ClientRunError::render(ec.message()));
    auto started = EcologyShowcaseApp::start(std::move(scene));
    if (!started)
        return std::unexpected(std::move(started.error()));
    EcologyShowcaseApp& app = **started;
    auto gpu = quarn_render::headless_device();
    if (!gpu)
        return std::unexpected(ClientRunError::gpu(gpu.error().message()));

    const auto materials = quarn_render::materials_from_palette(app.world().materials().entries());
    quarn_render::SceneCamera camera = app.camera();
    // Has to agree with the ratio of the capture size, or the pictures come out stretched.
    camera.aspect = 1.6f;
    auto targets = quarn_render::CaptureTargets::create(*gpu->device, kCaptureWidth, kCaptureHeight);
    auto renderer = quarn_render::GameRenderer::create(*gpu->device, quarn_gpu::TextureFormat::Rgba8UnormSrgb,
                                                       materials, kCaptureWidth, kCaptureHeight, false, 1.0f);
    if (!renderer)
        return std::unexpected(ClientRunError::gpu(renderer.error().message()));
    const quarn_render::SceneLighting lighting = showcase_lighting();

    std::string summary = "[";
    bool first = true;
    // The ecology first advances in steps of 1000 ms, so five steps add 5000 ms, and then the
    // stage's key is applied, so its effect shows without further growth.
    for (const CaptureStage& stage : kCaptureStages) {
        for (std::uint32_t i = 0; i < stage.steps; ++i)
            app.advance_ecology(1000);
        if (stage.action)
            app.handle_key(*stage.action);
        // The cube list is a snapshot of the world, so it is rebuilt after the steps and the key
        // and before the upload; otherwise the picture would show the previous stage.
        app.rebuild_cubes();
        if (auto set = (*renderer)->set_world_cubes(*gpu->device, app.cubes().list()); !set)
            return std::unexpected(ClientRunError::render(set.error().message()));
        auto encoder = gpu->device->create_command_encoder("ecology-evidence");
        if (auto drawn = (*renderer)->render(*gpu->device, *encoder, targets.color_view, camera, lighting,
                                             quarn_render::RenderView::Shaded);
            !drawn)
            return std::unexpected(ClientRunError::render(drawn.error().message()));
        // The copy is recorded in the same encoder after the drawing, and the pixels can be read
        // once that work has been submitted.
        targets.copy_to_readback(*encoder);
        gpu->device->submit(std::move(encoder));
        (*renderer)->after_submit(*gpu->device);
        auto pixels = targets.read_pixels(*gpu);
        if (!pixels)
            return std::unexpected(ClientRunError::render(pixels.error().message()));
        const auto image = folder / fmt::format("{}.png", stage.name);
        if (auto saved = quarn_render::write_png(image, kCaptureWidth, kCaptureHeight, *pixels); !saved)
            return std::unexpected(ClientRunError::render(saved.error().message()));
        // The separator goes before an entry, so no comma trails after the last one.
        summary += first ? "\n" : ",\n";
        first = false;
        append_stage(summary, app, stage.name);
    }
    summary += "\n]\n";
    // Last, and whole or not at all like every image: a failed run leaves the last good summary.
    if (auto written = quarn_render::replace_file(folder / "summary.json", summary); !written)
        return std::unexpected(ClientRunError::render(written.error().message()));
    return {};
}

} // namespace quarn_client::ecology_demo
