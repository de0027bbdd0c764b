#pragma once
// PNG pictures as toolkit textures: the loader every HUD picture goes through, and the pictures
// built into the program (the six cue icons, the pack's tarp, the crafting book and cloth).

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include <quarn_client/window/hud/cue_icons.hpp>
#include <quarn_client/window/hud/ui.hpp>

namespace quarn_client::window::hud {

/// A picture that did not decode: "{label}: {decoder message}".
struct PictureError {
    std::string label;
    std::string decoder_message;
    std::string message() const { return label + ": " + decoder_message; }
};

/// Pictures larger than this on either side are refused before their pixels are allocated.
inline constexpr std::uint32_t kMaxPictureSide = 8192;

/// Decodes PNG bytes to 8-bit RGBA and registers them as an sRGB texture of the image's size.
/// Errors: the decoder's message (a truncated or corrupt file, an unsupported form), or
/// "image of {w} × {h} pixels is too large" past kMaxPictureSide, or the device's refusal of the
/// texture.
std::expected<TextureHandle, PictureError> load_png_texture(Ui& ui, std::span<const std::uint8_t> bytes,
                                                            std::string_view label);

/// The built-in PNG of a cue kind's icon (64 × 64).
std::span<const std::uint8_t> cue_icon_png(CueKind kind);
/// The built-in "pack tarp" (1200 × 820), "blueprint book" (1400 × 900) and "crafting cloth"
/// (720 × 720) pictures.
std::span<const std::uint8_t> pack_tarp_png();
std::span<const std::uint8_t> blueprint_book_png();
std::span<const std::uint8_t> crafting_cloth_png();

/// The six cue icons in kind order, labelled "{kind} HUD icon"; the first failure is returned.
std::expected<std::array<TextureHandle, kCueCount>, PictureError> load_cue_icons(Ui& ui);

struct HudPictures {
    std::array<TextureHandle, kCueCount> cue_icons{};
    TextureHandle pack_tarp, blueprint_book, crafting_cloth;
};

/// The cue icons, then "pack tarp", "blueprint book" and "crafting cloth"; the first failure is
/// returned.
std::expected<HudPictures, PictureError> load_hud_pictures(Ui& ui);

} // namespace quarn_client::window::hud
