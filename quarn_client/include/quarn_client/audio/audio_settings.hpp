#pragma once
// The audio settings of the environment: QUARN_AUDIO switches every audio worker off with exactly
// "0"; QUARN_AUDIO_VOLUME sets the start volume of the ambience workers.

#include <optional>
#include <string_view>

namespace quarn_client::audio {

/// False only for exactly "0"; unset or any other text leaves audio on.
bool audio_enabled(std::optional<std::string_view> raw);

/// The whole text as a finite f32 (one leading "+" allowed) clamped to [0, 1]; the default for
/// unset, unparsable, NaN or infinite text.
float audio_volume(std::optional<std::string_view> text, float default_volume);

/// audio_enabled of QUARN_AUDIO.
bool audio_enabled_from_env();

/// audio_volume of QUARN_AUDIO_VOLUME.
float audio_volume_from_env(float default_volume);

} // namespace quarn_client::audio
