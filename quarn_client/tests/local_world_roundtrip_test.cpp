// The local world's snow, projected into snow surface frames, replays on the client's snow stream.

#include <quarn_client/snow_stream.hpp>
#include <quarn_protocol/snow.hpp>
#include <quarn_protocol/wire.hpp>
#include <quarn_sim/snow.hpp>
#include <quarn_sim/snow_frame.hpp>
#include <quarn_sim/snow_passes.hpp>
#include <quarn_voxel/edit_plan.hpp>
#include <quarn_voxel/volume.hpp>

#include <algorithm>
#include <set>

#include <gtest/gtest.h>

namespace quarn_client {
namespace {

using quarn_sim::SnowKey;
using quarn_sim::SnowState;

constexpr quarn_voxel::MaterialId kRoundtripRock = 1;
constexpr std::uint64_t kRoundtripEpoch = 3;
// Frames refuse a mark on a surface of 131/65536 or less; melting keeps one down to 8,589,934.
constexpr std::uint64_t kRoundtripEdgeLow = 8'589'934;
// This is 8,650,751, the largest depth whose upper bits (depth >> 16) still read 131. One unit
// more gives 132, where frames accept marks again.
constexpr std::uint64_t kRoundtripEdgeHigh = 132 * 65'536 - 1;

// 2 × 2 brick columns with rock up to cell y 10 and air above.
quarn_voxel::Volume roundtrip_terrain() {
    quarn_voxel::Volume volume(quarn_core::VolumeId{1});
    std::vector<quarn_voxel::MaterialId> cells(quarn_voxel::kBrickCells, quarn_voxel::kAir);
    // Bits 5 to 9 of the cell index hold y, so layers 0 to 10 are rock and 11 to 31 are air.
    for (std::uint32_t i = 0; i < quarn_voxel::kBrickCells; ++i)
        if (((i >> 5) & 31) <= 10)
            cells[i] = kRoundtripRock;
    const auto ground = quarn_voxel::Brick::from_cells(cells, quarn_voxel::Revision{2}, false, false);
    for (int bx = 0; bx < 2; ++bx)
        for (int bz = 0; bz < 2; ++bz) {
            // EXPECT is used because ASSERT returns without a value and would not compile in a
            // function that returns a volume.
            EXPECT_TRUE(volume.insert_brick({bx, 0, bz}, ground));
            EXPECT_TRUE(volume.insert_brick({bx, 1, bz}, quarn_voxel::Brick::uniform(quarn_voxel::kAir, {2})));
        }
    return volume;
}

// Temperature is in hundredths of a degree, so -500 means five below zero. Precipitation is at its
// maximum for each kind of weather made here.
quarn_protocol::WeatherState roundtrip_weather(quarn_protocol::WeatherKind kind, std::int16_t temperature) {
    quarn_protocol::WeatherState weather;
    weather.kind = kind;
    weather.precipitation = 65535;
    weather.temperature = temperature;
    return weather;
}

// Holds terrain and snow side by side. An edit through write() changes the terrain only; the snow
// takes it in when the next step() names the changed brick.
struct RoundtripWorld {
    quarn_voxel::Volume terrain = roundtrip_terrain();
    SnowState snow;
    quarn_sim::SnowRefreshMemory memory;
    std::vector<std::array<double, 3>> players{{6.0, 2.75, 6.0}};
    std::uint64_t tick = 0;

    void step(const quarn_protocol::WeatherState& weather, std::vector<quarn_voxel::BrickCoord> changed = {},
              std::vector<quarn_sim::Footprint> steps = {}) {
        // The tick rises before anything uses it, so the weather and both passes see the same
        // number. A caller that makes a footprint for this step must stamp it world.tick + 1.
        ++tick;
        ASSERT_TRUE(snow.tick(weather, tick));
        quarn_sim::snow_refresh_pass(snow, memory, terrain, players, {0, 0, 0}, {63, 63, 63}, changed, tick, {});
        quarn_sim::snow_footprint_pass(snow, terrain, steps, tick, {});
    }

    void write(const std::vector<quarn_voxel::GlobalCell>& cells, quarn_voxel::MaterialId material) {
        quarn_voxel::EditPlan plan(terrain.id());
        for (const auto& cell : cells)
            plan.push(cell, material);
        ASSERT_TRUE(terrain.apply_edit_plan(plan));
    }

    // A surface can have marks, cohorts or both, so the keys of both maps are joined. The set
    // removes duplicates and gives a fixed order for publishing.
    std::set<SnowKey> keys() const {
        std::set<SnowKey> out;
        for (const auto& [key, cohorts] : snow.cohorts())
            out.insert(key);
        for (const auto& [key, marks] : snow.marks())
            out.insert(key);
        return out;
    }

    // A cohort's stored depth holds for its known_tick. Replaying the weather history from there
    // gives the present depth and leaves the cohort unchanged.
    std::uint64_t depth_now(const quarn_sim::SnowCohort& cohort) const {
        return snow.history().replay(cohort.depth, cohort.known_tick);
    }
};

// Sends every key's frame through the codec into the stream and checks the depths it answers.
void roundtrip_publish(const RoundtripWorld& world, SnowStream& stream, std::uint64_t& sequence) {
    for (const SnowKey& key : world.keys()) {
        const quarn_protocol::SnowSurfaceFrame frame =
            quarn_sim::snow_surface_frame(world.snow, key, kRoundtripEpoch, ++sequence, world.tick);
        ASSERT_TRUE(frame.validate()) << frame.validate().error().message();
        const auto bytes = quarn_protocol::encode_record(frame, quarn_protocol::kControlRecordCap);
        ASSERT_TRUE(bytes);
        const auto decoded = quarn_protocol::decode_record<quarn_protocol::SnowSurfaceFrame>(
            *bytes, quarn_protocol::kControlRecordCap);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(*decoded, frame);
        ASSERT_TRUE(stream.apply_frame(*decoded)) << key.tile_x << " " << key.tile_z << " " << key.y;
    }
    for (const auto& [key, cohorts] : world.snow.cohorts())
        for (const quarn_sim::SnowCohort& cohort : cohorts) {
            // The lower 16 bits are dropped before the conversion, so the depths can be compared
            // for exact equality. A depth of 8,650,751 becomes 131 / 65536.
            const float expected = static_cast<float>(world.depth_now(cohort) >> 16) / 65536.0f;
            for (unsigned column = 0; column < 256; ++column) {
                if (!quarn_sim::snow_mask_test(cohort.columns, column))
                    continue;
                // The low four bits of a column are x within the tile and the high four are z. In
                // tile (1, 1), column 68 is 4 + 4 * 16, which is cell (20, 20).
                const quarn_voxel::GlobalCell cell{std::int64_t{key.tile_x} * 16 + (column & 15), key.y,
                                                   std::int64_t{key.tile_z} * 16 + (column >> 4)};
                ASSERT_EQ(stream.depth_at(cell), expected) << cell.x << " " << cell.z;
            }
        }
}

TEST(LocalWorldRoundtrip, SnowFramesReplayOnTheClientStream) {
    RoundtripWorld world;
    const auto snowing = roundtrip_weather(quarn_protocol::WeatherKind::Snow, -500);
    for (int i = 0; i < 20; ++i)
        world.step(snowing);
    // A hole in the ground and its refill: the refilled columns come back as a second cohort.
    const std::vector<quarn_voxel::GlobalCell> hole{{20, 10, 20}, {21, 10, 20}, {20, 10, 21}};
    // The three cells lie in tile (1, 1). With them gone, the surface there is at y 9 and snow
    // gathers under a key of its own, until the refill removes that key.
    world.write(hole, quarn_voxel::kAir);
    world.step(snowing, {{0, 0, 0}});
    ASSERT_NE(world.snow.cohorts_of({1, 1, 9}), nullptr);
    for (int i = 0; i < 10; ++i)
        world.step(snowing);
    world.write(hole, kRoundtripRock);
    world.step(snowing, {{0, 0, 0}});
    ASSERT_EQ(world.snow.cohorts_of({1, 1, 9}), nullptr);
    ASSERT_EQ(world.snow.cohorts_of({1, 1, 10})->size(), 2u);

    // Walk across tile (1, 1) once the snow is deep enough to take marks.
    for (int i = 0; i < 600; ++i) {
        std::vector<quarn_sim::Footprint> steps;
        // Steps 100, 110 and so on up to 590 give 50 footprints. The check below asks for 40
        // marks, so a few may leave none.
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
    EXPECT_EQ(stored->footprints.size(), world.snow.marks().at(ground).size());
    EXPECT_EQ(stored->surfaces.size(), 2u);

    // Melt the ground cohort into the band where marks stay but frames may not carry them.
    const auto& ground_cohort = [&]() -> const quarn_sim::SnowCohort& { return world.snow.cohorts_of(ground)->front(); };
    while (world.depth_now(ground_cohort()) > kRoundtripEdgeHigh) {
        // The loop runs only above the band, so this subtraction cannot wrap. Just above the band
        // about 30,400 remain to the middle, which gives 8 degrees and melts at most 28,632; the
        // step therefore cannot jump past the band.
        const std::uint64_t above = world.depth_now(ground_cohort()) - (kRoundtripEdgeLow + kRoundtripEdgeHigh) / 2;
        // A degree melts 3579 per tick at most; step no further than the middle of the band.
        const auto temperature = static_cast<std::int16_t>(std::clamp<std::uint64_t>(above / 3579 * 100, 1, 2000));
        world.step(roundtrip_weather(quarn_protocol::WeatherKind::Clear, temperature));
        world.snow.advance_cohorts(ground);
    }
    const std::uint64_t edge = world.depth_now(ground_cohort());
    ASSERT_GE(edge, kRoundtripEdgeLow);
    ASSERT_EQ(edge >> 16, 131u);
    ASSERT_FALSE(world.snow.marks().at(ground).empty());

    roundtrip_publish(world, stream, sequence);
    // The marks still exist in the world but the new frame leaves them out, and applying it
    // replaces the footprints the stream had stored.
    EXPECT_TRUE(stream.chunk_map().at({1, 1, 10})->footprints.empty());

    // The same frame with every mark is refused whole.
    quarn_protocol::SnowSurfaceFrame unfiltered =
        quarn_sim::snow_surface_frame(world.snow, ground, kRoundtripEpoch, ++sequence, world.tick);
    for (const quarn_sim::FootprintMark& mark : world.snow.marks().at(ground))
        unfiltered.footprints.push_back(quarn_sim::snow_frame_footprint(mark));
    const SnowFrameError refused{
        SnowFrameError::Invalid{quarn_protocol::RecordValidationError::inconsistent("invalid snow footprint")}};
    EXPECT_EQ(stream.apply_frame(unfiltered).error(), refused);
    // Building the refused frame used up a sequence number. The stream must still report the one
    // before it, which shows that a refused frame leaves no trace there.
    EXPECT_EQ(stream.last_snow_sequence(), sequence - 1);
}

} // namespace
} // namespace quarn_client
