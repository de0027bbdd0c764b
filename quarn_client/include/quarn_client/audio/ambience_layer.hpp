#pragma once
// What the window thread sends an ambience worker: layer sets (the looping recordings that should
// be audible now, each with a gain) and one-shot requests, and the two comparisons that decide
// whether a newly computed set differs from the last one sent.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace quarn_client::audio {

/// One entry of a layer set: a looping recording and its wanted linear gain (normally 0..1; the
/// worker clamps it).
struct AmbienceLayer {
    std::filesystem::path path;
    float gain = 0.0f;
};

/// The worker uses at most the first four entries.
using LayerSet = std::vector<AmbienceLayer>;

/// A recording played once at a stereo position (-1 left, 0 centre, +1 right) and a playback
/// speed (1 as recorded).
struct SpatialOneShot {
    std::filesystem::path path;
    float gain = 1.0f;
    float pan = 0.0f;
    float speed = 1.0f;
};

/// A weather one-shot (thunder), played on the worker's single weather voice.
struct WeatherOneShot {
    std::filesystem::path path;
};

using OneShotRequest = std::variant<SpatialOneShot, WeatherOneShot>;

/// A layer reduced to what is audible: its path and its gain in twentieths.
struct SteppedLayer {
    std::filesystem::path path;
    std::uint8_t step = 0;
};

/// clamp(round(gain x 20), 0, 255), halves away from zero; NaN gives 0.
std::uint8_t gain_step(float gain);

/// Every layer as its path and gain step.
std::vector<SteppedLayer> stepped_layers(std::span<const AmbienceLayer> layers);

/// Paths compared component by component, "." components and repeated separators ignored.
bool same_sound_path(const std::filesystem::path& a, const std::filesystem::path& b);

/// Whether the first n entries agree in path and in exactly the same gain (NaN equals nothing).
bool sound_list_equal(std::span<const AmbienceLayer> a, std::span<const AmbienceLayer> b, std::size_t n);

/// Whether the first n entries agree in path and gain step.
bool sound_flags_equal(std::span<const SteppedLayer> a, std::span<const SteppedLayer> b, std::size_t n);

/// A stepped list as the text of the "layers" log field: [path:step, ...].
std::string layers_text(std::span<const SteppedLayer> layers);

} // namespace quarn_client::audio
