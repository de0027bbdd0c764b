/*
 * Cuts recorded walks into single steps and plays them back as walkers move. On the game side,
 * FootfallTracker adds up the distance each walker covers, picks a surface at every stride and
 * sends a request through the FootstepWorkerHandle. On the worker side, FootstepPlayer takes
 * requests one at a time, gets a StepSet from its cache (decoding and slicing the recording on
 * first use), renders one varied step and hands it to a voice. The two sides share a bounded
 * channel and an atomic master volume. A missing sound or a stopped worker costs footsteps and
 * nothing else.
 */
#include <quarn_client/audio/footsteps.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include <quarn_core/log.hpp>
#include <quarn_core/numeric.hpp>

#include <quarn_client/audio/audio_settings.hpp>
#include <quarn_client/audio/openal_output.hpp>
#include <quarn_client/audio/sound_decoder.hpp>
#include <quarn_client/audio/step_clips.hpp>

#include "running_worker.hpp"

namespace quarn_client::audio {

namespace {

constexpr const char* kFootstepsTarget = "quarn_client::footsteps";
constexpr const char* kFootstepUpdateTarget = "quarn_client::window::footstep_update";

// Counted in envelope blocks of about 5 ms, so a step ends after roughly 150 ms of quiet.
constexpr std::uint64_t kQuietBlocksToClose = 30;
constexpr float kLoudFraction = 0.12f;
constexpr float kRunningLoudness = 1.25f;
constexpr float kHearingRange = 32.0f;
constexpr float kMaxFrameSeconds = 0.1f;

/// seconds x rate as an f32 product truncated toward zero, saturating at both ends.
std::uint64_t duration_samples(float seconds, std::uint32_t rate) {
    const float product = seconds * static_cast<float>(rate);
    // Written as a negated comparison so that NaN also gives 0.
    if (!(product > 0.0f))
        return 0;
    // Converting a float of 2^64 or more to a 64-bit integer is undefined, so the limit is tested
    // before the cast.
    if (product >= 0x1p64f)
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(product);
}

using quarn_core::saturating_add;

/// A value in [-1, 1) from the top 24 bits of the next xorshift state.
float variation(std::uint64_t& rng) { return static_cast<float>(xorshift_next(rng) >> 40) * 0x1p-23f - 1.0f; }

bool env_set(const char* name) { return std::getenv(name) != nullptr; }

} // namespace

// Builds a peak envelope in 5 ms blocks, marks blocks that reach 12% of the loudest one, and joins
// loud blocks separated by fewer than 30 quiet ones. At 48 kHz a block is 240 samples, and a span
// runs from 480 samples before the first loud block to 2400 after the last. Spans come out in time
// order, and their ends are exclusive.
std::vector<StepSpan> find_step_onsets(std::span<const float> mono, std::uint32_t rate) {
    const std::uint64_t n = mono.size();
    // At least one sample, since a very low rate would otherwise make the division below divide by
    // zero.
    const std::uint64_t block = std::max<std::uint64_t>(1, duration_samples(0.005f, rate));
    const std::uint64_t blocks = (n + block - 1) / block;
    std::vector<float> envelope(blocks, 0.0f);
    float peak = 0.0f;
    for (std::uint64_t b = 0; b < blocks; ++b) {
        const std::uint64_t end = std::min(n, (b + 1) * block);
        float m = 0.0f;
        // A NaN compares false and so never becomes the maximum.
        for (std::uint64_t i = b * block; i < end; ++i)
            if (const float a = std::fabs(mono[i]); a > m)
                m = a;
        envelope[b] = m;
        if (m > peak)
            peak = m;
    }
    std::vector<StepSpan> spans;
    // Empty or silent input stops here; with a zero threshold every block would count as loud.
    if (!(peak > 0.0f))
        return spans;
    const float threshold = kLoudFraction * peak;
    const std::uint64_t pre = duration_samples(0.01f, rate);
    const std::uint64_t post = duration_samples(0.05f, rate);
    const std::uint64_t min_len = duration_samples(0.06f, rate);
    const std::uint64_t max_len = duration_samples(0.7f, rate);
    bool open = false;
    std::uint64_t first = 0, last = 0;
    // Pads the run of loud blocks and stores it if long enough. At 48 kHz the minimum is 2880
    // samples: a lone loud block in mid-recording gives 480 + 240 + 2400 = 3120 and is kept, while
    // one at the very start has no lead-in, gives 2640 and is dropped.
    auto close = [&] {
        const std::uint64_t from = first * block;
        const std::uint64_t start = from > pre ? from - pre : 0;
        const std::uint64_t end = std::min(saturating_add((last + 1) * block, post), n);
        // The minimum is measured on the whole step, before the cap.
        if (end - start >= min_len)
            spans.push_back({start, std::min(end, saturating_add(start, max_len))});
        open = false;
    };
    for (std::uint64_t b = 0; b < blocks; ++b) {
        if (envelope[b] >= threshold) {
            if (!open) {
                first = b;
                open = true;
            }
            // Moving this forward on each loud block restarts the quiet count. With the last loud
            // block at 10, a loud block 40 still extends the step, but a quiet block 40 closes it.
            last = b;
        } else if (open && b - last >= kQuietBlocksToClose) {
            close();
        }
    }
    // The recording may end before enough quiet blocks have passed to close the last step.
    if (open)
        close();
    return spans;
}

// Advances the state in place and returns it. Zero maps to itself, so a zero seed would give zeros
// forever; a nonzero state never reaches zero.
std::uint64_t xorshift_next(std::uint64_t& state) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
}

// Picks a step, fades its edges and writes it as interleaved stereo into out, whose storage is
// reused between calls. Pitch does not resample anything: it changes the rate stored with the
// samples, so a higher pitch also makes the step shorter. Returns the index of the chosen step.
std::size_t StepSet::render_step_into(std::uint64_t& rng, float pitch, float gain, float pan, Pcm& out) {
    QUARN_EXPECT(!steps.empty(), "a step set holds at least one step");
    const std::uint64_t s = xorshift_next(rng);
    std::size_t index = static_cast<std::size_t>(s % steps.size());
    // Avoids playing the same step twice running. With four steps, drawing 3 again after 3 gives
    // 0. A set with a single step has to repeat.
    if (last_played == index && steps.size() > 1)
        index = (index + 1) % steps.size();
    last_played = index;

    const float angle = one_shot_pan_angle(pan);
    // Cosine and sine keep the summed power of the two channels at gain squared for any angle.
    const float left = std::cos(angle) * gain;
    const float right = std::sin(angle) * gain;
    // Fades last 2 ms in and 40 ms out, 96 and 1920 samples at 48 kHz. The lower bound of 1 keeps
    // the divisions in the envelope valid at tiny rates.
    const std::size_t fade_in = std::max<std::uint32_t>(1, sample_rate / 500);
    const std::size_t fade_out = std::max<std::uint32_t>(1, sample_rate / 25);
    const auto& step = steps[index];
    const std::size_t n = step.size();
    out.channels = 2;
    out.samples.resize(n * 2);
    auto faded = [&](std::size_t k) {
        const float envelope = std::min({static_cast<float>(k + 1) / static_cast<float>(fade_in),
                                         static_cast<float>(n - k) / static_cast<float>(fade_out), 1.0f});
        const float v = envelope * step[k];
        out.samples[2 * k] = left * v;
        out.samples[2 * k + 1] = right * v;
    };
    // Between the fades the envelope is exactly 1; that stretch is a plain loop the compiler
    // vectorises.
    const std::size_t flat_begin = std::min(n, fade_in - 1);
    // For 4800 samples at 48 kHz the flat stretch is 95 to 2880: sample 95 has envelope 96/96 and
    // sample 2881 has 1919/1920. A step shorter than the fade-out has no flat stretch, and the
    // last loop handles everything after flat_begin.
    const std::size_t flat_end = n >= fade_out ? std::max(flat_begin, n - fade_out + 1) : flat_begin;
    for (std::size_t k = 0; k < flat_begin; ++k)
        faded(k);
    for (std::size_t k = flat_begin; k < flat_end; ++k) {
        out.samples[2 * k] = left * step[k];
        out.samples[2 * k + 1] = right * step[k];
    }
    for (std::size_t k = flat_end; k < n; ++k)
        faded(k);
    // The result is held between 1000 and the 32-bit maximum because casting NaN or an
    // out-of-range float to an integer is undefined. A pitch of 1.06 at 48000 gives 50880.
    const float rate = std::round(pitch * static_cast<float>(sample_rate));
    if (std::isnan(rate))
        out.rate = 1000;
    else if (rate >= 4294967295.0f)
        out.rate = std::numeric_limits<std::uint32_t>::max();
    else
        out.rate = rate > 1000.0f ? static_cast<std::uint32_t>(rate) : 1000;
    return index;
}

std::pair<std::size_t, Pcm> StepSet::render_step(std::uint64_t& rng, float pitch, float gain, float pan) {
    Pcm out;
    const std::size_t index = render_step_into(rng, pitch, gain, pan, out);
    return {index, std::move(out)};
}

std::string StepRecordingError::message() const {
    if (const auto* sound = std::get_if<Sound>(&value))
        return sound->error.message();
    return "no steps found in recording";
}

// Decodes to mono, finds the steps and cuts them out. An empty set is reported as an error, which
// upholds the precondition of render_step_into.
std::expected<StepSet, StepRecordingError> load_step_recording(const std::filesystem::path& path) {
    auto sound = decode_mono(path);
    if (!sound)
        return std::unexpected(StepRecordingError{StepRecordingError::Sound{std::move(sound.error())}});
    const auto spans = find_step_onsets(sound->samples, sound->rate);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    ranges.reserve(spans.size());
    for (const auto& span : spans)
        ranges.emplace_back(span.start, span.end);
    StepSet set;
    set.steps = cut_step_clips(sound->samples, ranges);
    if (set.steps.empty())
        return std::unexpected(StepRecordingError{StepRecordingError::NoSteps{}});
    set.sample_rate = sound->rate;
    return set;
}

// Returns the set for a recording, loading it on first request, or null if it cannot be used. The
// surface name serves the log messages alone; the path is the key.
StepSet* StepCache::get_or_load(const std::filesystem::path& path, std::string_view surface) {
    // Lexical normalisation lets spellings such as a/./b and a/b share one entry without touching
    // the disk.
    auto key = path.lexically_normal();
    if (auto it = m_sets.find(key); it != m_sets.end())
        return it->second ? &*it->second : nullptr;
    auto loaded = load_step_recording(path);
    if (!loaded) {
        QUARN_LOG_INFO(kFootstepsTarget, "footstep recording unavailable; using the default",
                       quarn_core::log::kv("surface", surface), quarn_core::log::kv("error", loaded.error().message()));
        // Failures are cached too, so a bad file is decoded and logged once instead of at every
        // footfall.
        m_sets.emplace(std::move(key), std::nullopt);
        return nullptr;
    }
    // Must come before the move below, which empties the loaded set.
    if (env_set("QUARN_FOOTSTEP_LOG"))
        fmt::print(stderr, "quarn-footsteps: {} sliced into {} steps\n", surface, loaded->steps.size());
    auto [it, inserted] = m_sets.emplace(std::move(key), std::move(*loaded));
    return &*it->second;
}

// A full queue drops the request but still counts as success, because the worker is alive and
// merely behind. False means that no later request can get through either.
bool FootstepWorkerHandle::send(const FootstepRequest& request) {
    auto sent = requests.try_send(request);
    return sent || sent.error().error == quarn_core::SendError::Full;
}

// Setting the lowest bit keeps the seed nonzero, as xorshift requires; a clock before the epoch
// gives 1.
std::uint64_t footstep_seed(std::int64_t nanoseconds_since_epoch) {
    if (nanoseconds_since_epoch < 0)
        return 1;
    return static_cast<std::uint64_t>(nanoseconds_since_epoch) | 1u;
}

FootstepPlayer::FootstepPlayer(std::unique_ptr<AudioOutput> output, std::vector<audio::FootstepSurface> surfaces,
                               std::uint64_t seed, bool log_steps)
    : m_output(std::move(output)), m_surfaces(std::move(surfaces)), m_rng(seed == 0 ? 1 : seed),
      m_log_steps(log_steps) {}

// Reuses a voice that has finished before creating another, so the pool grows only as far as
// overlapping steps demand, up to kFootstepVoices. Returns nothing when all are busy or creation
// fails.
std::optional<VoiceId> FootstepPlayer::free_voice() {
    for (const VoiceId v : m_voices)
        if (!m_output->playing(v))
            return v;
    if (m_voices.size() >= kFootstepVoices)
        return std::nullopt;
    auto voice = m_output->create_voice();
    if (!voice)
        return std::nullopt;
    m_voices.push_back(*voice);
    return *voice;
}

void FootstepPlayer::start(const Pcm& buffer) {
    // A step that finds no voice, or that the output refuses, is lost without a word: the next
    // footfall comes a fraction of a second later.
    if (const auto voice = free_voice())
        (void)m_output->append(*voice, buffer);
}

// Plays one request, trying the requested surface first and surface 0 if that has no usable
// recording. The first candidate that loads ends the loop, so a request yields at most one step
// plus its brush layer. A zero, negative or NaN master volume plays nothing.
void FootstepPlayer::play(const FootstepRequest& request, float master) {
    if (!(master > 0.0f) || m_surfaces.empty())
        return;
    m_output->pump();
    const std::size_t last = m_surfaces.size() - 1;
    // An index past the end is pulled back to the last surface instead of being rejected.
    const std::size_t requested = request.surface > last ? last : static_cast<std::size_t>(request.surface);
    for (const std::size_t candidate : {requested, std::size_t{0}}) {
        const auto& surface = m_surfaces[candidate];
        // A surface without a running recording uses its walking one, still with the louder
        // running gain.
        const auto& recording = request.running && surface.run ? surface.run : surface.walk;
        if (!recording)
            continue;
        StepSet* set = m_cache.get_or_load(*recording, surface.name);
        if (set == nullptr)
            continue;
        // Two separate statements fix the order of the draws, so a given seed gives the same pitch
        // and gain sequence.
        const float u1 = variation(m_rng);
        const float u2 = variation(m_rng);
        // Pitch varies by up to 6% and gain by up to 12%. For a runner with surface gain and
        // request volume 1 and master 0.5, the gain lies between 0.55 and 0.70.
        const float pitch = (1.0f + 0.06f * u1) * surface.pitch;
        const float gain = (1.0f + 0.12f * u2) * surface.gain * request.volume * master *
                           (request.running ? kRunningLoudness : 1.0f);
        const std::size_t index = set->render_step_into(m_rng, pitch, gain, request.pan, m_buffer);
        start(m_buffer);
        if (m_log_steps)
            fmt::print(stderr, "quarn-footsteps: {} step {} of {} pitch {:.2f} loudness {:.2f} pan {:.2f}\n",
                       surface.name, index, recording->filename().string(), pitch, gain, request.pan);
        // The optional second layer goes to a voice of its own with no random pitch or gain and no
        // running boost. If its recording cannot be loaded, the main step still stands alone.
        if (surface.brush) {
            if (StepSet* layer = m_cache.get_or_load(*surface.brush, surface.name)) {
                layer->render_step_into(m_rng, 1.0f, request.volume * master * surface.brush_gain, request.pan,
                                        m_buffer);
                start(m_buffer);
            }
        }
        return;
    }
}

std::optional<FootstepWorkerHandle> FootstepWorker::start(const audio::AudioCatalogue& catalogue,
                                                          float default_volume) {
    return start(catalogue, default_volume, default_output_factory());
}

// Returns a handle once the worker is spawned, or nothing if audio is off, no surfaces exist or
// spawning fails. The output is opened later inside the worker, so holding a handle does not prove
// that sound is available.
std::optional<FootstepWorkerHandle> FootstepWorker::start(const audio::AudioCatalogue& catalogue,
                                                          float default_volume, AudioOutputFactory factory) {
    if (!audio_enabled_from_env() || catalogue.footsteps.surfaces.empty())
        return std::nullopt;
    auto [tx, rx] = quarn_core::make_channel<FootstepRequest>(kFootstepChannelCapacity);
    // Shared with the worker, which reads it at each request. A non-finite volume becomes 0, since
    // clamp would let NaN through.
    auto cell = std::make_shared<std::atomic<float>>(std::isfinite(default_volume)
                                                         ? std::clamp(default_volume, 0.0f, 1.0f)
                                                         : 0.0f);
    // The receiver sits behind a shared_ptr because captures are const in a non-mutable lambda;
    // the pointee can still be moved out. The body can therefore run just once.
    if (!spawn_audio_worker("quarn-footsteps",
                            [rx = std::make_shared<quarn_core::Receiver<FootstepRequest>>(std::move(rx)),
                             surfaces = catalogue.footsteps.surfaces, cell, factory = std::move(factory)] {
                                footstep_worker(std::move(*rx), surfaces, cell, factory);
                            }))
        return std::nullopt;
    return FootstepWorkerHandle{std::move(tx), std::move(cell)};
}

// Owns the receiver and the player for the life of the worker and ends when the channel closes.
void footstep_worker(quarn_core::Receiver<FootstepRequest> requests, std::vector<audio::FootstepSurface> surfaces,
                     VolumeCell volume, const AudioOutputFactory& factory) {
    try {
        auto output = factory();
        if (!output) {
            QUARN_LOG_WARN(kFootstepsTarget, "footstep audio output unavailable; continuing without it",
                           quarn_core::log::kv("error", output.error().message()));
            return;
        }
        const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::system_clock::now().time_since_epoch());
        FootstepPlayer player(std::move(*output), std::move(surfaces), footstep_seed(since_epoch.count()),
                              env_set("QUARN_FOOTSTEP_LOG"));
        for (;;) {
            // The one-second timeout keeps the output pumped while nobody walks. Volume is read
            // per request, so a change applies from the next step.
            auto request = requests.recv(std::chrono::seconds(1));
            if (request)
                player.play(*request, volume->load(std::memory_order_relaxed));
            else if (request.error() == quarn_core::RecvError::Closed)
                break;
            else
                player.output().pump();
        }
    } catch (const std::exception& e) {
        // A broken invariant ends the footsteps, never the program.
        QUARN_LOG_ERROR(kFootstepsTarget, "footstep worker failed", quarn_core::log::kv("error", e.what()));
    }
}

// Snow deep enough wins over water, and water over the material. A rule whose surface is not
// configured falls through to the next; an unknown material or an index outside the list gives
// surface 0.
std::size_t sample_for(const audio::FootstepSounds& sounds, std::optional<quarn_voxel::MaterialId> material,
                       float snow_depth, bool wading) {
    if (snow_depth >= sounds.snow_depth_threshold && sounds.snow_surface)
        return *sounds.snow_surface;
    if (wading && sounds.water_surface)
        return *sounds.water_surface;
    if (material) {
        const auto it = sounds.surface_by_material.find(*material);
        if (it != sounds.surface_by_material.end())
            return it->second < sounds.surfaces.size() ? it->second : 0;
    }
    return 0;
}

// Gives the volume and pan of a distant walker, or nothing at 32 m and beyond or for non-finite
// input.
std::optional<SpatialGain> spatial_gain_pan(float distance, float lateral) {
    if (!std::isfinite(distance) || !std::isfinite(lateral) || distance >= kHearingRange)
        return std::nullopt;
    // The factor is 1/32, so the fall reaches zero exactly at kHearingRange. Squared, it gives
    // 0.5625 at 8 m and 0.25 at 16 m.
    const float fall = 1.0f - 0.03125f * distance;
    // Within half a metre the direction is unstable and the division could be by zero, so the
    // sound is centred.
    const float pan = distance > 0.5f ? std::clamp(lateral / distance, -1.0f, 1.0f) : 0.0f;
    return SpatialGain{fall * fall, pan};
}

void store_footstep_volume(FootstepWorkerHandle& handle, float setting) {
    handle.volume->store(std::isfinite(setting) ? std::clamp(setting, 0.0f, 1.0f) : 0.0f, std::memory_order_relaxed);
}

FootfallTracker::FootfallTracker(audio::FootstepSounds sounds, bool log_footfalls)
    : m_sounds(std::move(sounds)), m_log(log_footfalls) {}

// Called once per frame with every current walker. Key 0 is the local player, heard at full volume
// in the centre; others are placed relative to the listener and need the local player to be
// present. Each walker makes at most one footfall per call.
void FootfallTracker::update(std::span<const Walker> walkers, float dt,
                             const std::optional<std::array<double, 3>>& listener, double yaw,
                             const FootfallWorld* world, std::optional<FootstepWorkerHandle>& handle) {
    if (!handle)
        return;
    // Capped at 0.1 s so that a stalled frame does not add a long walk; negative or NaN time
    // counts as zero.
    dt = dt > 0.0f ? std::min(dt, kMaxFrameSeconds) : 0.0f;
    // Runs before the world check, so walkers who left are forgotten even while no world is
    // available.
    std::erase_if(m_phases, [&](const auto& entry) {
        return std::none_of(walkers.begin(), walkers.end(), [&](const Walker& w) { return w.key == entry.first; });
    });
    if (world == nullptr)
        return;
    const bool local_present =
        listener && std::any_of(walkers.begin(), walkers.end(), [](const Walker& w) { return w.key == 0; });
    const double cos_yaw = std::cos(yaw), sin_yaw = std::sin(yaw);
    for (const Walker& w : walkers) {
        double dx = 0.0, dz = 0.0, horizontal = 0.0;
        if (w.key != 0) {
            if (!local_present) {
                m_phases.erase(w.key);
                continue;
            }
            dx = w.position[0] - (*listener)[0];
            dz = w.position[2] - (*listener)[2];
            horizontal = std::sqrt(dx * dx + dz * dz);
            // The negated test also rejects a NaN position. Dropping the phase makes a walker who
            // returns start afresh. Height is not part of the distance.
            if (!(horizontal <= kHearingRange)) {
                m_phases.erase(w.key);
                continue;
            }
        }
        // Cells are a quarter unit wide. Floor, unlike a plain cast, keeps negative positions in
        // the right cell: -0.1 gives -1, not 0.
        const auto cx = static_cast<std::int64_t>(std::floor(4.0 * w.position[0]));
        const auto cz = static_cast<std::int64_t>(std::floor(4.0 * w.position[2]));
        auto cy = static_cast<std::int64_t>(std::floor(4.0 * (w.position[1] - 0.05)));
        auto material = world->solid_material(cx, cy, cz);
        // The second probe lies exactly one cell lower. With feet at 10.0 the probes are cells 39
        // and 38. The changed cy is used again for the snow depth.
        if (!material) {
            cy = static_cast<std::int64_t>(std::floor(4.0 * (w.position[1] - 0.3)));
            material = world->solid_material(cx, cy, cz);
        }
        bool grounded = false;
        if (!w.suppressed) {
            switch (w.contact) {
            case WalkerContact::Grounded: grounded = true; break;
            case WalkerContact::Airborne: grounded = false; break;
            // Without a contact report, standing is inferred from solid ground below and a
            // vertical speed under 2.
            case WalkerContact::NotReported: grounded = material && std::fabs(w.velocity[1]) < 2.0f; break;
            }
        }
        const float speed = std::sqrt(w.velocity[0] * w.velocity[0] + w.velocity[2] * w.velocity[2]);
        Phase& phase = m_phases[w.key];
        // Stopping or leaving the ground clears the phase, so the next walk begins at half a
        // stride.
        if (!grounded || !(speed > m_sounds.min_speed)) {
            phase.started = false;
            continue;
        }
        const bool running = speed > m_sounds.run_speed;
        const float stride = running ? m_sounds.run_stride_m : m_sounds.walk_stride_m;
        // A zero stride would make the fmod below return NaN.
        if (!(stride > 0.0f))
            continue;
        if (!phase.started) {
            phase.started = true;
            // The first step falls after half a stride, not a whole one. With a stride of 1.5 at
            // speed 4 and 0.1 s frames, the count goes 0.75, 1.15, 1.55 and fires on the second
            // frame.
            phase.metres = stride * 0.5f;
        }
        phase.metres += speed * dt;
        if (phase.metres < stride)
            continue;
        // Keeps the overshoot, 0.05 in that case, so the rhythm does not drift with frame rate.
        phase.metres = std::fmod(phase.metres, stride);

        const float snow = material ? world->snow_depth(cx, cy, cz) : 0.0f;
        const bool wading = world->water_at({w.position[0], w.position[1] + 0.05, w.position[2]});
        const std::size_t surface = sample_for(m_sounds, material, snow, wading);
        FootstepRequest request{surface, 1.0f, 0.0f, running};
        if (w.key != 0) {
            // Projects the offset onto the listener's sideways axis. At yaw 0 an offset of 3 in x
            // and 4 in z gives distance 5, lateral 3 and pan 0.6.
            const auto lateral = static_cast<float>(dx * cos_yaw + dz * sin_yaw);
            const auto spatial = spatial_gain_pan(static_cast<float>(horizontal), lateral);
            if (!spatial)
                continue;
            request.volume = spatial->gain;
            request.pan = spatial->pan;
        }
        if (m_log) {
            const std::string name = surface < m_sounds.surfaces.size() ? m_sounds.surfaces[surface].name : "?";
            const std::string mat = material ? fmt::format("Some({})", *material) : std::string("None");
            fmt::print("quarn-interactive: footfall player {} surface {} material {} snow {:.3f} m {}\n", w.key, name,
                       mat, snow, running ? "run" : "walk");
            std::fflush(stdout);
        }
        // The handle is gone after the reset, so the loop must stop here; later calls return at
        // the top.
        if (!handle->send(request)) {
            QUARN_LOG_WARN(kFootstepUpdateTarget, "footstep worker stopped; continuing without footsteps");
            handle.reset();
            return;
        }
    }
}

} // namespace quarn_client::audio
