// The audio workers' start and stop, and the sound rules the frame's sound stage applies.

#include <quarn_client/audio/frame_sound.hpp>

#include <algorithm>
#include <cmath>
#include <utility>

#include <quarn_client/window/hud/admin_menu.hpp>
#include <quarn_client/window/prompts.hpp>

namespace quarn_client::audio {

// The admin panel's settings are the workers' volumes from the first frame.
static_assert(window::hud::admin_menu::MenuSettings{}.nature_volume == kAmbienceVolume);
static_assert(window::hud::admin_menu::MenuSettings{}.weather_volume == kWeatherVolume);
static_assert(window::hud::admin_menu::MenuSettings{}.footsteps_volume == kFootstepVolume);

// An empty `output` selects the `start` overloads that take no factory; the choice is made again
// for each worker.
AudioWorkers start_audio_workers(const AudioCatalogue& catalogue, const AudioOutputFactory& output) {
    const auto ambience = [&](float volume) {
        return output ? AmbienceWorker::start(volume, output) : AmbienceWorker::start(volume);
    };
    AudioWorkers w;
    w.ambience = ambience(kAmbienceVolume);
    w.footsteps = output ? FootstepWorker::start(catalogue, kFootstepVolume, output)
                         : FootstepWorker::start(catalogue, kFootstepVolume);
    w.breathing = output ? BreathingPlayer::start(catalogue.breathing, kBreathingVolume, output)
                         : BreathingPlayer::start(catalogue.breathing, kBreathingVolume);
    w.weather = ambience(kWeatherVolume);
    // Without cue sounds no cue worker is started and `cues` keeps its default value, so a caller
    // cannot count on it being set.
    if (has_cue_sounds(catalogue.cues))
        w.cues = ambience(kCueVolume);
    return w;
}

bool holds_recordings(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::recursive_directory_iterator entries(
        folder, std::filesystem::directory_options::skip_permission_denied, error);
    // One error code covers opening the folder and stepping through it: a missing folder or a
    // failed step ends the walk, and the answer is false.
    for (; !error && entries != std::filesystem::recursive_directory_iterator(); entries.increment(error)) {
        // The status query has its own code, so an entry that cannot be examined is passed over
        // and the walk goes on.
        std::error_code status_error;
        if (entries->path().extension() == ".ogg" && entries->is_regular_file(status_error))
            return true;
    }
    return false;
}

FrameSound::~FrameSound() {
    // Noted before the workers are cleared, as afterwards they would all test empty. The wait is
    // on a process-wide count, so a frame that had no workers skips it rather than wait for
    // someone else's.
    const bool any = workers.ambience || workers.weather || workers.cues || workers.footsteps || workers.breathing;
    workers = {};
    if (any)
        (void)wait_for_workers(std::chrono::milliseconds(1000));
}

float weather_muffle(const std::optional<quarn_protocol::WeatherSnapshot>& weather, bool forced_layer) {
    if (!weather || forced_layer)
        return 1.0f;
    const auto loudest = std::max(weather->state.precipitation, weather->state.wind);
    // The stronger of the two sets the level: 0 gives 1.0, 32768 about 0.675 and 65535 gives 0.35,
    // so sound is never muffled to silence within that range.
    return 1.0f - 0.65f * static_cast<float>(loudest) / 65535.0f;
}

std::vector<CueOneShot> prompt_cues(const SoundCueTable& table, CueRandom& random, std::string_view prompt) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    // Drops a leading run of E's and blanks, so "E  Open" is compared below as "Open".
    while (!prompt.empty() && (prompt.front() == 'E' || space(prompt.front())))
        prompt.remove_prefix(1);
    while (!prompt.empty() && space(prompt.back()))
        prompt.remove_suffix(1);
    std::vector<CueOneShot> out;
    const auto add = [&](const SoundCue* cue) {
        if (cue)
            if (auto shot = play_centred(*cue, random))
                out.push_back(std::move(*shot));
    };
    if (prompt == "Open") {
        add(&table.door_open);
        add(&table.door_latch);
    } else if (prompt == "Close") {
        add(&table.door_close);
    } else if (prompt.starts_with("Pick up")) {
        add(pickup_sound(table, prompt));
    }
    return out;
}

// Clamping alone would let NaN through, as every comparison with it is false. Infinity also gives
// 0 rather than 1.
float gain_cell_value(float gain) { return std::isfinite(gain) ? std::clamp(gain, 0.0f, 1.0f) : 0.0f; }

} // namespace quarn_client::audio
