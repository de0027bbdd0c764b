#pragma once
// Creature calls, chosen once per frame on the window thread: a timer per creature decides when
// a sound rule of its species and behaviour state is due, and at most six calls a frame come back
// with their gain and pan for the biome ambience worker to play as one-shots.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <quarn_client/audio/audio_catalogue.hpp>

namespace quarn_client::audio {

using CallClock = std::chrono::steady_clock;

/// At most this many calls a frame.
inline constexpr std::size_t kMaxCreatureCalls = 6;

/// A replicated creature as the frame hears it.
struct HeardCreature {
    std::string species;
    std::uint64_t id = 0;
    std::array<double, 3> position{}; ///< world metres, y up
    std::uint8_t state = 0;           ///< behaviour state code
};

struct CallTimer {
    std::optional<CallClock::time_point> next;
    std::uint8_t state = 0; ///< the state seen when the timer was set
    std::uint64_t heard = 0; ///< the scheduling frame that last heard its creature
};

/// A heard creature with a timer, as the frame's chorus lookup keeps it: a key of its species,
/// timer state and 40 m cell, its index among the frame's creatures, the next entry of its bucket
/// and its timer state.
struct ChorusEntry {
    std::uint64_t key = 0;
    std::uint32_t index = 0;
    std::uint32_t next = 0;
    std::uint8_t state = 0;
};

/// Memory a scheduling frame reuses, and its count.
struct CreatureCallScratch {
    std::uint64_t frame = 0;
    std::vector<const CallTimer*> found; ///< each heard creature's timer as the frame found it
    std::vector<ChorusEntry> chorus;
    std::vector<std::uint32_t> chorus_buckets;
};

/// The window application's creature call state.
struct CreatureCallState {
    std::unordered_map<std::uint64_t, CallTimer> timers;
    std::uint64_t rng = 0; ///< SplitMix64 state

    /// Seeded with the process id XOR 0x9E3779B97F4A7C15.
    static CreatureCallState for_this_process();

    /// This frame's timer writes, applied after its decisions (reused memory).
    std::vector<std::pair<std::uint64_t, CallTimer>> pending;
    CreatureCallScratch scratch;
};

struct CreatureCall {
    std::filesystem::path sound;
    float gain = 0.0f;
    float pan = 0.0f; ///< -1 left .. +1 right
};

/// now + max(min + u (max - min), 0.05) s for a rule with a repeat (one draw; a NaN delay is
/// 0.05 s, an instant past the clock's end its last one); none without a repeat.
std::optional<CallClock::time_point> next_call_time(CreatureCallState& state, const audio::CreatureSoundRule& rule,
                                                    CallClock::time_point now);

/// This frame's calls in creature order. `heading` is (cos yaw, sin yaw) of the view.
std::vector<CreatureCall> schedule_creature_calls(CreatureCallState& state,
                                                  std::span<const audio::CreatureSoundRule> rules,
                                                  CallClock::time_point now, const std::array<double, 3>& listener,
                                                  const std::array<double, 2>& heading,
                                                  std::span<const HeardCreature> creatures);

} // namespace quarn_client::audio
