/*
 * Turns the arena options into all a world needs to start: terrain bricks, standing water, springs
 * and sinks, planted vegetation and a spawn point. The generated columns drive every step, and a
 * column's height is its count of solid rows: height - 1 is the topmost solid row and height the
 * first row of air. build_arena generates the columns, finds dry ground, fills the bricks, plants
 * on them, and only then moves terrain, vegetation and columns into the result. Planting reads the
 * filled terrain and the water setup reads the columns, so neither may be moved out earlier.
 */
#include <brimlet_server/arena.hpp>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include <brimlet/game.hpp>
#include <quarn_core/splitmix.hpp>
#include <quarn_ecology/living/vegetation_state.hpp>
#include <quarn_sim/body_record.hpp>
#include <quarn_voxel/brick.hpp>
#include <quarn_voxel/volume.hpp>
#include <quarn_worldgen/columns/arena_spec.hpp>
#include <quarn_worldgen/columns/generate.hpp>
#include <quarn_worldgen/columns/terrain_class.hpp>

namespace brimlet_server {

namespace {

namespace living = quarn_ecology::living;
namespace wg = quarn_worldgen::columns;
using quarn_voxel::GlobalCell;
using quarn_voxel::MaterialId;

// The example palette's terrain materials.
constexpr MaterialId kStone = 1;
constexpr MaterialId kDirt = 2;
constexpr MaterialId kOakWood = 3;
constexpr MaterialId kGrass = 10;
constexpr MaterialId kLoam = 11;
constexpr MaterialId kSandstone = 13;
constexpr MaterialId kBedrock = 210;
constexpr MaterialId kSand = 212;
constexpr MaterialId kMud = 213;
constexpr MaterialId kMoss = 214;
constexpr MaterialId kGravel = 215;
constexpr MaterialId kClay = 216;
constexpr MaterialId kSnow = 217;
constexpr MaterialId kIce = 223;
constexpr MaterialId kCrackedIce = 224;

constexpr std::int64_t kSubsoilCells = 4;
// Air above the highest ground that trees, snow and placed cells may use, in bricks.
constexpr std::int64_t kHeadroomBricks = 2;
// Caps the volume at 512 rows. From a highest ground of 448 cells on, the headroom is less than
// the two bricks asked for.
constexpr std::int64_t kMaxBricksHigh = 16;
constexpr std::uint16_t kOak = 1;
constexpr std::uint16_t kPine = 2;
constexpr std::uint16_t kTuft = 3;
// One planting site every few columns, jittered, so the arena starts as a sparse wood.
constexpr std::int64_t kTreeGrid = 7;
constexpr std::int64_t kTuftGrid = 4;

// The material of a column's topmost solid row, and of the kSubsoilCells rows under it; stone
// follows below.
struct ClassSoil {
    MaterialId top;
    MaterialId sub;
};

// Per terrain class in value order: Meadow, Alpine, Swamp, Desert, Ocean, Beach, Riparian,
// TemperateForest, BorealForest, Scree, Snow, Steppe, PineForest.
constexpr ClassSoil kClassSoil[13] = {
    {kGrass, kDirt}, {kStone, kStone}, {kMud, kMud},   {kSand, kSandstone}, {kSand, kGravel},
    {kSand, kSand},  {kGrass, kClay},  {kGrass, kLoam}, {kMoss, kDirt},      {kGravel, kGravel},
    {kSnow, kStone}, {kLoam, kDirt},   {kMoss, kLoam},
};

// Indexes into the window's 32 foliage colours, one per season (spring, summer, autumn, winter):
// leaves and blades green while they grow, autumn gold and straw, winter blades dry straw. The
// pine's conifer green is one the window darkens in winter; an oak's winter entry is never drawn.
constexpr std::array<std::uint8_t, 4> kOakColours{3, 0, 4, 7};
constexpr std::array<std::uint8_t, 4> kPineColours{25, 25, 25, 25};
constexpr std::array<std::uint8_t, 4> kTuftColours{3, 1, 15, 8};

// The shared base of every species here. Values set in the body rather than passed in hold for
// oaks, pines and tufts alike unless tuft_species overrides them, so a change here reaches all
// three.
living::Species tree_species(std::uint16_t id, MaterialId wood, std::uint16_t height, std::uint16_t crown,
                             std::uint8_t form, bool evergreen, std::uint16_t biomes,
                             std::array<std::uint8_t, 4> colours) {
    living::Species s;
    s.id = id;
    s.tree = true;
    s.biome_mask = biomes;
    s.soil = {kGrass, kLoam, kMoss, kDirt};
    s.value_min = 0;
    s.value_max = 255;
    s.wood = wood;
    s.trunk_width = 1;
    s.form = form;
    s.height = height;
    s.crown = crown;
    s.spacing = 6;
    s.evergreen = evergreen;
    s.season_colours = colours;
    s.accent = 3;
    // A cell of wood a second: a tree visibly grows while a player watches.
    s.grow_interval_ms = 1000;
    s.seed_interval_ms = 120'000;
    return s;
}

// Starts from the tree settings and overrides what differs. The biome mask 0x1FFF has a bit for
// each of the thirteen terrain classes; clearing bit 4 leaves out Ocean.
living::Species tuft_species() {
    living::Species s = tree_species(kTuft, 0, 2, 1, 6, false, 0x1FFF & ~(1u << 4), kTuftColours);
    s.tree = false;
    s.trunk_width = 0;
    s.spacing = 3;
    s.seed_interval_ms = 60'000;
    return s;
}

// Sets one bit per class, at the class's numeric value: Meadow (0) and Swamp (2) give binary 101,
// which is 5. The thirteen classes fit the 16 bits.
std::uint16_t biome_bits(std::initializer_list<wg::TerrainClass> classes) {
    std::uint16_t bits = 0;
    for (const wg::TerrainClass c : classes)
        bits = static_cast<std::uint16_t>(bits | (1u << static_cast<unsigned>(c)));
    return bits;
}

// The species and settings with no organism planted yet. Seed, side and generator kind repeat what
// build_arena puts in its ArenaSpec, so the state describes the same arena as the columns.
living::VegetationState vegetation_state(const ArenaOptions& options) {
    using TC = wg::TerrainClass;
    living::VegetationState s;
    s.seed = options.seed;
    s.arena_size = options.side;
    s.generator = static_cast<std::uint8_t>(wg::GeneratorKind::Natural);
    s.season_length_ms = kSeasonMs;
    s.season_offset = options.season;
    s.species = {
        tree_species(kOak, kOakWood, 8, 5, 1, false,
                     biome_bits({TC::Meadow, TC::TemperateForest, TC::Riparian, TC::Steppe, TC::Swamp}), kOakColours),
        tree_species(kPine, kOakWood, 10, 3, 2, true,
                     biome_bits({TC::BorealForest, TC::PineForest, TC::Alpine, TC::Meadow}), kPineColours),
        tuft_species(),
    };
    return s;
}

// Fills whole bricks only, so the side is expected to be a multiple of 32. One cell buffer serves
// every brick; that works because the loops overwrite all of its cells each time.
quarn_voxel::Volume fill_terrain(const wg::ArenaColumns& columns, std::int64_t bricks_high) {
    quarn_voxel::Volume volume(quarn_sim::kTerrainVolumeId);
    const auto side = static_cast<std::int64_t>(columns.side);
    std::vector<MaterialId> cells(quarn_voxel::kBrickCells);
    for (std::int64_t bz = 0; bz < side / 32; ++bz)
        for (std::int64_t bx = 0; bx < side / 32; ++bx)
            for (std::int64_t by = 0; by < bricks_high; ++by) {
                bool any_solid = false;
                for (std::int64_t z = 0; z < 32; ++z)
                    for (std::int64_t x = 0; x < 32; ++x) {
                        // Brick and local position make the arena column: bx 2 and x 5 give column
                        // 69. Height and class hold for the whole column, so they are read once,
                        // outside the loop over y.
                        const std::size_t column = columns.clamped_index(bx * 32 + x, bz * 32 + z);
                        const std::int64_t height = columns.heights[column];
                        const std::uint8_t cls = columns.classes[column];
                        for (std::int64_t y = 0; y < 32; ++y) {
                            const MaterialId m = column_material(cls, height, by * 32 + y);
                            any_solid = any_solid || m != quarn_voxel::kAir;
                            // Brick order is x fastest, then y, then z: the cell (1, 2, 3) lies at
                            // 1 + 64 + 3072 = 3137.
                            cells[static_cast<std::size_t>(x + 32 * y + 1024 * z)] = m;
                        }
                    }
                // A brick of nothing but air is stored as uniform instead of paletted. It is still
                // inserted, so the grid has a brick at every coordinate up to the headroom's top.
                const quarn_voxel::Brick brick =
                    any_solid ? quarn_voxel::Brick::from_cells_paletted(cells, quarn_voxel::Revision{1}, false)
                              : quarn_voxel::Brick::uniform(quarn_voxel::kAir, quarn_voxel::Revision{1});
                // Fresh coordinates of a bounded grid: the volume takes every one.
                (void)volume.insert_brick({bx, by, bz}, brick);
            }
    return volume;
}

quarn_sim::column_water::ColumnWaterSetup water_setup(const wg::ArenaColumns& columns, std::int64_t bricks_high) {
    quarn_sim::column_water::ColumnWaterSetup water;
    const auto side = static_cast<std::int64_t>(columns.side);
    for (std::int64_t z = 0; z < side; ++z)
        for (std::int64_t x = 0; x < side; ++x) {
            const std::int64_t level = columns.water_level_at(x, z);
            const std::int64_t ground = columns.heights[columns.clamped_index(x, z)];
            // Both counts become row indexes: ground 10 and level 14 give 9, the topmost solid
            // row, and 13, the topmost water row, with water in rows 10 to 13. A level at or below
            // the ground adds no column.
            if (level > ground)
                water.initial_columns.push_back({x, z, ground - 1, level - 1});
        }
    // The first row above the volume. Springs and sinks at or beyond it, or below row 0, are
    // dropped: with 5 bricks the rows kept are 0 to 159.
    const std::int64_t top = bricks_high * 32;
    for (const wg::Spring& spring : columns.springs)
        if (spring.y >= 0 && spring.y < top)
            water.springs.push_back({GlobalCell{spring.x, spring.y, spring.z},
                                     std::clamp(static_cast<double>(spring.discharge), 0.0, 4.0)});
    for (const wg::Sink& sink : columns.sinks)
        if (sink.y >= 0 && sink.y < top)
            water.sinks.push_back({sink.x, sink.y, sink.z});
    water.bottom = 0;
    water.top = static_cast<std::int32_t>(top);
    return water;
}

// Trees and tufts on a jittered grid; the state's own rules decide which sites take one.
std::uint64_t plant(living::VegetationState& state, const wg::ArenaColumns& columns, const quarn_voxel::Volume& terrain,
                    std::uint64_t seed) {
    const auto side = static_cast<std::int64_t>(columns.side);
    std::uint64_t planted = 0;
    // The root is the first air cell above the ground. Each offset is below the grid size, so a
    // site stays in its own square: on the tree grid, gx 3 gives x from 21 to 27. The salt keeps
    // trees and tufts from sharing one jitter pattern.
    const auto site = [&](std::int64_t grid, std::int64_t gx, std::int64_t gz, std::uint64_t salt) {
        // gx goes into the high half so that squares (1, 2) and (2, 1) hash differently. The same
        // seed gives the same sites.
        const std::uint64_t h = quarn_core::mix64(seed ^ salt ^ (static_cast<std::uint64_t>(gx) << 32) ^
                                                  static_cast<std::uint64_t>(gz));
        const std::int64_t x = gx * grid + static_cast<std::int64_t>(h % static_cast<std::uint64_t>(grid));
        const std::int64_t z = gz * grid + static_cast<std::int64_t>((h >> 16) % static_cast<std::uint64_t>(grid));
        return GlobalCell{x, columns.heights[columns.clamped_index(x, z)], z};
    };
    for (std::int64_t gz = 0; gz * kTreeGrid < side; ++gz)
        for (std::int64_t gx = 0; gx * kTreeGrid < side; ++gx) {
            const GlobalCell root = site(kTreeGrid, gx, gz, 0x7133);
            // Pine is tried only where oak was refused, so a site takes at most one tree, and oak
            // comes first in Meadow, which both species list. Trees go before tufts and so get the
            // first choice of ground.
            if (state.plant(columns, terrain, kOak, root) || state.plant(columns, terrain, kPine, root))
                ++planted;
        }
    for (std::int64_t gz = 0; gz * kTuftGrid < side; ++gz)
        for (std::int64_t gx = 0; gx * kTuftGrid < side; ++gx)
            if (state.plant(columns, terrain, kTuft, site(kTuftGrid, gx, gz, 0x70f7)))
                ++planted;
    return planted;
}

// The dry column nearest the middle, searched in growing squares.
std::optional<GlobalCell> spawn_ground(const wg::ArenaColumns& columns) {
    const auto side = static_cast<std::int64_t>(columns.side);
    const std::int64_t mid = side / 2;
    // With r below mid, x and z stay within 1 and side - 1, inside the arena.
    for (std::int64_t r = 0; r < mid; ++r)
        for (std::int64_t dz = -r; dz <= r; ++dz)
            for (std::int64_t dx = -r; dx <= r; ++dx) {
                // Skips the inside of the square, which smaller radii have already searched: at r
                // 2 only 16 of the 25 columns are tested.
                if (std::max(std::abs(dx), std::abs(dz)) != r)
                    continue;
                const std::int64_t x = mid + dx, z = mid + dz;
                const std::int64_t height = columns.heights[columns.clamped_index(x, z)];
                // A height of at least 1 keeps the returned row, the topmost solid one, from going
                // below 0.
                if (height >= 1 && !columns.is_submerged(x, z) && columns.water_level_at(x, z) == 0)
                    return GlobalCell{x, height - 1, z};
            }
    return std::nullopt;
}

} // namespace

// Anything but a Generator error reads as missing dry ground, so a further kind of error needs its
// own branch here.
std::string ArenaError::message() const {
    if (const auto* generator = std::get_if<Generator>(&value))
        return "arena generation failed: " + generator->text;
    return "arena generation failed: no dry ground to spawn on";
}

// The order of the tests decides the thin columns: height 0 is all air without bedrock, and height
// 1 is bedrock alone, with no top soil. At height 20, row 0 is bedrock, 1 to 14 stone, 15 to 18
// subsoil and 19 the top.
quarn_voxel::MaterialId column_material(std::uint8_t terrain_class, std::int64_t height, std::int64_t y) {
    if (y >= height)
        return quarn_voxel::kAir;
    if (y == 0)
        return kBedrock;
    // Class values past the table's end take its last entry instead of reading beyond it.
    const ClassSoil& soil = kClassSoil[std::min<std::uint8_t>(terrain_class, 12)];
    if (y == height - 1)
        return soil.top;
    return y >= height - 1 - kSubsoilCells ? soil.sub : kStone;
}

std::expected<Arena, ArenaError> build_arena(const ArenaOptions& options) {
    const wg::TerrainPalette palette = [] {
        wg::TerrainPalette p{};
        // Numbers the roles from 1. fill_terrain does not read this palette: it takes materials
        // from column_material, by terrain class.
        for (std::size_t role = 0; role < p.size(); ++role)
            p[role] = static_cast<MaterialId>(role + 1);
        return p;
    }();
    const wg::ArenaSpec spec = wg::ArenaSpec::create(wg::GeneratorKind::Natural, options.seed, options.side, palette);
    auto columns = wg::generate(spec);
    if (!columns)
        return std::unexpected(ArenaError{ArenaError::Generator{columns.error().message()}});
    // max_element returns the end iterator for an empty range, which must not be dereferenced,
    // hence the separate zero.
    const std::uint16_t highest = columns->heights.size() == 0
                                      ? 0
                                      : *std::max_element(columns->heights.begin(), columns->heights.end());
    // A highest ground of 70 gives 70 / 32 + 1 + 2 = 5 bricks, or 160 rows.
    const std::int64_t bricks_high = std::min<std::int64_t>(kMaxBricksHigh, highest / 32 + 1 + kHeadroomBricks);
    // Searched before the terrain is filled, so an arena without dry ground fails before that work
    // is done.
    const auto ground = spawn_ground(*columns);
    if (!ground)
        return std::unexpected(ArenaError{ArenaError::NoDryGround{}});

    quarn_voxel::Volume terrain = fill_terrain(*columns, bricks_high);
    living::VegetationState vegetation = vegetation_state(options);
    const std::uint64_t planted = plant(vegetation, *columns, terrain, options.seed);

    quarn_physics::PhysicsRegionSettings physics;
    physics.solver_iterations = 4;
    physics.solver_substeps = 1;
    // One physics step lasts one world tick at 60 ticks a second; the two have to change together.
    physics.dt = 1.0f / 60.0f;
    physics.disable_ccd = true;
    const auto side = static_cast<std::int64_t>(options.side);
    quarn_sim::WorldSetup setup{
        .terrain = quarn_sim::TerrainSetup{std::move(terrain), brimlet::game::brimlet_palette(), physics,
                                           quarn_sim::CellBounds{{0, 0, 0}, {side - 1, bricks_high * 32 - 1, side - 1}},
                                           0},
        .column_water = water_setup(*columns, bricks_high),
        .vegetation = std::move(vegetation),
        .intent_capacity = 256,
        .seed = options.seed,
        .intent_stale_limit = 3,
        .whole_terrain_collider = false,
        .start_water_workers = true,
        .short_weather = options.snowy,
    };
    Arena arena{std::move(*columns), std::move(setup), {}, *ground, planted};
    // Cells are a quarter metre wide. The point is the middle of the ground cell's top face:
    // ground (128, 19, 128) gives (32.125, 5.0, 32.125).
    arena.spawn = {(static_cast<double>(ground->x) + 0.5) * 0.25, static_cast<double>(ground->y + 1) * 0.25,
                   (static_cast<double>(ground->z) + 0.5) * 0.25};
    return arena;
}

/// The ice the world lays on still water in winter: the palette's ice and cracked ice.
quarn_sim::IceSettings ice_settings() {
    // Only the two materials are set; every other setting keeps its default.
    quarn_sim::IceSettings ice;
    ice.ice_material = kIce;
    ice.cracked_material = kCrackedIce;
    return ice;
}

} // namespace brimlet_server
