#include <quarn_client/audio/audio_settings.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

namespace quarn_client::audio {

namespace {

std::optional<std::string_view> env_text(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr)
        return std::nullopt;
    return std::string_view(value);
}

} // namespace

bool audio_enabled(std::optional<std::string_view> raw) { return !(raw && *raw == "0"); }

float audio_volume(std::optional<std::string_view> text, float default_volume) {
    if (!text)
        return default_volume;
    std::string_view t = *text;
    // from_chars takes no sign of its own but "-"; a single "+" is the other sign a number may carry.
    if (t.starts_with('+')) {
        t.remove_prefix(1);
        if (t.starts_with('+') || t.starts_with('-'))
            return default_volume;
    }
    float value = 0.0f;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
    if (end != t.data() + t.size() || (ec != std::errc() && ec != std::errc::result_out_of_range))
        return default_volume;
    // A number past the f32 range is still a number: one too small is 0 (or the nearest
    // subnormal), one too large is infinite, as strtof rounds the same text.
    if (ec == std::errc::result_out_of_range)
        value = std::strtof(std::string(*text).c_str(), nullptr);
    if (!std::isfinite(value))
        return default_volume;
    return std::clamp(value, 0.0f, 1.0f);
}

bool audio_enabled_from_env() { return audio_enabled(env_text("QUARN_AUDIO")); }

float audio_volume_from_env(float default_volume) {
    return audio_volume(env_text("QUARN_AUDIO_VOLUME"), default_volume);
}

} // namespace quarn_client::audio
