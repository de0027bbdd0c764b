/*
 * Plays the looping ambience layers, a single weather sound and a bounded number of spatial
 * one-shots through one AudioOutput. apply_set only sets target gains and opens voices for new
 * layers; pass does the work over time, gliding the gains, starting one-shots, removing finished
 * voices and pumping the output. Each voice's own gain is kept apart from the master volume, which
 * is multiplied in anew on each pass. Recordings that fail to decode or to stream are remembered
 * by path and not tried again.
 */
#include <quarn_client/audio/ambience_mixer.hpp>

#include <algorithm>
#include <cmath>
#include <compare>

#include <quarn_core/log.hpp>

#include <quarn_client/audio/sound_decoder.hpp>

namespace quarn_client::audio {

namespace {

constexpr const char* kTarget = "quarn_client::audio";

// 4 MiB of samples each: a one-shot of about 10 s of 48 kHz stereo.
constexpr std::size_t kKeptScratchSamples = std::size_t{1} << 20;

// Infinity becomes 0, not 1. A NaN let through would enter a layer's current gain in the glide and
// never leave it.
float layer_target(float gain) { return std::isfinite(gain) ? std::clamp(gain, 0.0f, 1.0f) : 0.0f; }

float master_volume(float master) { return std::isfinite(master) ? std::clamp(master, 0.0f, 1.0f) : 0.0f; }

bool failed_before(const std::vector<std::filesystem::path>& failed, const std::filesystem::path& path) {
    return std::any_of(failed.begin(), failed.end(), [&](const auto& f) { return same_sound_path(f, path); });
}

} // namespace

// The weather voice is created before the mixer, so an output that cannot give one yields an error
// and no mixer. The output must not be null.
std::expected<AmbienceMixer, AudioOutputError> AmbienceMixer::open(std::unique_ptr<AudioOutput> output,
                                                                   Clock::time_point now) {
    auto weather = output->create_voice();
    if (!weather)
        return std::unexpected(std::move(weather.error()));
    return AmbienceMixer(std::move(output), *weather, now);
}

AmbienceMixer::AmbienceMixer(std::unique_ptr<AudioOutput> output, VoiceId weather, Clock::time_point now)
    : m_output(std::move(output)), m_weather(weather), m_last(now) {}

AmbienceMixer::~AmbienceMixer() { stop_all(); }

// Stops every voice and then gives up the output. A second call, such as the destructor's, finds
// m_output null and returns. apply_set and pass use the output unchecked, so they must not follow.
void AmbienceMixer::stop_all() {
    if (!m_output)
        return;
    for (const auto& l : m_layers)
        m_output->stop(l.voice);
    for (const auto& o : m_one_shots)
        m_output->stop(o.voice);
    m_output->stop(m_weather);
    m_layers.clear();
    m_one_shots.clear();
    m_output.reset();
}

void AmbienceMixer::apply_set(const LayerSet& set) {
    // All targets drop to 0 first, so a layer the new set does not name fades out in later passes.
    // One that is named gets its target back below and keeps its current gain, so it glides on
    // without a jump or a restart.
    for (auto& l : m_layers)
        l.target = 0.0f;
    // Entries past kMaxLayerVoices are ignored, so the set's order decides which layers are
    // considered.
    const std::size_t n = std::min(set.size(), kMaxLayerVoices);
    for (std::size_t i = 0; i < n; ++i) {
        const auto& layer = set[i];
        const float t = layer_target(layer.gain);
        const auto same = std::find_if(m_layers.begin(), m_layers.end(),
                                       [&](const LayerVoice& v) { return same_sound_path(v.path, layer.path); });
        if (same != m_layers.end()) {
            same->target = t;
            continue;
        }
        if (failed_before(m_failed_layers, layer.path))
            continue;
        if (m_layers.size() >= kMaxLayerVoices) {
            // Room goes to the quietest of the voices that are fading out; the first wins a tie.
            auto evict = m_layers.end();
            for (auto it = m_layers.begin(); it != m_layers.end(); ++it)
                if (it->target == 0.0f && (evict == m_layers.end() || std::strong_order(it->current, evict->current) < 0))
                    evict = it;
            // With no voice at target 0 the new layer is left out rather than cutting off one that
            // should sound.
            if (evict == m_layers.end())
                continue;
            m_output->stop(evict->voice);
            m_layers.erase(evict);
        }
        // A failure to open is not entered in m_failed_layers, so the next set naming this
        // recording tries it again.
        auto stream = LoopStream::open(layer.path);
        if (!stream) {
            QUARN_LOG_WARN(kTarget, "could not load biome ambience; skipping layer",
                           quarn_core::log::kv("error", stream.error().message()));
            continue;
        }
        auto voice = m_output->create_voice();
        if (!voice) {
            QUARN_LOG_WARN(kTarget, "could not load biome ambience; skipping layer",
                           quarn_core::log::kv("error", voice.error().message()));
            continue;
        }
        // The voice is silenced before the stream is appended, since it may sound from then on;
        // pass raises it from 0.
        m_output->set_volume(*voice, 0.0f);
        if (auto appended = m_output->append_stream(*voice, std::move(*stream)); !appended) {
            m_output->stop(*voice);
            QUARN_LOG_WARN(kTarget, "could not load biome ambience; skipping layer",
                           quarn_core::log::kv("error", appended.error().message()));
            continue;
        }
        m_layers.push_back({layer.path, *voice, 0.0f, t});
    }
}

void AmbienceMixer::start_one_shot(const OneShotRequest& request, float master) {
    if (const auto* weather = std::get_if<WeatherOneShot>(&request)) {
        // There is one weather voice, so a request arriving while it still plays is dropped, not
        // queued.
        if (m_output->playing(m_weather) || failed_before(m_failed_weather, weather->path))
            return;
        auto sound = decode_one_shot_into(weather->path, m_decoded);
        if (!sound) {
            // Only the decoding failure is remembered. An append that fails below is the output's
            // doing, and the recording may be tried again.
            m_failed_weather.push_back(weather->path);
            QUARN_LOG_WARN(kTarget, "weather one-shot unavailable", quarn_core::log::kv("error", sound.error().message()));
            return;
        }
        // The voice plays from the append on: its volume comes first.
        m_output->set_volume(m_weather, master);
        if (auto appended = m_output->append(m_weather, m_decoded); !appended)
            QUARN_LOG_WARN(kTarget, "weather one-shot unavailable",
                           quarn_core::log::kv("error", appended.error().message()));
        return;
    }
    const auto& spatial = std::get<SpatialOneShot>(request);
    // At the limit the request is dropped without a log entry, and before the cost of decoding.
    if (m_one_shots.size() >= kMaxOneShotVoices || failed_before(m_failed_sounds, spatial.path))
        return;
    const auto unavailable = [&](const std::string& error) {
        QUARN_LOG_WARN(kTarget, "sound unavailable", quarn_core::log::kv("error", error),
                       quarn_core::log::kv("path", spatial.path.string()));
    };
    auto sound = decode_one_shot_into(spatial.path, m_decoded);
    if (!sound) {
        // The recording is at fault, not the output: it is not decoded again.
        m_failed_sounds.push_back(spatial.path);
        return unavailable(sound.error().message());
    }
    auto voice = m_output->create_voice();
    if (!voice)
        return unavailable(voice.error().message());
    const float gain = one_shot_gain(spatial.gain);
    m_output->set_volume(*voice, master * gain);
    // Pan and speed are worked into the samples here, once, so they stay fixed for the life of the
    // sound; only its volume follows later passes.
    render_one_shot_into(m_decoded, spatial.pan, spatial.speed, m_rendered);
    if (auto appended = m_output->append(*voice, m_rendered); !appended) {
        m_output->stop(*voice);
        return unavailable(appended.error().message());
    }
    // The gain is stored without the master volume, so that pass can apply a changed master to a
    // sound already playing.
    m_one_shots.push_back({*voice, gain});
}

void AmbienceMixer::pass(Clock::time_point now, float master, std::span<const OneShotRequest> one_shots) {
    // Finished one-shots go first, so their places are free for this pass's requests.
    std::erase_if(m_one_shots, [this](const OneShotVoice& o) {
        if (m_output->playing(o.voice))
            return false;
        m_output->stop(o.voice);
        return true;
    });
    const float m = master_volume(master);
    for (const auto& request : one_shots)
        start_one_shot(request, m);
    // The scratch buffers stay for the next one-shots, unless a long recording made them large.
    for (Pcm* scratch : {&m_decoded, &m_rendered})
        if (scratch->samples.capacity() > kKeptScratchSamples)
            std::vector<float>().swap(scratch->samples);

    // Running sounds follow the master volume too, not just those started in this pass.
    m_output->set_volume(m_weather, m);
    for (const auto& o : m_one_shots)
        m_output->set_volume(o.voice, m * o.gain);

    // Time since the previous pass, or since the moment given to open for the first one.
    const float dt = std::chrono::duration<float>(now - m_last).count();
    // The share of the remaining distance covered in dt. After exactly kLayerGlideSeconds it is
    // about 0.63, taking a layer from 0 to about 0.32 of a 0.5 target. The exponential makes two
    // short passes add up to one long pass.
    const float k = 1.0f - std::exp(-dt / kLayerGlideSeconds);
    for (auto& l : m_layers) {
        l.current += k * (l.target - l.current);
        m_output->set_volume(l.voice, m * l.current);
    }
    std::erase_if(m_layers, [this](const LayerVoice& l) {
        // A layer goes only when it is both meant to be silent and quiet enough. A new layer also
        // starts at gain 0, but its target above 0 keeps it.
        if (l.target > 0.0f || l.current > kSilentLayerGain)
            return false;
        m_output->stop(l.voice);
        return true;
    });
    m_last = now;
    for (const auto& failure : m_output->pump())
        drop_failed_layer(failure);
}

void AmbienceMixer::drop_failed_layer(const StreamFailure& failure) {
    // Failures are matched by voice, not path. One whose voice is no longer among the layers is
    // ignored.
    const auto it = std::find_if(m_layers.begin(), m_layers.end(),
                                 [&](const LayerVoice& l) { return l.voice == failure.voice; });
    if (it == m_layers.end())
        return;
    // A recording that opens but cannot be read through would fail the same way each time a set
    // names it: it is reported here once and its voice goes to the next layer.
    QUARN_LOG_WARN(kTarget, "could not load biome ambience; skipping layer",
                   quarn_core::log::kv("error", failure.error.message()));
    m_failed_layers.push_back(it->path);
    m_output->stop(it->voice);
    m_layers.erase(it);
}

} // namespace quarn_client::audio
