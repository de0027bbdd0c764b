/*
 * Checks a species record before use: it is accepted whole or refused as InvalidSpecies, without
 * telling which rule failed.
 */
#include <quarn_ecology/cover/cover_species.hpp>

#include <algorithm>

namespace quarn_ecology::cover {

namespace {

// The cover forms among the plant shapes.
constexpr std::array<std::uint8_t, 8> kCoverForms{6, 9, 11, 12, 18, 19, 20, 21};

} // namespace

std::expected<void, CoverError> CoverSpecies::validate() const {
    // The mask limit 8191 leaves thirteen bits, one each for class codes 0 to 12. Equal minimum
    // and maximum are allowed and admit a single value.
    const bool ok = id != 0 && biome_mask >= 1 && biome_mask <= 8191 &&
                    std::find(kCoverForms.begin(), kCoverForms.end(), form) != kCoverForms.end() && height >= 1 &&
                    height <= 64 && density != 0 && value_min <= value_max && temp_min <= temp_max &&
                    water_min <= water_max &&
                    std::all_of(season_colours.begin(), season_colours.end(), [](std::uint8_t c) { return c <= 31; }) &&
                    accent <= 31;
    if (!ok)
        return std::unexpected(CoverError::InvalidSpecies);
    return {};
}

} // namespace quarn_ecology::cover
