/*
 * Checks how plants and ground cover become cube instances, from finding the ground up to the
 * worker thread. A FoliageBuilder takes a request with a vegetation frame, the meshed bricks, a
 * viewer position and an optional terrain copy, and gets its cubes through a replaceable set of
 * collector functions. The builder and worker tests plug in fakes that count calls and return
 * prepared cubes, so filtering, caching and shutdown can be seen from outside. The last tests run
 * the real ecology collectors. Terrain cells are 0.25 m wide, so cube centres in metres have to be
 * divided by 0.25 to find their cell.
 */
#include <quarn_client/window/bridge/foliage.hpp>

#include <cmath>
#include <cstdlib>
#include <numbers>
#include <thread>

#include <gtest/gtest.h>

#include <quarn_voxel/edit_plan.hpp>

namespace qw = quarn_client::window;
namespace qv = quarn_voxel;
namespace eco = quarn_ecology;

namespace {

constexpr qv::MaterialId kFoliageGround = 7;

/// Bricks (0, 0, 0) and (0, 1, 0) of air with the column cells 0..floor_top solid under x, z 0..3.
qv::Volume foliage_terrain(std::int64_t floor_top) {
    // With floor_top 3 the cells 0 to 3 are solid and the surface is reported at y 4, which is 1.0
    // m.
    qv::Volume volume(qv::VolumeId{1});
    for (const qv::BrickCoord b : {qv::BrickCoord{0, 0, 0}, qv::BrickCoord{0, 1, 0}})
        EXPECT_TRUE(volume.insert_brick(b, qv::Brick::uniform(qv::kAir, qv::Revision{1})).has_value());
    qv::EditPlan plan(qv::VolumeId{1});
    for (std::int64_t x = 0; x < 4; ++x)
        for (std::int64_t z = 0; z < 4; ++z)
            for (std::int64_t y = 0; y <= floor_top; ++y)
                plan.push({{x, y, z}, kFoliageGround});
    // A fatal ASSERT cannot be used in a function that returns a value, so a refused edit is
    // recorded as a failure and the volume is returned anyway.
    EXPECT_TRUE(volume.apply_edit_plan(plan).has_value());
    return volume;
}

// The bricks that count as having a mesh. Ground and organisms outside this set must be ignored,
// even where the volume holds data.
const std::set<qv::BrickCoord> kFoliageMeshed{{0, 0, 0}, {0, 1, 0}};

// Call counters and prepared results shared between a test and the collector lambdas. A test fills
// plants and cover before building and reads the counters afterwards.
struct FoliageFakes {
    int decodes = 0;
    int cover_calls = 0;
    int plant_calls = 0;
    std::size_t organisms_seen = 0;
    std::vector<qw::PlantCube> plants;
    std::vector<qw::PlantCube> cover;
};

// Replaces three collectors and keeps the rest from none(). Each lambda owns a reference to the
// fakes, so they live as long as some copy of the collectors does; the worker test uses this to
// see when the thread has let go.
qw::FoliageCollectors foliage_collectors(std::shared_ptr<FoliageFakes> fakes) {
    qw::FoliageCollectors c = qw::FoliageCollectors::none();
    c.decode_cover_field = [fakes](std::uint32_t side, std::span<const std::uint8_t>)
        -> std::expected<eco::cover::CoverField, qw::CoverFieldError> {
        // The bytes are ignored and decoding always succeeds, so the count shows only how often
        // the builder asked for it.
        ++fakes->decodes;
        eco::cover::CoverField f;
        f.side = side;
        return f;
    };
    c.collect_plant_cubes = [fakes](const eco::living::VegetationVisual& frame, std::array<float, 3>, float, float) {
        ++fakes->plant_calls;
        // Records the frame as the builder hands it over, after organisms without a meshed brick
        // were taken out.
        fakes->organisms_seen = frame.organisms.size();
        return fakes->plants;
    };
    c.collect_cover_cubes = [fakes](const eco::cover::CoverField&, std::span<const eco::cover::CoverSpecies>,
                                    std::uint64_t, std::uint8_t, std::array<float, 3>, float, const qw::GroundProbe&,
                                    const qw::DisturbedLookup&, std::size_t limit) {
        ++fakes->cover_calls;
        // The builder has to pass its own cap on cover cubes; the fake does not apply it.
        EXPECT_EQ(limit, 48'000u);
        return fakes->cover;
    };
    return c;
}

std::shared_ptr<eco::living::VegetationVisual> foliage_frame_with_cover() {
    auto frame = std::make_shared<eco::living::VegetationVisual>();
    // One species is enough to make the builder collect cover. A test that wants plants only
    // clears this list.
    frame->cover_species.emplace_back();
    frame->cover_field.side = 4;
    frame->cover_field.bytes = {1, 2, 3};
    eco::living::OrganismVisual on_ground;
    on_ground.root = {1, 5, 1};
    eco::living::OrganismVisual unmeshed;
    unmeshed.root = {100, 5, 100};
    frame->organisms = {on_ground, unmeshed};
    return frame;
}

// The final 2 is the cube's material number, to which the builder adds its base offset.
qw::PlantCube foliage_cube(std::array<float, 3> centre, float size, float yaw = 0) {
    return {centre, {size, size, size}, yaw, 0, 2};
}

} // namespace

TEST(FoliageRotation, YawAndTilt) {
    // Quaternions are in x, y, z, w order and hold the half angle: a quarter turn about y gives
    // sin 45° = cos 45° = 0.7071 in y and w.
    const auto q = qw::plant_rotation(std::numbers::pi_v<float> / 2, 0);
    EXPECT_NEAR(q[0], 0.0f, 1e-7f);
    EXPECT_NEAR(q[1], 0.70710677f, 1e-7f);
    EXPECT_NEAR(q[2], 0.0f, 1e-7f);
    EXPECT_NEAR(q[3], 0.70710677f, 1e-7f);
    EXPECT_EQ(qw::plant_rotation(0, 0), (std::array<float, 4>{0, 0, 0, 1}));
}

TEST(FoliageGround, FindsTheSurfaceNearTheHint) {
    const qv::Volume terrain = foliage_terrain(3);
    struct Row {
        std::int64_t x, hint;
        std::optional<std::int64_t> y;
    };
    // Starting above, on or below the surface leads to the same y 4. The search has a limit: from
    // 47 cells above the surface it is still found, from 48 it is not. Column 100 lies outside the
    // meshed bricks.
    for (const Row& r : {Row{1, 10, 4}, Row{1, 0, 4}, Row{1, 4, 4}, Row{1, 4 + 48, std::nullopt}, Row{1, 4 + 47, 4},
                         Row{100, 10, std::nullopt}}) {
        std::int64_t hint = r.hint;
        const auto got = qw::ground_below(terrain, kFoliageMeshed, r.x, 1, hint);
        ASSERT_EQ(got.has_value(), r.y.has_value()) << r.x << " " << r.hint;
        if (got) {
            EXPECT_EQ(got->first, *r.y);
            EXPECT_EQ(got->second, kFoliageGround);
            // The hint is also an output. A successful search leaves the found height in it, as a
            // start for the next column.
            EXPECT_EQ(hint, *r.y);
        }
    }
    std::int64_t hint = 10;
    EXPECT_FALSE(qw::ground_below(terrain, {{0, 1, 0}}, 1, 1, hint));  // the ground's brick has no mesh
}

TEST(FoliageGround, MovedSurfaceSettlesForThreeSecondsUnlessDisturbed) {
    auto now = std::chrono::steady_clock::time_point(std::chrono::seconds(100));
    // The clock reads the local variable by reference, so the test moves time forward by changing
    // now, without sleeping.
    qw::FoliageBuilder builder(0, qw::FoliageCollectors::none(), [&now] { return now; });
    const qv::Volume low = foliage_terrain(3);
    const qv::Volume high = foliage_terrain(5);
    const qw::DisturbedLookup none = [](std::int64_t, std::int64_t) { return false; };
    const qw::DisturbedLookup trampled = [](std::int64_t x, std::int64_t) { return x == 2; };
    std::int64_t hint = 10;
    // The first probe of a column records its height and answers at once; only a later change has
    // to settle.
    for (std::int64_t x : {1, 2})
        ASSERT_TRUE(builder.cover_ground_probe(low, kFoliageMeshed, none, hint, x, 1));
    // The surface has moved from 4 to 6, so column 1 gives no ground until the new height has
    // stood for three seconds.
    EXPECT_FALSE(builder.cover_ground_probe(high, kFoliageMeshed, none, hint, 1, 1));
    // A disturbed column skips the wait and reports the new height immediately.
    EXPECT_EQ(builder.cover_ground_probe(high, kFoliageMeshed, trampled, hint, 2, 1)->first, 6);
    now += std::chrono::milliseconds(2999);
    // Probing during the wait must not restart it: one millisecond later, 3,000 ms after the
    // change was first seen, the ground is back.
    EXPECT_FALSE(builder.cover_ground_probe(high, kFoliageMeshed, none, hint, 1, 1));
    now += std::chrono::milliseconds(1);
    EXPECT_EQ(builder.cover_ground_probe(high, kFoliageMeshed, none, hint, 1, 1)->first, 6);
    EXPECT_EQ(builder.cover_ground_probe(high, kFoliageMeshed, none, hint, 1, 1)->first, 6);
}

TEST(FoliageBuild, PlantsAreFilteredAgainstTheTerrainCopyOnly) {
    auto fakes = std::make_shared<FoliageFakes>();
    // Cell (0, 0, 0) is solid, so the first cube is buried. The second is the same cube turned by
    // 0.1, the third spans two solid cells per axis, and the fourth floats at cell height 20.
    fakes->plants = {foliage_cube({0.125f, 0.125f, 0.125f}, 0.25f), foliage_cube({0.125f, 0.125f, 0.125f}, 0.25f, 0.1f),
                     foliage_cube({0.25f, 0.25f, 0.25f}, 0.5f), foliage_cube({0.125f, 5.125f, 0.125f}, 0.25f)};
    qw::FoliageBuilder builder(100, foliage_collectors(fakes));
    auto frame = foliage_frame_with_cover();
    frame->cover_species.clear();

    // Without a terrain copy there is nothing to test against, so all four cubes pass. The
    // material is the base 100 plus the cube's own 2.
    qw::FoliageRequest request{frame, kFoliageMeshed, 1, {1, 2, 1}, std::nullopt};
    const auto without = builder.build(request);
    EXPECT_EQ(without.size(), 4u);
    EXPECT_EQ(fakes->organisms_seen, 1u);  // the organism over the unmeshed brick is gone
    EXPECT_EQ(without[0].material, 102u);

    request.terrain = foliage_terrain(3);
    const auto with = builder.build(request);
    // The two axis-aligned cubes inside solid ground are dropped. The turned one stays although
    // its centre is buried, recognisable by the half angle 0.05 in its rotation.
    ASSERT_EQ(with.size(), 2u);
    EXPECT_NEAR(with[0].rotation[1], std::sin(0.05f), 1e-7f);  // the turned cube stays
    EXPECT_EQ(with[1].offset[1], 5.125f);

    request.resident_chunks.clear();
    builder.build(request);
    EXPECT_EQ(fakes->organisms_seen, 0u);
}

TEST(FoliageBuild, CoverIsCachedAndCanBeSwitchedOff) {
    auto fakes = std::make_shared<FoliageFakes>();
    // Both cubes sit in cell height 4, directly on the floor, so the terrain filter leaves them
    // in.
    fakes->cover = {foliage_cube({1.125f, 1.125f, 1.125f}, 0.25f), foliage_cube({2.125f, 1.125f, 2.125f}, 0.25f)};
    fakes->plants = {foliage_cube({3.125f, 9.125f, 3.125f}, 0.5f)};
    qw::FoliageBuilder builder(0, foliage_collectors(fakes));
    auto frame = foliage_frame_with_cover();
    qw::FoliageRequest request{frame, kFoliageMeshed, 1, {1, 2, 1}, foliage_terrain(3)};

    const auto first = builder.build(request);
    ASSERT_EQ(first.size(), 3u);  // the plant first, then the cover
    EXPECT_EQ(first[0].offset[1], 9.125f);
    // Cover is collected again only when the viewer enters another 2 m cell: x 1.0 and 1.5 share
    // cell 0, while 2.5 is in cell 1. The decoded field is kept across that move, since it does
    // not depend on the viewer.
    request.viewer = {1.5f, 2, 1.5f};  // same 2 m cell
    builder.build(request);
    EXPECT_EQ(fakes->decodes, 1);
    EXPECT_EQ(fakes->cover_calls, 1);
    request.viewer = {2.5f, 2, 1.5f};
    builder.build(request);
    EXPECT_EQ(fakes->decodes, 1);
    EXPECT_EQ(fakes->cover_calls, 2);

    // A copy with one byte more stands for a new field from the server, which must not be answered
    // from the cached decode.
    auto changed = std::make_shared<eco::living::VegetationVisual>(*frame);
    changed->cover_field.bytes.push_back(4);
    request.source = changed;
    builder.build(request);
    EXPECT_EQ(fakes->decodes, 2);

    // The variable is read during the build, as the builder already exists here. It is removed
    // right afterwards because the next check also expects one cube and would otherwise pass for
    // the wrong reason.
    ASSERT_EQ(::setenv("QUARN_NO_COVER", "", 1), 0);
    const auto off = builder.build(request);
    ::unsetenv("QUARN_NO_COVER");
    EXPECT_EQ(off.size(), 1u);

    request.terrain.reset();
    EXPECT_EQ(builder.build(request).size(), 1u);  // no terrain copy: plants only
}

TEST(FoliageBuild, UndecodableFieldGivesNoCover) {
    auto fakes = std::make_shared<FoliageFakes>();
    fakes->cover = {foliage_cube({1.125f, 1.125f, 1.125f}, 0.25f)};
    auto collectors = foliage_collectors(fakes);
    collectors.decode_cover_field = [](std::uint32_t, std::span<const std::uint8_t>)
        -> std::expected<eco::cover::CoverField, qw::CoverFieldError> {
        return std::unexpected(qw::CoverFieldError{qw::CoverFieldError::Refused{eco::cover::CoverError::Truncated}});
    };
    qw::FoliageBuilder builder(0, collectors);
    qw::FoliageRequest request{foliage_frame_with_cover(), kFoliageMeshed, 1, {1, 2, 1}, foliage_terrain(3)};
    EXPECT_TRUE(builder.build(request).empty());
    // A refused field must stop before the collector, which would otherwise run on a field that
    // does not exist.
    EXPECT_EQ(fakes->cover_calls, 0);
}

TEST(FoliageWorker, AnswersWithTheIdAndEndsWhenTheWindowCloses) {
    auto fakes = std::make_shared<FoliageFakes>();
    fakes->plants = {foliage_cube({3.125f, 9.125f, 3.125f}, 0.25f)};
    // The test gives up its own reference below, leaving the worker's collectors as the only
    // owners. The weak pointer then expires exactly when the thread has destroyed them.
    std::weak_ptr<FoliageFakes> watch = fakes;
    auto started = qw::spawn_foliage_worker(5, foliage_collectors(fakes));
    fakes.reset();
    ASSERT_TRUE(started.has_value());
    auto& [requests, replies] = *started;
    ASSERT_TRUE(requests.try_send(qw::FoliageRequest{foliage_frame_with_cover(), kFoliageMeshed, 42, {}, std::nullopt}));
    const auto reply = replies.recv(std::chrono::seconds(10));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->id, 42u);
    ASSERT_EQ(reply->instances.size(), 1u);
    // Base offset 5 plus the cube's material 2; the match with the ground material is a
    // coincidence.
    EXPECT_EQ(reply->instances[0].material, 7u);
    { auto drop = std::move(requests); }
    // The request sender has just been destroyed, which has to end the worker's loop. The thread
    // finishes at its own pace, so the test polls for up to ten seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!watch.expired() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(watch.expired());
}

TEST(FoliageCollectorsFromEcology, DecoderErrorsAndDisturbedColumns) {
    const qw::FoliageCollectors c = qw::FoliageCollectors::from_ecology();
    const std::vector<std::uint8_t> short_bytes{1, 2, 3};
    const auto decoded = c.decode_cover_field(4, short_bytes);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error(), (qw::CoverFieldError{qw::CoverFieldError::Refused{eco::cover::CoverError::Truncated}}));
    EXPECT_EQ(decoded.error().message(), "cover field truncated");
    const std::vector<eco::cover::DisturbedCover> disturbed{{3, 4, 100}};
    const qw::DisturbedLookup lookup = c.disturbed_lookup(disturbed);
    EXPECT_TRUE(lookup(3, 4));
    // Swapped coordinates must not match, which proves that x and z are kept apart.
    EXPECT_FALSE(lookup(4, 3));
}

TEST(FoliageCollectorsFromEcology, DrawPlantsAndReadTheDisturbedAges) {
    const qw::FoliageCollectors c = qw::FoliageCollectors::from_ecology();
    eco::living::VegetationVisual frame;
    eco::living::Species needles;
    needles.id = 3;
    needles.form = 21;
    needles.height = 4;
    frame.species = {needles};
    eco::living::OrganismVisual plant;
    // Refers to the species by its id, not by its position in the list, which is 0 here.
    plant.species = 3;
    plant.vitality = 1000;
    frame.organisms = {plant};
    EXPECT_EQ(c.collect_plant_cubes(frame, {0, 0, 0}, 96.0f, 36.0f).size(), 14u);

    eco::cover::CoverField field;
    // A field of side 1 has a single cell, so each layer holds one value. The species limits below
    // are wide enough to accept them.
    field.side = 1;
    field.terrain_class = {0};
    field.moisture = {31};
    field.temperature = {40};
    field.water = {0};
    eco::cover::CoverSpecies grass;
    grass.id = 4;
    grass.biome_mask = 1;
    grass.soil = {kFoliageGround, 0, 0, 0};
    grass.value_max = 255;
    grass.temp_min = -100;
    grass.temp_max = 100;
    grass.form = 21;
    grass.height = 2;
    grass.density = 255;
    grass.water_max = 255;
    const std::vector species{grass};
    // Only the viewer's own column has ground; its plant is there unless the column was trampled
    // within the last 20 s.
    const qw::GroundProbe ground = [](std::int64_t x, std::int64_t z) -> std::optional<qw::GroundSurface> {
        // The viewer at 10.1 m stands in column 40, since 10.1 / 0.25 = 40.4.
        if (x != 40 || z != 40)
            return std::nullopt;
        return qw::GroundSurface{4, kFoliageGround};
    };
    struct Row {
        std::uint32_t age_ms;
        bool drawn;
    };
    bool checked = false;
    for (std::uint64_t seed = 0; seed < 50 && !checked; ++seed) {
        const auto open = c.collect_cover_cubes(field, species, seed, 0, {10.1f, 1.0f, 10.1f}, 96.0f, ground,
                                                c.disturbed_lookup({}), 48'000);
        if (open.empty())
            continue;  // a seed whose chance draws no plant on this column
        // Seed and inputs are those of the open run, so the age of the disturbance alone decides
        // whether the plant is drawn.
        for (const Row row : {Row{100, false}, Row{19'999, false}, Row{180'000, true}}) {
            const std::vector<eco::cover::DisturbedCover> trampled{{40, 40, row.age_ms}};
            const auto cubes = c.collect_cover_cubes(field, species, seed, 0, {10.1f, 1.0f, 10.1f}, 96.0f, ground,
                                                     c.disturbed_lookup(trampled), 48'000);
            EXPECT_EQ(!cubes.empty(), row.drawn) << row.age_ms;
        }
        // A lookup without ages leaves the column undisturbed.
        const qw::DisturbedLookup plain = [](std::int64_t, std::int64_t) { return true; };
        EXPECT_EQ(c.collect_cover_cubes(field, species, seed, 0, {10.1f, 1.0f, 10.1f}, 96.0f, ground, plain, 48'000),
                  open);
        checked = true;
    }
    // Without this the test would pass with nothing checked if none of the 50 seeds drew a plant.
    EXPECT_TRUE(checked);
}
