/*
 * Turns camera, lighting, weather and water state into the uniform blocks for the scene, tone map
 * and skybox. Setters store shared inputs under one mutex each; the scene writer takes copies of
 * them, holds the water lock, builds the block, uploads it and then has the bind group made. The
 * build functions do no locking or GPU work, so they depend on their arguments alone. Many scalars
 * travel in the w component of a vector, so a change of packing has to be made in the shaders too.
 */
#include <quarn_render/scene_globals.hpp>

#include <algorithm>
#include <cmath>

#include <quarn_render/matrix.hpp>

namespace quarn_render {

namespace {

// Pi / 180.
constexpr float kDegToRad = 0.017453292f;

Vec4 vec4(const std::array<float, 3>& v, float w) { return {v[0], v[1], v[2], w}; }

std::array<float, 3> horizon_linear(const SceneLighting& lighting) {
    return {srgb_byte_to_linear(lighting.horizon_srgb[0]), srgb_byte_to_linear(lighting.horizon_srgb[1]),
            srgb_byte_to_linear(lighting.horizon_srgb[2])};
}

} // namespace

std::string_view name(RenderView view) {
    switch (view) {
    case RenderView::Shaded: return "shaded";
    case RenderView::Albedo: return "albedo";
    case RenderView::Normals: return "normals";
    case RenderView::Depth: return "depth";
    case RenderView::ShadowCascades: return "shadow_cascades";
    case RenderView::Roughness: return "roughness";
    case RenderView::IndirectOnly: return "indirect_only";
    case RenderView::ShadowVisibility: return "shadow_visibility";
    case RenderView::SkyVisibility: return "sky_visibility";
    }
    // Reached only by a value outside the listed cases. Without a default label, compilers can
    // still warn when a new view is not handled.
    return "shaded";
}

// The code goes to the shader as a float in params[0]. The numbers do not follow the order of the
// cases, so neither list can be renumbered from the other.
float shader_mode(RenderView view) {
    switch (view) {
    case RenderView::Shaded: return 0;
    case RenderView::Albedo: return 3;
    case RenderView::Normals: return 1;
    case RenderView::Depth: return 2;
    case RenderView::ShadowCascades: return 4;
    case RenderView::Roughness: return 5;
    case RenderView::IndirectOnly: return 6;
    case RenderView::ShadowVisibility: return 7;
    case RenderView::SkyVisibility: return 8;
    }
    return 0;
}

// Blends from the slightly darkened horizon at k = 0 to a paler, greyer colour at k = 1, where
// each channel is the luminance plus a quarter of its own value. A grey horizon of 0.5 gives c =
// 0.48 and luma = 0.384, so the fog runs from 0.48 to 1.25 * (0.384 + 0.096) = 0.6. Colour
// differences between channels shrink to a quarter at full weather.
std::array<float, 3> fog_color(const std::array<float, 3>& horizon, float k) {
    std::array<float, 3> c{0.96f * horizon[0], 0.96f * horizon[1], 0.96f * horizon[2]};
    float luma = 0.8f * (0.2126f * c[0] + 0.7152f * c[1] + 0.0722f * c[2]);
    std::array<float, 3> fog{};
    for (int i = 0; i < 3; ++i)
        fog[i] = c[i] + k * (1.25f * (luma + 0.2f * c[i]) - c[i]);
    return fog;
}

Globals build_scene_globals(const SceneCamera& camera, RenderView view, const SceneLighting& lighting,
                            const ShadowCascades& cascades, const SceneFrameState& state) {
    Globals g;
    g.view_proj = camera.view_projection();
    g.view = camera.view();
    g.light_view_proj = cascades.matrices;
    g.camera_pos = vec4(camera.eye, 0);
    // The w component holds the tangent of the sun's angular radius, half its diameter: 0.5
    // degrees gives about 0.00436.
    g.sun_dir = vec4(lighting.sun_direction, std::tan(lighting.sun_angular_diameter_deg * kDegToRad * 0.5f));
    g.cascade_splits = {cascades.splits[0], cascades.splits[1], cascades.splits[2], cascades.splits[3]};
    g.params = {shader_mode(view), camera.near, camera.far, lighting.exposure};
    g.sun = vec4(lighting.sun_color, lighting.sun_intensity);
    g.sky_color = vec4(lighting.sky_color, 0);
    g.ground_color = vec4(lighting.ground_color, 0);
    g.moon_dir = vec4(lighting.moon_direction, 0);
    g.moon = vec4(lighting.moon_color, lighting.moon_intensity);
    g.moon_phase = {lighting.moon_phase, 0, 0, 0};

    // Lights past the limit are dropped in list order, and point_count tells how many slots were
    // filled.
    std::size_t n = std::min(state.point_lights.size(), kMaxPointLights);
    for (std::size_t i = 0; i < n; ++i) {
        const PointLight& light = state.point_lights[i];
        g.point_lights[i] = vec4(light.position, light.range);
        g.point_colors[i] = vec4(light.color, 0);
    }
    g.point_count = {static_cast<float>(n), 0, 0, 0};

    // Both the field and its live texture are needed; otherwise the water values keep their
    // defaults from Globals.
    if (state.water.field != nullptr && state.water.texture_live) {
        const WaterField& field = *state.water.field;
        const Vec3& eye = camera.eye;
        // Tested before the casts below, as converting a negative float to an unsigned integer is
        // undefined.
        if (field.contains(eye[0], eye[1], eye[2])) {
            // The field's origin is an x, z pair, so origin[1] goes with eye[2]. With origin x 10
            // and cell size 0.5, an eye at x 12.3 falls in column 4.
            auto cx = static_cast<std::uint32_t>(std::floor((eye[0] - field.origin[0]) / field.cell_size));
            auto cz = static_cast<std::uint32_t>(std::floor((eye[2] - field.origin[1]) / field.cell_size));
            g.water_cam = {1, field.top[field.index(cx, cz)], state.water.clock_s, 1};
        } else {
            // The first component marks the eye as outside the water; the clock and the last
            // component stay set, since the field itself is still there.
            g.water_cam = {0, 0, state.water.clock_s, 1};
        }
        g.water_field = {field.origin[0], field.origin[1], field.cell_size, static_cast<float>(field.side)};
    }

    g.fog_color = vec4(fog_color(horizon_linear(lighting), std::clamp(state.fog_weather, 0.0f, 1.0f)), 0);
    g.fog_range = {state.fog_range[0], state.fog_range[1], 0, 0};
    return g;
}

void SceneInputs::set_point_lights(std::span<const PointLight> lights) {
    std::lock_guard guard(m_lights_mutex);
    m_light_count = std::min(lights.size(), kMaxPointLights);
    std::copy_n(lights.begin(), m_light_count, m_lights.begin());
}

// Returns a copy, so the caller can read the lights after the lock is gone.
std::vector<PointLight> SceneInputs::point_lights() const {
    std::lock_guard guard(m_lights_mutex);
    return {m_lights.begin(), m_lights.begin() + static_cast<std::ptrdiff_t>(m_light_count)};
}

void SceneInputs::set_fog_weather(float amount) {
    std::lock_guard guard(m_fog_weather_mutex);
    // NaN needs its own case: its comparisons are all false, so clamp would hand it back.
    m_fog_weather = std::isnan(amount) ? 0.0f : std::clamp(amount, 0.0f, 1.0f);
}

float SceneInputs::fog_weather() const {
    std::lock_guard guard(m_fog_weather_mutex);
    return m_fog_weather;
}

// Start and end are stored under one lock, so fog_range cannot return a start from one call with
// the end from another.
void SceneInputs::set_fog_range(float start, float end) {
    std::lock_guard guard(m_fog_range_mutex);
    m_fog_range = {start, end};
}

std::array<float, 2> SceneInputs::fog_range() const {
    std::lock_guard guard(m_fog_range_mutex);
    return m_fog_range;
}

std::shared_ptr<quarn_gpu::BindGroup> write_scene_globals(quarn_gpu::Device& device,
                                                          const std::shared_ptr<quarn_gpu::Buffer>& globals_buffer,
                                                          const SceneInputs& inputs, const WaterTextures& water,
                                                          const SceneCamera& camera, RenderView view,
                                                          const SceneLighting& lighting,
                                                          const SceneBindGroupBuilder& bind) {
    ShadowCascades cascades = fit_shadow_cascades(camera, lighting.sun_direction);
    // The point-light lock is released before the water-state lock is taken.
    std::vector<PointLight> lights = inputs.point_lights();

    // Held until return, because the field pointer below refers into the locked state and the bind
    // group must use the same texture that the globals describe.
    auto held = water.lock();
    const WaterState& ws = water.state(held);
    SceneFrameState state;
    state.point_lights = lights;
    state.water.field = ws.current ? &*ws.current : nullptr;
    state.water.texture_live = ws.live.has_value();
    state.water.clock_s = ws.clock_s;
    // Lock order: water state, then fog weather, then fog range.
    state.fog_weather = inputs.fog_weather();
    state.fog_range = inputs.fog_range();

    Globals globals = build_scene_globals(camera, view, lighting, cascades, state);
    device.write_buffer(globals_buffer, 0, std::as_bytes(std::span(&globals, 1)));
    // Passes a null view when no texture is live, which matches texture_live being false in the
    // globals.
    return bind(ws.live ? ws.live->view : nullptr);
}

ToneGlobals build_tone_globals(float exposure, RenderView view, const ScreenGrade& grade) {
    ScreenGrade c = grade.clamped();
    ToneGlobals t;
    t.exposure = exposure;
    // Every view except the shaded one sets the flag.
    t.debug_passthrough = view == RenderView::Shaded ? 0.0f : 1.0f;
    t.saturation = c.saturation;
    t.edge_blur = c.edge_blur;
    t.tint_frost = vec4(c.tint, c.frost);
    t.vignette = vec4(c.vignette_color, c.vignette_strength);
    return t;
}

SkyboxGlobals build_skybox_globals(const SceneCamera& camera, const SceneLighting& lighting) {
    SkyboxGlobals s;
    Vec3 right = camera.right();
    Vec3 forward = camera.forward();
    s.right = vec4(right, 0);
    // With right = (1, 0, 0) and forward = (0, 0, -1), the product gives (0, 1, 0); swapping the
    // operands would turn the sky upside down.
    s.up = vec4(normalise_or_zero(cross(right, forward)), 0);
    s.forward = vec4(forward, 0);
    const auto& sun = lighting.sun_direction;
    const auto& moon = lighting.moon_direction;
    // Both directions are negated here, while the scene globals carry them as given.
    s.sun_direction = {-sun[0], -sun[1], -sun[2], 0};
    s.moon_direction = {-moon[0], -moon[1], -moon[2], 0};
    auto h = horizon_linear(lighting);
    s.horizon = vec4(h, 1);
    // The zenith is the horizon shifted towards blue: a grey of 0.5 becomes 0.36, 0.45, 0.525.
    s.zenith = {0.72f * h[0], 0.9f * h[1], 1.05f * h[2], 1};
    // Cloud brightness goes in steps, with each limit in the upper step: intensity 1 gives 0.68
    // and 3 gives 0.9, which is then tinted to 0.9, 0.918, 0.954.
    float c = lighting.sun_intensity < 1 ? 0.16f : lighting.sun_intensity < 3 ? 0.68f : 0.9f;
    s.cloud = {c, 1.02f * c, 1.06f * c, 1};
    // The third value is the sun's angular radius in radians, not the tangent used in the scene
    // globals.
    s.params = {std::tan(camera.fov_y / 2), camera.aspect, lighting.sun_angular_diameter_deg * kDegToRad * 0.5f,
                lighting.sun_enabled};
    s.moon_color = vec4(lighting.moon_color, 1);
    s.moon_params = {kMoonAngularRadius, lighting.moon_phase, lighting.moon_visibility, lighting.moon_intensity};
    return s;
}

} // namespace quarn_render
