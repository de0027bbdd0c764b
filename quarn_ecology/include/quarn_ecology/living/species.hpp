#pragma once
// The plant species of a world with vegetation, and the seasons they are drawn in.

#include <array>
#include <cstdint>

#include <quarn_voxel/cell.hpp>

namespace quarn_ecology::living {

/// No growing time passes in Winter.
enum class SeasonOfYear : std::uint8_t { Spring = 0, Summer = 1, Autumn = 2, Winter = 3 };

/// One plant species. Fields in declaration order, the order the vegetation frame carries them in.
struct Species {
    std::uint16_t id = 0;
    bool tree = false;             ///< a woody plant drawn from its skeleton cells
    std::uint16_t biome_mask = 0;  ///< bit n accepts terrain class n
    std::array<quarn_voxel::MaterialId, 4> soil{};  ///< materials accepted under the root
    std::uint8_t value_min = 0;    ///< accepted moisture
    std::uint8_t value_max = 0;
    std::uint8_t water_min = 0;    ///< accepted water depth in cells at the root column
    std::uint8_t water_max = 0;
    quarn_voxel::MaterialId wood = 0;  ///< material of grown skeleton cells
    std::uint8_t trunk_width = 0;
    std::uint8_t form = 0;         ///< crown form code
    std::uint16_t height = 0;      ///< base trunk height in cells
    std::uint16_t crown = 0;       ///< branch length in cells
    std::uint16_t spacing = 0;     ///< planting spacing radius in columns
    bool evergreen = false;
    std::array<std::uint8_t, 4> season_colours{};  ///< palette index per season
    std::uint8_t accent = 0;
    std::uint64_t grow_interval_ms = 0;
    std::uint64_t seed_interval_ms = 0;

    friend bool operator==(const Species&, const Species&) = default;
};

} // namespace quarn_ecology::living
