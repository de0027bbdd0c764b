// Shelter, the warmth model of one player and what the exposure step reads.

#include <quarn_sim/players/exposure.hpp>
#include <quarn_sim/world/world.hpp>

#include <algorithm>
#include <cmath>
#include <numbers>

#include <quarn_core/expect.hpp>
#include <quarn_core/f32_math.hpp>
#include <quarn_core/numeric.hpp>
#include <quarn_voxel/query.hpp>

namespace quarn_sim {

namespace {

/// Metres of headroom that count as covered, and the reach of the enclosure rays.
constexpr double kShelterHeadroom = 8.0;
constexpr double kShelterReach = 4.0;
// Metres added to a fire's height before its distance to the head is measured.
constexpr double kFireLift = 0.3;

// NaN is 0; values beyond the i64 range saturate.
std::int64_t cell_index(double metres, double c) {
    // floor, not truncation, keeps negative positions in the right cell: -0.1 m with cells of 0.25
    // m is cell -1, not 0.
    const double v = std::floor(metres / c);
    return std::isnan(v) ? 0 : quarn_core::saturating_cast<std::int64_t>(v);
}

// A cell that cannot be sampled counts as open.
bool solid(const quarn_voxel::Volume& volume, const quarn_voxel::GlobalCell& cell) {
    const auto sample = volume.sample(cell);
    return sample && sample->is_solid();
}

float finite_or(float v, float fallback) { return std::isfinite(v) ? v : fallback; }

} // namespace

// Cover comes from a walk straight up, enclosure from eight level rays. A point that is not finite
// gets the default result.
ShelterResult shelter_probe(const quarn_voxel::Volume& terrain, const std::array<double, 3>& point) {
    if (!std::isfinite(point[0]) || !std::isfinite(point[1]) || !std::isfinite(point[2]))
        return {};
    const double c = terrain.cell_size_code() != 0 ? 0.0625 : 0.25;
    const quarn_voxel::GlobalCell cell{cell_index(point[0], c), cell_index(point[1], c), cell_index(point[2], c)};
    ShelterResult out;
    // 8 m is 32 cells of 0.25 m or 128 of 0.0625 m. The walk starts one cell up, so the point's
    // own cell is no cover.
    const auto n = static_cast<std::int64_t>(std::ceil(kShelterHeadroom / c));
    for (std::int64_t k = 1; k <= n && !out.covered; ++k) {
        std::int64_t y;
        if (__builtin_add_overflow(cell.y, k, &y))
            break;
        out.covered = solid(terrain, {cell.x, y, cell.z});
    }
    const double reach = kShelterReach / c;
    const std::uint32_t budget = quarn_voxel::query::ray_step_budget(reach);
    // Rays run in cell units, so the origin is divided by the cell size just as the reach is.
    const quarn_voxel::query::Ray base{{point[0] / c, point[1] / c, point[2] / c}, {}};
    int blocked = 0;
    for (int i = 0; i < 8; ++i) {
        const double theta = static_cast<double>(i) * std::numbers::pi / 4.0;
        quarn_voxel::query::Ray ray = base;
        ray.direction = {std::cos(theta), 0.0, std::sin(theta)};
        const auto hit = quarn_voxel::query::raycast(terrain, ray, reach, budget);
        // A ray that starts inside solid counts as blocked, as it has no open way out.
        if (std::holds_alternative<quarn_voxel::query::RayHit::Hit>(hit.outcome) ||
            std::holds_alternative<quarn_voxel::query::RayHit::StartsInside>(hit.outcome))
            ++blocked;
    }
    // Each of the eight directions is worth an eighth: 6 blocked give 0.75.
    out.enclosure = static_cast<float>(blocked) * 0.125f;
    return out;
}

// Wetness is updated first because warmth uses the new value, and damage follows from the new
// warmth. Inputs that are not finite are replaced, so that one bad reading does not stay in the
// state. Returns whole points of damage; the fraction is carried in the state.
std::uint16_t update_player_warmth(ExposureState& state, const ExposureConditions& k, float dt) {
    const float t = finite_or(k.temperature, 15.0f);
    // A long gap counts as at most 10 seconds, and a negative one as none.
    const float step = std::min(std::max(finite_or(dt, 0.0f), 0.0f), 10.0f);
    const float immersion = std::min(std::max(finite_or(k.immersion, 0.0f), 0.0f), 1.0f);
    const float rain = k.covered ? 0.0f : std::clamp(finite_or(k.precipitation, 0.0f), 0.0f, 1.0f);
    const float heat = std::max(finite_or(k.fire_heat, 0.0f), 0.0f);
    const float chill = std::max(finite_or(k.wind_chill, 0.0f), 0.0f);

    const float wet_target = std::max(immersion, rain);
    float tau;
    // Immersion soaks much faster than rain. Drying speeds up with warmth: at 20 degrees without
    // fire the time constant is 300 / 3 = 100 seconds, and with a fire heat of 30 it is 300 / 9,
    // about 33.
    if (wet_target > state.wetness)
        tau = immersion >= rain ? 2.0f : 25.0f;
    else
        tau = 300.0f / (1.0f + 0.1f * std::max(t, 0.0f) + 0.2f * heat);
    // Exponential approach: the factor stays below 1, so wetness closes in on its target without
    // overshooting, whatever the step.
    state.wetness += (1.0f - quarn_core::f32::exp(-step / tau)) * (wet_target - state.wetness);

    const float shelter = std::clamp(finite_or(k.enclosure, 0.0f) + (k.covered ? 0.25f : 0.0f), 0.0f, 1.0f);
    const float effective = heat + t - (1.0f - shelter) * chill + 6.0f * shelter - 8.0f * state.wetness;
    // The target is 0 at an effective -23 and 1 at 5. Unsheltered at -10 with chill 4 and wetness
    // 0.5, the sum is -18 and the target 5 / 28, about 0.18.
    const float warm_target = std::clamp((effective + 23.0f) / 28.0f, 0.0f, 1.0f);
    const float warm_tau = state.warmth > warm_target ? 60.0f : 20.0f;
    state.warmth += (1.0f - quarn_core::f32::exp(-step / warm_tau)) * (warm_target - state.warmth);

    if (state.warmth < 0.2f) {
        // The rate grows from 0 at warmth 0.2 to 0.5 points per second at 0; at 0.1 it is 0.25,
        // one point every 4 seconds. Reaching 0.2 again discards the fraction.
        state.cold_damage += step * 0.5f * (0.2f - state.warmth) / 0.2f;
    } else {
        state.cold_damage = 0.0f;
    }
    const float whole = std::floor(state.cold_damage);
    state.cold_damage -= whole;
    return static_cast<std::uint16_t>(std::clamp(whole, 0.0f, 65535.0f));
}

// A sine over the day adds up to 3 degrees in the first half and takes off up to 10 in the second.
// Weather at 500 gives 8 degrees a quarter through the day and -5 at three quarters.
float air_temperature(std::uint64_t tick, const DayClock& clock, std::int16_t weather_centi_celsius) {
    // Division by a zero day length has no meaning; the world's start-up never sets one.
    QUARN_EXPECT(clock.length != 0, "the day clock has a non-zero length");
    const std::uint64_t phase_ticks = (tick + clock.offset) % clock.length;
    const double p = static_cast<double>(phase_ticks) / static_cast<double>(clock.length);
    const float s = quarn_core::f32::sin(static_cast<float>(2.0 * std::numbers::pi * p));
    return static_cast<float>(weather_centi_celsius) / 100.0f + 3.0f * std::max(s, 0.0f) -
           10.0f * std::max(-s, 0.0f);
}

// The first value is fixed by the kind; only the second follows the level, scaled from 0..65535 to
// 0..1 and cut to a tenth for snow and blizzard.
WeatherExposure weather_exposure(quarn_protocol::WeatherKind kind, std::uint16_t level) {
    const float l = static_cast<float>(level) / 65535.0f;
    using K = quarn_protocol::WeatherKind;
    switch (kind) {
    case K::Clear: return {3.0f, 0.0f};
    case K::Rain: return {4.0f, l};
    case K::Storm: return {4.5f, l};
    case K::Snow: return {4.0f, 0.1f * l};
    case K::HighWind: return {5.0f, 0.0f};
    case K::Blizzard: return {5.5f, 0.1f * l};
    }
    // Reached only by a value outside the listed kinds, which is treated like clear weather.
    return {3.0f, 0.0f};
}

ExposureInputs exposure_inputs(std::uint64_t tick, const DayClock& day, const quarn_protocol::WeatherState& weather) {
    return ExposureInputs{tick, day, weather.kind, weather.precipitation, weather.temperature};
}

float fire_heat_at(const std::array<double, 3>& head, std::span<const FireSource> fires) {
    if (!std::isfinite(head[0]) || !std::isfinite(head[1]) || !std::isfinite(head[2]))
        return 0.0f;
    double heat = 0.0;
    for (const FireSource& fire : fires) {
        // Written as a negated comparison so that a NaN fuel is skipped too.
        if (fire.lit != 1 || !(fire.fuel > 0.0f))
            continue;
        const double d = std::hypot(fire.position[0] - head[0], fire.position[1] + kFireLift - head[1],
                                    fire.position[2] - head[2]);
        // Heat falls from 30 at the fire to 0 at 4 m: at 2 m, q is 0.5 and the fire adds 22.5.
        // Several fires add up.
        const double q = 0.25 * d;
        heat += 30.0 * std::max(1.0 - q * q, 0.0);
    }
    return static_cast<float>(heat);
}

// Returns true when the damage is fatal. Points equal to the remaining health are fatal, since the
// comparison is strict: health 5 with 5 points resets the player.
bool take_cold_damage(WorldPlayer& player, std::uint16_t points) {
    if (points == 0)
        return false;
    if (player.health > points) {
        player.health = static_cast<std::uint16_t>(player.health - points);
        return false;
    }
    player.health = 100;
    ++player.deaths;
    // Warmth, wetness and the carried fraction are reset along with health, so the cold that
    // killed the player does not keep draining the new life at once.
    player.warmth = 1.0f;
    player.wetness = 0.0f;
    player.cold_damage = 0.0f;
    return true;
}

} // namespace quarn_sim
