#pragma once
// A ground-cover species: small plants that are only drawn, never simulated, chosen per column
// from the cover field.

#include <array>
#include <cstdint>
#include <expected>

#include <quarn_voxel/cell.hpp>

#include <quarn_ecology/cover/cover_error.hpp>

namespace quarn_ecology::cover {

/// Fields in declaration order, the order the vegetation frame carries them in.
struct CoverSpecies {
    std::uint16_t id = 0;          ///< non-zero; shares the id space of the plant species
    std::uint16_t biome_mask = 0;  ///< bit n accepts terrain class n
    std::array<quarn_voxel::MaterialId, 4> soil{};
    std::uint8_t value_min = 0;    ///< accepted moisture band of the cover field
    std::uint8_t value_max = 0;
    std::int8_t temp_min = 0;      ///< accepted temperatures, degrees Celsius
    std::int8_t temp_max = 0;
    std::uint8_t form = 0;         ///< drawing form code
    std::uint16_t height = 0;      ///< quarter metres before scaling
    std::array<std::uint8_t, 4> season_colours{};  ///< palette index per season
    std::uint8_t accent = 0;       ///< second palette index
    bool evergreen = false;
    std::uint8_t density = 0;      ///< chance scale of a plant per column
    std::uint8_t water_min = 0;    ///< accepted range of the field's water code
    std::uint8_t water_max = 0;

    /// Error: InvalidSpecies, whichever rule failed (duplicate ids are the caller's to find).
    std::expected<void, CoverError> validate() const;

    friend bool operator==(const CoverSpecies&, const CoverSpecies&) = default;
};

} // namespace quarn_ecology::cover
