#pragma once
// The player's body state without numbers: the felt cold and wetness eased over time, the six cue
// icons' levels and the grade the tone-map pass gives the whole picture. All in single precision;
// every input is held in [0, 1] and a value that is not finite counts as 0.

#include <array>
#include <cstdint>
#include <utility>

#include <quarn_client/window/hud/cue_icons.hpp>
#include <quarn_render/lighting.hpp>

namespace quarn_client::window {

/// The replicated health as copied from the replica's status.
struct BodyHealth {
    bool present = false;
    std::uint16_t health = 0;
    std::uint16_t max_health = 0;
    std::uint8_t warmth = 255; ///< 255 = warm
    std::uint8_t wetness = 0;
};

/// The smoothed felt cold and wetness, kept by the application; both start at 0.
struct BodyFeel {
    float cold = 0;
    float wet = 0;
    friend bool operator==(const BodyFeel&, const BodyFeel&) = default;
};

/// The four stat inputs: injury, thirst, exhaustion, hunger.
struct CueInputs {
    float injury = 0;
    float thirst = 0;
    float exhaustion = 0;
    float hunger = 0;
    friend bool operator==(const CueInputs&, const CueInputs&) = default;
};

/// The tone-map pass's grade; the renderer clamps it before use.
using quarn_render::ScreenGrade;

/// The cold and wetness targets of `health` (0 without a present record).
BodyFeel body_feel_target(const BodyHealth& health);

/// Eases `feel` towards `target` with a time constant of 1 s; a gap of more than 1 s counts as 1 s.
void smooth_body_feel(BodyFeel& feel, BodyFeel target, float dt);

/// Injury is the larger of its preview and (1 − health / max) / 0.8; the others are the previews.
CueInputs injury_cue_input(const CueInputs& previews, const BodyHealth& health);

/// The six (kind, level) pairs in kind order, each level by `hud::cue_intensity`.
std::array<std::pair<hud::CueKind, float>, hud::kCueCount> body_cue_levels(const BodyFeel& feel,
                                                                           const CueInputs& inputs);

/// The heartbeat's rate in beats per minute: 48 + 30 × injury.
float heartbeat_rate(float injury);

/// The picture's grade at `t` seconds since the application started.
ScreenGrade body_screen_grade(const BodyFeel& feel, const CueInputs& inputs, float t);

} // namespace quarn_client::window
