/*
 * Owns the GPU resources for weather and records two passes over an HDR target: depth-tested
 * ribbons, and a three-vertex overlay for the atmosphere. Data goes from set_weather, which stores
 * a checked copy, through prepare, which uploads the uniform and the ribbon vertices, to the two
 * record methods. Both pipelines read the same uniform through one bind group. Call prepare after
 * set_weather and before recording, because the record methods upload nothing.
 */
#include <quarn_render/weather_layer.hpp>

#include <quarn_core/expect.hpp>
#include <quarn_render/shaders/kOverlayFragment.hpp>
#include <quarn_render/shaders/kOverlayVertex.hpp>
#include <quarn_render/shaders/kWeatherFragment.hpp>
#include <quarn_render/shaders/kWeatherVertex.hpp>

#include "gpu_work.hpp"

namespace quarn_render {

using namespace quarn_gpu;

// The uniform buffer has to exist before the bind group that points at it. A refused buffer ends
// creation with the maker's error, and the partly built layer is discarded.
std::expected<WeatherLayer, AllocationError> WeatherLayer::create(Device& device) {
    WeatherLayer w;
    // Room for the largest list set_weather accepts, so building the ribbons in prepare does not
    // reallocate this vector.
    w.m_cpu_vertices.reserve(kMaxWeatherParticles * kWeatherVerticesPerParticle);
    BufferMaker make{device, {}};
    if (!make(w.m_uniform,
              {"quarn-weather-camera-uniform", sizeof(WeatherUniform), BufferUsage::Uniform | BufferUsage::CopyDst}))
        return make.refusal();
    auto layout = device.create_bind_group_layout(
        {"quarn-weather-bind-layout", {{0, ShaderStage::Vertex | ShaderStage::Fragment, BindingType::Uniform}}});
    w.m_bind = device.create_bind_group({"quarn-weather-bind-group", layout, {whole_buffer(0, w.m_uniform)}});

    // GLSL builds one module per entry point; each pair keeps its source's label.
    auto ribbon_vs = device.create_shader_module("quarn-weather-shader", shaders::kWeatherVertex);
    auto ribbon_fs = device.create_shader_module("quarn-weather-shader", shaders::kWeatherFragment);
    auto overlay_vs = device.create_shader_module("quarn-weather-overlay-shader", shaders::kOverlayVertex);
    auto overlay_fs = device.create_shader_module("quarn-weather-overlay-shader", shaders::kOverlayFragment);
    auto ribbon_layout = device.create_pipeline_layout({"quarn-weather-pipeline-layout", {layout}});
    auto overlay_layout = device.create_pipeline_layout({"quarn-weather-overlay-layout", {layout}});
    // Both layouts are dereferenced below, so they must hold a value from here on.
    QUARN_EXPECT(ribbon_layout && overlay_layout, "the weather layouts fit the baseline limits");

    // Shared by both pipelines; the hdr view given to the record methods must have this format.
    const ColorTargetState hdr{TextureFormat::Rgba16Float, kAlphaBlending, ColorWrites::All};
    RenderPipelineDesc ribbons;
    ribbons.label = "quarn-weather-ribbon-pipeline";
    ribbons.layout = *ribbon_layout;
    ribbons.vertex.shader = {ribbon_vs, "main"};
    // Position takes bytes 0 to 11 and colour starts at byte 12. The stride follows the struct by
    // itself, but these offsets must be changed by hand if WeatherVertex is reordered.
    ribbons.vertex.buffers = {{sizeof(WeatherVertex),
                               VertexStepMode::Vertex,
                               {{VertexFormat::Float32x3, 0, 0}, {VertexFormat::Float32x4, 12, 1}}}};
    ribbons.fragment = FragmentState{{ribbon_fs, "main"}, {hdr}};
    ribbons.primitive = {PrimitiveTopology::TriangleList, FrontFace::Ccw, CullMode::None};
    DepthStencilState depth;
    depth.format = TextureFormat::Depth32Float;
    // Ribbons are hidden by nearer geometry but leave the depth buffer as it was, so one blended
    // ribbon does not cut away another behind it.
    depth.depth_write = false;
    depth.compare = CompareFunction::LessEqual;
    ribbons.depth_stencil = depth;
    w.m_ribbons = device.create_render_pipeline(ribbons);

    // No vertex buffers and no depth state, to match a pass that binds no vertices and attaches
    // only colour.
    RenderPipelineDesc overlay;
    overlay.label = "quarn-weather-atmosphere-pipeline";
    overlay.layout = *overlay_layout;
    overlay.vertex.shader = {overlay_vs, "main"};
    overlay.fragment = FragmentState{{overlay_fs, "main"}, {hdr}};
    overlay.primitive = {PrimitiveTopology::TriangleList, FrontFace::Ccw, CullMode::None};
    w.m_overlay = device.create_render_pipeline(overlay);

    // Starts at the size of a single vertex instead of empty, because prepare reads the size,
    // label and usage from this buffer when it grows.
    if (!make(w.m_vertices, {"quarn-weather-vertices", sizeof(WeatherVertex), BufferUsage::Vertex | BufferUsage::CopyDst}))
        return make.refusal();
    return w;
}

// The check comes before any assignment, so a rejected list leaves the previous particles and
// atmosphere in place.
std::expected<void, WeatherParticleError> WeatherLayer::set_weather(std::span<const WeatherParticle> particles,
                                                                    const WeatherAtmosphere& atmosphere) {
    if (auto checked = check_weather_particles(particles); !checked)
        return checked;
    m_particles.assign(particles.begin(), particles.end());
    m_atmosphere = atmosphere.clamped();
    return {};
}

// If growth is refused, the old buffer and vertex count remain, so the ribbons of the last
// successful call can still be recorded; the uniform has already been replaced by then.
std::expected<void, AllocationError> WeatherLayer::prepare(Device& queue, const Mat4& view_projection,
                                                           const SceneLighting& lighting, const SceneCamera& camera) {
    const WeatherUniform uniform = weather_uniform(view_projection, m_atmosphere, weather_exposure(lighting));
    queue.write_buffer(m_uniform, 0, std::as_bytes(std::span(&uniform, 1)));
    build_weather_ribbons(m_particles, camera, m_cpu_vertices);
    const std::uint64_t needed = m_cpu_vertices.size() * sizeof(WeatherVertex);
    // One particle needs more than the initial single vertex, so the first visible one already
    // triggers growth. Rounding up to powers of two keeps later reallocations rare as the count
    // rises.
    if (const std::uint64_t capacity = grown_capacity(m_vertices->size(), needed); capacity != m_vertices->size()) {
        auto grown = queue.try_create_buffer({m_vertices->label(), capacity, m_vertices->usage()});
        if (!grown)
            return std::unexpected(std::move(grown.error()));
        // The old contents need no copying, as the whole vertex list is written again below.
        m_vertices = std::move(*grown);
    }
    if (!m_cpu_vertices.empty())
        queue.write_buffer(m_vertices, 0, as_bytes(m_cpu_vertices));
    // Set even when the list is empty: the zero is what makes record_weather_pass skip its pass.
    m_vertex_count = static_cast<std::uint32_t>(m_cpu_vertices.size());
    return {};
}

void WeatherLayer::record_weather_pass(CommandEncoder& encoder, const std::shared_ptr<TextureView>& hdr,
                                       const std::shared_ptr<TextureView>& depth) const {
    if (m_vertex_count == 0)
        return;
    RenderPassDesc pass;
    pass.label = "quarn-game-weather-pass";
    // Load keeps the scene already in the target, which the ribbons blend over.
    pass.colors = {ColorAttachment{hdr, LoadOp::Load, {}, StoreOp::Store}};
    pass.depth = DepthAttachment{depth, LoadOp::Load, 1.0f, StoreOp::Store, false};
    encoder.begin_render_pass(pass);
    encoder.set_render_pipeline(m_ribbons);
    encoder.set_bind_group(0, m_bind);
    encoder.set_vertex_buffer(0, m_vertices);
    encoder.draw(m_vertex_count, 1, 0, 0);
    encoder.end_render_pass();
}

// Depends on the atmosphere alone, so it can run with no particles at all. It uses the values last
// uploaded by prepare.
void WeatherLayer::record_atmosphere_pass(CommandEncoder& encoder, const std::shared_ptr<TextureView>& hdr) const {
    if (!draws_atmosphere(m_atmosphere))
        return;
    RenderPassDesc pass;
    pass.label = "quarn-game-weather-atmosphere-pass";
    pass.colors = {ColorAttachment{hdr, LoadOp::Load, {}, StoreOp::Store}};
    encoder.begin_render_pass(pass);
    encoder.set_render_pipeline(m_overlay);
    encoder.set_bind_group(0, m_bind);
    // The vertex shader gets no vertex buffer and has only the vertex index to tell the three
    // corners apart.
    encoder.draw(3, 1, 0, 0);
    encoder.end_render_pass();
}

} // namespace quarn_render
