#pragma once
// The row of bodily cue icons in the bottom-right corner, each fading in as its cue grows.

#include <array>
#include <cstdint>
#include <string_view>

#include <quarn_client/window/hud/ui_layout.hpp>

namespace quarn_client::window::hud {

enum class CueKind : std::uint8_t { Injury = 0, Thirst = 1, Hunger = 2, Exhaustion = 3, Cold = 4, Wet = 5 };

inline constexpr std::size_t kCueCount = 6;

/// The variant's name ("Injury" .. "Wet").
std::string_view name(CueKind kind);
/// The icon's tint (alpha 255).
Rgba cue_tint(CueKind kind);

struct CueSlot {
    CueKind kind = CueKind::Injury;
    float intensity = 0;  ///< 0..1; 0 hides the icon
};

/// Six slots, slot i of kind i, all intensities 0.
std::array<CueSlot, kCueCount> empty_cue_slots();

/// Draws the icons of the slots above 0, Wet first and Injury nearest the right edge, 52 × 52 each.
void cue_icons(UiLayout& ui, const std::array<TextureHandle, kCueCount>& textures,
               const std::array<CueSlot, kCueCount>& slots, Alignment alignment);

/// A cue's shown intensity from its raw value in 0..1: 0 below 0.7, else (raw − 0.7) / 0.1 held in
/// 0.05..1; a value that is not a number shows nothing.
float cue_intensity(float raw);

} // namespace quarn_client::window::hud
