#pragma once
// The window's viewer-local weather: how open the sky is around the viewer, the smoothed weather
// levels, the wind of the deterministic weather curve, the precipitation particles (recomputed
// every frame from the seed, the index, the animation time and the drift) and the full-screen
// atmosphere values.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include <quarn_protocol/weather_snapshot.hpp>
#include <quarn_render/weather.hpp>
#include <quarn_voxel/volume.hpp>

namespace quarn_client::window {

/// The render state's switches that steer the local weather.
struct WeatherSwitches {
    /// While clear, the weather is not evaluated and fades to clear.
    bool weather_enabled = true;
    /// While set, the effects fade out.
    bool fade_out = false;
    /// While set, no lightning flash is produced.
    bool lightning_reduced = false;
};

/// What one update produces; the particles stay valid until the next update.
struct LocalWeatherFrame {
    std::span<const quarn_render::WeatherParticle> particles;
    float sky_exposure = 0.0f;
    float precipitation = 0.0f;
    float wind = 0.0f;
    float visibility = 1.0f;
    float storm_dimming = 0.0f;
    float lightning_flash = 0.0f;
};

class LocalWeather {
public:
    /// One frame: `frame_time_s` is clamped to 0..0.1 s.
    LocalWeatherFrame update(const quarn_protocol::WeatherSnapshot& snapshot, const std::array<float, 3>& viewer,
                             double frame_time_s, const quarn_voxel::Volume& terrain, const WeatherSwitches& switches);

    /// The render bridge's reaction to switching the weather off.
    void clear_effects();

    const std::array<bool, 25>& sky_open() const { return m_sky_open; }
    float fade() const { return m_fade; }
    float precipitation() const { return m_precipitation; }
    float wind() const { return m_wind; }
    float sky_exposure() const { return m_sky_exposure; }
    float wind_strength() const { return m_wind_strength; }
    double elapsed_s() const { return m_elapsed_s; }
    const std::array<double, 2>& drift() const { return m_drift; }

private:
    /// How this frame's viewer and world relate to the last frame's.
    struct Reset {
        bool first = false;
        bool moved = false; ///< a jump of more than 40 m
        bool epoch_changed = false;
    };
    /// The particles' motion: the wind-driven fall speed, the straight fall and the unit direction.
    struct Fall {
        float speed = 0.0f;
        float fall = 0.0f;
        std::array<float, 3> direction{0.0f, 0.0f, 0.0f};
    };

    /// Drops the particles and drift on a jump or a new epoch; advances the animation clocks.
    Reset track_viewer(const std::array<float, 3>& viewer, std::uint64_t epoch, std::uint64_t clock_ms, double dt);
    /// Resamples the open sky where the viewer's cell or the terrain changed; whether the viewer
    /// has a place.
    bool track_sky(const std::array<float, 3>& viewer, const quarn_voxel::Volume& terrain, double cell,
                   const Reset& reset, float dtf);
    void sample_sky(const std::array<float, 3>& viewer, const quarn_voxel::Volume& terrain, double cell);
    void smooth_levels(const quarn_protocol::WeatherState& s, bool moved, float level_factor);
    Fall advance_wind(const quarn_protocol::WeatherState& s, double dt);
    /// The number of particles, and whether they are high wind's dust.
    std::pair<std::size_t, bool> particle_count(quarn_protocol::WeatherKind kind, bool placed, float m) const;
    void seed_particles(std::uint64_t seed, std::size_t count);
    void sway_particles(quarn_protocol::WeatherKind kind, std::size_t count);
    /// Places the particles in the boxes around the viewer, dropping those under cover.
    void place_particles(quarn_protocol::WeatherKind kind, std::size_t count, bool dust, bool sways,
                         const Fall& motion, const std::array<float, 3>& viewer, float m);
    /// Visibility, storm dimming and the lightning flash.
    void atmosphere(const quarn_protocol::WeatherState& s, const WeatherSwitches& switches, float m,
                    LocalWeatherFrame& frame) const;

    /// The random fields of one particle: a's four, b's first two, b's last two times 2π, c's first.
    struct ParticleSeed {
        std::array<float, 4> a;
        std::array<float, 4> b;
        float c0;
    };

    std::optional<std::uint64_t> m_last_epoch;
    std::optional<std::uint64_t> m_last_clock;
    double m_since_clock_s = 0.0;
    std::optional<std::tuple<std::int64_t, std::int64_t, std::int64_t, std::uint64_t>> m_sky_key;
    std::array<bool, 25> m_sky_open{};
    std::vector<quarn_render::WeatherParticle> m_particles;
    /// By particle index, for the seed `m_seeded`.
    std::vector<ParticleSeed> m_seeds;
    std::optional<std::uint64_t> m_seeded;
    /// By particle index, the snow's sway or the blizzard's swirl of this frame (x, z): drawn in
    /// a pass of their own, so the trig calls spill none of the placement loop's state.
    std::vector<std::array<float, 2>> m_sway;
    std::optional<std::array<float, 3>> m_last_viewer;
    double m_elapsed_s = 0.0;
    std::array<double, 2> m_drift{};
    float m_wind_strength = 0.0f;
    float m_fade = 0.0f;
    float m_precipitation = 0.0f;
    float m_wind = 0.0f;
    float m_sky_exposure = 0.0f;
};

} // namespace quarn_client::window
