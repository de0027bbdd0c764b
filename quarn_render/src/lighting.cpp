#include <quarn_render/lighting.hpp>

#include <quarn_core/f32_math.hpp>

#include <algorithm>
#include <cmath>

namespace quarn_render {

namespace {

// Length of the UTF-8 white space character that starts (or, backwards, ends) the text, or 0.
std::size_t leading_space(std::string_view t) {
    if (t.empty())
        return 0;
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(t[i]); };
    if ((b(0) >= 0x09 && b(0) <= 0x0D) || b(0) == 0x20)
        return 1;
    if (t.size() >= 2 && b(0) == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0))
        return 2;
    if (t.size() >= 3) {
        std::uint32_t cp = 0;
        if ((b(0) & 0xF0) == 0xE0 && (b(1) & 0xC0) == 0x80 && (b(2) & 0xC0) == 0x80)
            cp = ((b(0) & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
        if (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
            cp == 0x202F || cp == 0x205F || cp == 0x3000)
            return 3;
    }
    return 0;
}

std::size_t trailing_space(std::string_view t) {
    for (std::size_t n : {1u, 2u, 3u})
        if (t.size() >= n && leading_space(t.substr(t.size() - n)) == n)
            return n;
    return 0;
}

std::string_view trim(std::string_view t) {
    while (std::size_t n = leading_space(t))
        t.remove_prefix(n);
    while (std::size_t n = trailing_space(t))
        t.remove_suffix(n);
    return t;
}

bool matches_folded(std::string_view text, std::string_view word) {
    if (text.size() != word.size())
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != word[i])
            return false;
    }
    return true;
}

template <class E, std::size_t N>
std::optional<E> parse_word(std::string_view text, const std::array<E, N>& variants) {
    text = trim(text);
    for (E variant : variants)
        if (matches_folded(text, name(variant)))
            return variant;
    return std::nullopt;
}

float unit_or(float value, float neutral) { return std::isfinite(value) ? std::clamp(value, 0.0f, 1.0f) : neutral; }

} // namespace

float srgb_byte_to_linear(std::uint8_t byte) { return quarn_core::f32::srgb_to_linear(static_cast<float>(byte) / 255.0f); }

std::array<double, 4> srgb_color_to_linear(const SceneLighting& lighting) {
    return {srgb_byte_to_linear(lighting.horizon_srgb[0]), srgb_byte_to_linear(lighting.horizon_srgb[1]),
            srgb_byte_to_linear(lighting.horizon_srgb[2]), 1.0};
}

ScreenGrade ScreenGrade::clamped() const {
    ScreenGrade out;
    out.saturation = unit_or(saturation, 1.0f);
    for (int i = 0; i < 3; ++i) {
        out.tint[i] = unit_or(tint[i], 1.0f);
        out.vignette_color[i] = unit_or(vignette_color[i], 0.0f);
    }
    out.vignette_strength = unit_or(vignette_strength, 0.0f);
    out.edge_blur = unit_or(edge_blur, 0.0f);
    out.frost = unit_or(frost, 0.0f);
    return out;
}

std::string_view name(LightingPreset preset) {
    switch (preset) {
    case LightingPreset::Studio:
        return "studio";
    case LightingPreset::Daylight:
        return "daylight";
    case LightingPreset::Overcast:
        return "overcast";
    case LightingPreset::Sunset:
        return "sunset";
    case LightingPreset::Night:
        return "night";
    }
    return "studio";
}

std::optional<LightingPreset> parse_lighting_preset(std::string_view text) {
    return parse_word(text, std::array{LightingPreset::Studio, LightingPreset::Daylight, LightingPreset::Overcast,
                                       LightingPreset::Sunset, LightingPreset::Night});
}

std::string_view name(LightingQuality quality) {
    switch (quality) {
    case LightingQuality::Off:
        return "off";
    case LightingQuality::Low:
        return "low";
    case LightingQuality::Medium:
        return "medium";
    case LightingQuality::High:
        return "high";
    }
    return "off";
}

std::optional<LightingQuality> parse_lighting_quality(std::string_view text) {
    return parse_word(text, std::array{LightingQuality::Off, LightingQuality::Low, LightingQuality::Medium,
                                       LightingQuality::High});
}

LightingQuality next(LightingQuality quality) {
    switch (quality) {
    case LightingQuality::Off:
        return LightingQuality::Low;
    case LightingQuality::Low:
        return LightingQuality::Medium;
    case LightingQuality::Medium:
        return LightingQuality::High;
    case LightingQuality::High:
        return LightingQuality::Off;
    }
    return LightingQuality::Off;
}

LightingQualitySettings settings(LightingQuality quality) {
    switch (quality) {
    case LightingQuality::Off:
        return {0, false, 5.0f, 4.0f};
    case LightingQuality::Low:
        return {0, false, 12.0f, 1.5f};
    case LightingQuality::Medium:
        return {42, true, 8.0f, 2.5f};
    case LightingQuality::High:
        return {66, true, 5.0f, 4.0f};
    }
    return {66, true, 5.0f, 4.0f};
}

} // namespace quarn_render
