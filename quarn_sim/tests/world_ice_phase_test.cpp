/*
 * Exercises the ice phase of a simulated world: installing its settings, cracking ice under
 * players, and freezing and thawing a pond. Small stone terrains, with or without a water setup,
 * go through one helper that starts a world; a test then installs ice settings, ticks, and reads
 * back cell materials, the intent queue and request outcomes. Test access moves the tick clock to
 * a season, submits requests the public interface refuses, and reads the counter that numbers
 * them. A crack queued by one tick is committed by the next, so terrain must be checked a tick
 * after the request appears.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <quarn_sim/prof.hpp>
#include <quarn_sim/world/world.hpp>
#include <quarn_voxel/brick.hpp>
#include <quarn_voxel/testing/palette.hpp>
#include "intent_queue_test_access.hpp"
#include "world_test_access.hpp"

namespace quarn_sim {
namespace {

using quarn_voxel::GlobalCell;
using quarn_voxel::MaterialId;

constexpr MaterialId kIceWorldStone = 1;
constexpr MaterialId kIceWorldIce = 9;
constexpr MaterialId kIceWorldCracked = 10;
// Bit 62 marks the ids of the world's own requests. The rest of the id is a running count from 0,
// so the third request has the id of this bit plus 2, the same as 2 OR-ed with the bit.
constexpr std::uint64_t kIceWorldSystemBit = 0x4000000000000000;
// Seasons of the tick clock last 900000 ms: winter from tick 162000, the next spring from 216000.
constexpr std::uint64_t kIceWorldWinter = 162000;
// One season is 216000 - 162000 = 54000 ticks for 900 s, which makes 60 ticks a second; delays
// given in seconds convert to ticks by that rate.
constexpr std::uint64_t kIceWorldSpring = 216000;
constexpr std::int64_t kIceWorldBasinLow = 2;
// Both limits are inclusive, so the basin is 10 by 10 columns. A patch of radius 1 around its
// centre cell 6 covers 5..7 and stays well clear of the rim.
constexpr std::int64_t kIceWorldBasinHigh = 11;

quarn_voxel::MaterialTable ice_world_materials() {
    return quarn_voxel::test_palette::palette({{.id = kIceWorldStone, .name = "stone", .density_kg_m3 = 900},
                                            {.id = kIceWorldIce, .name = "ice", .density_kg_m3 = 900},
                                            {.id = kIceWorldCracked, .name = "cracked ice", .density_kg_m3 = 900}});
}

bool ice_world_in_basin(std::int64_t x, std::int64_t z) {
    return x >= kIceWorldBasinLow && x <= kIceWorldBasinHigh && z >= kIceWorldBasinLow && z <= kIceWorldBasinHigh;
}

// One brick of stone in y 0..6 with a basin (x, z 2..11) of air in y 4..6, air above; with
// `thin_ice` one layer of ice at y 6 over the basin's air.
TerrainSetup ice_world_terrain(bool thin_ice) {
    std::vector<MaterialId> cells(quarn_voxel::kBrickCells, quarn_voxel::kAir);
    for (std::uint32_t n = 0; n < quarn_voxel::kBrickCells; ++n) {
        // The position comes from the index through the brick's own mapping, so this code does not
        // depend on how a brick orders its cells. In the basin y 0..3 becomes stone and y 4..5
        // stays air; the optional ice at y 6 has nothing under it and touches stone only at the
        // rim.
        const auto c = quarn_voxel::BrickLocalCell::from_index(n);
        if (c.y > 6)
            continue;
        if (!ice_world_in_basin(c.x, c.z) || c.y < 4)
            cells[n] = kIceWorldStone;
        else if (thin_ice && c.y == 6)
            cells[n] = kIceWorldIce;
    }
    quarn_voxel::Volume volume(kTerrainVolumeId);
    (void)volume.insert_brick({0, 0, 0}, quarn_voxel::Brick::from_cells(cells, quarn_voxel::Revision{1}, false, false));
    return TerrainSetup{std::move(volume), ice_world_materials(), quarn_physics::PhysicsRegionSettings{},
                        CellBounds{{0, 0, 0}, {31, 31, 31}}, 0};
}

// A pond filling tile (0, 0) from x 2 to the tile's +x edge and over its whole z range, its
// surface at cell 6: a shelf one cell deep (floor 5) for x 2..6, two cells deep (floor 4) beyond;
// a bank up to y 6 at x 1, walls up to y 5 outside the tile. Its ice is two waves: the surface
// layer resting on the bank, then the shelf's second layer resting on that.
TerrainSetup ice_world_stepped_pond() {
    quarn_voxel::Volume volume(kTerrainVolumeId);
    // The pond reaches three edges of the centre brick, so the eight neighbours are filled too;
    // their stone up to y 5 is as high as the water's top cell and closes the pond on those sides.
    for (std::int64_t bx = -1; bx <= 1; ++bx)
        for (std::int64_t bz = -1; bz <= 1; ++bz) {
            std::vector<MaterialId> cells(quarn_voxel::kBrickCells, quarn_voxel::kAir);
            for (std::uint32_t n = 0; n < quarn_voxel::kBrickCells; ++n) {
                const auto c = quarn_voxel::BrickLocalCell::from_index(n);
                const std::int64_t x = bx * 32 + c.x;
                std::int64_t top = 5;
                // Gives the highest stone cell of a column: 6 on the bank, 4 on the shelf, 3 in
                // the deep part. Only the bank reaches y 6, the height of the first ice layer, so
                // that layer has stone beside it at x 1 and nowhere else.
                if (bx == 0 && bz == 0)
                    top = x <= 1 ? 6 : (x <= 6 ? 4 : 3);
                if (c.y <= top)
                    cells[n] = kIceWorldStone;
            }
            (void)volume.insert_brick({bx, 0, bz},
                                      quarn_voxel::Brick::from_cells(cells, quarn_voxel::Revision{1}, false, false));
        }
    // The bounds are inclusive cells and must cover all nine bricks: three bricks of 32 cells run
    // from -32 to 63.
    return TerrainSetup{std::move(volume), ice_world_materials(), quarn_physics::PhysicsRegionSettings{},
                        CellBounds{{-32, 0, -32}, {63, 31, 63}}, 0};
}

column_water::ColumnWaterSetup ice_world_stepped_water() {
    column_water::ColumnWaterSetup s;
    s.bottom = 0;
    s.top = 32;
    // A column gives its highest stone cell and then its highest water cell. The shelf's 4 and 5
    // leave one cell of water, the deep part's 3 and 5 leave two. The stone values must match
    // those of the stepped terrain, or water and ground would disagree.
    for (std::int64_t x = 2; x < 32; ++x)
        for (std::int64_t z = 0; z < 32; ++z)
            s.initial_columns.push_back({x, z, x <= 6 ? 4 : 3, 5});
    return s;
}

// The basin holds one cell of still water.
column_water::ColumnWaterSetup ice_world_water() {
    column_water::ColumnWaterSetup s;
    s.bottom = 0;
    s.top = 32;
    for (std::int64_t x = kIceWorldBasinLow; x <= kIceWorldBasinHigh; ++x)
        for (std::int64_t z = kIceWorldBasinLow; z <= kIceWorldBasinHigh; ++z)
            s.initial_columns.push_back({x, z, 3, 4});
    return s;
}

IceSettings ice_world_settings() {
    IceSettings s;
    // Depths are in metres and a cell is 0.25 m high. The stepped pond's deep part is two cells,
    // 0.5 m, exactly this limit, and is still expected to freeze; its shelf of 0.25 m lies under
    // the 0.3 m of the next setting and is expected to get a second layer.
    s.max_freeze_depth = 0.5;
    s.thick_ice_depth = 0.3;
    // In seconds: 10 s at 60 ticks a second are the 600 ticks of still water that the pond test
    // counts.
    s.freeze_delay = 10.0;
    s.player_clearance = 1.0;
    // A radius of 1 means one cell to each side of the foot's cell, so a patch is 3 by 3 cells and
    // one cell high.
    s.crack_radius = 1;
    s.break_radius = 1;
    s.ice_material = kIceWorldIce;
    s.cracked_material = kIceWorldCracked;
    return s;
}

World ice_world_of(TerrainSetup terrain, std::optional<column_water::ColumnWaterSetup> water,
                   std::uint64_t capacity = 64) {
    WorldSetup setup{.terrain = std::move(terrain),
                     .column_water = std::move(water),
                     .vegetation = std::nullopt,
                     .intent_capacity = capacity,
                     .seed = 11,
                     .intent_stale_limit = 16,
                     .whole_terrain_collider = false,
                     .start_water_workers = false,
                     .short_weather = false};
    // This function returns a value, so it cannot use the ASSERT macros, which return void. The
    // streamed error message is evaluated only if the expectation fails, so a started world is not
    // asked for its error.
    auto world = World::start(std::move(setup), 1);
    EXPECT_TRUE(world) << world.error().message();
    return std::move(*world);
}

World ice_world(bool thin_ice, bool with_water, std::uint64_t capacity = 64) {
    return ice_world_of(ice_world_terrain(thin_ice), with_water ? std::optional(ice_world_water()) : std::nullopt,
                        capacity);
}

MaterialId ice_world_material(const World& world, const GlobalCell& cell) {
    const auto sample = world.terrain().volume.sample(cell);
    // A cell without a sample and a cell that is not solid both give air, so a result of air does
    // not tell whether the cell's brick was there.
    return sample && sample->is_solid() ? sample->material : quarn_voxel::kAir;
}

std::vector<std::string> ice_world_tick_spans(World& world) {
    std::vector<std::string> names;
    // The tick and the reading of its samples happen on the same thread, and each call takes a new
    // one, so that the list holds the spans of this tick alone. A failed ASSERT in here leaves
    // only the lambda; the names then stay empty.
    std::thread worker([&] {
        ASSERT_TRUE(world.tick());
        for (const auto& sample : prof::thread_samples())
            if (sample.name.starts_with("tick."))
                names.emplace_back(sample.name);
    });
    // The join must come before the return, since the worker writes the list through a reference.
    worker.join();
    return names;
}

TEST(WorldIcePhase, TheSpanAndTheStateOnlyWithAnInstalledState) {
    World world = ice_world(false, true);
    for (int n = 0; n < 3; ++n) {
        const auto spans = ice_world_tick_spans(world);
        EXPECT_EQ(std::count(spans.begin(), spans.end(), "tick.ice"), 0);
    }
    EXPECT_FALSE(world.ice());
    EXPECT_EQ(WorldTestAccess::system_requests(world), 0u);

    ASSERT_TRUE(world.install_ice(ice_world_settings()));
    for (int n = 0; n < 3; ++n) {
        const auto spans = ice_world_tick_spans(world);
        ASSERT_FALSE(spans.empty());
        // The ice phase closes the tick. Other tests lean on this: a request it makes is still
        // pending after the tick, and player positions read then are the ones it worked with.
        EXPECT_EQ(spans.back(), "tick.ice");
        ASSERT_TRUE(world.ice());
        EXPECT_EQ(world.ice()->settings.ice_material, kIceWorldIce);
        EXPECT_TRUE(world.ice()->last_selection) << "the phase ran over the water";
    }
}

TEST(WorldIcePhase, TheInstallerRefusesSettingsOutOfRange) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        const char* name;
        // A plain function pointer takes only lambdas without captures, so NaN and infinity are
        // handed in as arguments.
        void (*change)(IceSettings&, double, double);
        std::optional<IceSettingsError> error;
    } cases[] = {
        {"the defaults of the fixture", [](IceSettings&, double, double) {}, std::nullopt},
        {"radius 127", [](IceSettings& s, double, double) { s.break_radius = 127; }, std::nullopt},
        {"radius 128", [](IceSettings& s, double, double) { s.crack_radius = 128; }, IceSettingsError::Radius},
        {"negative radius", [](IceSettings& s, double, double) { s.break_radius = -1; }, IceSettingsError::Radius},
        {"NaN rate", [](IceSettings& s, double n, double) { s.crack_rate_thick = n; }, IceSettingsError::Rate},
        {"negative rate", [](IceSettings& s, double, double) { s.break_rate = -0.5; }, IceSettingsError::Rate},
        {"infinite factor", [](IceSettings& s, double, double i) { s.running_factor = i; }, IceSettingsError::Rate},
        {"negative depth", [](IceSettings& s, double, double) { s.max_freeze_depth = -0.1; },
         IceSettingsError::Distance},
        {"NaN clearance", [](IceSettings& s, double n, double) { s.player_clearance = n; },
         IceSettingsError::Distance},
        {"infinite delay", [](IceSettings& s, double, double i) { s.freeze_delay = i; }, IceSettingsError::Delay},
        {"a negative delay freezes at once", [](IceSettings& s, double, double) { s.freeze_delay = -3.0; },
         std::nullopt},
        {"air as ice", [](IceSettings& s, double, double) { s.ice_material = 0; }, IceSettingsError::Material},
        {"cracked ice not in the table", [](IceSettings& s, double, double) { s.cracked_material = 77; },
         IceSettingsError::Material},
    };
    // One world serves all cases, so later installs meet the state left by earlier ones. An
    // accepted install must start over with no batches and no pending requests.
    World world = ice_world(false, false);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        IceSettings settings = ice_world_settings();
        c.change(settings, nan, inf);
        // The first case is accepted, so a state exists by the time a refusal is tested; the
        // comparison below then shows that a refused install does not drop it.
        const bool had_state = world.ice().has_value();
        const auto installed = world.install_ice(settings);
        if (!c.error) {
            EXPECT_TRUE(installed);
            ASSERT_TRUE(world.ice());
            EXPECT_EQ(world.ice()->settings.crack_radius, settings.crack_radius);
            EXPECT_TRUE(world.ice()->batches.empty() && world.ice()->pending_requests.empty());
        } else {
            ASSERT_FALSE(installed);
            EXPECT_EQ(installed.error(), *c.error);
            EXPECT_EQ(world.ice().has_value(), had_state) << "a refusal changes nothing";
        }
    }
    EXPECT_EQ(message(IceSettingsError::Radius), "ice radii must lie in 0..127");
    EXPECT_EQ(message(IceSettingsError::Material), "ice materials must be non-air materials of the table");
}

TEST(WorldIcePhase, SystemIntentsShareOneSequenceWithCreatureDeaths) {
    World world = ice_world(false, false, 1);
    // The size packs one byte per axis, here 5 by 1 by 5 cells from the corner (4, 6, 4).
    // Multiplying the ice id by 0x10001 puts it into both 16-bit halves of the word, 9 giving
    // 0x00090009.
    const ReplaceIntent patch = ReplaceIntent::new_box({4, 6, 4}, 5 | (1u << 8) | (5u << 16),
                                                       kIceWorldIce * 0x10001u, kIceWorldCracked);
    const SystemSubmission first = WorldTestAccess::submit_system_intent(world, patch);
    EXPECT_EQ(first, (SystemSubmission{true, {kIceWorldSystemBit}}));
    ASSERT_EQ(world.intents().pending_count(), 1u);
    const IntentRequest& request = queue_state(world.intents()).pending.front().request;
    EXPECT_FALSE(request.impulse);
    EXPECT_EQ(request.payload.kind, kIntentReplace);
    ASSERT_TRUE(std::holds_alternative<ReplaceIntent>(request.payload.body));
    EXPECT_EQ(std::get<ReplaceIntent>(request.payload.body), patch);
    EXPECT_EQ(request.request_word_a, 0x10000000004u);
    EXPECT_EQ(request.id.value, kIceWorldSystemBit);
    EXPECT_EQ(request.target_body, 0u);
    // Cells 4..8 x 6 x 4..8: centre 4 x 256 + 5 x 128 per axis (6 x 256 + 128 on y), radius
    // ceil(sqrt(640^2 + 128^2 + 640^2)) = ceil(914.09).
    EXPECT_EQ(request.anchor.centre(), (std::array<std::int64_t, 3>{1664, 1664, 1664}));
    EXPECT_EQ(request.anchor.radius(), 915);

    // The queue holds one: the refused request has spent its id.
    EXPECT_EQ(WorldTestAccess::submit_system_intent(world, patch), (SystemSubmission{false, {kIceWorldSystemBit + 1}}));
    EXPECT_EQ(world.intents().pending_count(), 1u);
    // Emptying the queue by hand makes room without a tick, so nothing is committed and the id
    // count stays where it was: 0 was accepted, 1 refused, and the next is 2.
    queue_state(WorldTestAccess::intents(world)).pending.clear();
    EXPECT_EQ(WorldTestAccess::submit_system_intent(world, patch), (SystemSubmission{true, {kIceWorldSystemBit + 2}}));
    // The queue holds one request, so this one has to go before the tick in which the creature's
    // remains need the place.
    queue_state(WorldTestAccess::intents(world)).pending.clear();

    // A creature's remains on the bank take the next id, the next ice request the one after.
    CreatureDeath death;
    death.batches.push_back({DeathCell{{0, 7, 0}, kIceWorldStone}});
    world.add_creature_death(std::move(death));
    ASSERT_TRUE(world.tick());
    ASSERT_EQ(WorldTestAccess::pending_deaths(world).size(), 1u);
    EXPECT_EQ(WorldTestAccess::pending_deaths(world)[0].pending, (std::vector<quarn_core::RequestId>{{kIceWorldSystemBit + 3}}));
    queue_state(WorldTestAccess::intents(world)).pending.clear();
    EXPECT_EQ(WorldTestAccess::submit_system_intent(world, patch).id.value, kIceWorldSystemBit + 4);
    // Five ids are spent by now, 0 to 4, with the refused one and the creature's included.
    EXPECT_EQ(WorldTestAccess::system_requests(world), 5u);

    // An intent whose boxes have no brush is refused like a full queue, its id spent.
    queue_state(WorldTestAccess::intents(world)).pending.clear();
    // The queue was emptied just above, so the refusal can come only from the intent itself and
    // not from a lack of room.
    ReplaceIntent nine = patch;
    nine.count = 9;
    EXPECT_EQ(WorldTestAccess::submit_system_intent(world, nine), (SystemSubmission{false, {kIceWorldSystemBit + 5}}));
    EXPECT_EQ(world.intents().pending_count(), 0u);
}

// Only the world submits its own requests, and a reader of a const world reaches nothing that
// writes: not the evicted-brick source (a fetch reloads) nor the labels the stagings share.
template <class W>
concept SubmitsSystemIntents = requires(W& w, const ReplaceIntent& intent) { w.submit_system_intent(intent); };
// Access and constness are part of what a requires expression tests, so a call that is private or
// not allowed on a const object makes the concept false instead of stopping the build.
template <class W>
concept FetchesEvictedGeometry = requires(W& w) { w.evicted_geometry_source()->fetch(quarn_core::VolumeId{1}, {}); };
template <class W>
concept DropsSharedLabels = requires(W& w) { w.intents().labels()->retain_resident(quarn_core::VolumeId{1}, {}); };
template <class W>
concept ReadsSharedLabels = requires(W& w) { w.intents().labels()->entries(); };
static_assert(!SubmitsSystemIntents<World>);
static_assert(!FetchesEvictedGeometry<const World>);
static_assert(!DropsSharedLabels<const World>);
// The counterpart to the assertion before it: the labels can be reached and read through a const
// world, so what fails there is the call that changes them and not the way to them.
static_assert(ReadsSharedLabels<const World>);

/// A player standing on the thin ice over the basin's centre.
WorldPlayer ice_world_player() { return player_at({6.5 * 0.25, 7 * 0.25, 6.5 * 0.25}); }

TEST(WorldIcePhase, RunningNeedsTheSprintBitMotionAndNoExhaustion) {
    // A running factor of 0 keeps a runner's ice whole; a walker's cracks at once.
    const struct {
        const char* name;
        float move_x;
        float move_z;
        // The value 2 is the sprint bit; the 1 in the fourth case sets a different bit, to show
        // that just any button does not count as sprinting.
        std::uint8_t buttons;
        bool exhausted;
        bool cracks;
    } cases[] = {
        {"sprinting along x", 1.0f, 0.0f, 2, false, false},
        {"sprinting along z", 0.0f, -1.0f, 2, false, false},
        {"an exhausted sprinter walks", 1.0f, 0.0f, 2, true, true},
        {"moving without the sprint bit", 1.0f, 0.0f, 1, false, true},
        {"sprint held standing still", 0.0f, 0.0f, 2, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        World world = ice_world(true, false);
        IceSettings settings = ice_world_settings();
        // So high a rate makes the crack practically certain within the few ticks of the test,
        // whatever the random draw, so only the running factor decides between the cases.
        settings.crack_rate_thin = 1e12;
        settings.running_factor = 0.0;
        ASSERT_TRUE(world.install_ice(settings));
        WorldTestAccess::set_tick_count(world, kIceWorldWinter);
        ASSERT_TRUE(world.add_player(1, ice_world_player()));
        ASSERT_TRUE(world.set_player_input(1, quarn_core::PlayerInput{{c.move_x, 0.0f, c.move_z},
                                                                      {0.0f, 0.0f, -1.0f},
                                                                      {c.buttons, 0, 0, 0}}));
        if (c.exhausted) {
            WorldTestAccess::players(world).at(1).motor.exhausted = 1;
            WorldTestAccess::players(world).at(1).motor.endurance = 0.0f;
        }
        for (int n = 0; n < 6; ++n) {
            ASSERT_TRUE(world.tick());
            // If the player recovered during the run, the held sprint bit would make it a runner
            // again and the case would no longer test exhaustion, so this is checked after each
            // tick.
            if (c.exhausted) {
                EXPECT_NE(world.players().at(1).motor.exhausted, 0) << n;
            }
        }
        EXPECT_EQ(WorldTestAccess::system_requests(world), c.cracks ? 1u : 0u) << "one request while it is queued";
        std::size_t cracked = 0;
        for (std::int64_t x = kIceWorldBasinLow; x <= kIceWorldBasinHigh; ++x)
            for (std::int64_t z = kIceWorldBasinLow; z <= kIceWorldBasinHigh; ++z)
                cracked += ice_world_material(world, {x, 6, z}) == kIceWorldCracked;
        // Radius 1 gives 3 by 3 = 9 cells. The count goes over the whole basin, so it does not
        // depend on how far the player has walked, and it would also show cells cracked outside
        // one patch.
        EXPECT_EQ(cracked, c.cracks ? 9u : 0u) << "the committed patch";
        EXPECT_FALSE(world.ice()->last_selection) << "without water only the cracking runs";
    }
}

TEST(WorldIcePhase, ACrackUnderASprinterIsCommittedWithItsPatch) {
    World world = ice_world(true, false);
    IceSettings settings = ice_world_settings();
    settings.crack_rate_thin = 1e12;
    settings.running_factor = 2.0;
    ASSERT_TRUE(world.install_ice(settings));
    ASSERT_TRUE(world.add_player(1, ice_world_player()));
    const quarn_core::PlayerInput sprint{{0.0f, 0.0f, 1.0f}, {0.0f, 0.0f, 1.0f}, {2, 0, 0, 0}};
    ASSERT_TRUE(world.set_player_input(1, sprint));
    std::optional<ReplaceIntent> crack;
    GlobalCell foot{};
    // Stops at the first tick that leaves a request pending. The foot's cell is taken in that same
    // tick, because the sprinter moves on and a later position could lie in another cell.
    for (int n = 0; n < 6 && !crack; ++n) {
        ASSERT_TRUE(world.tick());
        if (!queue_state(world.intents()).pending.empty()) {
            crack = std::get<ReplaceIntent>(queue_state(world.intents()).pending.front().request.payload.body);
            const auto& feet = world.players().at(1).motor.position;
            foot = {static_cast<std::int64_t>(std::floor(feet[0] / 0.25)), 6,
                    static_cast<std::int64_t>(std::floor(feet[2] / 0.25))};
        }
    }
    ASSERT_TRUE(crack) << "the runner cracked the thin ice";
    // The box starts one cell before the foot on x and z and is 3 by 1 by 3 cells; a foot in cell
    // (6, 6, 6) gives 5..7 on both axes at y 6.
    EXPECT_EQ(*crack, ReplaceIntent::new_box({foot.x - 1, 6, foot.z - 1}, 3 | (1u << 8) | (3u << 16),
                                             kIceWorldIce * 0x10001u, kIceWorldCracked));
    const quarn_core::RequestId id = queue_state(world.intents()).pending.front().request.id;
    // The request was left pending by the previous tick; this one takes it from the queue and
    // commits it, so only now are there an outcome and changed cells to check.
    ASSERT_TRUE(world.tick());
    ASSERT_TRUE(world.intents().outcome(id));
    EXPECT_TRUE(std::holds_alternative<IntentOutcome::Committed>(world.intents().outcome(id)->value));
    for (std::int64_t x = foot.x - 1; x <= foot.x + 1; ++x)
        for (std::int64_t z = foot.z - 1; z <= foot.z + 1; ++z)
            EXPECT_EQ(ice_world_material(world, {x, 6, z}), kIceWorldCracked) << x << " " << z;
    EXPECT_EQ(ice_world_material(world, {foot.x + 2, 6, foot.z}), kIceWorldIce) << "outside the patch";
}

TEST(WorldIcePhase, AWinterPondFreezesWaveByWaveAndThawsInSpring) {
    // Also the freeze end to end: the waves go to the queue as the world's own requests and the
    // pipeline commits them in wave order.
    World world = ice_world_of(ice_world_stepped_pond(), ice_world_stepped_water());
    ASSERT_TRUE(world.install_ice(ice_world_settings()));
    WorldTestAccess::set_tick_count(world, kIceWorldWinter);
    std::optional<std::uint64_t> planned;
    std::vector<std::pair<std::uint64_t, std::vector<std::uint64_t>>> waves; // tick, request ids
    for (int n = 0; n < 2000; ++n) {
        // The count before and after the tick brackets the requests made in it. A wave may take
        // several requests, and their ids are the counts in between with the system bit set.
        const std::uint64_t before = WorldTestAccess::system_requests(world);
        ASSERT_TRUE(world.tick());
        if (!planned && !world.ice()->batches.empty())
            planned = world.tick_count();
        if (WorldTestAccess::system_requests(world) != before) {
            waves.emplace_back(world.tick_count(), std::vector<std::uint64_t>{});
            for (std::uint64_t k = before; k < WorldTestAccess::system_requests(world); ++k)
                waves.back().second.push_back(k | kIceWorldSystemBit);
        }
        // Batches and pending requests are also empty before anything is planned, so without the
        // check of the plan the loop would end in its first tick. The bound of 2000 is ample: the
        // second wave is due about 720 ticks in.
        if (planned && world.ice()->batches.empty() && world.ice()->pending_requests.empty())
            break;
    }
    ASSERT_TRUE(planned);
    // That is tick 162600. The first wave then goes out at 162601 and the second 120 ticks later,
    // at 162721.
    EXPECT_EQ(*planned, kIceWorldWinter + 1 + 599) << "first seen in the first tick, still for 599 more";
    ASSERT_EQ(waves.size(), 2u);
    EXPECT_EQ(waves[0].first, *planned + 1);
    EXPECT_EQ(waves[1].first, waves[0].first + kIceActionSpacing) << "one wave per 120 ticks";
    std::uint64_t previous = 0;
    for (const auto& [tick, ids] : waves)
        for (const std::uint64_t id : ids) {
            const auto outcome = world.intents().outcome({id});
            ASSERT_TRUE(outcome);
            ASSERT_TRUE(std::holds_alternative<IntentOutcome::Committed>(outcome->value)) << tick;
            const std::uint64_t transaction = std::get<IntentOutcome::Committed>(outcome->value).transaction;
            // Starting from 0, each transaction must be greater than the one before, within a wave
            // as well as from the first wave to the second.
            EXPECT_GT(transaction, previous) << "committed in wave order";
            previous = transaction;
        }
    // The surface layer over the whole pond, the shelf's water (0.25 m, under the 0.3 m thin
    // depth) a second layer; the ice holds to the bank.
    const auto ice_cells = [&] {
        // Looks at y 4..8 although ice is expected only at 6 and 7, so ice in the water's cells or
        // a third layer would spoil the count.
        std::size_t cells = 0;
        for (std::int64_t x = 0; x < 32; ++x)
            for (std::int64_t z = 0; z < 32; ++z)
                for (std::int64_t y = 4; y <= 8; ++y)
                    cells += ice_world_material(world, {x, y, z}) == kIceWorldIce;
        return cells;
    };
    // The surface layer has 30 x 32 = 960 cells and the shelf's second layer 5 x 32 = 160,
    // together 1120.
    EXPECT_EQ(ice_cells(), 30u * 32u + 5u * 32u);
    EXPECT_EQ(ice_world_material(world, {2, 7, 0}), kIceWorldIce);
    // Column 7 is the first of the deep part, which gets the surface layer only, so the cell above
    // it has to stay air.
    EXPECT_EQ(ice_world_material(world, {7, 7, 0}), quarn_voxel::kAir);
    EXPECT_TRUE(world.bodies().empty()) << "nothing detached";

    // The clock jumps straight to spring, skipping the rest of winter. The 400 ticks that follow
    // are more than three times the spacing of 120 between waves.
    WorldTestAccess::set_tick_count(world, kIceWorldSpring);
    for (int n = 0; n < 400; ++n)
        ASSERT_TRUE(world.tick());
    EXPECT_EQ(ice_cells(), 0u) << "thawed in spring";
}

} // namespace
} // namespace quarn_sim
