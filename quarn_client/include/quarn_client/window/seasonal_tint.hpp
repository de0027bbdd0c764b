#pragma once
// Seasonal recolouring of vegetation materials: each material carries one seasonal class, and its
// albedo is mixed from its base colour and an autumn and a winter variant by the season weights.

#include <array>
#include <cstdint>
#include <string_view>

namespace quarn_client::window {

/// One byte per renderer material.
enum class SeasonalClass : std::uint8_t { Grass = 0, Moss = 1, Foliage = 2, WinterDarkened = 3, NotSeasonal = 4 };

/// Spring, summer, autumn, winter; not normalised.
using SeasonWeights = std::array<float, 4>;
using LinearColour = std::array<float, 3>;

inline constexpr std::size_t kAutumn = 2;
inline constexpr std::size_t kWinter = 3;

/// The word before the first '.' (the whole name without one), compared exactly: "grass",
/// "moss", "foliage"; anything else is not seasonal.
SeasonalClass seasonal_class_of(std::string_view material_name);

/// Sum of weight × colour over the seasons of positive weight: the base colour for spring and
/// summer, the season's variant for autumn and winter.
LinearColour seasonal_tint(SeasonalClass cls, const LinearColour& base, const SeasonWeights& weights);

/// The autumn (2) or winter (3) variant of the base colour; any other season gives the base.
LinearColour season_variant(SeasonalClass cls, const LinearColour& base, std::size_t season);

} // namespace quarn_client::window
