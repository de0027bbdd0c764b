#pragma once
// Uniform records of the scene, shadow, tone-map and skybox shaders, and the CPU assembly of their
// contents. Every record is uploaded as is: little-endian, the field offsets checked below.

#include <quarn_render/camera.hpp>
#include <quarn_render/lighting.hpp>
#include <quarn_render/point_light.hpp>
#include <quarn_render/shadow_cascades.hpp>
#include <quarn_render/water_field.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include <quarn_gpu/device.hpp>
#include <quarn_render/water_textures.hpp>

namespace quarn_render {

/// What the opaque pass shows.
enum class RenderView : std::uint8_t {
    Shaded,
    Albedo,
    Normals,
    Depth,
    ShadowCascades,
    Roughness,
    IndirectOnly,
    ShadowVisibility,
    SkyVisibility,
};

/// The view's word ("shaded", "albedo", ...).
std::string_view name(RenderView view);
/// The shader mode written to `Globals::params.x`.
float shader_mode(RenderView view);

/// The scene shader's frame record (880 bytes):
///   0 view_proj | 64 view | 128 light_view_proj[4] | 384 camera_pos | 400 sun_dir (w tan of the
///   sun's half angle) | 416 cascade_splits | 432 params (mode, near, far, exposure) | 448 sun |
///   464 sky_color | 480 ground_color | 496 moon_dir | 512 moon | 528 moon_phase |
///   544 point_lights[8] | 672 point_colors[8] | 800 point_count | 816 water_cam |
///   832 water_field | 848 fog_color | 864 fog_range
struct Globals {
    Mat4 view_proj{};
    Mat4 view{};
    std::array<Mat4, 4> light_view_proj{};
    Vec4 camera_pos{};
    Vec4 sun_dir{};
    Vec4 cascade_splits{};
    Vec4 params{};
    Vec4 sun{};
    Vec4 sky_color{};
    Vec4 ground_color{};
    Vec4 moon_dir{};
    Vec4 moon{};
    Vec4 moon_phase{};
    std::array<Vec4, kMaxPointLights> point_lights{};
    std::array<Vec4, kMaxPointLights> point_colors{};
    Vec4 point_count{};
    Vec4 water_cam{};
    Vec4 water_field{};
    Vec4 fog_color{};
    Vec4 fog_range{};
};
static_assert(sizeof(Globals) == 880);
static_assert(std::is_trivially_copyable_v<Globals>);
static_assert(offsetof(Globals, light_view_proj) == 128 && offsetof(Globals, camera_pos) == 384);
static_assert(offsetof(Globals, point_lights) == 544 && offsetof(Globals, point_colors) == 672);
static_assert(offsetof(Globals, point_count) == 800 && offsetof(Globals, fog_range) == 864);

/// The water state the frame record reads: the field, whether a live texture exists, the clock.
struct SceneWaterState {
    const WaterField* field = nullptr;  ///< none installed when null
    bool texture_live = false;
    float clock_s = 0;
};

/// The values handed over between frames that the frame record carries.
struct SceneFrameState {
    std::span<const PointLight> point_lights;  ///< only the first 8 are used
    SceneWaterState water;
    float fog_weather = 0;                     ///< in [0, 1]
    std::array<float, 2> fog_range{0, 0};      ///< start, end (m); end ≤ start is fog off
};

/// Fog colour from the linear horizon colour and the weather amount k: the dimmed horizon at k = 0,
/// brightened toward its luma as k rises.
std::array<float, 3> fog_color(const std::array<float, 3>& horizon_linear, float weather);

/// The whole frame record for the camera, view and lighting, with `cascades` fitted for them.
Globals build_scene_globals(const SceneCamera& camera, RenderView view, const SceneLighting& lighting,
                            const ShadowCascades& cascades, const SceneFrameState& state);

/// The values the window thread hands over between frames, each behind its own lock. Locks are
/// taken one at a time, except that the frame takes the fog weather and then the fog range while
/// it holds the water-state lock; none is held across a GPU wait.
class SceneInputs {
public:
    /// Keeps the first 8 lights (an empty span empties the list).
    void set_point_lights(std::span<const PointLight> lights);
    /// A copy of the stored lights.
    std::vector<PointLight> point_lights() const;

    /// Clamped to [0, 1]; NaN counts as 0.
    void set_fog_weather(float amount);
    float fog_weather() const;

    /// End ≤ start switches the distance fog off.
    void set_fog_range(float start, float end);
    std::array<float, 2> fog_range() const;

private:
    mutable std::mutex m_lights_mutex;
    std::array<PointLight, kMaxPointLights> m_lights{};
    std::size_t m_light_count = 0;
    mutable std::mutex m_fog_weather_mutex;
    float m_fog_weather = 0;
    mutable std::mutex m_fog_range_mutex;
    std::array<float, 2> m_fog_range{0, 0};
};

/// Builds the scene bind group while the water state is still locked; the view is the live water
/// texture's, or null when there is none (bind the fallback texture then).
using SceneBindGroupBuilder =
    std::function<std::shared_ptr<quarn_gpu::BindGroup>(const std::shared_ptr<quarn_gpu::TextureView>& water_view)>;

/// The frame's scene globals: fits the cascades, copies the point lights, then under the water-state
/// lock reads the field, the clock and the fog values, writes the 880 bytes at offset 0 of
/// `globals_buffer`, and returns what `bind` builds before the lock is released, so the record and
/// the bound water texture always belong to the same field.
std::shared_ptr<quarn_gpu::BindGroup> write_scene_globals(quarn_gpu::Device& device,
                                                          const std::shared_ptr<quarn_gpu::Buffer>& globals_buffer,
                                                          const SceneInputs& inputs, const WaterTextures& water,
                                                          const SceneCamera& camera, RenderView view,
                                                          const SceneLighting& lighting,
                                                          const SceneBindGroupBuilder& bind);

/// The per-cascade record of the shadow pipelines (64 bytes).
struct ShadowGlobals {
    Mat4 light_view_proj{};
};
static_assert(sizeof(ShadowGlobals) == 64);

/// The tone map's record (48 bytes):
///   0 exposure | 4 debug_passthrough | 8 saturation | 12 edge_blur | 16 tint_frost | 32 vignette
struct ToneGlobals {
    float exposure = 1;
    float debug_passthrough = 0;
    float saturation = 1;
    float edge_blur = 0;
    Vec4 tint_frost{1, 1, 1, 0};
    Vec4 vignette{0, 0, 0, 0};
};
static_assert(sizeof(ToneGlobals) == 48);
static_assert(offsetof(ToneGlobals, edge_blur) == 12 && offsetof(ToneGlobals, tint_frost) == 16 &&
              offsetof(ToneGlobals, vignette) == 32);

/// The tone map's record for the frame; the grade is clamped first.
ToneGlobals build_tone_globals(float exposure, RenderView view, const ScreenGrade& grade);

/// The voxel skybox's record (176 bytes, eleven vec4):
///   0 right | 16 up | 32 forward | 48 sun_direction (toward the sun) | 64 moon_direction |
///   80 horizon | 96 zenith | 112 cloud | 128 params (tan half fov, aspect, sun radius, sun shown) |
///   144 moon_color | 160 moon_params (radius, phase, visibility, intensity)
struct SkyboxGlobals {
    Vec4 right{};
    Vec4 up{};
    Vec4 forward{};
    Vec4 sun_direction{};
    Vec4 moon_direction{};
    Vec4 horizon{};
    Vec4 zenith{};
    Vec4 cloud{};
    Vec4 params{};
    Vec4 moon_color{};
    Vec4 moon_params{};
};
static_assert(sizeof(SkyboxGlobals) == 176);
static_assert(offsetof(SkyboxGlobals, cloud) == 112 && offsetof(SkyboxGlobals, moon_params) == 160);

/// Angular radius of the moon disc (rad).
inline constexpr float kMoonAngularRadius = 0.004537856f;

SkyboxGlobals build_skybox_globals(const SceneCamera& camera, const SceneLighting& lighting);

} // namespace quarn_render
