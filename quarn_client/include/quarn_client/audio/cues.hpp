#pragma once
// The frame's cue sounds: which recording of which cue of the content's cue table plays for fires
// being lit, fed and going out, ice cracking and breaking, pick-ups, clicks and the player's own
// body, at which gain, pan and speed. Every choice draws from one random state, so the variants heard depend on the order
// of the calls within a frame.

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
#include <quarn_client/interactive_shared.hpp>
#include <quarn_replica/replica.hpp>
#include <quarn_protocol/player_health.hpp>
#include <quarn_protocol/world_item.hpp>

namespace quarn_client::audio {

/// Whether the cue worker is worth starting: a fire-ignite or hurt sound, or a tool cue.
bool has_cue_sounds(const SoundCueTable& table);

/// What the cue worker plays once.
struct CueOneShot {
    std::filesystem::path path;
    float gain = 0.0f;
    /// -1 left .. 1 right.
    float pan = 0.0f;
    float speed = 1.0f;
    friend bool operator==(const CueOneShot&, const CueOneShot&) = default;
};

/// The one SplitMix64 state behind every cue choice.
struct CueRandom {
    std::uint64_t state = 0;
    /// The top 24 bits of the next output over 2^24.
    float fraction();
    /// min(floor(fraction × n), n − 1); none for n = 0, which still advances the state.
    std::optional<std::size_t> pick(std::size_t n);
};

/// A random recording of the cue centred at its clamped gain and speed; none for a cue without
/// recordings (the state still advances).
std::optional<CueOneShot> play_centred(const SoundCue& cue, CueRandom& random);

/// The cue heard at the listener. Not positioned (range ≤ 0, or no source): centred.
/// Positioned: none when the distance is not finite or reaches the range; pan along `right` (x, z),
/// 0 within 0.5 m; gain (1 − d / range)² × gain, clamped.
std::optional<CueOneShot> choose_cue_sound(const SoundCue& cue, CueRandom& random,
                                           const std::array<double, 3>& listener, const std::array<double, 2>& right,
                                           const std::optional<std::array<double, 3>>& source);

/// Instance id → (burning, fuel) as last seen.
struct FireCueState {
    std::unordered_map<std::uint64_t, std::pair<bool, float>> seen;
};

struct FireCues {
    std::vector<CueOneShot> one_shots;
    /// The loudest crackle at the listener, 0 when none.
    float crackle = 0.0f;
};

/// First sight is silent; unlit → burning ignites, burning → out goes out, +5 fuel or more flares.
/// Ids no longer among the items are forgotten.
FireCues fire_cues(FireCueState& state, const SoundCueTable& table, CueRandom& random,
                   const std::array<double, 3>& listener, const std::array<double, 2>& right,
                   std::span<const quarn_protocol::WorldItem> items);

/// The centre of a 0.25 m terrain cell, metres.
std::array<double, 3> cell_centre(const quarn_voxel::GlobalCell& cell);

/// One changed terrain cell of the frame, as the replica queued it: its previous and new material.
using CellChange = quarn_replica::RecentCellEdit;

struct IceCues {
    std::vector<CueOneShot> one_shots;
    bool ice_break = false;
};

/// At most one ice crack (a change to the ice-crack material) and one break-through (an ice cell
/// become air), each at the candidate nearest the listener, the earlier on a tie.
IceCues ice_event_cues(const SoundCueTable& table, CueRandom& random, const std::array<double, 3>& listener,
                       const std::array<double, 2>& right, std::span<const CellChange> changes);

/// The first pick-up cue whose keys (or none) match the lower-cased prompt text.
const SoundCue* pickup_sound(const SoundCueTable& table, std::string_view text);

/// The first tool cue of the tool whose materials (none: every material) hold the hit one.
const SoundCue* tool_hit_cue(const SoundCueTable& table, std::uint16_t tool, std::uint16_t material);

/// A swim stroke and the wait before the next one.
struct SwimStroke {
    const SoundCue* cue = nullptr;
    std::chrono::milliseconds next{};
};

/// Rising faster than 0.4 m/s the rising stroke (the next 3 s later), sinking faster than 1.5 m/s
/// the sinking one (1.1 s later); none in between.
std::optional<SwimStroke> swim_stroke(const SoundCueTable& table, float vertical_speed);

struct BodyCueState {
    std::optional<quarn_protocol::PlayerHealth> previous;
    std::optional<InteractiveClock::time_point> last_hurt;
};

enum class BodyOneShot : std::uint8_t { Hurt = 0, DeathFall = 1 };

struct Heartbeat {
    bool fast = false;
    float gain = 0.0f;
};

struct BodyCues {
    std::vector<BodyOneShot> one_shots;
    std::optional<Heartbeat> heartbeat;
    float shiver = 0.0f;
};

/// A rise by half the maximum or more is the death fall (the respawn); a fall by 5 % or more is
/// hurt, at most every 1.2 s. Heartbeat below half health (fast below a quarter); shiver from
/// warmth 65 down.
BodyCues body_cues(BodyCueState& state, const std::optional<quarn_protocol::PlayerHealth>& health,
                   InteractiveClock::time_point now);

} // namespace quarn_client::audio
