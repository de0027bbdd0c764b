/*
 * Works out lighting, moon phase and clock reading from the world time, and eases the material
 * colours from season to season. time_of_day_lighting keeps no state: one angle for the day drives
 * the sun, sky, horizon glow and moon. SeasonBlend::step does keep state, and returns a new
 * material table only when the blend has moved far enough since the last one it returned.
 */
#include <quarn_client/window/day_cycle.hpp>

#include <algorithm>
#include <cmath>

#include <quarn_core/expect.hpp>

namespace quarn_client::window {
namespace {

constexpr float kTwoPi = 6.2831855f;

float smoothstep01(float x) {
    const float c = std::clamp(x, 0.0f, 1.0f);
    return c * c * (3.0f - 2.0f * c);
}

std::uint8_t horizon_byte(float glow, float day, float k) {
    const float v = std::round((glow - day) * k + day);
    // Clamped before the cast, because converting a float outside the byte range is undefined.
    return static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f));
}

} // namespace

DayCycle time_of_day_lighting(std::uint64_t clock_ms, const quarn_core::DayClock& day) {
    const std::uint64_t length = day.day_length_s;  // milliseconds, see the header
    QUARN_EXPECT(length > 0, "a day has a positive length");
    const std::uint64_t t = clock_ms + day.start_offset_s;  // wraps like the world clock
    DayCycle out;
    out.day = t / length;
    out.day_fraction = static_cast<float>(static_cast<double>(t % length) / static_cast<double>(length));
    const float f = out.day_fraction;

    // The phase repeats every eight days. Day 0 gives 0.5, a full moon with `lit` at 1, and day 4
    // wraps round to 0, a new moon.
    const float p = static_cast<float>(out.day % 8) * 0.125f + 0.5f;
    out.moon_phase = p - std::trunc(p);

    // The day starts at sunrise: at fraction 0 the light runs level along -x, and at 0.25 it
    // points straight down.
    const float a = kTwoPi * f;
    const float s = std::sin(a);
    const float c = std::cos(a);

    const float d1 = smoothstep01((s + 0.16f) / 0.38f);
    // Reaches 1 at a sine of 0.06, while d1 needs 0.22, so the sun counts as fully enabled before
    // its light is at full strength.
    const float daylight = smoothstep01((s + 0.12f) / 0.18f);
    const float night = 1.0f - d1;
    const float lit = 0.5f - 0.5f * std::cos(kTwoPi * out.moon_phase);
    const float moonlit_sky = 0.035f * lit * night;

    quarn_render::SceneLighting& l = out.lighting;
    l.sun_direction = {-c, -s, -0.0f};
    l.sun_color = {1.0f, 0.55f + 0.41f * d1, 0.30f + 0.58f * d1};
    l.sun_intensity = 5.0f * d1;
    l.sky_color = {0.075f + 0.225f * d1 + moonlit_sky, 0.095f + 0.305f * d1 + moonlit_sky,
                   0.16f + 0.44f * d1 + moonlit_sky};
    l.ground_color = {0.028f + 0.112f * d1, 0.034f + 0.096f * d1, 0.055f + 0.055f * d1};
    l.sun_angular_diameter_deg = 1.0f;
    l.exposure = 1.0f;
    l.sun_enabled = daylight;

    // A glow that peaks while the sun crosses the horizon.
    const float h = std::min(1.0f, 6.0f * std::fabs(s));
    // The weight is 0.72 with the sun on the horizon and 0 once |s| reaches 1/6. At sunrise d1 is
    // about 0.38, so red goes from about 51 towards 228 and ends at 178.
    const float k = (1.0f - h) * (1.0f - h) * 0.72f;
    l.horizon_srgb = {horizon_byte(228.0f, 8.0f + 112.0f * d1, k), horizon_byte(116.0f, 13.0f + 157.0f * d1, k),
                      horizon_byte(72.0f, 32.0f + 188.0f * d1, k)};

    // The phase is the moon's lead over the sun: at 0 they stand together, at 0.5 opposite each
    // other.
    const float b = a + kTwoPi * out.moon_phase;
    const float sb = std::sin(b);
    l.moon_direction = {-std::cos(b), -sb, -0.0f};
    l.moon_color = {0.55f, 0.66f, 0.95f};
    const float above = smoothstep01((sb + 0.16f) / 0.28f);
    l.moon_intensity = 0.11f * lit * above * (0.25f + 0.75f * night);
    l.moon_phase = out.moon_phase;
    l.moon_visibility = (0.12f + 0.88f * night) * above * lit;

    const float minutes_f = std::floor(1440.0f * f);
    const std::uint32_t minutes = minutes_f > 0 ? static_cast<std::uint32_t>(minutes_f) : 0;
    // Fraction 0 is 06:00, hence the 360 minutes; a fraction of 0.5 gives 720 + 360 = 1080, or
    // 18:00.
    const std::uint32_t m = (minutes + 360) % 1440;
    out.hour = static_cast<std::uint8_t>(m / 60);
    out.minute = static_cast<std::uint8_t>(m % 60);
    return out;
}

std::optional<std::vector<quarn_render::Material>> SeasonBlend::step(const SeasonWeights& target, float max_step) {
    if (applied) {
        const float s = std::max(max_step, 0.0f);
        // Each weight moves by at most max_step per call and stops at the target.
        for (std::size_t i = 0; i < current.size(); ++i)
            current[i] += std::clamp(target[i] - current[i], -s, s);
        bool moved = false;
        bool differs = false;
        for (std::size_t i = 0; i < current.size(); ++i) {
            moved = moved || !(std::fabs(last_applied[i] - current[i]) < 1.0f / 64.0f);
            differs = differs || last_applied[i] != current[i];
        }
        // Changes below 1/64 are held back to save rebuilding the table. Once the target is
        // reached, any remaining difference is sent, so the final table matches it exactly.
        if (!moved && !(differs && current == target))
            return std::nullopt;
    } else {
        // Before the first table there is nothing to ease from, so the weights jump to the target.
        current = target;
    }
    const bool any_seasonal = std::ranges::any_of(
        classes, [](std::uint8_t c) { return c != static_cast<std::uint8_t>(SeasonalClass::NotSeasonal); });
    if (!any_seasonal)
        return std::nullopt;
    applied = true;
    last_applied = current;
    const std::size_t count = std::min(base_materials.size(), classes.size());
    std::vector<quarn_render::Material> table;
    table.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        quarn_render::Material m = base_materials[i];
        const auto cls = static_cast<SeasonalClass>(classes[i]);
        if (cls != SeasonalClass::NotSeasonal)
            m.albedo = seasonal_tint(cls, m.albedo, current);
        table.push_back(m);
    }
    return table;
}

} // namespace quarn_client::window
