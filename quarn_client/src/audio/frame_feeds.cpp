/*
 * Turns per-frame game state into sets of ambience layers and passes them to the audio workers
 * when they have changed. Free functions build the sets for biome, weather and cues, and the
 * matching feed compares each with the last one it sent. A feed records a set as sent only after
 * the send succeeds, so a failed send is tried again on a later offer. ThunderSchedule stands
 * apart: it holds one delayed sound after a lightning strike until the caller collects it.
 */
#include <quarn_client/audio/frame_feeds.hpp>

#include <algorithm>
#include <cmath>

#include <quarn_core/log.hpp>

#include <quarn_client/audio/ambience_layers.hpp>

namespace quarn_client::audio {

namespace {

constexpr const char* kFeedsLogTarget = "quarn_client::window::app";

// Non-finite values, infinity included, become silence instead of full volume.
float unit(float v) { return std::isfinite(v) ? std::clamp(v, 0.0f, 1.0f) : 0.0f; }

bool stepped_equal(std::span<const SteppedLayer> a, std::span<const SteppedLayer> b) {
    return a.size() == b.size() && sound_flags_equal(a, b, a.size());
}

} // namespace

float biome_volume(float nature_volume, bool muted) { return muted ? 0.0f : unit(nature_volume); }

// e1 lifts the volume from a quarter to full, and e2 takes away up to 93% of it. With
// weather_volume 1, both at 0 give 0.25 and both at 1 give 0.07.
float weather_master_volume(float weather_volume, float e1, float e2, bool muted) {
    if (muted)
        return 0.0f;
    return unit((0.25f + 0.75f * e1) * weather_volume * (1.0f - 0.93f * e2));
}

void store_volume(const AudioWorkerHandle& handle, float volume) {
    handle.volume->store(volume, std::memory_order_relaxed);
}

// A chosen bed skips the interval, so a change of choice is heard at once.
bool BiomeFeed::due(FrameClock::time_point now, bool chosen_bed) const {
    return chosen_bed || !m_last_computed || now - *m_last_computed >= kBiomeRecomputeInterval;
}

// Compares the stepped form of the set, so changes too small to alter it are not sent, but sends
// the exact set. The time is noted first, so an unchanged mix also waits out the interval.
void BiomeFeed::offer(std::optional<AudioWorkerHandle>& handle, const LayerSet& set, FrameClock::time_point now) {
    m_last_computed = now;
    if (!handle)
        return;
    auto stepped = stepped_layers(set);
    if (stepped_equal(stepped, m_last_sent))
        return;
    auto sent = AmbienceWorker::send_layers(*handle, set);
    if (sent) {
        QUARN_LOG_INFO(kFeedsLogTarget, "ambience mix changed", quarn_core::log::kv("layers", layers_text(stepped)));
        m_last_sent = std::move(stepped);
        return;
    }
    // A full queue is temporary: clearing the time makes the feed due again on the next frame.
    // Other errors mean the worker is gone, and the handle is dropped.
    if (sent.error().error == quarn_core::SendError::Full) {
        m_last_computed.reset();
        return;
    }
    QUARN_LOG_WARN(kFeedsLogTarget, "ambience worker stopped; continuing without audio");
    handle.reset();
}

LayerSet chosen_bed_layers(const audio::AudioCatalogue& catalogue, std::size_t terrain_class) {
    if (terrain_class >= catalogue.ambience_beds.size() || !catalogue.ambience_beds[terrain_class])
        return {};
    return {AmbienceLayer{*catalogue.ambience_beds[terrain_class], 1.0f}};
}

// Full weather, 65535, lowers the biome to 0.35; no weather level or a chosen bed leaves it at 1.
float biome_weather_factor(std::optional<std::uint16_t> weather_level, bool chosen_bed) {
    if (!weather_level || chosen_bed)
        return 1.0f;
    return 1.0f - 0.65f * static_cast<float>(*weather_level) / 65535.0f;
}

LayerSet biome_frame_layers(const BiomeFrameInputs& in, const audio::AudioCatalogue& catalogue,
                            BirdSongTimer& timer, FrameClock::time_point now) {
    const bool trigger = bird_trigger(in.nearest_bird_m);
    // Updated before the early returns so the timer keeps following the birds even when their
    // layer is not used.
    const bool singing = timer.update(now, trigger);
    if (in.chosen_bed)
        return chosen_bed_layers(catalogue, *in.chosen_bed);
    if (!in.listener || in.climate_side == 0 || in.cover == nullptr)
        return {};
    const float factor = biome_weather_factor(in.weather_level, false);
    const auto& [x, y, z] = *in.listener;
    auto layers = ambience_layers(factor, in.climate_side, *in.cover, x, y, z, catalogue);
    return mix_in_wildlife_layer(std::move(layers), catalogue, timer, singing, bird_level(in.nearest_bird_m),
                                 bird_floor(trigger, factor));
}

// Selects the beds of this kind whose range holds the intensity. The lower bound is inclusive and
// the upper exclusive, so adjoining ranges do not both match.
LayerSet weather_bed_layers(std::span<const audio::WeatherBed> beds, std::uint8_t kind, std::uint16_t level,
                            float wind) {
    const float intensity = static_cast<float>(level) / 65535.0f;
    LayerSet out;
    for (const auto& bed : beds) {
        if (bed.kind != kind || !(intensity >= bed.min_level && intensity < bed.max_level))
            continue;
        float gain = bed.gain;
        // For these two kinds wind scales the gain from 0.3 in still air to 1 at full wind.
        if (kind == 4 || kind == 5)
            gain *= std::clamp(0.3f + 0.7f * wind, 0.0f, 1.0f);
        // Rounding to steps of 0.05 stops small wind changes from producing a new set each frame.
        // A gain of 0.8 at wind 0.5 is 0.52 and becomes 0.5.
        out.push_back({bed.path, std::round(gain * 20.0f) / 20.0f});
    }
    return out;
}

void WeatherFeed::offer(std::optional<AudioWorkerHandle>& handle, const LayerSet& set) {
    if (!handle)
        return;
    if (set.size() == m_last_sent.size() && sound_list_equal(set, m_last_sent, set.size()))
        return;
    if (AmbienceWorker::send_layers(*handle, set))
        m_last_sent = set;
}

// Guards the unsigned subtraction, which would wrap to a huge age for a strike stamped in the
// future.
std::uint64_t strike_age(std::uint64_t now, std::uint64_t at) { return now > at ? now - at : 0; }

// Handles each strike id once. It is marked before the age and mute checks, so a strike skipped
// while muted does not thunder after unmuting. A newer strike replaces one still pending.
void ThunderSchedule::observe(std::optional<LightningStrike> strike, bool muted, const std::filesystem::path& thunder,
                              FrameClock::time_point now) {
    if (!strike || m_last_handled == strike->id)
        return;
    m_last_handled = strike->id;
    if (strike->age <= kThunderMaxAge && !muted && !thunder.empty())
        m_pending = {thunder, now + kThunderDelay};
}

// Hands out the pending sound once its time has come. If muted at that moment, it is discarded,
// not postponed.
std::optional<std::filesystem::path> ThunderSchedule::take_due(FrameClock::time_point now, bool muted) {
    if (!m_pending || now < m_pending->second)
        return std::nullopt;
    auto path = std::move(m_pending->first);
    m_pending.reset();
    if (muted)
        return std::nullopt;
    return path;
}

// Drops cues at or below the audible level, and NaN with them, and caps the rest at 1.
LayerSet cue_layers(std::span<const CueLevel> cues) {
    LayerSet out;
    for (const auto& c : cues)
        if (c.level > kCueAudibleLevel)
            out.push_back({c.path, std::min(c.level, 1.0f)});
    return out;
}

// The interval counts from the last successful send. A change arriving too early is not queued, so
// the caller has to keep offering the current set.
void CueFeed::offer(std::optional<AudioWorkerHandle>& handle, const LayerSet& set, FrameClock::time_point now) {
    if (!handle || (m_last_sent_at && now - *m_last_sent_at < kCueSendInterval))
        return;
    auto stepped = stepped_layers(set);
    if (stepped_equal(stepped, m_last_sent))
        return;
    if (AmbienceWorker::send_layers(*handle, set)) {
        m_last_sent = std::move(stepped);
        m_last_sent_at = now;
    }
}

} // namespace quarn_client::audio
