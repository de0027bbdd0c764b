// The cue choices: the shared random state, positioned and centred sounds, fires, ice, pick-ups
// and the body's own cues.

#include <quarn_client/window/cues.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

#include <quarn_core/splitmix.hpp>

namespace quarn_client::window {
namespace {

CueRule rule_of(const content::SoundCue& cue) {
    return CueRule{cue.variants, cue.gain, cue.speed, cue.range_m};
}

// The finite check comes first because clamping NaN would return NaN; a bad value becomes silence
// instead.
float clamp01(float v) { return std::isfinite(v) ? std::clamp(v, 0.0f, 1.0f) : 0.0f; }

double distance(const std::array<double, 3>& a, const std::array<double, 3>& b) {
    return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}

// Changes only ASCII letters, whatever the locale, so the bytes of multi-byte characters stay
// intact.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

} // namespace

CueCatalogue CueCatalogue::from_table(const content::SoundCueTable& t) {
    CueCatalogue c;
    c.fire_crackle = rule_of(t.fire_crackle);
    c.fire_ignite = rule_of(t.fire_ignite);
    c.fire_flare = rule_of(t.fire_flare);
    c.fire_out = rule_of(t.fire_out);
    c.ice_materials.assign(t.ice_materials.begin(), t.ice_materials.end());
    c.ice_creak = rule_of(t.ice_creak);
    c.ice_crack = rule_of(t.ice_crack);
    c.ice_break_through = rule_of(t.ice_break_through);
    c.ice_splash = rule_of(t.ice_splash);
    c.cold_gasp = rule_of(t.cold_gasp);
    c.underwater = rule_of(t.underwater);
    // Table order is kept here and for the pick-ups, because both lookups return the first rule
    // that matches.
    for (const auto& tool : t.tool_cues)
        c.tool_hits.push_back({tool.tool, {tool.materials.begin(), tool.materials.end()}, rule_of(tool.cue)});
    c.tree_fall = rule_of(t.tree_fall);
    for (const auto& pickup : t.pickups)
        c.pickups.push_back({pickup.keys, rule_of(pickup.cue)});
    c.note_unfold = rule_of(t.note_unfold);
    c.door_open = rule_of(t.door_open);
    c.door_latch = rule_of(t.door_latch);
    c.door_close = rule_of(t.door_close);
    // The swimming cues reuse the table's ladder sounds.
    c.swim_rise = rule_of(t.ladder_climb);
    c.swim_sink = rule_of(t.ladder_climb_fast);
    c.teeth_chatter = rule_of(t.teeth_chatter);
    c.hurt = rule_of(t.hurt);
    c.death_fall = rule_of(t.death_fall);
    c.heartbeat_slow = rule_of(t.heartbeat_slow);
    c.heartbeat_fast = rule_of(t.heartbeat_fast);
    c.ui_click = rule_of(t.ui_click);
    c.ice_crack_material = t.cracked_ice;
    return c;
}

bool CueCatalogue::has_cue_sounds() const {
    return !fire_ignite.sounds.empty() || !tool_hits.empty() || !hurt.sounds.empty();
}

// Cells are a quarter metre wide: cell 3 has its centre at 0.875 and cell -1 at -0.125.
std::array<double, 3> cell_centre(const quarn_voxel::GlobalCell& cell) {
    return {(static_cast<double>(cell.x) + 0.5) * 0.25, (static_cast<double>(cell.y) + 0.5) * 0.25,
            (static_cast<double>(cell.z) + 0.5) * 0.25};
}

// Keeps the top 24 bits, which a float holds exactly, so the result is at least 0 and stays below
// 1.
float CueRandom::fraction() { return static_cast<float>(quarn_core::splitmix_next(state) >> 40) * 0x1p-24f; }

std::optional<std::size_t> CueRandom::pick(std::size_t n) {
    // Drawn before the empty check, so each call advances the shared random state by one step even
    // when there is nothing to pick.
    const float u = fraction();
    if (n == 0)
        return std::nullopt;
    // For n = 4, a draw of 0.6 gives 2.4 and so index 2. The minimum keeps the index in the list
    // even if rounding brought the product up to n.
    return std::min(static_cast<std::size_t>(std::floor(u * static_cast<float>(n))), n - 1);
}

std::optional<CueOneShot> play_centred(const CueRule& rule, CueRandom& random) {
    const auto index = random.pick(rule.sounds.size());
    if (!index)
        return std::nullopt;
    return CueOneShot{rule.sounds[*index], clamp01(rule.gain), 0.0f, rule.speed};
}

// Plays centred when the rule has no range or there is no source. Otherwise the distance sets the
// gain and the direction sets the pan.
std::optional<CueOneShot> choose_cue_sound(const CueRule& rule, CueRandom& random,
                                           const std::array<double, 3>& listener, const std::array<double, 2>& right,
                                           const std::optional<std::array<double, 3>>& source) {
    if (!(rule.range > 0.0f) || !source)
        return play_centred(rule, random);
    const std::array<double, 3> offset{(*source)[0] - listener[0], (*source)[1] - listener[1],
                                       (*source)[2] - listener[2]};
    const double d = std::sqrt(offset[0] * offset[0] + offset[1] * offset[1] + offset[2] * offset[2]);
    const auto df = static_cast<float>(d);
    // Out of earshot returns before any draw, so distant events leave the random state as it was.
    if (!std::isfinite(df) || df >= rule.range)
        return std::nullopt;
    float pan = 0.0f;
    // Closer than half a metre the direction swings wildly and d may be zero, so the sound stays
    // centred. `right` holds the x and z parts of the listener's right-hand direction.
    if (df > 0.5f)
        pan = std::clamp(static_cast<float>((offset[0] * right[0] + offset[2] * right[1]) / d), -1.0f, 1.0f);
    // The gain falls with the square of closeness: at half the range it is a quarter of the rule's
    // gain.
    const float closeness = 1.0f - df / rule.range;
    const float gain = clamp01(closeness * closeness * rule.gain);
    auto shot = play_centred(rule, random);
    if (!shot)
        return std::nullopt;
    shot->gain = gain;
    shot->pan = pan;
    return shot;
}

// Compares each item's fuel with the value remembered from the previous call and plays a cue for
// the change. The same state must be passed each time.
FireCues fire_cues(FireCueState& state, const CueCatalogue& catalogue, CueRandom& random,
                   const std::array<double, 3>& listener, const std::array<double, 2>& right,
                   std::span<const quarn_protocol::WorldItem> items) {
    // Forgets items that have left the list. One that comes back counts as new and makes no sound
    // for its first sighting.
    std::erase_if(state.seen, [&](const auto& entry) {
        return std::none_of(items.begin(), items.end(), [&](const auto& item) { return item.id == entry.first; });
    });
    FireCues out;
    for (const auto& item : items) {
        const float fuel = item.fuel.value_or(0.0f);
        const bool burning = item.fuel.has_value() && fuel > 0.0f;
        if (burning && catalogue.fire_crackle.range > 0.0f) {
            const auto d = static_cast<float>(distance(item.position, listener));
            if (std::isfinite(d) && d < catalogue.fire_crackle.range) {
                const float closeness = 1.0f - d / catalogue.fire_crackle.range;
                // The loudest fire in range sets the crackle; several fires do not add up.
                out.crackle = std::max(out.crackle, closeness * closeness * catalogue.fire_crackle.gain);
            }
        }
        // A first sighting is only recorded, so a fire that was already burning does not sound as
        // if it had just been lit.
        const auto [at, first] = state.seen.try_emplace(item.id, burning, fuel);
        if (first)
            continue;
        // Copies the old pair before the next line overwrites it.
        const auto [was_burning, was_fuel] = at->second;
        at->second = {burning, fuel};
        const CueRule* rule = nullptr;
        // Fuel going from 0 to 3 ignites, 3 to 0 goes out, and 10 to 15 flares; 10 to 14 is too
        // small a rise for any cue.
        if (!was_burning && burning)
            rule = &catalogue.fire_ignite;
        else if (was_burning && !burning)
            rule = &catalogue.fire_out;
        else if (was_burning && burning && fuel - was_fuel >= 5.0f)
            rule = &catalogue.fire_flare;
        if (rule)
            if (auto shot = choose_cue_sound(*rule, random, listener, right, item.position))
                out.one_shots.push_back(std::move(*shot));
    }
    return out;
}

// Plays at most one crack and one break-through per call, each at the matching change nearest to
// the listener, however many cells changed.
IceCues ice_event_cues(const CueCatalogue& catalogue, CueRandom& random, const std::array<double, 3>& listener,
                       const std::array<double, 2>& right, std::span<const CellChange> changes) {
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
        return std::find(catalogue.ice_materials.begin(), catalogue.ice_materials.end(), m) !=
               catalogue.ice_materials.end();
    };
    IceCues out;
    if (catalogue.ice_crack_material && !catalogue.ice_materials.empty())
        if (const auto at = nearest([&](const CellChange& c) { return c.new_material == *catalogue.ice_crack_material; }))
            if (auto shot = choose_cue_sound(catalogue.ice_crack, random, listener, right, at))
                out.one_shots.push_back(std::move(*shot));
    // A break is an ice cell that turned to air.
    if (const auto at = nearest([&](const CellChange& c) { return c.new_material == quarn_voxel::kAir && is_ice(c.old_material); }))
        if (auto shot = choose_cue_sound(catalogue.ice_break_through, random, listener, right, at)) {
            out.one_shots.push_back(std::move(*shot));
            // Set only when a sound was chosen, so a break out of earshot does not raise it.
            out.ice_break = true;
        }
    return out;
}

// Only the text is lowered, so keywords must be stored in lower case to match. A rule without
// keywords, or with an empty one, matches any text and hides the rules after it. The pointer
// refers into the catalogue.
const CueRule* pickup_sound(const CueCatalogue& catalogue, std::string_view text) {
    std::string lowered(text);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(), lower);
    for (const auto& rule : catalogue.pickups) {
        if (rule.keywords.empty())
            return &rule.rule;
        for (const auto& keyword : rule.keywords)
            if (keyword.empty() || lowered.find(keyword) != std::string::npos)
                return &rule.rule;
    }
    return nullptr;
}

const CueRule* tool_hit_rule(const CueCatalogue& catalogue, std::uint16_t tool, std::uint16_t material) {
    // An empty material list matches every material, so a rule for certain materials must come
    // before a general one for the same tool.
    for (const auto& hit : catalogue.tool_hits)
        if (hit.tool == tool && (hit.materials.empty() || std::find(hit.materials.begin(), hit.materials.end(),
                                                                    material) != hit.materials.end()))
            return &hit.rule;
    return nullptr;
}

// Speeds from -1.5 to 0.4 give no stroke. The returned rule points into the catalogue, which must
// outlive it.
std::optional<SwimStroke> swim_stroke(const CueCatalogue& catalogue, float vertical_speed) {
    if (vertical_speed > 0.4f)
        return SwimStroke{&catalogue.swim_rise, std::chrono::milliseconds(3000)};
    if (vertical_speed < -1.5f)
        return SwimStroke{&catalogue.swim_sink, std::chrono::milliseconds(1100)};
    return std::nullopt;
}

BodyCues body_cues(BodyCueState& state, const std::optional<quarn_protocol::PlayerHealth>& health,
                   InteractiveClock::time_point now) {
    BodyCues out;
    // Leaves the state untouched, so the next valid reading is compared with the last valid one.
    // It also keeps a zero maximum out of the divisions below.
    if (!health || health->max_health == 0)
        return out;
    const auto& h = *health;
    if (const auto& p = state.previous;
        p && (p->health != h.health || p->max_health != h.max_health || p->warmth != h.warmth ||
              p->wetness != h.wetness)) {
        // The change as a share of the new maximum. Converting before subtracting lets a loss come
        // out negative even for unsigned fields.
        const float delta =
            (static_cast<float>(h.health) - static_cast<float>(p->health)) / static_cast<float>(h.max_health);
        // A jump up of half the maximum or more plays the fall: 10 to 80 out of 100 gives 0.7. A
        // loss of 5% or more plays the hurt cue, at most once in 1200 ms; losses in between are
        // dropped, not saved up.
        if (delta >= 0.5f) {
            out.one_shots.push_back(BodyOneShot::DeathFall);
        } else if (delta <= -0.05f && (!state.last_hurt || now - *state.last_hurt >= std::chrono::milliseconds(1200))) {
            out.one_shots.push_back(BodyOneShot::Hurt);
            state.last_hurt = now;
        }
    }
    state.previous = h;
    const float r = static_cast<float>(h.health) / static_cast<float>(h.max_health);
    // The strength rises from 0.3 at half health to 1 at none: 40 out of 100 gives 0.3 + 0.7 * 0.2
    // = 0.44. The flag turns on below a quarter.
    if (r < 0.5f)
        out.heartbeat = Heartbeat{r < 0.25f, 0.3f + 0.7f * std::clamp((0.5f - r) * 2.0f, 0.0f, 1.0f)};
    // Warmth 130 gives 0 and warmth 0 gives 1. Shivering starts at 65, where it sets in at 0.5
    // rather than fading in from zero.
    const float c = (130.0f - static_cast<float>(h.warmth)) / 130.0f;
    out.shiver = c >= 0.5f ? std::min(c, 1.0f) : 0.0f;
    return out;
}

} // namespace quarn_client::window
