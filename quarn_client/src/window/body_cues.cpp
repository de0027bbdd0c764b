/*
 * Turns body health and a set of cue inputs into cue levels and a full-screen grade.
 * body_feel_target gives the cold and wet goal, smooth_body_feel moves the caller's feel towards
 * it, and injury_cue_input folds lost health into the inputs; body_cue_levels and
 * body_screen_grade read the results. No state is kept here, and float inputs are made finite and
 * clamped where they enter.
 */
#include <quarn_client/window/body_cues.hpp>

#include <algorithm>
#include <cmath>

namespace quarn_client::window {

namespace {

float unit(float v) { return std::isfinite(v) ? std::clamp(v, 0.0F, 1.0F) : 0.0F; }

CueInputs unit(const CueInputs& in) {
    return {unit(in.injury), unit(in.thirst), unit(in.exhaustion), unit(in.hunger)};
}

// The max_health test also guards the division in injury_cue_input.
bool counts(const BodyHealth& health) { return health.present && health.max_health != 0; }

float bell(float x) { return std::exp(-(x / 0.12F) * (x / 0.12F)); }

} // namespace

BodyFeel body_feel_target(const BodyHealth& health) {
    if (!counts(health))
        return {};
    return {1.0F - static_cast<float>(health.warmth) / 255.0F, static_cast<float>(health.wetness) / 255.0F};
}

void smooth_body_feel(BodyFeel& feel, BodyFeel target, float dt) {
    const float step = std::isfinite(dt) ? std::clamp(dt, 0.0F, 1.0F) : 0.0F;
    // Exponential approach with a one-second time constant: dt = 1 closes about 63% of the gap.
    const float w = 1.0F - std::exp(-step);
    const float cold = unit(target.cold);
    const float wet = unit(target.wet);
    feel.cold = unit(feel.cold);
    feel.wet = unit(feel.wet);
    feel.cold += w * (cold - feel.cold);
    feel.wet += w * (wet - feel.wet);
}

CueInputs injury_cue_input(const CueInputs& previews, const BodyHealth& health) {
    CueInputs out = unit(previews);
    if (counts(health)) {
        const float lost = 1.0F - static_cast<float>(health.health) / static_cast<float>(health.max_health);
        // Full cue at 80% loss: 60 of 100 health gives 0.4 / 0.8 = 0.5. A stronger preview wins.
        out.injury = std::max(out.injury, std::clamp(lost / 0.8F, 0.0F, 1.0F));
    }
    return out;
}

std::array<std::pair<hud::CueKind, float>, hud::kCueCount> body_cue_levels(const BodyFeel& feel,
                                                                           const CueInputs& inputs) {
    const CueInputs in = unit(inputs);
    using hud::CueKind;
    return {{{CueKind::Injury, hud::cue_intensity(in.injury)},
             {CueKind::Thirst, hud::cue_intensity(in.thirst)},
             {CueKind::Hunger, hud::cue_intensity(in.hunger)},
             {CueKind::Exhaustion, hud::cue_intensity(in.exhaustion)},
             {CueKind::Cold, hud::cue_intensity(unit(feel.cold))},
             {CueKind::Wet, hud::cue_intensity(unit(feel.wet))}}};
}

float heartbeat_rate(float injury) { return 48.0F + 30.0F * unit(injury); }

ScreenGrade body_screen_grade(const BodyFeel& feel, const CueInputs& inputs, float t) {
    const CueInputs in = unit(inputs);
    const float i = in.injury;
    const float th = in.thirst;
    const float e = in.exhaustion;
    const float hu = in.hunger;
    const float c = unit(feel.cold);
    const float w = unit(feel.wet);
    const float time = std::isfinite(t) ? t : 0.0F;

    const float cycles = time * heartbeat_rate(i) / 60.0F;
    const float phase = cycles - std::floor(cycles);
    // The bell at phase - 1 starts the main beat before the wrap, so there is no jump when phase
    // returns to 0. The last term is a weaker second beat.
    const float beat = std::max({bell(phase), bell(phase - 1.0F), 0.3F * bell(phase - 0.3F)});
    const float pulse = 0.35F * i + 0.25F * i * beat;

    ScreenGrade g;
    g.saturation = 1.0F - std::min(0.75F * i + 0.26F * c + 0.15F * th + 0.25F * hu, 0.9F);
    g.tint = {1.0F - 0.075F * c - 0.06F * w, 1.0F - 0.03F * c - 0.03F * w, 1.0F - 0.02F * w};
    // Multiplying what each effect leaves over keeps the strength below 1 when all are at full.
    g.vignette_strength = 1.0F - (1.0F - 0.15F * w) * (1.0F - 0.55F * e) * (1.0F - pulse);
    const float s = pulse + 0.55F * e + 0.15F * w;
    // With no effect active s is 0, and dividing by it would give NaN.
    g.vignette_color = s == 0.0F ? std::array<float, 3>{} : std::array<float, 3>{0.22F * pulse / s, 0.0F, 0.0F};
    g.edge_blur = std::min(1.0F, 0.3F * i + 0.8F * th + 0.2F * e);
    const float x = std::clamp((c - 0.35F) / 0.65F, 0.0F, 1.0F);
    // Smoothstep above cold 0.35: cold 0.675 gives x = 0.5 and frost 0.375.
    g.frost = 0.75F * x * x * (3.0F - 2.0F * x);
    return g;
}

} // namespace quarn_client::window
