/*
 * Compares and prints lists of ambience layers. Gains can be reduced to whole steps of 0.05, so
 * that the stepped comparison passes over changes too small to cross a step, while the unstepped
 * one sees any difference in gain. Both comparisons go by position and match paths through
 * same_sound_path.
 */
#include <quarn_client/audio/ambience_layer.hpp>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include <quarn_core/expect.hpp>

namespace quarn_client::audio {

std::uint8_t gain_step(float gain) {
    const float r = std::round(gain * 20.0f);
    // A gain of 0.5 gives step 10 and one of 0.02 rounds to 0. The negated test also catches NaN,
    // which must not reach the integer cast; large gains stop at 255.
    if (!(r > 0.0f))
        return 0;
    return static_cast<std::uint8_t>(std::min(r, 255.0f));
}

std::vector<SteppedLayer> stepped_layers(std::span<const AmbienceLayer> layers) {
    std::vector<SteppedLayer> out;
    out.reserve(layers.size());
    for (const auto& l : layers)
        out.push_back({l.path, gain_step(l.gain)});
    return out;
}

bool same_sound_path(const std::filesystem::path& a, const std::filesystem::path& b) {
    if (a == b)
        return true;
    // Only the text is normalised and the disk is not touched: "a/./b" matches "a/b", but a link
    // and its target stay different. The plain comparison above spares equal paths this work.
    return a.lexically_normal() == b.lexically_normal();
}

// Looks at the first n entries only, and both lists must have that many. A NaN gain equals
// nothing, itself included.
bool sound_list_equal(std::span<const AmbienceLayer> a, std::span<const AmbienceLayer> b, std::size_t n) {
    QUARN_EXPECT(a.size() >= n && b.size() >= n, "sound lists are compared within their length");
    for (std::size_t i = 0; i < n; ++i)
        if (!(a[i].gain == b[i].gain) || !same_sound_path(a[i].path, b[i].path))
            return false;
    return true;
}

bool sound_flags_equal(std::span<const SteppedLayer> a, std::span<const SteppedLayer> b, std::size_t n) {
    QUARN_EXPECT(a.size() >= n && b.size() >= n, "sound lists are compared within their length");
    for (std::size_t i = 0; i < n; ++i)
        if (a[i].step != b[i].step || !same_sound_path(a[i].path, b[i].path))
            return false;
    return true;
}

std::string layers_text(std::span<const SteppedLayer> layers) {
    std::string out = "[";
    for (std::size_t i = 0; i < layers.size(); ++i)
        out += fmt::format("{}{}:{}", i == 0 ? "" : ", ", layers[i].path.generic_string(), layers[i].step);
    out += "]";
    return out;
}

} // namespace quarn_client::audio
