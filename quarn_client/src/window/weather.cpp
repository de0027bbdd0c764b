/*
 * Turns weather snapshots into what one frame draws: a list of particles around the viewer,
 * smoothed rain and wind levels, and values for visibility, storm dimming and lightning.
 * LocalWeather::update runs the steps in a fixed order, since later ones read what earlier ones
 * left in the members: elapsed time and drift, sky openness, levels, wind, seeds and sway.
 * Particles are not simulated one by one; their places are computed afresh from a fixed random
 * seed, the elapsed time and the summed wind drift. A 5 by 5 grid of sky columns decides where
 * they may appear, and its middle column drives the exposure that scales the atmosphere.
 */
#include <quarn_client/window/weather.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

#include <quarn_replica/weather_replica.hpp>
#include <quarn_core/f32_math.hpp>
#include <quarn_core/numeric.hpp>
#include <quarn_core/splitmix.hpp>
#include <quarn_protocol/weather.hpp>

namespace quarn_client::window {
namespace {

using quarn_protocol::WeatherKind;
namespace f32 = quarn_core::f32;
using quarn_core::splitmix;

constexpr float kTwoPi = 6.28318530717958647692f;
// Metres from the viewer to the sky columns along x and z. The grid lambda in place_particles maps
// offsets back to these columns, so the spacing must change in both places together.
constexpr std::array<double, 5> kSkyOffsets{-20.0, -10.0, 0.0, 10.0, 20.0};

/// Bits 16k..16k+15 of v as a fraction of 65535.
float field16(std::uint64_t v, unsigned k) {
    // k must stay within 0 to 3, as a shift by 64 bits is undefined. Both ends can occur: 0 gives
    // 0.0 and 0xFFFF gives 1.0.
    return static_cast<float>((v >> (16 * k)) & 0xFFFF) / 65535.0f;
}

/// value mod period, non-negative (floor division: fmod costs several times more per particle).
double wrap(double value, double period) {
    // With a period of 40, -3 has floor(-0.075) = -1 and becomes 37, where fmod would give -3.
    double r = value - std::floor(value / period) * period;
    // Rounding can land on the period itself: a tiny negative value such as -1e-20 gives -1e-20 +
    // 40, which rounds to 40. The result has to stay below the period.
    if (r >= period)
        r -= period;
    return r < 0.0 ? 0.0 : r;
}

// A factor of 0 keeps the current value and 1 lands on the target. Callers pass 1 - exp(-rate *
// dt), which makes the pace independent of the frame rate: at rate 2.5 one frame of 0.1 s covers
// 22.1% of the gap, and so do two frames of 0.05 s.
float approach(float current, float target, float factor) { return current + factor * (target - current); }

bool snowy(WeatherKind kind) { return kind == WeatherKind::Snow || kind == WeatherKind::Blizzard; }

// Metres per second downwards. Zero makes place_particles spread the particles over a fixed height
// instead of letting them fall. Snow's 1.25 is the middle of the 1.0 to 1.5 that place_particles
// gives single flakes, and serves for the shared direction.
float fall_speed(WeatherKind kind) {
    switch (kind) {
    case WeatherKind::Rain:
    case WeatherKind::Storm:
        return 13.0f;
    case WeatherKind::Snow:
        return 1.25f;
    case WeatherKind::Blizzard:
        return 1.0f;
    case WeatherKind::Clear:
    case WeatherKind::HighWind:
        return 0.0f;
    }
    return 0.0f;
}

// Floor, not truncation, keeps cells the same width across zero: -0.1 m with 0.25 m cells is cell
// -1, not 0. Values beyond the integer range saturate.
std::int64_t cell_of(double metres, double cell) {
    return quarn_core::saturating_cast<std::int64_t>(std::floor(metres / cell));
}

} // namespace

// Drops what is visible at once but keeps the seeds, the drift, the fade and the sampled sky.
void LocalWeather::clear_effects() {
    m_particles.clear();
    m_precipitation = 0.0f;
    m_wind = 0.0f;
}

void LocalWeather::sample_sky(const std::array<float, 3>& viewer, const quarn_voxel::Volume& terrain, double cell) {
    // Cover is looked for up to 8 m above the viewer's height: 32 cells of 0.25 m or 128 of 0.0625
    // m.
    const std::int64_t scan = static_cast<std::int64_t>(std::ceil(8.0 / cell));
    const std::int64_t vy = cell_of(viewer[1], cell);
    std::optional<std::int64_t> top; // the first cell above the bounds
    if (terrain.bounds()) {
        // The bounds count in layers of 32 cells, so a highest layer of 2 puts the top at cell 96.
        // If the sum or product overflows, the top becomes the largest integer.
        const auto layer = quarn_core::checked_add<std::int64_t>(terrain.bounds()->max.y, 1);
        top = layer ? quarn_core::checked_mul<std::int64_t>(*layer, 32).value_or(std::numeric_limits<std::int64_t>::max())
                    : std::numeric_limits<std::int64_t>::max();
    }
    for (std::size_t iz = 0; iz < 5; ++iz) {
        for (std::size_t ix = 0; ix < 5; ++ix) {
            bool open = true;
            if (top && vy >= *top) {
                open = false;
            } else {
                const std::int64_t x = cell_of(static_cast<double>(viewer[0]) + kSkyOffsets[ix], cell);
                const std::int64_t z = cell_of(static_cast<double>(viewer[2]) + kSkyOffsets[iz], cell);
                for (std::int64_t k = 0; k < scan && open; ++k) {
                    const std::int64_t y = vy + k;
                    if (top && y >= *top)
                        break; // open sky above the volume
                    // A cell without a sample counts as cover, just like a filled one, so
                    // precipitation does not show where the terrain is unknown.
                    const auto sample = terrain.sample(quarn_voxel::GlobalCell{x, y, z});
                    open = sample.has_value() && sample->is_empty();
                }
            }
            // Rows run along x: the column at x +20 and z -10 is ix 4, iz 1, index 9. The viewer's
            // own column is index 12.
            m_sky_open[ix + 5 * iz] = open;
        }
    }
}

LocalWeather::Reset LocalWeather::track_viewer(const std::array<float, 3>& viewer, std::uint64_t epoch,
                                               std::uint64_t clock_ms, double dt) {
    Reset reset;
    reset.first = !m_last_viewer.has_value();
    if (m_last_viewer) {
        const float dx = viewer[0] - (*m_last_viewer)[0];
        const float dy = viewer[1] - (*m_last_viewer)[1];
        const float dz = viewer[2] - (*m_last_viewer)[2];
        // Farther than 40 m in one frame is taken as a jump and not as travel. A distance of NaN
        // compares false and counts as no jump.
        reset.moved = std::sqrt(dx * dx + dy * dy + dz * dz) > 40.0f;
    }
    reset.epoch_changed = m_last_epoch && *m_last_epoch != epoch;
    // The first call is left out, as there is nothing to clear yet; track_sky looks at reset.first
    // itself.
    if (reset.moved || reset.epoch_changed) {
        m_particles.clear();
        m_drift = {0.0, 0.0};
        m_elapsed_s = 0.0;
    }
    m_last_viewer = viewer;
    m_last_epoch = epoch;
    m_elapsed_s += dt;

    // The snapshot's clock stands still between updates, so frame time is added on top of it. If
    // clock_ms stays 12000 for three frames of 0.016 s, advance_wind reads the curve at 12.000,
    // 12.016 and 12.032 s.
    if (m_last_clock == clock_ms) {
        m_since_clock_s += dt;
    } else {
        m_last_clock = clock_ms;
        m_since_clock_s = 0.0;
    }
    return reset;
}

bool LocalWeather::track_sky(const std::array<float, 3>& viewer, const quarn_voxel::Volume& terrain, double cell,
                             const Reset& reset, float dtf) {
    // A viewer without a place has no sky cell: it counts as under cover, and the sky is sampled
    // afresh once it has one again.
    const bool placed = std::isfinite(viewer[0]) && std::isfinite(viewer[1]) && std::isfinite(viewer[2]);
    if (!placed) {
        m_sky_open.fill(false);
        m_sky_key.reset();
    } else if (const auto key = std::make_tuple(cell_of(viewer[0], cell), cell_of(viewer[1], cell),
                                                cell_of(viewer[2], cell), terrain.change_stamp());
               m_sky_key != key) {
        // Sampling visits up to 25 columns of 128 cells, so it runs only when the viewer enters
        // another cell, the cell size alters the key, or the terrain's change stamp differs.
        sample_sky(viewer, terrain, cell);
        m_sky_key = key;
    }

    const float exposure = m_sky_open[12] ? 1.0f : 0.0f;
    // After a jump, a new epoch or on the first call there is no earlier exposure worth blending
    // from, so it is set outright. Otherwise it glides: 0.1 s covers about 39% of the gap when the
    // viewer steps out from under a roof.
    if (reset.moved || reset.first || reset.epoch_changed)
        m_sky_exposure = exposure;
    else
        m_sky_exposure = approach(m_sky_exposure, exposure, 1.0f - f32::exp(-5.0f * dtf));
    return placed;
}

// Kinds without precipitation get a target of 0 whatever the state's field says, so rain dies away
// after a change to Clear instead of vanishing. Only a jump sets the levels outright; on the first
// call and after an epoch change they ramp.
void LocalWeather::smooth_levels(const quarn_protocol::WeatherState& s, bool moved, float level_factor) {
    const WeatherKind kind = s.kind;
    const bool precipitating = kind == WeatherKind::Rain || kind == WeatherKind::Storm || kind == WeatherKind::Snow ||
                               kind == WeatherKind::Blizzard;
    const float p = precipitating ? static_cast<float>(s.precipitation) / 65535.0f : 0.0f;
    const float w = static_cast<float>(s.wind) / 65535.0f;
    if (moved) {
        m_precipitation = p;
        m_wind = w;
    } else {
        m_precipitation = approach(m_precipitation, p, level_factor);
        m_wind = approach(m_wind, w, level_factor);
    }
}

// Drift is the running sum of wind velocity times dt. A change of wind therefore bends the
// particles' path from where they are; multiplying the current wind by the elapsed time would make
// them leap.
LocalWeather::Fall LocalWeather::advance_wind(const quarn_protocol::WeatherState& s, double dt) {
    const quarn_protocol::WindSample sample =
        quarn_protocol::weather_curve(s.seed, static_cast<double>(s.clock_ms) / 1000.0 + m_since_clock_s);
    m_wind_strength = sample.strength;
    Fall out;
    out.speed = quarn_protocol::weather_rate(sample, s.kind);
    const float vx = out.speed * sample.dir_x;
    const float vz = out.speed * sample.dir_z;
    m_drift[0] += dt * static_cast<double>(vx);
    m_drift[1] += dt * static_cast<double>(vz);

    out.fall = fall_speed(s.kind);
    const float len = std::sqrt(vx * vx + out.fall * out.fall + vz * vz);
    // With neither wind nor fall the length is 0 and the direction keeps its default, which avoids
    // dividing by zero. Snow falling at 1.25 with vx = 3 and vz = 0 has length 3.25 and direction
    // (0.923, -0.385, 0).
    if (std::isfinite(len) && len > 0.0f)
        out.direction = {vx / len, -out.fall / len, vz / len};
    return out;
}

// Counts follow the smoothed levels: rain at 0.5 gives 960 particles, and high wind at 0.5 gives
// 90 of dust. Precipitation left over from an earlier kind goes before dust; from 1.0 it needs
// about 2.1 s to sink to the 0.005 threshold.
std::pair<std::size_t, bool> LocalWeather::particle_count(quarn_protocol::WeatherKind kind, bool placed, float m) const {
    std::size_t count = 0;
    bool dust = false;
    if (placed && m >= 0.02f) {
        if (m_precipitation > 0.005f) {
            const float per = kind == WeatherKind::Snow ? 8200.0f : kind == WeatherKind::Blizzard ? 11050.0f : 1920.0f;
            count = static_cast<std::size_t>(std::ceil(m_precipitation * per));
        } else if (kind == WeatherKind::HighWind && m_wind > 0.08f) {
            count = static_cast<std::size_t>(std::ceil(m_wind * 180.0f));
            dust = true;
        }
    }
    return {std::min(count, quarn_render::kMaxWeatherParticles), dust};
}

void LocalWeather::seed_particles(std::uint64_t seed, std::size_t count) {
    // A particle's random fields depend on the seed and its index only: they are drawn once per
    // seed, not once per frame.
    if (m_seeded != seed)
        m_seeds.clear();
    m_seeded = seed;
    // The list grows when more particles are needed and is never shortened for fewer, so particle
    // i keeps its fields while the count rises and falls.
    for (std::size_t i = m_seeds.size(); i < count; ++i) {
        const std::uint64_t a = splitmix(seed ^ (static_cast<std::uint64_t>(i) * quarn_core::kSplitMixGamma));
        const std::uint64_t b = splitmix(a);
        const std::uint64_t c = splitmix(b);
        m_seeds.push_back({{field16(a, 0), field16(a, 1), field16(a, 2), field16(a, 3)},
                           {field16(b, 0), field16(b, 1), kTwoPi * field16(b, 2), kTwoPi * field16(b, 3)},
                           field16(c, 0)});
    }
}

// Reads m_seeds up to count, so seed_particles must have run first. Phase and radius come from the
// seed, and z turns at 0.8 or 0.9 of x's rate, which keeps the paths from being plain circles.
// Snow sways by 0.15 to 0.35 m; blizzard by 0.3 to 0.9 m times a swirl that grows with the wind.
void LocalWeather::sway_particles(quarn_protocol::WeatherKind kind, std::size_t count) {
    const float elapsed_f = static_cast<float>(m_elapsed_s);
    m_sway.resize(count);
    if (kind == WeatherKind::Snow) {
        for (std::size_t i = 0; i < count; ++i) {
            const ParticleSeed& seed = m_seeds[i];
            const float t = elapsed_f * (seed.b[1] * 0.9f + 0.7f);
            const float radius = seed.b[0] * 0.2f + 0.15f;
            m_sway[i] = {f32::sin(seed.b[2] + t) * radius, f32::cos(seed.b[3] + 0.8f * t) * radius};
        }
    } else {
        const float swirl = 0.4f + m_wind_strength;
        for (std::size_t i = 0; i < count; ++i) {
            const ParticleSeed& seed = m_seeds[i];
            const float t = (seed.b[1] * 1.6f + 0.8f) * elapsed_f;
            const float radius = (seed.b[0] * 0.6f + 0.3f) * swirl;
            m_sway[i] = {f32::sin(seed.b[2] + t) * radius, f32::cos(seed.b[3] + 0.9f * t) * radius};
        }
    }
}

void LocalWeather::place_particles(quarn_protocol::WeatherKind kind, std::size_t count, bool dust, bool sways,
                                   const Fall& motion, const std::array<float, 3>& viewer, float m) {
    const bool snowy_kind = snowy(kind);
    const double half = snowy_kind ? 12.0 : 20.0;
    const double box = 2.0 * half;
    const double height = snowy_kind ? 12.0 : 24.0;
    const double below = snowy_kind ? 2.5 : 4.0;
    const double elapsed = m_elapsed_s;
    const double viewer_x = viewer[0];
    const double viewer_y = viewer[1];
    const double viewer_z = viewer[2];
    const float fall = motion.fall;

    m_particles.clear();
    m_particles.reserve(quarn_render::kMaxWeatherParticles);
    for (std::size_t i = 0; i < count; ++i) {
        const ParticleSeed& seed = m_seeds[i];
        double base_x = m_drift[0] + static_cast<double>(seed.a[0]) * box;
        double base_z = m_drift[1] + static_cast<double>(seed.a[1]) * box;
        if (sways) {
            base_x += static_cast<double>(m_sway[i][0]);
            base_z += static_cast<double>(m_sway[i][1]);
        }
        // Wrapping relative to the viewer keeps particles fixed in the world while the box moves
        // along. With a box of 40, a base of 7 and the viewer at 100, wrap(-93) is 27 and x is
        // 107; with the viewer at 101, wrap(-94) is 26 and x is still 107. One that leaves on one
        // side reappears on the other.
        const double x = viewer_x + wrap(base_x - viewer_x, box) - half;
        const double z = viewer_z + wrap(base_z - viewer_z, box) - half;
        double y;
        if (fall > 0.0f) {
            const double s_fall = kind == WeatherKind::Snow ? 1.0 + 0.5 * static_cast<double>(seed.a[3])
                                                            : static_cast<double>(fall);
            // The column reaches from 2.5 m below the viewer to 9.5 m above for snow and blizzard,
            // and from 4 m below to 20 m above for the rest.
            y = viewer_y - below + wrap(static_cast<double>(seed.a[2]) * height - s_fall * elapsed - viewer_y, height);
        } else {
            y = viewer_y + static_cast<double>(seed.a[2]) * 16.0 - 8.0;
        }

        // The sky column of an offset: round(clamp((offset + 20) / 40 * 4, 0, 4)). The quotient
        // reaches k + 0.5 exactly when offset + 20 reaches 10 k + 5 (each is a double the
        // division meets exactly, and its neighbours stay apart), so comparisons give the same
        // column without a division and a rounding call per particle.
        const auto grid = [](double offset) {
            const double u = offset + 20.0;
            return std::size_t{u >= 5.0} + std::size_t{u >= 15.0} + std::size_t{u >= 25.0} + std::size_t{u >= 35.0};
        };
        // Particles over a covered column are dropped and not moved elsewhere, so fewer than count
        // may be drawn.
        if (!m_sky_open[grid(x - viewer_x) + 5 * grid(z - viewer_z)])
            continue;

        quarn_render::WeatherParticle particle;
        particle.position = {static_cast<float>(x), static_cast<float>(y), static_cast<float>(z)};
        particle.direction = motion.direction;
        float alpha = 1.0f;
        // Flakes close to the viewer fade out: invisible up to 0.6 m, half strength at 1.4 m, full
        // from 2.2 m.
        if (snowy_kind) {
            const double dx = x - viewer_x, dy = y - viewer_y, dz = z - viewer_z;
            const double squared = dx * dx + dy * dy + dz * dz;
            // Past 2.3 m the fade is 1 in any rounding; most particles are, and skip the root.
            if (!(squared >= 2.3 * 2.3)) {
                const float distance = static_cast<float>(std::sqrt(squared));
                alpha = std::clamp((distance - 0.6f) / 1.6f, 0.0f, 1.0f);
            }
        }
        if (dust) {
            particle.colour = {0.72f, 0.78f, 0.81f, 0.24f};
            particle.length = 0.8f;
            particle.width = 0.07f;
        } else if (kind == WeatherKind::Blizzard) {
            particle.colour = {0.92f, 0.96f, 1.0f, alpha * 0.7f};
            particle.length = 0.02f * motion.speed + 0.2f;
            particle.width = 0.04f;
        } else if (kind == WeatherKind::Snow) {
            const float size = seed.c0 * 0.04f + 0.08f;
            particle.colour = {0.92f, 0.96f, 1.0f, alpha * 0.85f};
            particle.length = size;
            particle.width = size;
        } else {
            // This look also serves precipitation that is still dying away after the kind has
            // become Clear or HighWind.
            particle.colour = {0.58f, 0.72f, 0.9f, kind == WeatherKind::Storm ? 0.64f : 0.48f};
            particle.length = m_wind * 0.45f + 0.9f;
            particle.width = 0.018f;
        }
        particle.colour[3] *= m;
        m_particles.push_back(particle);
    }
}

void LocalWeather::atmosphere(const quarn_protocol::WeatherState& s, const WeatherSwitches& switches, float m,
                              LocalWeatherFrame& frame) const {
    // Precipitation costs no visibility up to 0.5 and the full 0.3 from 0.85 on; 0.675 costs 0.15.
    // A blizzard replaces this figure below with a loss of up to 0.85.
    float loss = std::clamp((m_precipitation - 0.5f) / 0.35f, 0.0f, 1.0f) * 0.3f;
    float dimming = 0.0f;
    float flash = 0.0f;
    if (s.kind == WeatherKind::Storm) {
        dimming = 0.22f * m_precipitation * m_sky_exposure * m;
        if (s.lightning_seed != 0) {
            const std::uint64_t age = quarn_core::saturating_sub(s.tick, s.lightning_start_tick);
            // The flash fades in a straight line over 11 ticks: 0.08 at age 0, about 0.044 at age
            // 5 and nothing from 11 on, before exposure and fade scale it.
            if (age < 11)
                flash = (1.0f - static_cast<float>(age) / 11.0f) * 0.08f * m_sky_exposure * m;
        }
    } else if (s.kind == WeatherKind::Blizzard) {
        loss = (m_wind_strength * 0.5f + 0.5f) * std::clamp(m_precipitation / 0.95f, 0.0f, 1.0f) * 0.85f;
    }
    if (switches.lightning_reduced)
        flash = 0.0f;
    frame.visibility = 1.0f - loss * m_sky_exposure * m;
    frame.storm_dimming = dimming;
    frame.lightning_flash = flash;
}

// Built twice, the machine choosing at load time: with SSE4.1 each floor of the particles' wraps
// is one rounding instruction instead of a round trip through the integer unit, the same result
// either way. Flattened, as a clone for another target inlines none of the default code it calls:
// the steps below are inlined into each clone.
__attribute__((target_clones("sse4.1", "default"), flatten)) LocalWeatherFrame LocalWeather::update(const quarn_protocol::WeatherSnapshot& snapshot,
                                       const std::array<float, 3>& viewer, double frame_time_s,
                                       const quarn_voxel::Volume& terrain, const WeatherSwitches& switches) {
    const quarn_protocol::WeatherState& s = snapshot.state;
    // A long stall counts as 0.1 s, so the drift and the smoothing take no big step after it; NaN
    // and negative times count as none.
    const double dt = std::isnan(frame_time_s) ? 0.0 : std::clamp(frame_time_s, 0.0, 0.1);
    const float dtf = static_cast<float>(dt);
    const double cell = terrain.cell_size_code() != 0 ? 0.0625 : 0.25;

    // 1. Reset on a jump or a new world; the clocks advance.
    const Reset reset = track_viewer(viewer, s.epoch, s.clock_ms, dt);
    // 2. The fade of the effects, `m` what is left of them.
    m_fade = approach(m_fade, switches.fade_out ? 1.0f : 0.0f, 1.0f - f32::exp(-4.0f * dtf));
    const float m = 1.0f - m_fade;
    // 3. The sky around the viewer and its exposure.
    const bool placed = track_sky(viewer, terrain, cell, reset, dtf);
    // 4. Weather off or out of bounds: fade to clear.
    const float level_factor = std::clamp(1.0f - f32::exp(-2.5f * dtf), 0.0f, 1.0f);
    if (!switches.weather_enabled || !quarn_replica::check_weather_bounds(s)) {
        // The particles go at once and the frame reports zero levels, yet the stored levels keep
        // sinking gradually. Weather switched back on soon afterwards resumes from what is left of
        // them.
        m_particles.clear();
        m_precipitation = approach(m_precipitation, 0.0f, level_factor);
        m_wind = approach(m_wind, 0.0f, level_factor);
        return {{}, m_sky_exposure, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f};
    }
    // 5. The smoothed levels.
    smooth_levels(s, reset.moved, level_factor);
    // 6. The wind of the weather curve, the drift and the fall direction.
    const Fall motion = advance_wind(s, dt);
    // 7. The particles: how many, their seeds, the sway of snow and blizzard, their places.
    const auto [count, dust] = particle_count(s.kind, placed, m);
    // Must come before the sway and the placing, which both index m_seeds up to count without a
    // check.
    seed_particles(s.seed, count);
    const bool sways = snowy(s.kind);
    if (sways)
        sway_particles(s.kind, count);
    place_particles(s.kind, count, dust, sways, motion, viewer, m);
    // 8. The atmosphere values.
    LocalWeatherFrame frame;
    frame.particles = m_particles;
    frame.sky_exposure = m_sky_exposure;
    frame.precipitation = m_precipitation * m;
    frame.wind = m_wind * m;
    atmosphere(s, switches, m, frame);
    return frame;
}

} // namespace quarn_client::window
