/*
 * Chooses which creature calls start in a frame, with their loudness and pan. For each heard
 * creature a timer keeps the state it was last seen in and the time of its next call.
 * schedule_creature_calls drops the timers of creatures no longer heard, then lets a creature call
 * when it enters a new state or its time has come. New timer values are gathered in a pending list
 * and written at the end, so the order of creatures does not change what the others see of a
 * timer. A creature entering a state can use group sounds if ChorusIndex finds a partner nearby.
 */
#include <quarn_client/audio/creature_sounds.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

#include <unistd.h>

#include <quarn_core/splitmix.hpp>

namespace quarn_client::audio {

namespace {

// Keeps a rule with a zero, negative or NaN delay from falling due on each frame.
constexpr float kMinDelaySeconds = 0.05f;
// Serves both as the cell size and as the distance limit. The nine-cell search is complete only
// while the cells are at least as large as the limit.
constexpr double kChorusRadius = 40.0;

/// u in [0, 1) from the top 24 bits of the next SplitMix64 output.
float unit_draw(std::uint64_t& rng) { return static_cast<float>(quarn_core::splitmix_next(rng) >> 40) * 0x1p-24f; }

// The first match wins, so the order of the rules matters when two share a species and state.
const audio::CreatureSoundRule* rule_for(std::span<const audio::CreatureSoundRule> rules,
                                           const HeardCreature& c) {
    for (const auto& rule : rules)
        if (rule.state == c.state && rule.species == c.species)
            return &rule;
    return nullptr;
}

// The heard creatures that have a timer, in buckets by a key of their species, timer state and
// 40 m cell, built at the frame's first chorus question: a creature's partners are then looked up
// in the nine cells around it instead of among all creatures. Keys may collide; every candidate
// is checked in full.
class ChorusIndex {
public:
    explicit ChorusIndex(CreatureCallScratch& scratch) : m_scratch(scratch) {}

    // Whether another creature of c's species, whose timer was set in c's new state, stands within
    // 40 m of c (horizontally).
    bool has_partner(const HeardCreature& c, std::span<const HeardCreature> creatures) {
        // The index is built once per frame from scratch.found, which must already be filled for
        // the same creatures in the same order.
        if (!m_built)
            build(creatures);
        const auto cell = cell_of(c.position);
        if (!cell)
            return false;
        const std::vector<ChorusEntry>& entries = m_scratch.chorus;
        const std::vector<std::uint32_t>& buckets = m_scratch.chorus_buckets;
        const std::uint64_t species = species_key(c.species);
        // A partner less than 40 m away is at most one cell off on each axis: from x = 79 (cell 1)
        // the reach is 39 to 119, which lies in cells 0 to 2.
        for (std::int64_t x = (*cell)[0] - 1; x <= (*cell)[0] + 1; ++x)
            for (std::int64_t z = (*cell)[1] - 1; z <= (*cell)[1] + 1; ++z) {
                const std::uint64_t key = entry_key(species, c.state, x, z);
                // The bucket count is a power of two, so the mask acts as a modulo.
                for (std::uint32_t i = buckets[key & (buckets.size() - 1)]; i != kNone; i = entries[i].next) {
                    const ChorusEntry& e = entries[i];
                    const HeardCreature& o = creatures[e.index];
                    // The id test keeps a creature from being its own partner; the state and
                    // species tests sort out colliding keys.
                    if (e.key != key || e.state != c.state || o.id == c.id || o.species != c.species)
                        continue;
                    const double ox = o.position[0] - c.position[0], oz = o.position[2] - c.position[2];
                    if (std::sqrt(ox * ox + oz * oz) < kChorusRadius)
                        return true;
                }
            }
        return false;
    }

private:
    static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

    // The 40 m cell of a position; none where a coordinate is not finite (no distance to it is
    // below 40 m then). Cells past ±2^52 merge, which only makes the distance test decide.
    static std::optional<std::array<std::int64_t, 2>> cell_of(const std::array<double, 3>& p) {
        if (!std::isfinite(p[0]) || !std::isfinite(p[2]))
            return std::nullopt;
        const auto axis = [](double v) {
            // A double outside the int64 range has no defined conversion, so it is clamped first.
            // The limit also leaves room for the step of one cell either way in the search.
            constexpr double kLimit = 4503599627370496.0;
            return static_cast<std::int64_t>(std::clamp(std::floor(v / kChorusRadius), -kLimit, kLimit));
        };
        return std::array<std::int64_t, 2>{axis(p[0]), axis(p[2])};
    }
    static std::uint64_t species_key(std::string_view species) {
        std::uint64_t h = 14695981039346656037ull;  // FNV-1a
        for (const char ch : species)
            h = (h ^ static_cast<std::uint8_t>(ch)) * 1099511628211ull;
        return h;
    }
    static std::uint64_t entry_key(std::uint64_t species, std::uint8_t state, std::int64_t x, std::int64_t z) {
        // x is mixed in before z is added, so that swapped coordinates such as (1, 2) and (2, 1)
        // do not share a key by construction.
        const std::uint64_t h = quarn_core::mix64(species ^ state ^ static_cast<std::uint64_t>(x));
        return quarn_core::mix64(h ^ static_cast<std::uint64_t>(z));
    }
    void build(std::span<const HeardCreature> creatures) {
        m_built = true;
        std::vector<ChorusEntry>& entries = m_scratch.chorus;
        entries.clear();
        std::string_view last_species;
        // Starts as the hash of the empty name, so name and hash agree from the start. Runs of
        // creatures of one species are then hashed once.
        std::uint64_t species = species_key(last_species);
        for (std::size_t i = 0; i < creatures.size(); ++i) {
            const HeardCreature& o = creatures[i];
            const CallTimer* timer = m_scratch.found[i];
            const auto cell = cell_of(o.position);
            if (timer == nullptr || !cell)
                continue;
            if (o.species != last_species) {
                last_species = o.species;
                species = species_key(last_species);
            }
            // The entry carries the timer's state, not the creature's present one. Two creatures
            // that enter a state in the same frame therefore do not count as partners of each
            // other.
            entries.push_back(
                {entry_key(species, timer->state, (*cell)[0], (*cell)[1]), static_cast<std::uint32_t>(i), kNone,
                 timer->state});
        }
        // At least twice as many buckets as entries keeps the chains short: 20 entries need 40, so
        // the size goes 16, 32, 64.
        std::size_t size = 16;
        while (size < 2 * entries.size())
            size *= 2;
        std::vector<std::uint32_t>& buckets = m_scratch.chorus_buckets;
        buckets.assign(size, kNone);
        for (std::size_t i = 0; i < entries.size(); ++i) {
            std::uint32_t& head = buckets[entries[i].key & (size - 1)];
            // Each entry goes in front of its bucket's chain, linked by index.
            entries[i].next = head;
            head = static_cast<std::uint32_t>(i);
        }
    }

    CreatureCallScratch& m_scratch;
    bool m_built = false;
};

} // namespace

CreatureCallState CreatureCallState::for_this_process() {
    CreatureCallState state;
    // Processes running side by side have different ids and so draw different sequences.
    state.rng = static_cast<std::uint64_t>(::getpid()) ^ quarn_core::kSplitMixGamma;
    return state;
}

// Without a repeat range there is no next time, and the creature then calls only on entering a
// state. Otherwise the delay is drawn evenly from the range: 4 to 10 s with u = 0.5 gives 7 s.
std::optional<CallClock::time_point> next_call_time(CreatureCallState& state, const audio::CreatureSoundRule& rule,
                                                    CallClock::time_point now) {
    if (!rule.repeat)
        return std::nullopt;
    const auto [lo, hi] = *rule.repeat;
    const float u = unit_draw(state.rng);
    float delay = lo + u * (hi - lo);
    if (std::isnan(delay) || delay < kMinDelaySeconds)
        delay = kMinDelaySeconds;
    const double nanos = static_cast<double>(delay) * 1e9;
    const auto room = (CallClock::time_point::max() - now).count();
    // Compared as doubles before the conversion, because a huge or infinite delay would overflow
    // the clock. Such a call is put at the end of time. The result is used as raw clock ticks, so
    // the clock has to count nanoseconds.
    if (!(nanos < static_cast<double>(room)))
        return CallClock::time_point::max();
    return now + CallClock::duration(static_cast<CallClock::rep>(nanos));
}

std::vector<CreatureCall> schedule_creature_calls(CreatureCallState& state,
                                                  std::span<const audio::CreatureSoundRule> rules,
                                                  CallClock::time_point now, const std::array<double, 3>& listener,
                                                  const std::array<double, 2>& heading,
                                                  std::span<const HeardCreature> creatures) {
    // Timers of creatures no longer heard go: each heard creature marks its timer with the frame,
    // rather than every timer being compared with every creature.
    CreatureCallScratch& scratch = state.scratch;
    // A fresh number per frame means that marks left by earlier frames cannot match.
    const std::uint64_t frame = ++scratch.frame;
    for (const HeardCreature& c : creatures)
        if (const auto timer = state.timers.find(c.id); timer != state.timers.end())
            timer->second.heard = frame;
    std::erase_if(state.timers, [frame](const auto& entry) { return entry.second.heard != frame; });
    // Every decision reads the timers as the frame found them; the writes are applied at its end.
    scratch.found.clear();
    // This must come after the erase above, which would leave pointers to removed timers behind.
    for (const HeardCreature& c : creatures) {
        const auto timer = state.timers.find(c.id);
        scratch.found.push_back(timer == state.timers.end() ? nullptr : &timer->second);
    }
    state.pending.clear();
    ChorusIndex chorus_index(scratch);
    std::vector<CreatureCall> calls;
    for (std::size_t i = 0; i < creatures.size(); ++i) {
        const HeardCreature& c = creatures[i];
        const auto* rule = rule_for(rules, c);
        const CallTimer* timer = scratch.found[i];
        // A creature heard for the first time only gets its timer and makes no sound, so a group
        // coming into earshot does not call all at once.
        if (timer == nullptr) {
            state.pending.emplace_back(
                c.id, CallTimer{rule ? next_call_time(state, *rule, now) : std::nullopt, c.state, frame});
            continue;
        }
        if (rule == nullptr) {
            // The state is recorded even without a rule, so that a later change into a state with
            // a rule still counts as entering it.
            state.pending.emplace_back(c.id, CallTimer{std::nullopt, c.state, frame});
            continue;
        }
        const bool entered = timer->state != c.state;
        if (!entered && !(timer->next && now >= *timer->next))
            continue;
        // The next time is set before the limit, chance and range tests. A call that fails one of
        // them waits out a full delay instead of being tried again on the next frame.
        state.pending.emplace_back(c.id, CallTimer{next_call_time(state, *rule, now), c.state, frame});
        // Only the sound is skipped here; the loop goes on so that the remaining creatures still
        // get their timers.
        if (calls.size() >= kMaxCreatureCalls)
            continue;
        if (unit_draw(state.rng) >= rule->chance)
            continue;
        const double dx = c.position[0] - listener[0];
        const double dy = c.position[1] - listener[1];
        const double dz = c.position[2] - listener[2];
        const auto d = static_cast<float>(std::sqrt(dx * dx + dy * dy + dz * dz));
        const auto lateral = static_cast<float>(dx * heading[0] + dz * heading[1]);
        if (!std::isfinite(d) || !std::isfinite(lateral) || d >= rule->range_m)
            continue;
        // Pan is the share of the distance that lies along heading: 5 m out of 10 m gives 0.5.
        // Within half a metre it stays centred, which also avoids dividing by zero.
        const float pan = d > 0.5f ? std::clamp(lateral / d, -1.0f, 1.0f) : 0.0f;
        const auto* sounds = &rule->sounds;
        // Group sounds are for entering a state only, never for a repeat. The partner search comes
        // last because the first one in a frame builds the index.
        if (entered && !rule->group_sounds.empty() && chorus_index.has_partner(c, creatures))
            sounds = &rule->group_sounds;
        if (sounds->empty())
            continue;
        const float u = unit_draw(state.rng);
        const std::size_t count = sounds->size();
        // The product can round up to count for a long list, so the index is capped at the last
        // sound.
        const auto index = std::min(static_cast<std::size_t>(std::floor(u * static_cast<float>(count))), count - 1);
        // Loudness falls with the square of the remaining range: 10 m away with a range of 40 m
        // gives 0.75 * 0.75 = 0.5625 of the gain.
        const float fall = 1.0f - d / rule->range_m;
        calls.push_back({(*sounds)[index], fall * fall * rule->gain, pan});
    }
    // The pointers into the timers end with the frame.
    scratch.found.clear();
    for (auto& [id, timer] : state.pending)
        state.timers[id] = timer;
    return calls;
}

} // namespace quarn_client::audio
