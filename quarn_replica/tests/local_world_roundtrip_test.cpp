// The local world's snow, projected into snow surface frames, replays on the client's snow stream.

#include <quarn_replica/column_surface.hpp>
#include <quarn_replica/replica.hpp>
#include <quarn_protocol/canonical.hpp>
#include <quarn_protocol/topology_transaction.hpp>
#include <quarn_sim/journal/journal.hpp>
#include <quarn_sim/schedule/edit_pipeline.hpp>
#include <quarn_sim/schedule/intent_queue.hpp>
#include <quarn_sim/world/pipeline_world.hpp>
#include <quarn_sim/world/world.hpp>
#include <quarn_replica/snow_stream.hpp>
#include <quarn_protocol/column_water_wire.hpp>
#include <quarn_protocol/snow.hpp>
#include <quarn_protocol/wire.hpp>
#include <quarn_sim/snow/snow.hpp>
#include <quarn_sim/snow/snow_frame.hpp>
#include <quarn_sim/snow/snow_passes.hpp>
#include <quarn_sim/water/column_water.hpp>
#include <quarn_sim/water/column_water_wire.hpp>
#include <quarn_voxel/edit_plan.hpp>
#include <quarn_voxel/fixtures.hpp>
#include <quarn_voxel/volume.hpp>

#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "../../quarn_sim/tests/column_water_test_access.hpp"
#include "../../quarn_sim/tests/commit_test_support.hpp"
#include "../../quarn_sim/tests/intent_queue_test_access.hpp"
#include "../../quarn_sim/tests/water_test_terrain.hpp"
#include "../../quarn_sim/tests/world_long_run.hpp"
#include "../../quarn_sim/tests/world_showcase_fixture.hpp"
#include "../../quarn_sim/tests/world_test_support.hpp"

namespace quarn_replica {
namespace {

using quarn_sim::SnowKey;
using quarn_sim::SnowState;

constexpr quarn_voxel::MaterialId kRoundtripRock = 1;
constexpr std::uint64_t kRoundtripEpoch = 3;
// Frames refuse a mark on a surface of 131/65536 or less; melting keeps one down to 8,589,934.
constexpr std::uint64_t kRoundtripEdgeLow = 8'589'934;
// The largest depth whose part above the low 16 bits is still 131: 132 × 65,536 − 1 = 8,650,751,
// and 8,650,751 >> 16 = 131.
constexpr std::uint64_t kRoundtripEdgeHigh = 132 * 65'536 - 1;

// 2 × 2 brick columns with rock up to cell y 10 and air above.
quarn_voxel::Volume roundtrip_terrain() {
    quarn_voxel::Volume volume(quarn_core::VolumeId{1});
    std::vector<quarn_voxel::MaterialId> cells(quarn_voxel::kBrickCells, quarn_voxel::kAir);
    // Bits 5 to 9 of the cell index are the height in the brick: index 351 has y 10 and becomes
    // rock, index 352 has y 11 and stays air.
    for (std::uint32_t i = 0; i < quarn_voxel::kBrickCells; ++i)
        if (((i >> 5) & 31) <= 10)
            cells[i] = kRoundtripRock;
    const auto ground = quarn_voxel::Brick::from_cells(cells, quarn_voxel::Revision{2}, false, false);
    for (int bx = 0; bx < 2; ++bx)
        for (int bz = 0; bz < 2; ++bz) {
            // EXPECT rather than ASSERT, since a fatal gtest assertion can't be used in a function
            // that returns a value.
            EXPECT_TRUE(volume.insert_brick({bx, 0, bz}, ground));
            // The air brick covers y 32..63, so the whole 0..63 box that step() hands to the
            // refresh pass has bricks behind it.
            EXPECT_TRUE(volume.insert_brick({bx, 1, bz}, quarn_voxel::Brick::uniform(quarn_voxel::kAir, {2})));
        }
    return volume;
}

// Temperature is in hundredths of a degree, so −500 is −5 degrees. Precipitation is at the 16-bit
// maximum, and the fields not set here keep their defaults.
quarn_protocol::WeatherState roundtrip_weather(quarn_protocol::WeatherKind kind, std::int16_t temperature) {
    quarn_protocol::WeatherState weather;
    weather.kind = kind;
    weather.precipitation = 65535;
    weather.temperature = temperature;
    return weather;
}

// The simulating side of the snow test. Terrain, snow and the refresh memory live as long as the
// struct, because a step builds on what earlier steps left; the tick counter is shared by the
// passes and by the frames published later.
struct RoundtripWorld {
    quarn_voxel::Volume terrain = roundtrip_terrain();
    SnowState snow;
    quarn_sim::SnowRefreshMemory memory;
    std::vector<std::array<double, 3>> players{{6.0, 2.75, 6.0}};
    std::uint64_t tick = 0;

    // Advances one tick: the weather first, then the refresh against the terrain, then the
    // footprints, so marks land on snow that is already up to date. The counter goes up before the
    // passes run, so a footprint meant for this step must carry the caller's tick plus one. Bricks
    // edited since the last step are named in `changed`.
    void step(const quarn_protocol::WeatherState& weather, std::vector<quarn_voxel::BrickCoord> changed = {},
              std::vector<quarn_sim::Footprint> steps = {}) {
        ++tick;
        ASSERT_TRUE(snow.tick(weather, tick));
        quarn_sim::snow_refresh_pass(snow, memory, terrain, players, {0, 0, 0}, {63, 63, 63}, changed, tick, {});
        quarn_sim::snow_footprint_pass(snow, terrain, steps, tick, {});
    }

    // Edits the terrain only. The snow is told about it by the next step(), which must list the
    // edited bricks.
    void write(const std::vector<quarn_voxel::GlobalCell>& cells, quarn_voxel::MaterialId material) {
        quarn_voxel::EditPlan plan(terrain.id());
        for (const auto& cell : cells)
            plan.push(cell, material);
        ASSERT_TRUE(terrain.apply_edit_plan(plan));
    }

    // The union of the keys with cohorts and those with marks, so a key that holds only one of the
    // two still gets a frame; the set sends a key with both just once.
    std::set<SnowKey> keys() const {
        std::set<SnowKey> out;
        for (const auto& [key, cohorts] : snow.cohorts())
            out.insert(key);
        for (const auto& [key, marks] : snow.marks())
            out.insert(key);
        return out;
    }

    // A cohort stores its depth as of known_tick, so the stored number can lag behind. Replaying
    // the snow history from that tick gives the present depth without changing the cohort.
    std::uint64_t depth_now(const quarn_sim::SnowCohort& cohort) const {
        return snow.history().replay(cohort.depth, cohort.known_tick);
    }
};

// Sends every key's frame through the codec into the stream and checks the depths it answers.
void roundtrip_publish(const RoundtripWorld& world, SnowStream& stream, std::uint64_t& sequence) {
    for (const SnowKey& key : world.keys()) {
        // The caller's sequence goes up for each frame and carries over between calls, so a second
        // publish continues where the first stopped.
        const quarn_protocol::SnowSurfaceFrame frame =
            quarn_sim::snow_surface_frame(world.snow, key, kRoundtripEpoch, ++sequence, world.tick);
        // gtest evaluates the streamed message only when the assertion fails, so error() is not
        // called on a valid result.
        ASSERT_TRUE(frame.validate()) << frame.validate().error().message();
        const auto bytes = quarn_protocol::encode_record(frame, quarn_protocol::kControlRecordCap);
        ASSERT_TRUE(bytes);
        const auto decoded = quarn_protocol::decode_record<quarn_protocol::SnowSurfaceFrame>(
            *bytes, quarn_protocol::kControlRecordCap);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(*decoded, frame);
        ASSERT_TRUE(stream.apply_frame(*decoded)) << key.tile_x << " " << key.tile_z << " " << key.y;
    }
    // The depths are compared once all frames are in, against the simulation's own cohorts and not
    // against the frames that were sent.
    for (const auto& [key, cohorts] : world.snow.cohorts())
        for (const quarn_sim::SnowCohort& cohort : cohorts) {
            // The frame's precision drops the low 16 bits: a depth of 8,620,342 becomes 131, and
            // 131 / 65,536 is about 0.002. Dividing by a power of two is exact in a float, which
            // lets the check below ask for equality.
            const float expected = static_cast<float>(world.depth_now(cohort) >> 16) / 65536.0f;
            for (unsigned column = 0; column < 256; ++column) {
                if (!quarn_sim::snow_mask_test(cohort.columns, column))
                    continue;
                // A tile is 16 × 16 columns, with x in the low four bits and z in the high four.
                // Column 37 of tile (1, 1) is x 16 + 5 = 21, z 16 + 2 = 18. Widening the tile to
                // 64 bits first keeps a negative tile from wrapping when the unsigned column is
                // added.
                const quarn_voxel::GlobalCell cell{std::int64_t{key.tile_x} * 16 + (column & 15), key.y,
                                                   std::int64_t{key.tile_z} * 16 + (column >> 4)};
                ASSERT_EQ(stream.depth_at(cell), expected) << cell.x << " " << cell.z;
            }
        }
}

// Builds up snow, digs and refills a hole to get two cohorts at one key, walks over it, and
// publishes everything to a fresh stream. It then melts the ground to a depth where the simulation
// still has marks but a frame may not carry them, publishes again, and checks that a frame with
// those marks forced in is refused without a trace.
TEST(LocalWorldRoundtrip, SnowFramesReplayOnTheClientStream) {
    RoundtripWorld world;
    const auto snowing = roundtrip_weather(quarn_protocol::WeatherKind::Snow, -500);
    for (int i = 0; i < 20; ++i)
        world.step(snowing);
    // A hole in the ground and its refill: the refilled columns come back as a second cohort.
    const std::vector<quarn_voxel::GlobalCell> hole{{20, 10, 20}, {21, 10, 20}, {20, 10, 21}};
    // The three cells are the top rock layer, y 10, so digging them out exposes y 9. They lie in
    // brick (0, 0, 0), which the next step names as changed, and in tile (1, 1), since 20 and 21
    // divided by 16 give 1.
    world.write(hole, quarn_voxel::kAir);
    world.step(snowing, {{0, 0, 0}});
    // Keys are tile x, tile z and the height of the supporting cell, so the hole's floor has its
    // own key at y 9 beside the ground's at y 10.
    ASSERT_NE(world.snow.cohorts_of({1, 1, 9}), nullptr);
    for (int i = 0; i < 10; ++i)
        world.step(snowing);
    // The refill buries the floor at y 9, so its cohort must go. The columns return to y 10 with
    // less snow than their neighbours, which is why that key then holds two cohorts.
    world.write(hole, kRoundtripRock);
    world.step(snowing, {{0, 0, 0}});
    ASSERT_EQ(world.snow.cohorts_of({1, 1, 9}), nullptr);
    ASSERT_EQ(world.snow.cohorts_of({1, 1, 10})->size(), 2u);

    // Walk across tile (1, 1) once the snow is deep enough to take marks.
    for (int i = 0; i < 600; ++i) {
        std::vector<quarn_sim::Footprint> steps;
        // Marks are placed at i = 100, 110 … 590, fifty in all, at x from 4.4 to 5.87 and z 6.3.
        // With cells of 0.25 m, tile (1, 1) spans 4 to 8 m on both axes and the rock's top is at
        // 11 × 0.25 = 2.75, so all of them fall on that tile's ground.
        if (i % 10 == 0 && i >= 100)
            steps.push_back({1, 4.1 + 0.003 * i, 2.75, 6.3, world.tick + 1, static_cast<std::int16_t>(i), std::uint8_t(i % 2)});
        world.step(snowing, {}, steps);
    }
    ASSERT_GE(world.snow.mark_count(), 40u);

    SnowStream stream;
    std::uint64_t sequence = 0;
    roundtrip_publish(world, stream, sequence);
    const SnowKey ground{1, 1, 10};
    const auto& stored = stream.chunk_map().at({1, 1, 10});
    // At this depth no mark is held back, so the client has as many as the simulation. The counts
    // at the end of the test show the other case.
    EXPECT_EQ(stored->footprints.size(), world.snow.marks().at(ground).size());
    EXPECT_EQ(stored->surfaces.size(), 2u);

    // Melt the ground cohort into the band where marks stay but frames may not carry them.
    const auto& ground_cohort = [&]() -> const quarn_sim::SnowCohort& { return world.snow.cohorts_of(ground)->front(); };
    // The lambda fetches the cohort anew on each call, because a step may rebuild the list a kept
    // reference would point into.
    while (world.depth_now(ground_cohort()) > kRoundtripEdgeHigh) {
        // The loop condition puts the depth above 8,650,751 and the middle of the band is
        // 8,620,342, so this unsigned difference is at least 30,410 and can't wrap. From 8,650,752
        // the temperature becomes 30,410 / 3579 = 8 degrees, or 800, which melts at most 28,632
        // and leaves 8,622,120, still inside the band.
        const std::uint64_t above = world.depth_now(ground_cohort()) - (kRoundtripEdgeLow + kRoundtripEdgeHigh) / 2;
        // A degree melts 3579 per tick at most; step no further than the middle of the band.
        const auto temperature = static_cast<std::int16_t>(std::clamp<std::uint64_t>(above / 3579 * 100, 1, 2000));
        world.step(roundtrip_weather(quarn_protocol::WeatherKind::Clear, temperature));
        world.snow.advance_cohorts(ground);
    }
    const std::uint64_t edge = world.depth_now(ground_cohort());
    // Both ends matter: below the low edge the marks themselves could be gone, and above 131 a
    // frame would be allowed to carry them. Either way the checks that follow would prove nothing.
    ASSERT_GE(edge, kRoundtripEdgeLow);
    ASSERT_EQ(edge >> 16, 131u);
    ASSERT_FALSE(world.snow.marks().at(ground).empty());

    // The frames now leave the marks out, and the client's earlier footprints must go with them: a
    // frame replaces what its key held and does not add to it.
    roundtrip_publish(world, stream, sequence);
    EXPECT_TRUE(stream.chunk_map().at({1, 1, 10})->footprints.empty());

    // The same frame with every mark is refused whole.
    quarn_protocol::SnowSurfaceFrame unfiltered =
        quarn_sim::snow_surface_frame(world.snow, ground, kRoundtripEpoch, ++sequence, world.tick);
    // The frame made for this depth has no footprints, so they are put back by hand to get the
    // input the stream has to refuse.
    for (const quarn_sim::FootprintMark& mark : world.snow.marks().at(ground))
        unfiltered.footprints.push_back(quarn_sim::snow_frame_footprint(mark));
    const SnowFrameError refused{
        SnowFrameError::Invalid{quarn_protocol::RecordValidationError::inconsistent("invalid snow footprint")}};
    EXPECT_EQ(stream.apply_frame(unfiltered).error(), refused);
    // The sequence was raised for the refused frame, so the last one the stream accepted is one
    // lower. A refusal must not use up a sequence.
    EXPECT_EQ(stream.last_snow_sequence(), sequence - 1);
}


namespace water_roundtrip {

namespace cw = quarn_sim::column_water;

constexpr std::uint64_t kRoundtripWaterCap = 65'536;

// Every tile of the frame through the wire and into the client's windows and surfaces.
void replay_tile(cw::WaterTileKey tile, const std::optional<std::vector<cw::WaterSpan>>& spans, std::uint64_t tick,
                 std::uint64_t sequence, quarn_protocol::ColumnWaterWindows& windows, ColumnSurfaces& surfaces,
                 ColumnSurfaces::Instant now) {
    // An absent view stands for a tile that no longer has water, which differs from a view of
    // spans; the drying step below relies on it.
    std::optional<std::span<const cw::WaterSpan>> view;
    if (spans)
        view = std::span<const cw::WaterSpan>(*spans);
    const auto updates = cw::column_water_updates(tile, view, tick, sequence);
    ASSERT_TRUE(updates.has_value()) << updates.error().message();
    for (const auto& update : *updates) {
        const auto bytes = quarn_protocol::encode_record(update, kRoundtripWaterCap);
        ASSERT_TRUE(bytes.has_value());
        const auto decoded = quarn_protocol::decode_record<quarn_protocol::ColumnWaterUpdate>(*bytes, kRoundtripWaterCap);
        ASSERT_TRUE(decoded.has_value());
        // Comparing the decoded update with the one sent catches codec losses here, before they
        // could show up as a wrong water height.
        EXPECT_EQ(*decoded, update);
        const auto applied = windows.apply_update(*decoded);
        ASSERT_TRUE(applied.has_value()) << applied.error().message();
        EXPECT_TRUE(applied->full);
        // The surfaces are fed from what the client's windows hold after the update, not from the
        // simulation's spans, so an error in the decoding or storing of windows reaches the height
        // checks.
        const auto entries = windows.get(tile.x, tile.z, update.window);
        surfaces.apply_update(tile.x, tile.z, update.window, entries, now);
    }
}

} // namespace water_roundtrip

// Runs the pond and stream water for a while, sends its latest frame through the wire to a client,
// and compares height and flow at points in the water with the simulation's own lookup. Then it
// empties the stream's tile and checks that the client loses that water too.
TEST(LocalWorldRoundtrip, WaterFramesReplayOnTheClientDecoders) {
    namespace cw = quarn_sim::column_water;
    const auto volume = water_fixtures::pond_and_stream_volume();
    auto water = cw::ColumnWater::setup(volume, water_fixtures::pond_and_stream_setup());
    ASSERT_TRUE(water.has_value()) << water.error().message();
    // 120 ticks of 1/60 s make two seconds of flow.
    for (int tick = 0; tick < 120; ++tick)
        ASSERT_TRUE(water->tick(volume, {}, {}, double(1.0f / 60.0f)).has_value());
    const auto frame = water->latest_frame();
    ASSERT_GE(frame->regions.size(), 2u) << "the pond and the stream";

    quarn_protocol::ColumnWaterWindows windows;
    const auto now = std::chrono::steady_clock::time_point{} + std::chrono::seconds(5);
    auto surfaces = ColumnSurfaces::create(now);
    for (const auto& [tile, entry] : frame->regions)
        water_roundtrip::replay_tile(tile, entry->spans, 120, frame->sequence, windows, surfaces, now);

    std::size_t checked = 0;
    cw::SurfaceLookup lookup(*frame);
    for (const auto& [tile, entry] : frame->regions) {
        // Spans are grouped by column to find the columns with a single one. The client keeps just
        // the highest span of a column, so where there are several the two sides could rightly
        // answer differently.
        std::map<std::uint16_t, std::vector<cw::WaterSpan>> by_column;
        for (const cw::WaterSpan& s : *entry->spans)
            by_column[s.column].push_back(s);
        for (const auto& [column, spans] : by_column) {
            if (spans.size() != 1)
                continue;
            // The middle of the column, in metres: tile x 1 with column 37 gives (32 + 5 + 0.5) ×
            // 0.25 = 9.375. The same column in tile z 0 gives z = (1 + 0.5) × 0.25 = 0.375, and y
            // is half a cell above the span's floor.
            const double x = (double(tile.x) * 32 + (column & 31) + 0.5) * 0.25;
            const double z = (double(tile.z) * 32 + (column >> 5) + 0.5) * 0.25;
            const double y = (double(spans[0].floor) + 0.5) * 0.25;
            const auto local = cw::surface_at(lookup, x, y, z);
            // Where the simulation reports no surface there is nothing to compare. The count after
            // the loop keeps such skips from emptying the test.
            if (!local)
                continue;
            SCOPED_TRACE(::testing::Message() << "column " << column << " of tile " << tile.x << ", " << tile.z);
            const auto client = surfaces.height_at_locked(x, y, z);
            ASSERT_TRUE(client.has_value());
            // Height is compared with a few rounding steps of tolerance, while the flow must match
            // exactly.
            EXPECT_FLOAT_EQ(float(client->height), float(local->height));
            EXPECT_EQ(client->flow_x, local->flow_x);
            EXPECT_EQ(client->flow_z, local->flow_z);
            ++checked;
        }
    }
    EXPECT_GT(checked, 500u);

    // The stream's tile dries: the client's copy goes dry with it.
    const cw::WaterTileKey stream{1, 0};
    // A copy of one wet span fixes the point that is probed before and after the drying. The 32
    // below is the x offset of tile 1; z needs none, as the tile's z is 0.
    const auto wet_before = frame->regions.at(stream)->spans->front();
    const double sx = (32 + (wet_before.column & 31) + 0.5) * 0.25, sz = ((wet_before.column >> 5) + 0.5) * 0.25;
    const double sy = (wet_before.floor + 0.5) * 0.25;
    ASSERT_TRUE(surfaces.height_at_locked(sx, sy, sz).has_value());
    std::shared_ptr<const cw::WaterFrame> dried;
    {
        auto& shared = *quarn_sim::column_water::ColumnWaterTestAccess::shared(*water);
        // The lock covers both the change to the model and the publishing, so no other holder of
        // it sees the tile half emptied. It is released at the end of the block, before the client
        // replay.
        std::lock_guard lock(shared.water_lock);
        auto& model = shared.water.model;
        const auto region = model.tile_region(stream.x, stream.z);
        ASSERT_TRUE(region.has_value());
        const auto& dry = model.region_list()[*region];
        // The region's segments are a half-open range, so segment_end belongs to the next one and
        // must keep its water.
        for (std::uint32_t s = dry.segment_start; s < dry.segment_end; ++s)
            model.set_segment_volume(s, 0.0);
        // Publishing takes the previous frame and the list of tiles to look at again, here just
        // the stream's.
        dried = cw::publish_frame(shared, shared.water, *frame, std::vector<cw::WaterTileKey>{stream}).first;
    }
    ASSERT_NE(dried, nullptr);
    // The dried tile is named as changed yet has no region. That pair is what tells a sender to
    // clear the tile rather than leave the old water standing.
    EXPECT_EQ(dried->changed, (std::vector<cw::WaterTileKey>{stream}));
    EXPECT_FALSE(dried->regions.contains(stream));
    // Tick 121 follows the 120 of the first replay, and the sequence is the new frame's, so the
    // client sees this as later news.
    water_roundtrip::replay_tile(stream, std::nullopt, 121, dried->sequence, windows, surfaces, now);
    EXPECT_FALSE(surfaces.height_at_locked(sx, sy, sz).has_value());
    const auto tiles = windows.tile_keys();
    // The windows must forget the tile altogether, not keep it with empty contents.
    EXPECT_EQ(std::count(tiles.begin(), tiles.end(), quarn_protocol::ColumnWaterTileKey{1, 0}), 0);
}

// Checks the two separate limits on one window, the number of spans and the size of the payload,
// and then that exactly 8192 plain spans go through. All spans are in columns 0 to 127, so window
// 0 carries the whole load.
TEST(LocalWorldRoundtrip, WaterWindowLimits) {
    namespace cw = quarn_sim::column_water;
    // 8193 spans in window 0 (columns 0..127, several floors each).
    std::vector<cw::WaterSpan> spans;
    // The inner loop stops at the total: 126 columns of 65 make 8,190 spans, and column 126 gets
    // the last three. That is one more than a window may hold.
    for (std::uint16_t column = 0; column < 128; ++column)
        for (std::int32_t k = 0; k < 65 && spans.size() < 8'193; ++k)
            spans.push_back({k * 2, k * 2 + 1, column, 1, 0});
    ASSERT_EQ(spans.size(), 8'193u);
    const auto too_many = cw::column_water_updates({0, 0}, std::span<const cw::WaterSpan>(spans), 1, 2);
    ASSERT_FALSE(too_many.has_value());
    EXPECT_EQ(too_many.error(), quarn_protocol::ColumnWaterWireError::too_many_spans(8'193));

    // 8192 spans whose values defeat compression overflow the payload.
    spans.pop_back();
    // A fixed starting value gives the same noise on every run. It must not be zero, since
    // shifting and xoring zero yields zero again.
    std::uint64_t noise = 0x9E3779B97F4A7C15ull;
    for (cw::WaterSpan& s : spans) {
        noise ^= noise << 13;
        noise ^= noise >> 7;
        noise ^= noise << 17;
        // The three fields take separate bits of the 64: the low 32, the next 16 and the top 16.
        // The column stays as it was, so the spans remain in window 0 and the count of 8192 is
        // allowed, which leaves the size as the reason to refuse.
        s.floor = std::int32_t(noise);
        s.depth = std::uint16_t(noise >> 32);
        s.flow = std::uint16_t(noise >> 48);
    }
    const auto too_large = cw::column_water_updates({0, 0}, std::span<const cw::WaterSpan>(spans), 1, 2);
    ASSERT_FALSE(too_large.has_value());
    EXPECT_TRUE(too_large.error().is<quarn_protocol::ColumnWaterWireError::PayloadTooLarge>());

    // A window of exactly 8192 plain spans fits and decodes in column order.
    for (std::size_t i = 0; i < spans.size(); ++i)
        spans[i] = {std::int32_t(i / 128) * 2, std::int32_t(i / 128) * 2 + 1, std::uint16_t(i % 128), 1, 0};
    // The loop above fills level by level, 64 levels of 128 columns, while the window is wanted
    // column by column. Span 128, column 0 at floor 2, moves to index 1, which is where the
    // decoded list is checked below.
    std::sort(spans.begin(), spans.end(), [](const cw::WaterSpan& a, const cw::WaterSpan& b) {
        return std::pair(a.column, a.floor) < std::pair(b.column, b.floor);
    });
    const auto fits = cw::column_water_updates({3, -2}, std::span<const cw::WaterSpan>(spans), 1, 2);
    ASSERT_TRUE(fits.has_value());
    const auto decoded = quarn_protocol::decode_column_water_spans((*fits)[0]);
    ASSERT_TRUE(decoded.has_value());
    ASSERT_EQ(decoded->size(), 8'192u);
    EXPECT_EQ((*decoded)[1], (quarn_protocol::ColumnWaterSpan{0, 2, 1, 0}));
    // The other seven windows are sent as well, with no spans, so a client also learns that they
    // are empty.
    for (std::uint8_t k = 1; k < 8; ++k) {
        EXPECT_EQ((*fits)[k].window, k);
        EXPECT_TRUE(quarn_protocol::decode_column_water_spans((*fits)[k])->empty());
    }
}


// Stone below y = 8 in two bricks, and a slab at y 12..13 over x, z 4..6 held by one column at
// (5, 8..11, 5).
quarn_voxel::Volume roundtrip_commit_terrain() {
    quarn_voxel::Volume volume(quarn_sim::kTerrainVolumeId);
    EXPECT_TRUE(volume.insert_brick({0, 0, 0}, quarn_sim::test_support::layered_brick(8, 1)));
    EXPECT_TRUE(volume.insert_brick({1, 0, 0}, quarn_sim::test_support::layered_brick(8, 1)));
    // Both corners belong to the box, so the slab is 3 × 2 × 3 = 18 cells. The column's four cells
    // fill the gap between the stone's top at y 7 and the slab, and are its only support.
    auto slab = quarn_voxel::EditPlan::fill_box(quarn_sim::kTerrainVolumeId, {4, 12, 4}, {6, 13, 6}, kRoundtripRock);
    auto column = quarn_voxel::EditPlan::fill_box(quarn_sim::kTerrainVolumeId, {5, 8, 5}, {5, 11, 5}, kRoundtripRock);
    EXPECT_TRUE(slab && column);
    EXPECT_TRUE(volume.apply_edit_plan(*slab));
    EXPECT_TRUE(volume.apply_edit_plan(*column));
    return volume;
}

// Digests one volume from its cells. The memo starts empty and no retained digests are passed in,
// so the result can't lean on an earlier calculation. Chunks without a digest are left out, and
// the owner is empty for terrain and the entity's number for a body.
quarn_protocol::TopologyVolumeEntry roundtrip_entry(const quarn_voxel::Volume& volume, std::optional<std::uint64_t> owner) {
    quarn_protocol::ChunkDigestMemo memo;
    const quarn_voxel::RetainedDigests none;
    EXPECT_TRUE(quarn_protocol::topology_digest_chunks(memo, volume, none));
    quarn_protocol::TopologyVolumeEntry entry{volume.id(), volume.cell_size_code(), owner, {}};
    for (const auto& [coord, e] : memo.entries())
        if (e.digest)
            entry.chunks.emplace_back(coord, *e.digest);
    return entry;
}

// Hashes the terrain and all bodies from their present contents, as the value that the replica's
// own world_hash() has to match.
quarn_protocol::Digest32 roundtrip_world_hash(const quarn_sim::World& world) {
    std::vector<quarn_protocol::TopologyVolumeEntry> entries{roundtrip_entry(world.terrain().volume, std::nullopt)};
    for (const auto& [entity, record] : world.bodies())
        entries.push_back(roundtrip_entry(record.volume, entity.value()));
    return quarn_protocol::canonical_topology_hash(entries);
}

// Brush positions are in 1/256 of a cell: cell 5 has its middle at 5 × 256 + 128 = 1408, and the
// radius of 256 is one cell. A material is set for fills alone; other kinds carry 0.
quarn_sim::IntentRequest roundtrip_intent(std::uint64_t id, std::uint16_t kind, quarn_voxel::GlobalCell cell) {
    quarn_sim::IntentRequest request;
    request.id = quarn_core::RequestId{id};
    request.payload = quarn_sim::IntentPayload{kind, kind == quarn_sim::kIntentFill ? kRoundtripRock : quarn_voxel::MaterialId{0}, {}};
    request.anchor = *quarn_sim::Brush::create({cell.x * 256 + 128, cell.y * 256 + 128, cell.z * 256 + 128}, 256);
    return request;
}

// The replica reports new bodies as plain numbers, so the world's ids are converted in the same
// order for a direct comparison.
std::vector<std::uint64_t> roundtrip_entity_values(const std::vector<quarn_core::EntityId>& ids) {
    std::vector<std::uint64_t> values;
    for (const quarn_core::EntityId id : ids)
        values.push_back(id.value());
    return values;
}

// Applies one committed transaction to the replica through the codec at the control record cap;
// the bodies it creates are the world's children.
void roundtrip_apply(Replica& replica, const quarn_protocol::TopologyTransaction& transaction,
                     const std::vector<quarn_core::EntityId>& children, std::uint64_t tick) {
    auto frame = quarn_protocol::encode_record(transaction, 65536, "control record");
    ASSERT_TRUE(frame) << tick;
    auto decoded = quarn_protocol::decode_record<quarn_protocol::TopologyTransaction>(*frame, 65536);
    ASSERT_TRUE(decoded) << tick;
    const TransactionOutcome outcome = replica.apply_transaction(*decoded);
    // Any other outcome fails here, including a transaction held for a bulk transfer. Callers must
    // therefore pass commits small enough to travel whole in the control record.
    const auto* applied = std::get_if<TransactionOutcome::Applied>(&outcome.value);
    ASSERT_NE(applied, nullptr) << "tick " << tick << " outcome index " << outcome.value.index();
    // The order counts as well as the ids: the replica must create the bodies as the world listed
    // them.
    EXPECT_EQ(applied->created_bodies, roundtrip_entity_values(children)) << tick;
}

// Replays three commits one by one and compares hashes after each, so a mismatch points at the
// edit that caused it. World and replica start from separately built copies of the same terrain
// and share no state.
TEST(LocalWorldRoundtrip, TheJournalReplaysOnTheReplicaWithTheSameHash) {
    quarn_sim::WorldSetup setup =
        quarn_sim::showcase_world_setup(quarn_sim::test_support::setup_of(roundtrip_commit_terrain()));
    auto started = quarn_sim::World::start(std::move(setup), 1);
    ASSERT_TRUE(started) << started.error().message();
    quarn_sim::World& world = *started;
    Replica replica = Replica::from_fixture(roundtrip_commit_terrain());
    // Checked before any edit, because a difference in the starting terrain would otherwise look
    // like a replay error.
    ASSERT_EQ(replica.world_hash(), roundtrip_world_hash(world));

    // A carve, the cut that sets the slab loose, then a fill, one per tick; the hashes meet after
    // each commit.
    const std::vector<quarn_sim::IntentRequest> intents{
        roundtrip_intent(1, quarn_sim::kIntentCarve, {40, 7, 4}),
        roundtrip_intent(2, quarn_sim::kIntentCarve, {5, 10, 5}),
        roundtrip_intent(3, quarn_sim::kIntentFill, {40, 9, 20}),
    };
    std::vector<std::vector<quarn_core::EntityId>> children;
    for (std::uint64_t tick = 1; tick <= intents.size(); ++tick) {
        ASSERT_TRUE(world.submit_intent(intents[tick - 1]));
        const auto report = world.tick();
        ASSERT_TRUE(report) << report.error().message();
        ASSERT_EQ(report->committed.size(), 1u) << tick;
        children.push_back(report->committed[0].second.children);
        // With exactly one commit in the tick, the journal's last entry is the one that belongs to
        // it.
        const quarn_sim::JournalEntry& entry = world.journal().entries().back();
        // A fatal failure inside the helper returns from the helper alone; this wrapper also ends
        // the test, so the next hash is not compared on a replica that missed an edit.
        ASSERT_NO_FATAL_FAILURE(roundtrip_apply(replica, entry.transaction, children.back(), tick));
        EXPECT_EQ(replica.world_hash(), roundtrip_world_hash(world)) << tick;
    }
    ASSERT_EQ(world.journal().entries().size(), intents.size());
    // The second intent cuts the middle of the slab's column, and the loose piece becomes one
    // body.
    EXPECT_EQ(children[1].size(), 1u);
}

TEST(LocalWorldRoundtrip, EveryCommitOfARandomRunGivesTheReplicaTheWorldsHash) {
    // The showcase's world as it starts, one intent staged per tick so that every tick commits at
    // most once: the hashes meet after every commit. Fills in the air make bodies; body carves,
    // splits and the removals of bodies fallen off the arena all replay.
    namespace fx = quarn_sim::showcase_fixture;
    auto started = quarn_sim::World::start(fx::showcase_setup(), 1);
    ASSERT_TRUE(started) << started.error().message();
    quarn_sim::World& world = *started;
    // The limits are copied, changed and set back before the first tick, so that the other values
    // of the class stay as they were.
    quarn_jobs::ClassLimits limits = quarn_sim::queue_state(quarn_sim::WorldTestAccess::intents(world)).scheduler.limits()[1];
    limits.running_limit = 1;
    quarn_sim::queue_state(quarn_sim::WorldTestAccess::intents(world)).scheduler.set_limits(1, limits);
    Replica replica = Replica::from_fixture(fx::showcase_terrain().volume);
    ASSERT_EQ(replica.world_hash(), roundtrip_world_hash(world));

    // The seed is fixed, so a failing tick number can be reached again by running the test once
    // more.
    quarn_sim::long_run::Random random(0x7eed);
    std::uint64_t commits = 0, removals = 0, splits = 0;
    for (std::uint64_t tick = 1; tick <= 500; ++tick) {
        // Intents are topped up while fewer than four wait. A random edit may be turned down, so
        // the result is dropped on purpose.
        if (world.intents().pending_count() < 4)
            (void)world.submit_intent(quarn_sim::long_run::random_edit(world, random, tick, true));
        const auto report = world.tick();
        ASSERT_TRUE(report) << report.error().message();
        // The world's hash is read after the whole tick. With two commits in it, the replica would
        // have applied one and be compared with a world that already has both.
        ASSERT_LE(report->committed.size(), 1u) << tick;
        for (const auto& [id, edit] : report->committed) {
            roundtrip_apply(replica, edit.transaction, edit.children, tick);
            ++commits;
            // Requests with the system bit come from the world itself, not from the intents
            // submitted here, and are counted as removals.
            removals += (id.value & quarn_sim::kSystemRequestBit) != 0 ? 1 : 0;
            // Counts commits that made at least one body, which includes fills in the air as well
            // as pieces cut loose.
            splits += edit.children.empty() ? 0 : 1;
            ASSERT_EQ(replica.world_hash(), roundtrip_world_hash(world)) << "tick " << tick;
        }
    }
    // These lower bounds keep the test from passing on a run that hardly changed anything or never
    // reached one of the cases.
    EXPECT_GT(commits, 300u);
    EXPECT_GT(splits, 0u);
    EXPECT_GT(removals, 0u);
}

namespace roundtrip_scene {

constexpr quarn_voxel::MaterialId kHingeClosed = 3;
constexpr quarn_voxel::MaterialId kHingeOpen = 4;
constexpr quarn_voxel::MaterialId kPanel = 5;
constexpr quarn_voxel::MaterialId kReplaced = 6;
// The base for transfer ids: the tick is added, so the five ticks reserve 501 to 505 and no id
// comes up twice.
constexpr std::uint64_t kTransfer = 500;

// The bridge-cut scene and beside it, in bricks x 1..2, a slab of noise on one column whose cut goes
// in bulk, and under the slab a closed door (hinge (80, 2, 20), three cells along +x, two up), out
// of the way of the bridge once it falls.
quarn_voxel::Volume volume() {
    quarn_voxel::Volume scene = quarn_voxel::fixtures::bridge_scene(quarn_sim::kTerrainVolumeId);
    quarn_sim::commit_support::fill_box(scene, {32, 0, 0}, {95, 1, 31}, kRoundtripRock);
    // The panel is written over all 3 × 2 = 6 cells first and the hinge then replaces one of them.
    // The other way round the panel would overwrite the hinge.
    quarn_sim::commit_support::fill_box(scene, {80, 2, 20}, {82, 3, 20}, kPanel);
    quarn_sim::commit_support::fill_box(scene, {80, 2, 20}, {80, 2, 20}, kHingeClosed);
    // Joins the floor, whose top is at y 1, to the slab that starts at y 6. Cutting these four
    // cells is what lets the slab go.
    quarn_sim::commit_support::fill_box(scene, {60, 2, 10}, {60, 5, 10}, kRoundtripRock);
    // 64 × 16 × 32 = 32,768 cells of mixed material. The checks at the end rely on the resulting
    // split being too much for the control record and going in bulk.
    quarn_sim::commit_support::fill_noise(scene, {32, 6, 0}, {95, 21, 31}, 11);
    return scene;
}

// The radius is in 1/256 of a cell, so 256 reaches one cell from the middle and 0, used for the
// door, names just the point.
quarn_sim::Brush cell_brush(quarn_voxel::GlobalCell cell, std::int64_t radius) {
    return *quarn_sim::Brush::create({cell.x * 256 + 128, cell.y * 256 + 128, cell.z * 256 + 128}, radius);
}

quarn_sim::IntentRequest request(std::uint64_t id, quarn_sim::IntentPayload payload, quarn_sim::Brush anchor) {
    quarn_sim::IntentRequest out;
    out.id = quarn_core::RequestId{id};
    out.payload = std::move(payload);
    out.anchor = anchor;
    return out;
}

} // namespace roundtrip_scene

// Runs the five intents through an edit pipeline of its own, one per tick, and replays the journal
// only after the last. During the replay the world is already in its final state, so the hashes
// are compared at the start and the end, and the steps between are judged by their outcome and the
// bodies they create.
TEST(LocalWorldRoundtrip, TheBridgeCutSceneReplaysADoorAReplaceAndABulkSplit) {
    namespace scene = roundtrip_scene;
    quarn_sim::TerrainSetup setup{scene::volume(), quarn_sim::commit_support::noisy_materials(),
                                  quarn_physics::PhysicsRegionSettings{},
                                  quarn_sim::CellBounds{{0, 0, 0}, {95, 31, 31}}, 0};
    auto built = quarn_sim::build_world_and_collision(std::move(setup), false, {0, 0, 0}, 2);
    ASSERT_TRUE(built) << built.error().message();
    quarn_sim::World world = std::move(*built);
    // The scene is built a second time because the first volume was moved into the world; both
    // calls must give the same cells, which the next line confirms.
    Replica replica = Replica::from_fixture(scene::volume());
    ASSERT_EQ(replica.world_hash(), roundtrip_world_hash(world));

    quarn_sim::ReplaceIntent replace;
    // The box is given relative to this base. Both source materials are set to the same rock, and
    // the intent's own bounding brush serves as its anchor.
    replace.base = {20, 0, 0};
    replace.boxes[0] = quarn_sim::ReplaceBox{0, 0, 0, 4, 2, 1};
    replace.from_a = kRoundtripRock;
    replace.from_b = kRoundtripRock;
    replace.to = scene::kReplaced;
    const quarn_sim::DoorDescription door{3, 2, scene::kHingeClosed, scene::kHingeOpen, scene::kPanel};
    const quarn_sim::IntentPayload carve{quarn_sim::kIntentCarve, 0, {}};
    // The bridge cut (the pillar's middle, between its four columns of cells), a fill, a replace,
    // the door's turn and the cut of the noise slab's column.
    const std::vector<quarn_sim::IntentRequest> intents{
        scene::request(1, carve, *quarn_sim::Brush::create({11 * 256, 5 * 256, 2 * 256}, 512)),
        scene::request(2, {quarn_sim::kIntentFill, kRoundtripRock, {}}, scene::cell_brush({2, 2, 2}, 256)),
        scene::request(3, {quarn_sim::kIntentReplace, 0, replace}, replace.bounding_brush()),
        scene::request(4, {quarn_sim::kIntentDoor, 0, door}, scene::cell_brush({80, 2, 20}, 0)),
        scene::request(5, carve, scene::cell_brush({60, 4, 10}, 256)),
    };
    quarn_sim::EditPipeline pipeline(quarn_sim::IntentQueue::create(256, 3), 0);
    quarn_sim::IntentQueue& queue = pipeline.queue();
    const quarn_sim::Journal& journal = pipeline.journal();
    std::vector<std::vector<quarn_core::EntityId>> children;
    for (std::uint64_t tick = 1; tick <= intents.size(); ++tick) {
        quarn_sim::TickTransferIds transfers;
        // The pipeline gets one reserved id per tick to use if that commit has to send its volumes
        // separately.
        transfers.reserved = {scene::kTransfer + tick};
        ASSERT_TRUE(queue.submit(intents[tick - 1], world, quarn_sim::MonotonicInstant{}));
        const quarn_sim::PipelineReport report = pipeline.schedule(quarn_sim::WorldTestAccess::pipeline_world(world), tick, transfers);
        // front() would be invalid on an empty list, but the message is built only if the
        // assertion fails, and then there is a rejection to show.
        ASSERT_TRUE(report.rejections.empty()) << tick << ": " << report.rejections.front().second;
        ASSERT_EQ(report.commits.size(), 1u) << tick;
        children.push_back(report.commits[0].second.children);
    }
    ASSERT_EQ(journal.entries().size(), intents.size());
    EXPECT_EQ(children[0].size(), 1u);
    EXPECT_EQ(children[4].size(), 1u);
    // Entry 4 is the cut under the noise slab. Its attachments show that the bodies travel apart
    // from the transaction.
    ASSERT_TRUE(journal.entries()[4].attachments.has_value());
    // The door turned a quarter about its hinge at (80, 20): the panel cell two steps along +x,
    // (82, 3, 20), is now two steps along +z, at (80, 3, 22).
    EXPECT_EQ(world.terrain().volume.sample({80, 3, 22})->material, scene::kPanel);

    bool through_bulk = false;
    for (std::size_t i = 0; i < journal.entries().size(); ++i) {
        const quarn_sim::JournalEntry& entry = journal.entries()[i];
        // A commit that makes a body must also say how it moves, and each snapshot has to fit in a
        // single datagram.
        if (!children[i].empty()) {
            EXPECT_FALSE(entry.motion_snapshots.empty()) << i;
        }
        for (const quarn_protocol::MotionSnapshot& snapshot : entry.motion_snapshots) {
            EXPECT_TRUE(snapshot.validate()) << i;
            EXPECT_TRUE(quarn_protocol::encode_record(snapshot, quarn_protocol::kDatagramCap, "datagram")) << i;
        }
        auto frame = quarn_protocol::encode_record(entry.transaction, 65536, "control record");
        ASSERT_TRUE(frame) << i;
        auto decoded = quarn_protocol::decode_record<quarn_protocol::TopologyTransaction>(*frame, 65536);
        ASSERT_TRUE(decoded) << i;
        TransactionOutcome outcome = replica.apply_transaction(*decoded);
        // The transaction alone is not enough here: the replica holds it back and names the
        // transfer it waits for, which must be the one attached to this journal entry.
        if (const auto* held = std::get_if<TransactionOutcome::HeldForBulk>(&outcome.value)) {
            ASSERT_TRUE(entry.attachments.has_value()) << i;
            ASSERT_EQ(entry.attachments->attachments.size(), 1u);
            const quarn_protocol::Attachment& bulk = entry.attachments->attachments[0];
            ASSERT_EQ(held->transfer_id, bulk.transfer) << i;
            const TransactionResults results = replica.accept_bulk_transfer(bulk.transfer, bulk.payload.volumes);
            // Delivering a transfer returns a list of results by transaction id, so this entry's
            // own result is looked up rather than taken from the front.
            const auto mine = std::find_if(results.begin(), results.end(),
                                           [&](const auto& r) { return r.first == entry.transaction.id; });
            ASSERT_NE(mine, results.end()) << i;
            // This overwrites the variant that `held` points into, so `held` must not be used
            // after this line.
            outcome = mine->second;
            through_bulk = true;
        }
        const auto* applied = std::get_if<TransactionOutcome::Applied>(&outcome.value);
        ASSERT_NE(applied, nullptr) << "entry " << i << " outcome index " << outcome.value.index();
        EXPECT_EQ(applied->created_bodies, roundtrip_entity_values(children[i])) << i;
    }
    // Without this flag the loop would also pass if all entries had been applied directly and the
    // bulk path had not run.
    EXPECT_TRUE(through_bulk);
    EXPECT_EQ(replica.world_hash(), roundtrip_world_hash(world));
}

} // namespace
} // namespace quarn_replica
