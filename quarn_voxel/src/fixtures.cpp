/*
 * Builds the named, repeatable voxel scenes and the table that finds them by name. Most builders
 * stack boxes, each applied as its own edit, so a later box overwrites an earlier one and the
 * order of calls matters; others insert whole bricks first or gather many cells into one plan.
 * Each step goes through QUARN_EXPECT with a text naming the scene or step. Materials 1 and 2 are
 * the solid ones.
 */
#include <quarn_voxel/fixtures.hpp>

#include <array>
#include <vector>

#include <quarn_core/expect.hpp>
#include <quarn_core/splitmix.hpp>

namespace quarn_voxel::fixtures {

namespace {

constexpr MaterialId kSolidA = 1;
constexpr MaterialId kSolidB = 2;

constexpr VolumeBounds kTwoCube{{0, 0, 0}, {1, 1, 1}};
constexpr VolumeBounds kRegions{{0, 0, 0}, {31, 15, 31}};
constexpr VolumeBounds kEnvelope{{0, 0, 0}, {7, 3, 7}};

void apply(Volume& volume, const EditPlan& plan, const char* expectation) {
    QUARN_EXPECT(volume.apply_edit_plan(plan).has_value(), expectation);
}

void box(Volume& volume, VolumeId id, GlobalCell a, GlobalCell b, MaterialId material, const char* expectation) {
    const auto plan = EditPlan::fill_box(id, a, b, material);
    QUARN_EXPECT(plan.has_value(), expectation);
    apply(volume, *plan, expectation);
}

GlobalCell shifted(GlobalCell c, GlobalCell by) { return {c.x + by.x, c.y + by.y, c.z + by.z}; }

/// The three boxes of one region (ground, pillar, deck), moved by `offset`.
void region(Volume& volume, VolumeId id, GlobalCell offset, const char* expectation) {
    // The ground fills y 0 to 3, the pillar 4 to 9 and the deck 10 to 11, so the pillar alone
    // joins deck and ground.
    box(volume, id, shifted({0, 0, 0}, offset), shifted({23, 3, 7}, offset), kSolidA, expectation);
    box(volume, id, shifted({10, 4, 3}, offset), shifted({11, 9, 4}, offset), kSolidA, expectation);
    box(volume, id, shifted({4, 10, 3}, offset), shifted({20, 11, 4}, offset), kSolidA, expectation);
}

/// The top of the g1 ground at global x for the ramp columns: 45, descending to 33 at x = 211.
std::int64_t ramp_top(std::int64_t x) {
    const std::int64_t along = x - 180;
    // Outside x 180 to 211 the top is flat again, so x 212 jumps back to 45. Inside, the division
    // truncates: x 195 gives 45 - 180 / 31 = 40.
    if (along < 0 || along > 31)
        return 45;
    return 45 - (12 * along) / 31;
}

/// A g1 surface brick (brick y 1, global y 32..63) whose columns with local z 4..19 follow the
/// ramp when `ramp_brick_x` is given, flat otherwise.
Brick surface_brick(std::optional<std::int64_t> ramp_brick_x) {
    std::vector<MaterialId> cells(kBrickCells, kAir);
    for (std::uint32_t z = 0; z < kBrickEdge; ++z) {
        for (std::uint32_t x = 0; x < kBrickEdge; ++x) {
            const bool ramp = ramp_brick_x && z >= 4 && z <= 19;
            const std::int64_t top = ramp ? ramp_top(*ramp_brick_x * 32 + x) : 45;
            for (std::uint32_t m = 0; m < kBrickEdge; ++m) {
                const std::int64_t y = 32 + static_cast<std::int64_t>(m);
                // For a flat top of 45, y 32 to 44 is kSolidA, y 45 is the single kSolidB layer,
                // and y 46 to 63 is air.
                const MaterialId material = top >= y + 1 ? kSolidA : top == y ? kSolidB : kAir;
                // x varies fastest, then y, then z; from_cells gets the cells in this order.
                cells[x + kBrickEdge * m + kBrickEdge * kBrickEdge * z] = material;
            }
        }
    }
    return Brick::from_cells(cells, Revision{1}, true, true);
}

void insert(Volume& volume, BrickCoord coord, Brick brick, const char* expectation) {
    QUARN_EXPECT(volume.insert_brick(coord, std::move(brick)).has_value(), expectation);
}

} // namespace

// A deck at y 8 to 9 rests on a floor at y 0 to 1 through one pillar two cells wide, so removing a
// layer of the pillar cuts the deck loose. The last box writes air above it all.
Volume bridge_scene(VolumeId id) {
    Volume volume(id);
    const char* text = "bridge scene edit";
    box(volume, id, {0, 0, 0}, {23, 1, 3}, kSolidA, text);
    box(volume, id, {10, 2, 1}, {11, 7, 2}, kSolidA, text);
    box(volume, id, {4, 8, 1}, {20, 9, 2}, kSolidA, text);
    box(volume, id, {0, 10, 0}, {23, 15, 3}, kAir, text);
    return volume;
}

// The same shape moved so that the pillar covers x 31 and 32, the last cell of one brick and the
// first of the next. A cut through it therefore touches two bricks.
Volume cross_brick_bridge(VolumeId id) {
    Volume volume(id);
    const char* text = "cross-brick bridge scene edit";
    box(volume, id, {20, 0, 0}, {44, 1, 3}, kSolidA, text);
    box(volume, id, {31, 2, 1}, {32, 6, 2}, kSolidA, text);
    box(volume, id, {22, 7, 1}, {42, 8, 2}, kSolidA, text);
    box(volume, id, {20, 9, 0}, {44, 15, 3}, kAir, text);
    return volume;
}

// Everything fits in the single brick at the origin. The air goes in first, since written later it
// would erase the column and the block.
Volume checkerboard_split(VolumeId id) {
    Volume volume(id);
    box(volume, id, {0, 2, 0}, {31, 31, 31}, kAir, "air envelope edit");
    box(volume, id, {0, 0, 0}, {31, 1, 31}, kSolidA, "floor edit");
    box(volume, id, {15, 2, 15}, {16, 7, 16}, kSolidA, "column edit");
    EditPlan block(id);
    for (std::int64_t z = 4; z <= 27; ++z)
        for (std::int64_t y = 8; y <= 31; ++y)
            for (std::int64_t x = 4; x <= 27; ++x)
                block.push({x, y, z}, ((x ^ y ^ z) & 1) != 0 ? kSolidB : kSolidA);
    apply(volume, block, "checkerboard block edit");
    return volume;
}

// Fills a 64-cell cube of eight bricks from one plan, so each brick is edited once. The column
// covers 28 to 35 in x and z, across the brick border at 32, and is the only link between floor
// and block.
Volume bulk_split_scene(VolumeId id) {
    Volume volume(id, kTwoCube);
    for (std::int64_t z = 0; z <= 1; ++z)
        for (std::int64_t y = 0; y <= 1; ++y)
            for (std::int64_t x = 0; x <= 1; ++x)
                insert(volume, {x, y, z}, Brick::uniform(kAir, Revision{1}), "in bounds");

    EditPlan plan(id);
    for (std::int64_t z = 0; z <= 63; ++z) {
        for (std::int64_t x = 0; x <= 63; ++x) {
            plan.push({x, 0, z}, kSolidA);
            plan.push({x, 1, z}, kSolidA);
        }
    }
    for (std::int64_t z = 28; z <= 35; ++z)
        for (std::int64_t y = 2; y <= 13; ++y)
            for (std::int64_t x = 28; x <= 35; ++x)
                plan.push({x, y, z}, kSolidA);
    for (std::int64_t z = 6; z <= 59; ++z) {
        for (std::int64_t y = 14; y <= 59; ++y) {
            for (std::int64_t x = 6; x <= 59; ++x) {
                // The material depends on the position alone, so each build gives the same cells.
                // The products wrap as unsigned arithmetic, and the low bit of the mix picks
                // material 1 or 2.
                const std::uint64_t h = static_cast<std::uint64_t>(x) * 0x9E3779B97F4A7C15ull +
                                        static_cast<std::uint64_t>(y) * 0xC2B2AE3D27D4EB4Full +
                                        static_cast<std::uint64_t>(z) * 0x165667B19E3779F9ull;
                plan.push({x, y, z}, static_cast<MaterialId>(1 + (quarn_core::mix64(h) & 1)));
            }
        }
    }
    apply(volume, plan, "bulk-split scene edit");
    return volume;
}

// The regions cover x and z 0 to 23 and 0 to 7, then 72 to 95 and 72 to 79, so only air lies
// between them. The envelope ends exactly at the far corner of the second.
Volume separated_regions(VolumeId id) {
    Volume volume(id, kRegions);
    box(volume, id, {0, 0, 0}, {95, 19, 79}, kAir, "separated-regions air envelope");
    for (const GlobalCell offset : {GlobalCell{0, 0, 0}, GlobalCell{72, 0, 72}})
        region(volume, id, offset, "separated-regions scene edit");
    return volume;
}

// Causeway and apron fill the gaps beside the two regions, so the ground runs unbroken from x 0 to
// 583 with a pillar and deck near x 0 and another near x 440.
Volume far_scene(VolumeId id) {
    Volume volume(id, kRegions);
    box(volume, id, {0, 0, 0}, {583, 19, 7}, kAir, "far-scene air envelope");
    box(volume, id, {24, 0, 0}, {439, 3, 7}, kSolidA, "far-scene causeway");
    box(volume, id, {464, 0, 0}, {583, 3, 7}, kSolidA, "far-scene landing apron");
    for (const GlobalCell offset : {GlobalCell{0, 0, 0}, GlobalCell{440, 0, 0}})
        region(volume, id, offset, "far-scene region edit");
    return volume;
}

// The floor rises by two cells at x 88. Below that x, y 4 and 5 are never written, but they share
// bricks with the floor and read as air because new bricks start as air.
Volume walk_arena(VolumeId id) {
    Volume volume(id);
    const char* text = "walk arena edit";
    box(volume, id, {0, 0, 0}, {119, 3, 15}, kSolidA, text);
    box(volume, id, {88, 4, 0}, {119, 5, 15}, kSolidA, text);
    box(volume, id, {0, 6, 0}, {119, 13, 15}, kAir, text);
    return volume;
}

// Inserts all 8 * 4 * 8 = 256 bricks of the envelope: solid below y 32, a surface layer, then air.
// The ramp spans x 180 to 211 and so needs its own bricks at x 5 and 6.
Volume g1_full_envelope(VolumeId id) {
    Volume volume(id, kEnvelope);
    for (std::int64_t x = 0; x <= 7; ++x)
        for (std::int64_t z = 0; z <= 7; ++z)
            insert(volume, {x, 0, z}, Brick::uniform(kSolidA, Revision{1}), "g1 bedrock brick insert");
    for (std::int64_t y = 2; y <= 3; ++y)
        for (std::int64_t x = 0; x <= 7; ++x)
            for (std::int64_t z = 0; z <= 7; ++z)
                insert(volume, {x, y, z}, Brick::uniform(kAir, Revision{1}), "g1 sky brick insert");
    const Brick flat = surface_brick(std::nullopt);
    for (std::int64_t x = 0; x <= 7; ++x) {
        for (std::int64_t z = 0; z <= 7; ++z) {
            const bool ramp = z == 3 && (x == 5 || x == 6);
            insert(volume, {x, 1, z}, ramp ? surface_brick(x) : flat, "g1 surface brick insert");
        }
    }
    // The upright shell starts at y 46, right on the ground top of 45. The second begins at x 40
    // against its side at x 39 and hangs clear of the ground, held by that contact alone.
    hollow_shell(volume, id, {24, 46, 32}, {39, 93, 47});
    hollow_shell(volume, id, {40, 64, 36}, {103, 71, 43});
    return volume;
}

void hollow_shell(Volume& volume, VolumeId id, GlobalCell min, GlobalCell max) {
    box(volume, id, min, max, kSolidA, "hollow shell outer edit");
    const GlobalCell inner_min{min.x + 1, min.y + 1, min.z + 1};
    const GlobalCell inner_max{max.x - 1, max.y - 1, max.z - 1};
    // The test is needed because fill_box sorts its corners. For a shell from 5 to 6 the interior
    // would run from 6 to 5, be taken as 5 to 6, and clear the walls as well.
    if (inner_min.x <= inner_max.x && inner_min.y <= inner_max.y && inner_min.z <= inner_max.z)
        box(volume, id, inner_min, inner_max, kAir, "hollow shell interior edit");
}

std::span<const FixtureScene> fixture_scenes() {
    // The bounds in each row must match those its builder gives the volume, with nullopt for a
    // volume built without bounds. Being static, the table outlives the returned span and the
    // pointers into it.
    static const std::array<FixtureScene, 9> kScenes = {{
        {"bridge-cut", &bridge_scene, std::nullopt},
        {"cross-bridge-cut", &cross_brick_bridge, std::nullopt},
        {"checkerboard-split", &checkerboard_split, std::nullopt},
        {"bulk-split", &bulk_split_scene, kTwoCube},
        {"separated-regions", &separated_regions, kRegions},
        {"separated-regions-far", &far_scene, kRegions},
        {"g4-workload", &separated_regions, kRegions},
        {"walk", &walk_arena, std::nullopt},
        {"g1-full-envelope", &g1_full_envelope, kEnvelope},
    }};
    return kScenes;
}

// Names must match exactly; an unknown name gives null, which the caller has to check.
const FixtureScene* find_fixture_scene(std::string_view name) {
    for (const FixtureScene& scene : fixture_scenes())
        if (scene.name == name)
            return &scene;
    return nullptr;
}

} // namespace quarn_voxel::fixtures
