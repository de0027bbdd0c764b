#include <quarn_client/audio/creature_sounds.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

#include <unistd.h>

#include <quarn_core/splitmix.hpp>

namespace quarn_client::audio {

namespace {

constexpr float kMinDelaySeconds = 0.05f;
constexpr double kChorusRadius = 40.0;

/// u in [0, 1) from the top 24 bits of the next SplitMix64 output.
float unit_draw(std::uint64_t& rng) { return static_cast<float>(quarn_core::splitmix_next(rng) >> 40) * 0x1p-24f; }

const content::CreatureSoundRule* rule_for(std::span<const content::CreatureSoundRule> rules,
                                           const HeardCreature& c) {
    for (const auto& rule : rules)
        if (rule.state == c.state && rule.species == c.species)
            return &rule;
    return nullptr;
}

} // namespace

CreatureCallState CreatureCallState::for_this_process() {
    CreatureCallState state;
    state.rng = static_cast<std::uint64_t>(::getpid()) ^ quarn_core::kSplitMixGamma;
    return state;
}

std::optional<CallClock::time_point> next_call_time(CreatureCallState& state, const content::CreatureSoundRule& rule,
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
    if (!(nanos < static_cast<double>(room)))
        return CallClock::time_point::max();
    return now + CallClock::duration(static_cast<CallClock::rep>(nanos));
}

std::vector<CreatureCall> schedule_creature_calls(CreatureCallState& state,
                                                  std::span<const content::CreatureSoundRule> rules,
                                                  CallClock::time_point now, const std::array<double, 3>& listener,
                                                  const std::array<double, 2>& heading,
                                                  std::span<const HeardCreature> creatures) {
    std::erase_if(state.timers, [&](const auto& entry) {
        return std::none_of(creatures.begin(), creatures.end(),
                            [&](const HeardCreature& c) { return c.id == entry.first; });
    });
    // Every decision reads the timers as the frame found them; the writes are applied at its end.
    const auto& snapshot = state.timers;
    state.pending.clear();
    std::vector<CreatureCall> calls;
    for (const HeardCreature& c : creatures) {
        const auto* rule = rule_for(rules, c);
        const auto timer = snapshot.find(c.id);
        if (timer == snapshot.end()) {
            state.pending.emplace_back(c.id, CallTimer{rule ? next_call_time(state, *rule, now) : std::nullopt, c.state});
            continue;
        }
        if (rule == nullptr) {
            state.pending.emplace_back(c.id, CallTimer{std::nullopt, c.state});
            continue;
        }
        const bool entered = timer->second.state != c.state;
        if (!entered && !(timer->second.next && now >= *timer->second.next))
            continue;
        state.pending.emplace_back(c.id, CallTimer{next_call_time(state, *rule, now), c.state});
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
        const float pan = d > 0.5f ? std::clamp(lateral / d, -1.0f, 1.0f) : 0.0f;
        const auto* sounds = &rule->sounds;
        if (entered && !rule->group_sounds.empty()) {
            const bool chorus = std::any_of(creatures.begin(), creatures.end(), [&](const HeardCreature& o) {
                if (o.id == c.id || o.species != c.species)
                    return false;
                const auto other = snapshot.find(o.id);
                if (other == snapshot.end() || other->second.state != c.state)
                    return false;
                const double ox = o.position[0] - c.position[0], oz = o.position[2] - c.position[2];
                return std::sqrt(ox * ox + oz * oz) < kChorusRadius;
            });
            if (chorus)
                sounds = &rule->group_sounds;
        }
        if (sounds->empty())
            continue;
        const float u = unit_draw(state.rng);
        const std::size_t count = sounds->size();
        const auto index = std::min(static_cast<std::size_t>(std::floor(u * static_cast<float>(count))), count - 1);
        const float fall = 1.0f - d / rule->range_m;
        calls.push_back({(*sounds)[index], fall * fall * rule->gain, pan});
    }
    for (auto& [id, timer] : state.pending)
        state.timers[id] = timer;
    return calls;
}

} // namespace quarn_client::audio
