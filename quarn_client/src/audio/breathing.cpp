/*
 * Plays breathing recordings that follow a state of calm, exerted or exhausted.
 * BreathingPlayer::start puts the worker on its own thread and shares two atomic cells with it,
 * one for the state and one for the volume. The thread wakes at a fixed interval, reads both cells
 * and calls tick, which plays onset sounds when the state changes and fades one loop per sound in
 * or out. The thread ends when it holds the last reference to the state cell.
 * choose_breathing_state derives the state from movement, and BreathingLog writes it to stderr on
 * request.
 */
#include <quarn_client/audio/breathing.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include <quarn_core/log.hpp>

#include <quarn_client/audio/audio_settings.hpp>
#include <quarn_client/audio/openal_output.hpp>
#include <quarn_client/audio/sound_decoder.hpp>

#include "running_worker.hpp"

namespace quarn_client::audio {

namespace {

constexpr const char* kBreathingTarget = "quarn_client::breathing";
// Time constant of the fade: after 0.7 s a loop has covered about 63 % of the way to its target.
constexpr float kFadeSeconds = 0.7f;
constexpr float kReleaseWeight = 0.005f;

bool breathing_log_set() { return std::getenv("QUARN_BREATHING_LOG") != nullptr; }

} // namespace

// Unknown bytes become Calm, so the result is one of the three states whatever the cell or a
// sound's entry holds.
BreathingState breathing_state_from_byte(std::uint8_t byte) {
    switch (byte) {
    case 1: return BreathingState::Exerted;
    case 2: return BreathingState::Exhausted;
    default: return BreathingState::Calm;
    }
}

std::string_view to_string(BreathingState state) {
    switch (state) {
    case BreathingState::Calm: return "Calm";
    case BreathingState::Exerted: return "Exerted";
    case BreathingState::Exhausted: return "Exhausted";
    }
    return "Calm";
}

std::string BreathingSinkError::message() const {
    if (const auto* sound = std::get_if<Sound>(&value))
        return sound->error.message();
    return std::get<Output>(value).error.message();
}

// On success the caller owns the voice and has to stop it; on failure any voice created here has
// already been stopped.
std::expected<VoiceId, BreathingSinkError> make_breathing_sink(AudioOutput& output, const std::filesystem::path& path,
                                                               bool looping, float volume) {
    using E = BreathingSinkError;
    // Opened here first so that a missing file is told by the system's own words.
    if (FILE* f = std::fopen(path.c_str(), "rb"); f == nullptr) {
        // errno is read at once, before another call can overwrite it.
        const int code = errno;
        return std::unexpected(E{E::Sound{SoundError{SoundError::Unreadable{code}}}});
    } else {
        std::fclose(f);
    }
    auto voice = output.create_voice();
    if (!voice)
        return std::unexpected(E{E::Output{std::move(voice.error())}});
    if (breathing_log_set())
        fmt::print(stderr, "quarn-breathing: loaded {}\n", path.string());
    // The voice plays from the append on: its volume comes first.
    output.set_volume(*voice, volume);
    // Both branches leave their failure here, so that the voice is stopped in one place below.
    std::optional<E> refused;
    if (looping) {
        if (auto stream = LoopStream::open(path); !stream)
            refused = E{E::Sound{std::move(stream.error())}};
        else if (auto appended = output.append_stream(*voice, std::move(*stream)); !appended)
            refused = E{E::Output{std::move(appended.error())}};
    } else {
        // A one-shot is decoded into memory as a whole before it is appended, while a loop is
        // handed over as a stream.
        Pcm sound;
        if (auto decoded = decode_one_shot_into(path, sound); !decoded)
            refused = E{E::Sound{std::move(decoded.error())}};
        else if (auto appended = output.append(*voice, sound); !appended)
            refused = E{E::Output{std::move(appended.error())}};
    }
    if (refused) {
        output.stop(*voice);
        return std::unexpected(std::move(*refused));
    }
    return *voice;
}

// Slots and sounds are matched by index. m_slots takes its size from m_sounds after the move, so
// m_sounds has to stay declared before m_slots.
BreathingWorker::BreathingWorker(std::unique_ptr<AudioOutput> output, std::vector<audio::BreathingSound> sounds,
                                 Clock::time_point now)
    : m_output(std::move(output)), m_sounds(std::move(sounds)), m_slots(m_sounds.size()), m_last_tick(now) {}

// The voices are stopped in the destructor's body, while the output they belong to still exists.
BreathingWorker::~BreathingWorker() {
    for (const auto& slot : m_slots)
        if (slot.voice)
            m_output->stop(*slot.voice);
    for (const VoiceId v : m_one_shots)
        m_output->stop(v);
}

// One step of the worker: clear finished onsets, start new ones on a state change, fade the loops,
// then pump the output and drop the loops that failed. The time since the last tick drives the
// fades, so ticks need not be evenly spaced.
void BreathingWorker::tick(std::uint8_t state_byte, float master, Clock::time_point now) {
    const BreathingState state = breathing_state_from_byte(state_byte);
    const float dt = std::chrono::duration<float>(now - m_last_tick).count();
    // The list holds the only record of these voices, so each is stopped before its id is erased.
    std::erase_if(m_one_shots, [&](VoiceId v) {
        if (m_output->playing(v))
            return false;
        m_output->stop(v);
        return true;
    });
    if (state != m_previous) {
        for (const auto& sound : m_sounds) {
            if (breathing_state_from_byte(sound.state) != state || !sound.accent)
                continue;
            // An onset takes the master volume as it is now; later changes do not reach it while
            // it plays.
            auto voice = make_breathing_sink(*m_output, *sound.accent, false, sound.gain * master);
            if (!voice) {
                QUARN_LOG_INFO(kBreathingTarget, "breathing onset unavailable; skipped",
                               quarn_core::log::kv("state", to_string(state)),
                               quarn_core::log::kv("error", voice.error().message()));
                continue;
            }
            m_one_shots.push_back(*voice);
        }
        // Set even when an onset could not be opened, so a missing file is tried once per state
        // change and not on each tick.
        m_previous = state;
    }
    // The exponential makes the fade independent of the tick length: two ticks of 0.05 s move the
    // weight as far as one of 0.1 s, which covers about 13 % of the remaining way.
    const float k = 1.0f - std::exp(-dt / kFadeSeconds);
    for (std::size_t i = 0; i < m_sounds.size(); ++i) {
        const auto& sound = m_sounds[i];
        Slot& slot = m_slots[i];
        const float target = breathing_state_from_byte(sound.state) == state ? 1.0f : 0.0f;
        if (target == 1.0f && !slot.voice && !slot.failed && sound.loop_path) {
            // The loop is opened at volume zero and rises from there, so it does not start with a
            // jump.
            auto voice = make_breathing_sink(*m_output, *sound.loop_path, sound.looped, 0.0f);
            if (voice) {
                slot.voice = *voice;
                slot.weight = 0.0f;
            } else {
                fail_loop(i, voice.error().message());
            }
        }
        if (!slot.voice)
            continue;
        slot.weight += (target - slot.weight) * k;
        m_output->set_volume(*slot.voice, slot.weight * sound.gain * master);
        // The target is tested as well because a loop that has just been opened also has a weight
        // near zero and must not be released.
        if (target == 0.0f && slot.weight < kReleaseWeight) {
            m_output->stop(*slot.voice);
            slot.voice.reset();
        }
    }
    // Failures found while pumping are matched to loops by voice id; slots without a voice do not
    // match.
    for (const auto& failure : m_output->pump())
        for (std::size_t i = 0; i < m_slots.size(); ++i)
            if (m_slots[i].voice == failure.voice) {
                // A loop that opened but cannot be read through is as good as missing.
                m_output->stop(failure.voice);
                // With the voice cleared, the next tick does not set a volume on a stopped voice.
                m_slots[i].voice.reset();
                fail_loop(i, failure.error.message());
            }
    m_last_tick = now;
}

// Once failed is set, tick does not open this loop again, so the message appears at most once per
// sound. Onset sounds of the same entry are not affected.
void BreathingWorker::fail_loop(std::size_t sound, const std::string& error) {
    QUARN_LOG_INFO(kBreathingTarget, "breathing recording unavailable; silent",
                   quarn_core::log::kv("state", to_string(breathing_state_from_byte(m_sounds[sound].state))),
                   quarn_core::log::kv("error", error));
    m_slots[sound].failed = true;
}

std::optional<BreathingPlayer> BreathingPlayer::start(const std::vector<audio::BreathingSound>& sounds,
                                                      float default_volume) {
    return start(sounds, default_volume, default_output_factory());
}

std::optional<BreathingPlayer> BreathingPlayer::start(const std::vector<audio::BreathingSound>& sounds,
                                                      float default_volume, AudioOutputFactory factory) {
    // Without a single loop or onset path there is nothing to play, so no thread is started.
    if (!audio_enabled_from_env() ||
        std::none_of(sounds.begin(), sounds.end(), [](const auto& s) { return s.loop_path || s.accent; }))
        return std::nullopt;
    // std::clamp lets NaN through, so a volume that is not finite is replaced by 0 first.
    BreathingPlayer player{
        std::make_shared<std::atomic<std::uint8_t>>(static_cast<std::uint8_t>(BreathingState::Calm)),
        std::make_shared<std::atomic<float>>(std::isfinite(default_volume) ? std::clamp(default_volume, 0.0f, 1.0f)
                                                                           : 0.0f)};
    if (!spawn_audio_worker("quarn-breathing", [sounds, state = player.state, volume = player.volume,
                                                factory = std::move(factory)]() mutable {
            // Moved, not copied: the worker ends once its reference to the state cell is the last.
            breathing_worker(std::move(sounds), std::move(state), std::move(volume), factory);
        }))
        return std::nullopt;
    return player;
}

// Runs on the worker's thread until the player is gone. A missing output or an exception ends the
// breathing sounds with a log line and goes no further.
void breathing_worker(std::vector<audio::BreathingSound> sounds, BreathingStateCell state, VolumeCell volume,
                      const AudioOutputFactory& factory) {
    try {
        auto output = factory();
        if (!output) {
            QUARN_LOG_WARN(kBreathingTarget, "breathing audio output unavailable; continuing without it",
                           quarn_core::log::kv("error", output.error().message()));
            return;
        }
        BreathingWorker worker(std::move(*output), std::move(sounds), BreathingWorker::Clock::now());
        for (;;) {
            std::this_thread::sleep_for(kBreathingTick);
            // A count of 1 means that every copy of the player is gone and only this parameter is
            // left, so nobody can set the state any more. It is noticed after the next sleep, and
            // returning destroys the worker, which stops its voices.
            if (state.use_count() == 1)
                return;
            worker.tick(state->load(std::memory_order_relaxed), volume->load(std::memory_order_relaxed),
                        BreathingWorker::Clock::now());
        }
    } catch (const std::exception& e) {
        QUARN_LOG_ERROR(kBreathingTarget, "breathing worker failed", quarn_core::log::kv("error", e.what()));
    }
}

BreathingState choose_breathing_state(float speed, float endurance, bool exhausted) {
    if (exhausted)
        return BreathingState::Exhausted;
    // Either condition is enough: speed 5 with endurance 0.9 is Exerted, while speed 4.5 with
    // endurance 0.6 is still Calm because both limits are strict.
    if (speed > 4.5f || endurance < 0.6f)
        return BreathingState::Exerted;
    return BreathingState::Calm;
}

BreathingLog::BreathingLog(bool enabled, Clock::time_point start) : m_enabled(enabled), m_last_line(start) {}

void BreathingLog::frame(BreathingState state, float endurance, bool exhausted, float speed, Clock::time_point now) {
    if (state != m_previous && m_enabled)
        fmt::print(stderr, "quarn-breathing: {} -> {} (endurance {:.2f}, exhausted {}, speed {:.1f} m/s)\n",
                   to_string(m_previous), to_string(state), endurance, exhausted, speed);
    // Tracked even when the log is off, since the change test above relies on it.
    m_previous = state;
    if (m_enabled && now - m_last_line >= std::chrono::seconds(1)) {
        fmt::print(stderr, "quarn-breathing: endurance {:.2f} exhausted {} speed {:.1f} m/s\n", endurance, exhausted,
                   speed);
        // Counted from this line and not from the planned second, so two periodic lines are at
        // least one second apart.
        m_last_line = now;
    }
}

} // namespace quarn_client::audio
