/*
 * Chooses the ambience recordings for a listener's position and how loud each one is.
 * ambience_layers notes the terrain classes around the listener with their smallest distances,
 * turns each class that has a bed into a gain by distance and weather, merges classes that share a
 * recording, and returns at most four layers. Water beds come first, then louder ones. Without a
 * climate or cover field no class is heard and the result is empty.
 */
#include <quarn_client/audio/ambience_layers.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <compare>

namespace quarn_client::audio {

namespace {

struct HeardClass {
    std::uint8_t terrain_class;
    double distance_m;
};

struct Candidate {
    const std::filesystem::path* path;
    float gain;
    bool water;
};

/// The classes heard, each once with its smallest distance, in the order they were found.
class HeardClasses {
public:
    // -1 marks a class not heard yet. A class is one byte, so 256 slots cover every value, and the
    // slot otherwise holds its position in m_list.
    HeardClasses() { m_index.fill(-1); }

    void hear(std::uint8_t terrain_class, double distance_m) {
        auto& slot = m_index[terrain_class];
        if (slot >= 0) {
            auto& known = m_list[static_cast<std::size_t>(slot)];
            known.distance_m = std::min(known.distance_m, distance_m);
            return;
        }
        slot = static_cast<std::int16_t>(m_list.size());
        m_list.push_back({terrain_class, distance_m});
    }

    const std::vector<HeardClass>& list() const { return m_list; }

private:
    std::array<std::int16_t, 256> m_index;
    std::vector<HeardClass> m_list;
};

const std::optional<std::filesystem::path>* bed_of(const audio::AudioCatalogue& catalogue, std::size_t c) {
    if (c >= catalogue.ambience_beds.size() || !catalogue.ambience_beds[c])
        return nullptr;
    return &catalogue.ambience_beds[c];
}

} // namespace

float bed_range_m(const audio::AudioCatalogue& catalogue, std::size_t terrain_class) {
    if (terrain_class >= catalogue.bed_ranges_m.size())
        return kDefaultBedRangeM;
    const float r = catalogue.bed_ranges_m[terrain_class];
    // A range of zero, below zero, NaN or infinity falls back to the default, as does a class past
    // the end of the table. The gain formula can thus divide by the result.
    return r > 0.0f && std::isfinite(r) ? r : kDefaultBedRangeM;
}

LayerSet ambience_layers(float weather_factor, std::uint32_t climate_side,
                         const quarn_ecology::cover::CoverField& cover, double x, double /*y*/, double z,
                         const audio::AudioCatalogue& catalogue) {
    const bool have_field = climate_side != 0 && cover.side != 0;
    const double columns = 16.0 * static_cast<double>(cover.side);
    const auto inside = [columns](double cx, double cz) { return cx >= 0.0 && cz >= 0.0 && cx < columns && cz < columns; };
    const auto class_at = [&cover](double cx, double cz) {
        // The terrain class is the low byte of the sample; the higher bits are masked off.
        return static_cast<std::uint8_t>(
            cover.sample(static_cast<std::int64_t>(cx), static_cast<std::int64_t>(cz)) & 0xFF);
    };

    HeardClasses heard;
    if (have_field && std::isfinite(x) && std::isfinite(z)) {
        // The listener's own column is read exactly, at four columns per metre and distance 0. The
        // walk below reads only the centre of each 4 m block and could miss a narrow strip
        // underfoot.
        const double cx = std::floor(4.0 * x), cz = std::floor(4.0 * z);
        if (inside(cx, cz))
            heard.hear(class_at(cx, cz), 0.0);
    }

    double range = 0.0;
    // The walk must reach as far as the widest bed; each class is held to its own range later.
    // Without beds the range stays 0.
    for (std::size_t c = 0; c < catalogue.ambience_beds.size(); ++c)
        if (catalogue.ambience_beds[c])
            range = std::max(range, static_cast<double>(bed_range_m(catalogue, c)));
    range = std::min(range, kMaxBedRangeM);

    const double bx = std::floor(x / 4.0), bz = std::floor(z / 4.0);
    // With no field every block is skipped; so is the whole walk.
    if (have_field && std::isfinite(bx) && std::isfinite(bz)) {
        // Rounding up covers each block that can lie within range: 40 m needs 10 blocks each way,
        // and 41 m needs 11.
        const auto n = static_cast<std::int64_t>(std::ceil(range / 4.0));
        for (std::int64_t dz = -n; dz <= n; ++dz) {
            const double gz = (bz + static_cast<double>(dz) + 0.5) * 4.0;
            // Distance along z to the block's nearest side, 2 m from its centre, or 0 when the
            // listener is level with the block. With z = 10 the next block has its centre at 14
            // and starts at 12, so the result is 2.
            const double ez = std::max(std::abs(gz - z) - 2.0, 0.0);
            if (ez > range || !std::isfinite(gz))
                continue;
            for (std::int64_t dx = -n; dx <= n; ++dx) {
                const double gx = (bx + static_cast<double>(dx) + 0.5) * 4.0;
                const double ex = std::max(std::abs(gx - x) - 2.0, 0.0);
                // hypot is never below either leg, so a leg past the range skips the block exactly.
                if (ex > range || !std::isfinite(gx))
                    continue;
                const double cx = std::floor(4.0 * gx), cz = std::floor(4.0 * gz);
                if (!inside(cx, cz))
                    continue;
                const double d = std::hypot(ex, ez);
                if (d > range)
                    continue;
                heard.hear(class_at(cx, cz), d);
            }
        }
    }

    std::vector<Candidate> candidates;
    for (const auto& [c, d] : heard.list()) {
        const auto* bed = bed_of(catalogue, c);
        if (bed == nullptr)
            continue;
        const double r = bed_range_m(catalogue, c);
        // The gain falls to 0 at the bed's range, faster than a straight line at first: at 20 m of
        // 40 m it is 0.5 to the power 1.4, about 0.38. Audibility is judged on this value before
        // the weather factor, so a bed silenced by weather alone stays in the list with gain 0.
        const double g = std::pow(std::clamp(1.0 - d / r, 0.0, 1.0), 1.4);
        if (g < kAudibleBedGain)
            continue;
        const bool water = c < catalogue.water_beds.size() && catalogue.water_beds[c];
        // Weather takes at most a quarter off water: a factor of 0.4 leaves land at 0.4 but water
        // at 1 - 0.25 * 0.6 = 0.85.
        const float f = water ? 1.0f - 0.25f * (1.0f - weather_factor) : weather_factor;
        const auto gain = static_cast<float>(static_cast<double>(std::clamp(f, 0.0f, 1.0f)) * g);
        // Classes sharing a recording become one layer with the loudest gain, not the sum, so the
        // same sound does not take several of the four places. One water class makes the whole
        // layer water.
        const auto same = std::find_if(candidates.begin(), candidates.end(),
                                       [&](const Candidate& k) { return same_sound_path(*k.path, **bed); });
        if (same != candidates.end()) {
            same->gain = std::max(same->gain, gain);
            same->water = same->water || water;
        } else {
            candidates.push_back({&**bed, gain, water});
        }
    }

    std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        if (a.water != b.water)
            return a.water;
        // strong_order also ranks NaN, which an ordinary comparison would not, and the sort needs
        // a consistent order. Equal gains fall back to the path, so the order does not depend on
        // which class was found first.
        const auto by_gain = std::strong_order(b.gain, a.gain);
        if (by_gain != 0)
            return by_gain < 0;
        return a.path->compare(*b.path) < 0;
    });

    LayerSet out;
    for (std::size_t i = 0; i < candidates.size() && i < 4; ++i)
        out.push_back({*candidates[i].path, candidates[i].gain});
    return out;
}

} // namespace quarn_client::audio
