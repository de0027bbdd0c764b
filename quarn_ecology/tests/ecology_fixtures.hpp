#pragma once
// Small worlds for the ecology tests: hand-filled column maps and flat soil volumes.

#include <cstdint>

#include <quarn_voxel/brick.hpp>
#include <quarn_voxel/volume.hpp>
#include <quarn_worldgen/columns/arena_columns.hpp>

#include <quarn_ecology/living/vegetation_state.hpp>

namespace quarn_ecology::test {

/// A column map of `side` columns per edge, every column alike: ground at `height`, class
/// `cls`, the given moisture and temperature byte, a dry water plane.
inline quarn_worldgen::columns::ArenaColumns flat_columns(std::uint32_t side, std::uint8_t cls = 3,
                                                          std::uint8_t moisture = 128, std::uint8_t temperature = 160,
                                                          std::uint16_t height = 64) {
    quarn_worldgen::columns::ArenaColumns c;
    c.side = side;
    const std::size_t n = std::size_t{side} * side;
    c.heights.assign(n, height);
    c.classes.assign(n, cls);
    c.wetland.assign(n, 0);
    c.moisture.assign(n, moisture);
    c.temperatures.assign(n, temperature);
    c.water_distance.assign(n, 255);
    c.water_levels.assign(n, 0);
    c.mapped_water = true;
    return c;
}

/// A volume whose bricks x 0..bx, z 0..bz and y 0..=by are resident: `soil` in cells
/// y < ground, air above.
inline quarn_voxel::Volume flat_volume(std::int64_t bx, std::int64_t bz, std::int64_t ground,
                                       quarn_voxel::MaterialId soil, std::int64_t by = 1) {
    quarn_voxel::Volume v(quarn_core::VolumeId{1});
    for (std::int64_t y_brick = 0; y_brick <= by; ++y_brick) {
        std::vector<quarn_voxel::MaterialId> cells(quarn_voxel::kBrickCells, quarn_voxel::kAir);
        for (std::int64_t y = 0; y < 32; ++y)
            if (y_brick * 32 + y < ground)
                for (std::int64_t z = 0; z < 32; ++z)
                    for (std::int64_t x = 0; x < 32; ++x)
                        cells[static_cast<std::size_t>(x + 32 * y + 1024 * z)] = soil;
        const auto brick = quarn_voxel::Brick::from_cells_paletted(cells, quarn_voxel::Revision{1}, false);
        for (std::int64_t z = 0; z < bz; ++z)
            for (std::int64_t x = 0; x < bx; ++x)
                (void)v.insert_brick({x, y_brick, z}, brick);
    }
    return v;
}

} // namespace quarn_ecology::test

namespace quarn_ecology::test {

inline constexpr quarn_voxel::MaterialId kSoil = 2;
inline constexpr quarn_voxel::MaterialId kStone = 3;
inline constexpr quarn_voxel::MaterialId kWood = 5;
/// Ground cells are y < kGround, so plants stand at y = kGround.
inline constexpr std::int64_t kGround = 10;

/// A tree of height 8, crown 5, trunk 1 and form 1 (three tiers), growing a cell a second.
inline living::Species tree_species(std::uint16_t id = 1) {
    living::Species s;
    s.id = id;
    s.tree = true;
    s.biome_mask = 0x1FFF;
    s.soil = {kSoil, kSoil, kSoil, kSoil};
    s.value_max = 255;
    s.wood = kWood;
    s.trunk_width = 1;
    s.form = 1;
    s.height = 8;
    s.crown = 5;
    s.spacing = 6;
    s.grow_interval_ms = 1000;
    s.seed_interval_ms = 5000;
    return s;
}

/// A small plant of spacing 3.
inline living::Species small_species(std::uint16_t id = 2) {
    living::Species s = tree_species(id);
    s.tree = false;
    s.wood = 0;
    s.trunk_width = 0;
    s.form = 6;
    s.height = 2;
    s.crown = 1;
    s.spacing = 3;
    return s;
}

/// An arena of 128 columns with the tree and the small plant species.
inline living::VegetationState vegetation_state() {
    living::VegetationState s;
    s.seed = 0xC0FFEE;
    s.arena_size = 128;
    s.season_length_ms = 10'000'000;
    s.species = {tree_species(), small_species()};
    return s;
}

/// The state of `vegetation_state` over a flat soil world of 128 x 128 columns, ground y < 10.
struct FlatWorld {
    living::VegetationState state = vegetation_state();
    quarn_worldgen::columns::ArenaColumns columns = flat_columns(128);
    quarn_voxel::Volume terrain = flat_volume(4, 4, kGround, kSoil);
};

/// Writes one cell of a resident brick.
inline void write_cell(quarn_voxel::Volume& v, const quarn_voxel::GlobalCell& c, quarn_voxel::MaterialId m) {
    const auto split = c.split();
    auto brick = v.brick(split.brick);
    if (!brick || !brick->has_value())
        return;
    auto b = **brick;
    b.set_cell(split.local, m);
    (void)v.insert_brick(split.brick, std::move(b));
}

} // namespace quarn_ecology::test
