/*
 * Builds small snow frames and weather snapshots in memory and checks what SnowStream and
 * WeatherReplica accept, refuse, keep and drop. The helpers fill in just enough for a message to
 * be accepted, and each test then changes the one value it is about. Within an epoch a stream
 * wants rising sequences, so the order of the apply calls in a test is part of the test. The two
 * classes meet in WeatherReplica::apply, which takes the stream as well, because weather of a
 * newer epoch empties the snow.
 */
#include <quarn_replica/snow_stream.hpp>
#include <quarn_replica/weather_replica.hpp>

#include <gtest/gtest.h>

namespace quarn_replica {
namespace {

quarn_protocol::SnowSurface surface(std::uint32_t id, std::int32_t level, std::uint16_t depth,
                                    std::array<std::uint64_t, 4> mask = {1, 0, 0, 0}) {
    quarn_protocol::SnowSurface s;
    // The low 16 bits of the id go into the last two key bytes, high byte first, so ids up to
    // 65535 get distinct keys: id 256 gives 1, 0.
    s.key[14] = static_cast<std::uint8_t>(id >> 8);
    s.key[15] = static_cast<std::uint8_t>(id);
    s.y = level;
    s.surface_id = id;
    s.face_mask = mask;
    s.depth = depth;
    return s;
}

quarn_protocol::SnowSurfaceFrame frame(std::uint64_t epoch, std::uint64_t sequence, std::int32_t tx = 0,
                                       std::int32_t tz = 0, std::size_t surfaces = 1) {
    quarn_protocol::SnowSurfaceFrame f;
    f.epoch = epoch;
    f.snapshot_sequence = sequence;
    f.tile_x = tx;
    f.tile_z = tz;
    f.y = 10;
    for (std::size_t i = 0; i < surfaces; ++i) {
        std::array<std::uint64_t, 4> mask{};
        // Each surface owns one column bit, so no two overlap: i = 70 sets bit 6 of word 1. The
        // four words allow at most 256 surfaces; more would index past the array.
        mask[i / 64] = std::uint64_t{1} << (i % 64);
        f.surfaces.push_back(surface(static_cast<std::uint32_t>(i + 1), 10, 32768, mask));
    }
    return f;
}

TEST(SnowStream, RefusesStaleEpochsAndSequencesAndANewEpochClearsTheSnow) {
    SnowStream snow;
    ASSERT_TRUE(snow.apply_frame(frame(4, 1, 0, 0)));
    ASSERT_TRUE(snow.apply_frame(frame(4, 2, 1, 0)));
    EXPECT_EQ(snow.chunk_map().size(), 2u);
    const std::uint64_t revision = snow.environment_revision();

    // The tile is new but the sequence is not, so sequences are compared across the whole stream
    // and not per tile.
    auto repeated = snow.apply_frame(frame(4, 2, 5, 5));
    ASSERT_FALSE(repeated);
    EXPECT_EQ(repeated.error().message(), "stale snow stream sequence");
    EXPECT_EQ(snow.environment_revision(), revision);

    ASSERT_TRUE(snow.apply_frame(frame(5, 1, 7, 7))); // a newer epoch accepts any sequence
    ASSERT_EQ(snow.chunk_map().size(), 1u);
    EXPECT_EQ(snow.chunk_map().begin()->first, (SnowChunkKey{7, 7, 10}));
    EXPECT_EQ(snow.environment_epoch(), 5u);
    // Sequence 9 is ahead of everything seen, but the epoch alone is enough to refuse it.
    EXPECT_EQ(snow.apply_frame(frame(4, 9)).error().message(), "stale snow world epoch");

    auto invalid = frame(5, 9);
    invalid.schema = 25;
    EXPECT_EQ(snow.apply_frame(invalid).error().message(),
              "record is internally inconsistent: unsupported snow schema");

    // A frame without surfaces and footprints only deletes its chunk.
    const std::uint64_t before = snow.environment_revision();
    // Sequence 2 still passes after the refused frame with sequence 9, so a refused frame must not
    // move the last sequence forward.
    ASSERT_TRUE(snow.apply_frame(frame(5, 2, 7, 7, 0)));
    EXPECT_TRUE(snow.chunk_map().empty());
    EXPECT_EQ(snow.snow_chunk_bytes(), 0u);
    EXPECT_GT(snow.environment_revision(), before);

    // Epoch 5 becomes 6 and the sequence returns to 0. Late frames of the old world are then
    // refused by epoch, even with a sequence that would have been next.
    snow.start_new_world();
    EXPECT_EQ(snow.environment_epoch(), 6u);
    EXPECT_EQ(snow.last_snow_sequence(), 0u);
    EXPECT_FALSE(snow.apply_frame(frame(5, 3)));
}

TEST(SnowStream, EvictsTheFarthestChunkFromTheFocusPastTheCountLimit) {
    SnowStream snow;
    std::uint64_t sequence = 1;
    // 6144 chunks on a 96 × 64 grid around the origin, plus two equally far ones at distance 200.
    for (std::int32_t x = -48; x < 48; ++x) {
        for (std::int32_t z = -32; z < 32; ++z) {
            // Two tiles near the origin are held back to arrive later as the frames that overflow
            // the store. The grid therefore gives 96 × 64 − 2 = 6142 chunks, and the two distant
            // ones fill it to exactly 6144.
            if (!(x == 0 && z == 0) && !(x == 1 && z == 0)) {
                ASSERT_TRUE(snow.apply_frame(frame(1, sequence++, x, z)));
            }
        }
    }
    ASSERT_TRUE(snow.apply_frame(frame(1, sequence++, -200, 0)));
    ASSERT_TRUE(snow.apply_frame(frame(1, sequence++, 0, 200)));
    ASSERT_EQ(snow.chunk_map().size(), kSnowMaxStoredChunks);
    // Every chunk here has one surface, charged as 66 bytes plus 64 for the frame.
    EXPECT_EQ(snow.snow_chunk_bytes(), kSnowMaxStoredChunks * (66 + 64));

    // The 6145th goes: of the two at distance 200 the last in key order, (0, 200).
    ASSERT_TRUE(snow.apply_frame(frame(1, sequence++, 0, 0)));
    EXPECT_EQ(snow.chunk_map().size(), kSnowMaxStoredChunks);
    EXPECT_FALSE(snow.chunk_map().contains(SnowChunkKey{0, 200, 10}));
    EXPECT_TRUE(snow.chunk_map().contains(SnowChunkKey{-200, 0, 10}));

    // Distances count from the focus: from tile (-200, 0) the farthest are at x = 47.
    snow.set_focus_from_position(-800.0, 0.5);
    // −800 / 4 = −200: a tile is 4 position units wide, while cell coordinates count 16 to a tile.
    EXPECT_EQ(snow.focus_x(), -200);
    EXPECT_EQ(snow.focus_z(), 0);
    ASSERT_TRUE(snow.apply_frame(frame(1, sequence++, 1, 0)));
    EXPECT_TRUE(snow.chunk_map().contains(SnowChunkKey{1, 0, 10}));
    // In a straight line (47, −32) would be farther than (47, 31). The expected result fits a
    // distance that is the larger of the two axis offsets: the whole x = 47 column ties at 247,
    // and the last key, z = 31, goes.
    EXPECT_FALSE(snow.chunk_map().contains(SnowChunkKey{47, 31, 10}));
    EXPECT_TRUE(snow.chunk_map().contains(SnowChunkKey{47, 30, 10}));
    EXPECT_EQ(snow.chunk_map().size(), kSnowMaxStoredChunks);
}

TEST(SnowStream, EvictsPastTheByteLimit) {
    SnowStream snow;
    // 256 surfaces: 66 × 256 + 64 = 16,960 bytes a frame; 989 of them fit in 16,777,216.
    const std::uint64_t per_frame = 66 * 256 + 64;
    // 989 frames take 16,773,440 bytes and leave 3,776, too little for another. 989 is also far
    // below the chunk count limit, so only the byte limit can evict here.
    const std::uint64_t fit = kSnowMaxStoredBytes / per_frame;
    for (std::uint64_t i = 0; i < fit; ++i)
        ASSERT_TRUE(snow.apply_frame(frame(1, i + 1, static_cast<std::int32_t>(i), 0, 256)));
    EXPECT_EQ(snow.chunk_map().size(), fit);
    // Tile −1 is next to the focus at the origin, so the newcomer stays and the farthest tile, x =
    // 988, makes room.
    ASSERT_TRUE(snow.apply_frame(frame(1, fit + 1, -1, 0, 256)));
    EXPECT_EQ(snow.chunk_map().size(), fit);
    EXPECT_FALSE(snow.chunk_map().contains(SnowChunkKey{static_cast<std::int32_t>(fit - 1), 0, 10}));
    EXPECT_EQ(snow.snow_chunk_bytes(), fit * per_frame);
}

TEST(SnowStream, DepthAtReadsTheFirstSurfaceHoldingTheColumn) {
    SnowStream snow;
    // A negative tile shows that cells are divided rounding down: cell −13 belongs to tile −1 at
    // offset 3, where truncation would pick tile 0.
    auto f = frame(1, 1, -1, 2, 0);
    // Column (x, z) = (-16 + 3, 32 + 1): bit 1 × 16 + 3 = 19.
    f.surfaces.push_back(surface(1, 10, 16384, {std::uint64_t{1} << 19, 0, 0, 0}));
    ASSERT_TRUE(snow.apply_frame(f));
    struct Case {
        quarn_voxel::GlobalCell cell;
        float depth;
    };
    // Depth is a fraction of 65536, so 16384 reads as 0.25, which a float holds exactly and can be
    // compared with equality.
    const Case cases[] = {
        {{-13, 10, 33}, 0.25f},
        {{-12, 10, 33}, 0.0f},                      // outside the mask
        {{-13, 11, 33}, 0.0f},                      // another level
        {{-13, std::int64_t{1} << 40, 33}, 0.0f},  // beyond i32
    };
    for (const Case& c : cases)
        EXPECT_EQ(snow.depth_at(c.cell), c.depth) << c.cell.x << "," << c.cell.y;
}

quarn_protocol::WeatherSnapshot weather(std::uint64_t epoch, std::uint64_t revision, std::uint64_t tick) {
    quarn_protocol::WeatherSnapshot s;
    s.state.epoch = epoch;
    s.state.revision = revision;
    s.state.tick = tick;
    // A season length of zero is refused, as a row of the bounds table shows, so the base snapshot
    // needs some positive value.
    s.state.season_length_ms = 1000;
    return s;
}

TEST(WeatherReplica, ChecksBoundsInOrder) {
    struct Case {
        const char* name;
        // The lambdas capture nothing, so they convert to plain function pointers and the table
        // needs no std::function.
        void (*edit)(quarn_protocol::WeatherState&);
        const char* error; // nullptr: accepted
    };
    const Case cases[] = {
        {"schema", [](auto& s) { s.schema = 25; }, "unsupported weather schema 25"},
        {"season", [](auto& s) { s.season_offset = 4; }, "invalid weather state: season clock bounds"},
        {"season length", [](auto& s) { s.season_length_ms = 0; }, "invalid weather state: season clock bounds"},
        {"clock at transition end",
         [](auto& s) {
             s.segment_start_ms = 3'600'000;
             s.segment_index = 2;
             // The end of the transition is inclusive: this is the last clock value accepted, and
             // the next row adds one millisecond and fails.
             s.clock_ms = 3'600'000 + 1'800'000;
         },
         nullptr},
        {"clock past transition",
         [](auto& s) {
             s.segment_start_ms = 3'600'000;
             s.segment_index = 2;
             s.clock_ms = 3'600'000 + 1'800'001;
         },
         "invalid weather state: clock/transition bounds"},
        {"clock before transition", [](auto& s) { s.segment_start_ms = 5; }, "invalid weather state: clock/transition bounds"},
        {"segment 12",
         [](auto& s) {
             s.segment_start_ms = 3'600'000;
             s.segment_index = 12;
             s.clock_ms = 3'600'000;
         },
         nullptr},
        {"segment 3",
         [](auto& s) {
             s.segment_start_ms = 3'600'000;
             s.segment_index = 3;
             // The clock sits exactly on the segment start, as in the row for segment 12, so the
             // clock check passes and only the index decides the result.
             s.clock_ms = 3'600'000;
         },
         "invalid weather state: transition bounds"},
        {"transition length", [](auto& s) { s.transition_ms = 300'001; }, "invalid weather state: transition bounds"},
        {"temperature", [](auto& s) { s.temperature = -8001; }, "invalid weather state: temperature range"},
        {"lightning pair", [](auto& s) { s.lightning_start_tick = 5; }, "invalid weather state: lightning pair"},
        {"lightning", [](auto& s) {
             // Seed and start tick go together: the row above sets the tick alone and is refused.
             s.lightning_seed = 9;
             s.lightning_start_tick = 5;
         }, nullptr},
    };
    for (const Case& c : cases) {
        // Fresh objects for each row keep an accepted row from influencing the stale checks of the
        // next.
        WeatherReplica replica;
        SnowStream snow;
        auto snapshot = weather(1, 1, 1);
        c.edit(snapshot.state);
        const auto result = replica.apply(snapshot, snow);
        if (c.error) {
            ASSERT_FALSE(result) << c.name;
            EXPECT_EQ(result.error().message(), c.error) << c.name;
            // A refused first snapshot must leave the replica without weather, not with a partly
            // checked state.
            EXPECT_FALSE(replica.weather()) << c.name;
        } else {
            EXPECT_TRUE(result) << c.name;
        }
    }
}

TEST(WeatherReplica, RefusesStaleSnapshotsAndANewerEpochClearsTheSnow) {
    WeatherReplica replica;
    SnowStream snow;
    ASSERT_TRUE(snow.apply_frame(frame(3, 1, 0, 0)));
    ASSERT_TRUE(replica.apply(weather(3, 5, 100), snow));
    EXPECT_EQ(snow.chunk_map().size(), 1u);
    EXPECT_TRUE(replica.apply(weather(3, 5, 100), snow)); // identical: accepted again
    EXPECT_EQ(replica.apply(weather(3, 4, 100), snow).error().message(), "stale weather revision");
    // With equal revisions the tick decides, and going back from 100 to 99 is reported as a stale
    // revision too.
    EXPECT_EQ(replica.apply(weather(3, 5, 99), snow).error().message(), "stale weather revision");
    EXPECT_EQ(replica.apply(weather(2, 9, 900), snow).error().message(), "stale weather epoch");

    const std::uint64_t revision = snow.environment_revision();
    // Revision and tick fall back to 0 here, which is fine because they are compared only within
    // one epoch.
    ASSERT_TRUE(replica.apply(weather(4, 0, 0), snow));
    EXPECT_TRUE(snow.chunk_map().empty());
    EXPECT_EQ(snow.environment_epoch(), 4u);
    EXPECT_GT(snow.environment_revision(), revision);

    // Both objects keep their own epoch, so both are restarted. The floor becomes 4 + 1 = 5 and is
    // inclusive: epoch 4 is refused below, epoch 5 accepted.
    replica.start_new_world();
    snow.start_new_world();
    EXPECT_FALSE(replica.weather());
    EXPECT_EQ(replica.weather_epoch_floor(), 5u);
    EXPECT_EQ(replica.apply(weather(4, 9, 9), snow).error().message(), "stale weather epoch");
    EXPECT_TRUE(replica.apply(weather(5, 0, 0), snow));
}

} // namespace
} // namespace quarn_replica
