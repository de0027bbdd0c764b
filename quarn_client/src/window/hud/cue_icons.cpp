/*
 * Shows the active status cues as a row of tinted icons, each as opaque as its intensity, using
 * tables and slots that are all indexed by CueKind's number.
 */
#include <quarn_client/window/hud/cue_icons.hpp>

#include <algorithm>
#include <cmath>

namespace quarn_client::window::hud {

std::string_view name(CueKind kind) {
    static constexpr std::array<std::string_view, kCueCount> kNames{"Injury", "Thirst", "Hunger",
                                                                    "Exhaustion", "Cold", "Wet"};
    return kNames[static_cast<std::size_t>(kind)];
}

Rgba cue_tint(CueKind kind) {
    static constexpr std::array<Rgba, kCueCount> kTints{
        Rgba{220, 70, 60, 255},   Rgba{225, 180, 95, 255}, Rgba{215, 150, 80, 255},
        Rgba{190, 190, 200, 255}, Rgba{170, 215, 255, 255}, Rgba{120, 170, 220, 255}};
    return kTints[static_cast<std::size_t>(kind)];
}

std::array<CueSlot, kCueCount> empty_cue_slots() {
    std::array<CueSlot, kCueCount> slots{};
    // cue_icons takes the texture by position but the tint by kind, so slot i has to hold kind i.
    for (std::size_t i = 0; i < kCueCount; ++i)
        slots[i].kind = static_cast<CueKind>(i);
    return slots;
}

void cue_icons(UiLayout& ui, const std::array<TextureHandle, kCueCount>& textures,
               const std::array<CueSlot, kCueCount>& slots, Alignment alignment) {
    ui.align(alignment, [&] {
        ui.pad(Insets::all(24), [&] {
            ui.row([&] {
                // Counts down so the highest kind comes first; testing before decrementing keeps
                // the unsigned index from wrapping.
                for (std::size_t k = kCueCount; k-- > 0;) {
                    const CueSlot& slot = slots[k];
                    if (!(slot.intensity > 0))
                        continue;
                    Rgba tint = cue_tint(slot.kind);
                    tint.a = static_cast<std::uint8_t>(std::clamp(std::round(slot.intensity * 255.0f), 0.0f, 255.0f));
                    ui.pad({4, 4, 0, 0}, [&] { ui.image(textures[k], {52, 52}, tint); });
                }
            });
        });
    });
}

// Hidden below 0.7 and for NaN; 0.7 itself gives the 0.05 floor, 0.75 about half, and from 0.8 up
// it is full.
float cue_intensity(float raw) {
    if (!(raw >= 0.7f))
        return 0;
    return std::clamp((raw - 0.7f) / 0.1f, 0.05f, 1.0f);
}

} // namespace quarn_client::window::hud
