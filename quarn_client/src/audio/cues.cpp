// The cue choices: the shared random state, positioned and centred sounds, fires, ice, pick-ups
// and the body's own cues.

#include <quarn_client/audio/cues.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

#include <quarn_core/splitmix.hpp>

namespace quarn_client::audio {
namespace {

// NaN would pass through std::clamp, so values that are not finite become 0; an infinite gain is
// therefore silent and not full.
float clamp01(float v) { return std::isfinite(v) ? std::clamp(v, 0.0f, 1.0f) : 0.0f; }

double distance(const std::array<double, 3>& a, const std::array<double, 3>& b) {
    return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}

// Changes ASCII letters only and ignores the locale, so the bytes of multi-byte characters stay as
// they are.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

} // namespace

// Three entries stand for the whole table: one that has only other cues filled counts as having
// none.
bool has_cue_sounds(const SoundCueTable& table) {
    return !table.fire_ignite.variants.empty() || !table.tool_cues.empty() || !table.hurt.variants.empty();
}

// Cells are 0.25 m wide and numbered from their lower corner: index 4 has its centre at 1.125 m,
// index -1 at -0.125 m.
std::array<double, 3> cell_centre(const quarn_voxel::GlobalCell& cell) {
    return {(static_cast<double>(cell.x) + 0.5) * 0.25, (static_cast<double>(cell.y) + 0.5) * 0.25,
            (static_cast<double>(cell.z) + 0.5) * 0.25};
}

// 24 bits fit a float exactly, so the result stays below 1 and is not rounded up to it.
float CueRandom::fraction() { return static_cast<float>(quarn_core::splitmix_next(state) >> 40) * 0x1p-24f; }

std::optional<std::size_t> CueRandom::pick(std::size_t n) {
    // Drawn before the empty check, so each pick advances the random state by one step whatever
    // the size of the list.
    const float u = fraction();
    if (n == 0)
        return std::nullopt;
    // With four variants u = 0.99 gives 3.96 and so index 3. The cap covers long lists, where the
    // product can round up to n.
    return std::min(static_cast<std::size_t>(std::floor(u * static_cast<float>(n))), n - 1);
}

std::optional<CueOneShot> play_centred(const SoundCue& cue, CueRandom& random) {
    const auto index = random.pick(cue.variants.size());
    if (!index)
        return std::nullopt;
    return CueOneShot{cue.variants[*index], clamp01(cue.gain), 0.0f, cue.speed};
}

std::optional<CueOneShot> choose_cue_sound(const SoundCue& cue, CueRandom& random,
                                           const std::array<double, 3>& listener, const std::array<double, 2>& right,
                                           const std::optional<std::array<double, 3>>& source) {
    // A cue without a positive range, or without a source, is played in the centre at its own
    // gain. The negated test sends a NaN range the same way.
    if (!(cue.range_m > 0.0f) || !source)
        return play_centred(cue, random);
    const std::array<double, 3> offset{(*source)[0] - listener[0], (*source)[1] - listener[1],
                                       (*source)[2] - listener[2]};
    const double d = std::sqrt(offset[0] * offset[0] + offset[1] * offset[1] + offset[2] * offset[2]);
    const auto df = static_cast<float>(d);
    // An unheard cue returns before the variant is drawn, so it leaves the random state untouched.
    if (!std::isfinite(df) || df >= cue.range_m)
        return std::nullopt;
    float pan = 0.0f;
    if (df > 0.5f)
        pan = std::clamp(static_cast<float>((offset[0] * right[0] + offset[2] * right[1]) / d), -1.0f, 1.0f);
    // At 5 m with a range of 20 m closeness is 0.75, and the cue plays at 0.5625 of its gain.
    const float closeness = 1.0f - df / cue.range_m;
    const float gain = clamp01(closeness * closeness * cue.gain);
    // This draws the variant and takes over the speed; the centred gain and pan are then replaced.
    auto shot = play_centred(cue, random);
    if (!shot)
        return std::nullopt;
    shot->gain = gain;
    shot->pan = pan;
    return shot;
}

FireCues fire_cues(FireCueState& state, const SoundCueTable& table, CueRandom& random,
                   const std::array<double, 3>& listener, const std::array<double, 2>& right,
                   std::span<const quarn_protocol::WorldItem> items) {
    // Items that have gone are forgotten, so one that comes back under the same id counts as new
    // and gives no cue on its first frame.
    std::erase_if(state.seen, [&](const auto& entry) {
        return std::none_of(items.begin(), items.end(), [&](const auto& item) { return item.id == entry.first; });
    });
    FireCues out;
    for (const auto& item : items) {
        const float fuel = item.fuel.value_or(0.0f);
        const bool burning = item.fuel.has_value() && fuel > 0.0f;
        if (burning && table.fire_crackle.range_m > 0.0f) {
            const auto d = static_cast<float>(distance(item.position, listener));
            if (std::isfinite(d) && d < table.fire_crackle.range_m) {
                const float closeness = 1.0f - d / table.fire_crackle.range_m;
                // The crackle follows the loudest fire in range and not the sum, so a row of fires
                // is no louder than its strongest one.
                out.crackle = std::max(out.crackle, closeness * closeness * table.fire_crackle.gain);
            }
        }
        // The first sight only records the item. A fire that was already burning when it came into
        // view does not sound as if it had just been lit.
        const auto [at, first] = state.seen.try_emplace(item.id, burning, fuel);
        if (first)
            continue;
        // Copied out before the entry is overwritten below; references would compare the item with
        // itself.
        const auto [was_burning, was_fuel] = at->second;
        at->second = {burning, fuel};
        // A flare needs a rise of at least 5 in fuel between two calls: 12 to 17 flares, 12 to 16
        // does not. The entry is renewed on each call, so several small additions do not add up to
        // a flare.
        const SoundCue* cue = nullptr;
        if (!was_burning && burning)
            cue = &table.fire_ignite;
        else if (was_burning && !burning)
            cue = &table.fire_out;
        else if (was_burning && burning && fuel - was_fuel >= 5.0f)
            cue = &table.fire_flare;
        if (cue)
            if (auto shot = choose_cue_sound(*cue, random, listener, right, item.position))
                out.one_shots.push_back(std::move(*shot));
    }
    return out;
}

IceCues ice_event_cues(const SoundCueTable& table, CueRandom& random, const std::array<double, 3>& listener,
                       const std::array<double, 2>& right, std::span<const CellChange> changes) {
    // Returns the centre of the matching cell closest to the listener, or nothing without a match.
    // On a tie the earlier change is kept.
    const auto nearest = [&](auto is_candidate) -> std::optional<std::array<double, 3>> {
        std::optional<std::array<double, 3>> best;
        double best_d2 = std::numeric_limits<double>::infinity();
        for (const auto& change : changes) {
            if (!is_candidate(change))
                continue;
            const auto centre = cell_centre(change.cell);
            const double d = distance(centre, listener);
            if (!best || d * d < best_d2) {
                best = centre;
                best_d2 = d * d;
            }
        }
        return best;
    };
    const auto is_ice = [&](std::uint16_t m) {
        return std::find(table.ice_materials.begin(), table.ice_materials.end(), m) != table.ice_materials.end();
    };
    // At most one crack and one break-through sound come out of a call, each from its nearest
    // cell, however many cells have changed.
    IceCues out;
    if (table.cracked_ice && !table.ice_materials.empty())
        if (const auto at = nearest([&](const CellChange& c) { return c.new_material == *table.cracked_ice; }))
            if (auto shot = choose_cue_sound(table.ice_crack, random, listener, right, at))
                out.one_shots.push_back(std::move(*shot));
    if (const auto at = nearest([&](const CellChange& c) { return c.new_material == quarn_voxel::kAir && is_ice(c.old_material); }))
        if (auto shot = choose_cue_sound(table.ice_break_through, random, listener, right, at)) {
            out.one_shots.push_back(std::move(*shot));
            // Set only together with a sound, so a break out of earshot is not reported.
            out.ice_break = true;
        }
    return out;
}

const SoundCue* pickup_sound(const SoundCueTable& table, std::string_view text) {
    std::string lowered(text);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(), lower);
    // The first match wins, and an entry without keys matches any text, so it hides the entries
    // after it. Only the text is lowered, so a key with a capital ASCII letter cannot match.
    for (const auto& pickup : table.pickups) {
        if (pickup.keys.empty())
            return &pickup.cue;
        for (const auto& key : pickup.keys)
            if (key.empty() || lowered.find(key) != std::string::npos)
                return &pickup.cue;
    }
    return nullptr;
}

const SoundCue* tool_hit_cue(const SoundCueTable& table, std::uint16_t tool, std::uint16_t material) {
    // The first match wins here too. An empty material list accepts any material, so a tool's
    // specific entries have to come before its general one.
    for (const auto& hit : table.tool_cues)
        if (hit.tool == tool && (hit.materials.empty() || std::find(hit.materials.begin(), hit.materials.end(),
                                                                    material) != hit.materials.end()))
            return &hit.cue;
    return nullptr;
}

std::optional<SwimStroke> swim_stroke(const SoundCueTable& table, float vertical_speed) {
    // Speeds from -1.5 to 0.4 give no stroke. The cue pointer leads into the table, which must
    // outlive the result.
    if (vertical_speed > 0.4f)
        return SwimStroke{&table.swim_rise, std::chrono::milliseconds(3000)};
    if (vertical_speed < -1.5f)
        return SwimStroke{&table.swim_sink, std::chrono::milliseconds(1100)};
    return std::nullopt;
}

BodyCues body_cues(BodyCueState& state, const std::optional<quarn_protocol::PlayerHealth>& health,
                   InteractiveClock::time_point now) {
    BodyCues out;
    // A maximum of 0 would be divided by below. Returning here leaves the previous values alone,
    // so the next valid report is compared with the last valid one.
    if (!health || health->max_health == 0)
        return out;
    const auto& h = *health;
    if (const auto& p = state.previous;
        p && (p->health != h.health || p->max_health != h.max_health || p->warmth != h.warmth ||
              p->wetness != h.wetness)) {
        // Both values are converted before the subtraction, so a loss is negative even for
        // unsigned fields. Going from 100 to 90 of 100 gives -0.1 and counts as a hurt.
        const float delta =
            (static_cast<float>(h.health) - static_cast<float>(p->health)) / static_cast<float>(h.max_health);
        if (delta >= 0.5f) {
            out.one_shots.push_back(BodyOneShot::DeathFall);
        } else if (delta <= -0.05f && (!state.last_hurt || now - *state.last_hurt >= std::chrono::milliseconds(1200))) {
            out.one_shots.push_back(BodyOneShot::Hurt);
            // Set only when the sound is given. A loss within 1.2 s of it is dropped and not made
            // up for later, since the previous values move on regardless.
            state.last_hurt = now;
        }
    }
    state.previous = h;
    const float r = static_cast<float>(h.health) / static_cast<float>(h.max_health);
    // The heartbeat starts below half health and grows stronger as it falls: a ratio of 0.4 gives
    // 0.3 + 0.7 * 0.2 = 0.44, and 0.2 gives 0.72 with the flag set.
    if (r < 0.5f)
        out.heartbeat = Heartbeat{r < 0.25f, 0.3f + 0.7f * std::clamp((0.5f - r) * 2.0f, 0.0f, 1.0f)};
    // Shivering starts at half strength and not from zero: warmth 65 gives 0.5, warmth 66 gives
    // about 0.49 and so none, and warmth 0 gives 1.
    const float c = (130.0f - static_cast<float>(h.warmth)) / 130.0f;
    out.shiver = c >= 0.5f ? std::min(c, 1.0f) : 0.0f;
    return out;
}

} // namespace quarn_client::audio
