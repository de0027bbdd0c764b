/*
 * Computes the colour of a material for a blend of seasons. A material name gives a class,
 * season_variant() gives that class's colour in one season, and seasonal_tint() mixes the variants
 * by weight. Everything here is a pure function of its arguments and the constant table.
 */
#include <quarn_client/window/seasonal_tint.hpp>

#include <algorithm>

namespace quarn_client::window {
namespace {

struct SeasonRow {
    float reference;
    LinearColour autumn;
    float autumn_mix;
    LinearColour winter;
    float winter_mix;
};

// Grass, moss, foliage. The season colours are scaled by the base colour's luminance relative to
// the class's reference, so light and dark greens keep their contrast through the year.
constexpr std::array<SeasonRow, 3> kSeasonRows{{
    {0.1685713f, {0.21951973f, 0.19046287f, 0.035614368f}, 0.65f, {0.25084025f, 0.19751643f, 0.073827766f}, 0.9f},
    {0.08751801f, {0.08241421f, 0.10114516f, 0.023103556f}, 0.3f, {0.032875914f, 0.04145189f, 0.025371276f}, 0.85f},
    {0.18652289f, {0.44232297f, 0.19751643f, 0.016988052f}, 0.75f, {0.12198571f, 0.069727086f, 0.030256517f}, 0.9f},
}};

constexpr LinearColour kWinterDarkening{0.62f, 0.74f, 0.86f};

} // namespace

// The part before the first dot decides, or the whole name if there is no dot: "grass.tall" is
// grass, "grassland" is not seasonal.
SeasonalClass seasonal_class_of(std::string_view material_name) {
    const std::string_view word = material_name.substr(0, material_name.find('.'));
    if (word == "grass")
        return SeasonalClass::Grass;
    if (word == "moss")
        return SeasonalClass::Moss;
    if (word == "foliage")
        return SeasonalClass::Foliage;
    return SeasonalClass::NotSeasonal;
}

LinearColour season_variant(SeasonalClass cls, const LinearColour& base, std::size_t season) {
    if (season != kAutumn && season != kWinter)
        return base;
    if (cls == SeasonalClass::WinterDarkened) {
        if (season != kWinter)
            return base;
        return {base[0] * kWinterDarkening[0], base[1] * kWinterDarkening[1], base[2] * kWinterDarkening[2]};
    }
    // The class value is the row number, so the order of the table must match the enum. Values
    // past the last row keep the base colour.
    const auto index = static_cast<std::size_t>(cls);
    if (index >= kSeasonRows.size())
        return base;
    const SeasonRow& row = kSeasonRows[index];
    const float luminance = 0.2126f * base[0] + 0.7152f * base[1] + 0.0722f * base[2];
    // A grass base at half the reference luminance gives 0.5, which is raised to 0.75; very bright
    // bases stop at 1.3.
    const float k = std::clamp(luminance / row.reference, 0.75f, 1.3f);
    const LinearColour& colour = season == kAutumn ? row.autumn : row.winter;
    const float mix = season == kAutumn ? row.autumn_mix : row.winter_mix;
    LinearColour out{};
    for (std::size_t i = 0; i < 3; ++i)
        out[i] = base[i] + (k * colour[i] - base[i]) * mix;
    return out;
}

LinearColour seasonal_tint(SeasonalClass cls, const LinearColour& base, const SeasonWeights& weights) {
    LinearColour out{0, 0, 0};
    for (std::size_t season = 0; season < weights.size(); ++season) {
        const float w = weights[season];
        // This test also skips a weight that is not a number. The weights are not normalised, so
        // their sum scales the brightness.
        if (!(w > 0))
            continue;
        const LinearColour colour = season < kAutumn ? base : season_variant(cls, base, season);
        for (std::size_t i = 0; i < 3; ++i)
            out[i] += w * colour[i];
    }
    return out;
}

} // namespace quarn_client::window
