// Round trips and totality of the world-state record kinds over generated valid values.

#include <quarn_protocol/column_water_wire.hpp>
#include <quarn_protocol/creature.hpp>
#include <quarn_protocol/game_event.hpp>
#include <quarn_protocol/player_health.hpp>
#include <quarn_protocol/snow.hpp>
#include <quarn_protocol/vegetation.hpp>
#include <quarn_protocol/weather_snapshot.hpp>
#include <quarn_protocol/world_item.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <quarn_core/splitmix.hpp>
#include <quarn_protocol/codec.hpp>

#include <gtest/gtest.h>

namespace quarn_protocol {
namespace {

// Repeatable source of random values: a fixed seed gives the same records again on the next run,
// so a failure can be looked into.
class Rng {
public:
    explicit Rng(std::uint64_t seed) : m_state(seed) {}
    std::uint64_t next() { return quarn_core::splitmix_next(m_state); }
    // `n` must not be 0, as it is the divisor.
    std::uint64_t below(std::uint64_t n) { return next() % n; }
    // Both ends are included. The full range from 0 to UINT64_MAX would wrap the count to 0 and
    // divide by it, so callers that go up to UINT64_MAX start at 1 or more.
    std::uint64_t range(std::uint64_t lo, std::uint64_t hi) { return lo + below(hi - lo + 1); }
    // The top 53 bits fit a double exactly, and scaling by 2^-53 brings them into 0 up to but not
    // including 1.
    double real(double lo, double hi) { return lo + (hi - lo) * static_cast<double>(next() >> 11) * 0x1.0p-53; }
    // Rounding to float can give `hi` itself.
    float realf(float lo, float hi) { return static_cast<float>(real(lo, hi)); }
    std::vector<std::uint8_t> bytes(std::size_t n) {
        std::vector<std::uint8_t> out(n);
        for (auto& b : out)
            b = static_cast<std::uint8_t>(next());
        return out;
    }
    template <std::size_t N>
    std::array<std::uint8_t, N> array() {
        std::array<std::uint8_t, N> out;
        for (auto& b : out)
            b = static_cast<std::uint8_t>(next());
        return out;
    }

private:
    std::uint64_t m_state;
};

// Scales four random parts to length 1: 0.3, 0, 0, 0.4 has length 0.5 and becomes 0.6, 0, 0, 0.8.
// Lengths under 0.1 give the identity instead, which avoids dividing by a number near 0.
std::array<float, 4> unit_rotation(Rng& rng) {
    std::array<float, 4> q{rng.realf(-1, 1), rng.realf(-1, 1), rng.realf(-1, 1), rng.realf(-1, 1)};
    float n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    if (n < 0.1f)
        return {0, 0, 0, 1};
    for (float& c : q)
        c /= n;
    return q;
}

std::array<double, 3> position(Rng& rng) { return {rng.real(-1e6, 1e6), rng.real(-1e3, 1e3), rng.real(-1e6, 1e6)}; }

// The second parameter is never read; its type alone picks the overload, so the typed tests can
// call `make` with a null pointer. A kind added to the list needs its own overload that yields
// valid records. Here the clock, season length and offset stay inside the snapshot bounds.
WeatherSnapshot make(Rng& rng, WeatherSnapshot*) {
    const WeatherClock clock{rng.below(100'000'000'000'000ULL), rng.range(1, 100'000'000'000'000ULL),
                             static_cast<std::uint8_t>(rng.below(4)),
                             static_cast<WeatherClockSource>(rng.below(2))};
    WeatherState s = WeatherState::at(rng.below(2) == 1, rng.next(), rng.next(), rng.next(), clock, rng.next());
    // About half of the states get a forced kind, so both forms of the optional last field are
    // encoded.
    if (rng.below(2) == 1) {
        const auto forced = static_cast<WeatherKind>(rng.below(kWeatherKindCount));
        s.force_kind(forced, static_cast<std::uint8_t>(rng.below(4)));
    }
    return WeatherSnapshot{s};
}

VegetationSnapshot make(Rng& rng, VegetationSnapshot*) {
    VegetationSnapshot v;
    v.keyframe_id = rng.next();
    v.chunk_count = static_cast<std::uint16_t>(rng.range(1, kVegetationMaxChunks));
    // Drawing below the count keeps the index valid, and a count of 1 leaves only index 0.
    v.chunk_index = static_cast<std::uint16_t>(rng.below(v.chunk_count));
    // The hash does not match the payload. Validating one chunk does not compare them; that is
    // left to the assembler.
    v.keyframe_hash = rng.array<32>();
    const bool last = v.chunk_index + 1 == v.chunk_count;
    // Only the last chunk may be shorter than a full one, and it may not be empty.
    v.payload = rng.bytes(last ? rng.range(1, kVegetationChunkBytes) : kVegetationChunkBytes);
    return v;
}

ColumnWaterUpdate make(Rng& rng, ColumnWaterUpdate*) {
    ColumnWaterUpdate u;
    u.tick = rng.next();
    u.sequence = rng.range(1, UINT64_MAX);
    // The sequence starts at 1, so the divisor is not 0 and the base comes out lower than the
    // sequence.
    u.delta_base = rng.below(2) == 1 ? 0 : rng.below(u.sequence);
    u.tile_x = static_cast<std::int32_t>(rng.next());
    u.tile_z = static_cast<std::int32_t>(rng.next());
    u.window = static_cast<std::uint8_t>(rng.below(8));
    // About half of the payloads are exactly at the limit, the others short and sometimes empty.
    u.payload = rng.bytes(rng.below(2) == 1 ? kColumnWaterPayloadLimit : rng.below(300));
    return u;
}

SnowSurfaceFrame make(Rng& rng, SnowSurfaceFrame*) {
    SnowSurfaceFrame f;
    f.epoch = rng.range(1, UINT64_MAX);
    f.stamp = rng.next();
    // Footprints are dated up to 18'000 ticks back, so a tick of at least 20'000 keeps that
    // subtraction from wrapping.
    f.tick = rng.range(20'000, UINT64_MAX);
    f.snapshot_sequence = rng.range(1, UINT64_MAX);
    // Tiles lie within ±524'288, so the column coordinates, 16 times as large, still fit 32 bits.
    f.tile_x = static_cast<std::int32_t>(rng.range(0, 1 << 20)) - (1 << 19);
    f.tile_z = static_cast<std::int32_t>(rng.range(0, 1 << 20)) - (1 << 19);
    f.y = static_cast<std::int32_t>(rng.next());
    // Surface i covers the columns whose bit is congruent to i modulo the count: disjoint masks.
    const std::size_t surfaces = rng.range(1, 8);
    for (std::size_t i = 0; i < surfaces; ++i) {
        SnowSurface s;
        s.key = rng.array<16>();
        // At most 8 surfaces, so the first byte makes the keys distinct and puts them in rising
        // order, whatever the other bytes are.
        s.key[0] = static_cast<std::uint8_t>(i); // sorted keys
        s.y = f.y;
        s.cohort_start = rng.next();
        s.surface_id = static_cast<std::uint32_t>(rng.range(1, UINT32_MAX));
        // The mask has 256 bits in four words. With 3 surfaces, bit 70 belongs to surface 1 and is
        // bit 6 of word 1.
        for (unsigned bit = 0; bit < 256; ++bit)
            if (bit % surfaces == i)
                s.face_mask[bit >> 6] |= std::uint64_t{1} << (bit & 63);
        s.depth = static_cast<std::uint16_t>(rng.range(132, 32'768));
        f.surfaces.push_back(s);
    }
    const std::size_t footprints = rng.below(kSnowMaxFootprints + 1);
    std::uint64_t id = 0;
    for (std::size_t i = 0; i < footprints; ++i) {
        SnowFootprint p;
        // Each step adds at least 1, so the ids rise strictly without repeats.
        p.id = id += rng.range(1, 1000);
        const int local_x = static_cast<int>(rng.below(16));
        const int local_z = static_cast<int>(rng.below(16));
        p.x = f.tile_x * 16 + local_x;
        p.z = f.tile_z * 16 + local_z;
        // The same modulo as for the masks finds the surface that covers this column. The
        // footprint then takes its key and start from that surface, so the two agree.
        const SnowSurface& s = f.surfaces[snow_column_bit(p.x, p.z) % surfaces];
        p.surface_key = s.key;
        p.surface_start = s.cohort_start;
        p.y = f.y;
        p.fine_x = static_cast<std::uint16_t>(rng.below(250));
        p.fine_z = static_cast<std::uint16_t>(rng.below(250));
        p.heading = static_cast<std::int16_t>(rng.next());
        p.foot = static_cast<std::uint8_t>(rng.below(2));
        p.tick = f.tick - rng.below(18'001);
        p.mark = static_cast<std::uint8_t>(rng.range(1, 255));
        f.footprints.push_back(p);
    }
    return f;
}

CreatureSpawn make(Rng& rng, CreatureSpawn*) {
    CreatureSpawn s;
    s.record.id = rng.range(1, UINT64_MAX);
    // One letter repeated 1 to 63 times. An empty name breaks a rule, as `break_rule` uses below.
    s.record.species = std::string(rng.range(1, 63), static_cast<char>('a' + rng.below(26)));
    s.record.position = position(rng);
    s.record.rotation = unit_rotation(rng);
    s.record.behaviour = static_cast<std::uint8_t>(rng.next());
    s.record.animation_ticks = rng.next();
    return s;
}

CreatureMotionFrame make(Rng& rng, CreatureMotionFrame*) {
    CreatureMotionFrame f;
    f.tick = rng.next();
    // About half of the frames are filled to the limit, the rest hold 0 to 9 entries.
    const std::size_t n = rng.below(2) == 1 ? kCreatureMotionMaxEntries : rng.below(10);
    std::uint64_t id = 0;
    for (std::size_t i = 0; i < n; ++i) {
        CreatureMotionEntry e;
        e.id = id += rng.range(1, 1'000'000);
        e.position = position(rng);
        e.rotation = unit_rotation(rng);
        e.velocity = {rng.realf(-20, 20), rng.realf(-20, 20), rng.realf(-20, 20)};
        e.behaviour = static_cast<std::uint8_t>(rng.next());
        e.animation_ticks = rng.next();
        f.entries.push_back(e);
    }
    return f;
}

CreatureDespawn make(Rng& rng, CreatureDespawn*) { return CreatureDespawn{SCHEMA_VERSION, rng.range(1, UINT64_MAX)}; }

PlayerHealth make(Rng& rng, PlayerHealth*) {
    PlayerHealth h;
    h.max_health = static_cast<std::uint16_t>(rng.range(1, 65'535));
    // Drawn after the maximum, because health may not exceed it.
    h.health = static_cast<std::uint16_t>(rng.range(1, h.max_health));
    h.warmth = static_cast<std::uint8_t>(rng.next());
    h.wetness = static_cast<std::uint8_t>(rng.next());
    return h;
}

WorldItemUpdate make(Rng& rng, WorldItemUpdate*) {
    WorldItemUpdate u;
    const std::size_t items = rng.below(200);
    for (std::size_t i = 0; i < items; ++i) {
        WorldItem item;
        item.id = rng.range(1, UINT64_MAX);
        item.item = static_cast<std::uint16_t>(rng.range(1, 65'535));
        item.position = position(rng);
        item.facing = rng.realf(-4, 4);
        if (rng.below(2) == 1)
            item.fuel = rng.realf(0, 1000);
        u.items.push_back(item);
    }
    // Items and removals share one limit, so the removals are drawn from the room the items leave.
    const std::size_t removed = rng.below(kWorldItemUpdateMaxEntries - items + 1);
    for (std::size_t i = 0; i < removed; ++i)
        u.removed.push_back(rng.range(1, UINT64_MAX));
    return u;
}

// Any two values make a valid event, so this kind has no broken form and is not in the second list
// of kinds.
GameEvent make(Rng& rng, GameEvent*) {
    return GameEvent{static_cast<std::uint16_t>(rng.next()), static_cast<std::int32_t>(rng.next())};
}

template <typename T>
std::expected<T, FrameError> decode_frame(std::span<const std::uint8_t> frame) {
    return decode_record<T>(frame, kControlRecordCap);
}

template <typename T>
class WorldRecordTest : public ::testing::Test {};

using WorldRecordKinds = ::testing::Types<WeatherSnapshot, VegetationSnapshot, ColumnWaterUpdate, SnowSurfaceFrame,
                                        CreatureSpawn, CreatureMotionFrame, CreatureDespawn, PlayerHealth,
                                        WorldItemUpdate, GameEvent>;
// Each test of the suite runs once for each kind in the list.
TYPED_TEST_SUITE(WorldRecordTest, WorldRecordKinds);

TYPED_TEST(WorldRecordTest, RoundTripsWithAnExactSizePass) {
    // Multiplying by the tag gives each kind its own sequence.
    Rng rng(static_cast<std::uint64_t>(TypeParam::kTag) * 7919);
    for (int i = 0; i < 40; ++i) {
        const TypeParam record = make(rng, static_cast<TypeParam*>(nullptr));
        // Checked first, so a mistake in a generator is not taken for one in the codec.
        ASSERT_TRUE(validate_record(record)) << "generated record " << i << " is invalid";
        const auto size = encoded_body_size(record);
        ASSERT_TRUE(size);
        auto frame = encode_record(record, kControlRecordCap);
        ASSERT_TRUE(frame) << frame.error().message();
        // The counting pass and the writing pass must agree to the byte, with 4 added for the
        // header.
        ASSERT_EQ(frame->size(), *size + 4);
        const std::uint16_t tag = static_cast<std::uint16_t>(TypeParam::kTag);
        ASSERT_EQ((*frame)[0], 0x1A);
        ASSERT_EQ((*frame)[1], 0x00);
        ASSERT_EQ((*frame)[2], tag & 0xFF);
        ASSERT_EQ((*frame)[3], tag >> 8);
        auto decoded = decode_frame<TypeParam>(*frame);
        ASSERT_TRUE(decoded) << decoded.error().message();
        EXPECT_EQ(*decoded, record);
    }
}

TYPED_TEST(WorldRecordTest, DecodingIsTotalOverTruncatedAndDamagedFrames) {
    Rng rng(static_cast<std::uint64_t>(TypeParam::kTag) * 104729);
    for (int i = 0; i < 8; ++i) {
        const TypeParam record = make(rng, static_cast<TypeParam*>(nullptr));
        auto frame = encode_record(record, kControlRecordCap);
        ASSERT_TRUE(frame);
        // Every strict prefix of a body is incomplete (sampled on long bodies).
        const std::size_t step = std::max<std::size_t>(1, frame->size() / 512);
        // Starting at 4 keeps the header whole, so the failure has to come from the body.
        for (std::size_t n = 4; n < frame->size(); n += step) {
            auto d = decode_frame<TypeParam>(std::span(frame->data(), n));
            EXPECT_FALSE(d) << "prefix of " << n << " bytes decoded";
        }
        // Damaged bodies give a record or an error, never a crash.
        for (int k = 0; k < 200; ++k) {
            std::vector<std::uint8_t> damaged = *frame;
            // Up to three bytes change, as positions may repeat. The header is spared, or most
            // frames would be refused before their body is read.
            for (int flips = 0; flips < 3; ++flips)
                damaged[4 + rng.below(damaged.size() - 4)] = static_cast<std::uint8_t>(rng.next());
            (void)decode_frame<TypeParam>(damaged);
        }
    }
    // Bodies of random bytes, including huge declared counts.
    for (int k = 0; k < 500; ++k) {
        // A valid header, so the random bytes reach the body decoder. The tags used here fit in
        // the low byte.
        std::vector<std::uint8_t> frame = {0x1A, 0x00, static_cast<std::uint8_t>(TypeParam::kTag), 0x00};
        auto body = rng.bytes(rng.below(64));
        frame.insert(frame.end(), body.begin(), body.end());
        (void)decode_frame<TypeParam>(frame);
    }
}

// One broken rule per kind that has rules.
void break_rule(WeatherSnapshot& r) { r.state.schema = 25; }
void break_rule(VegetationSnapshot& r) { r.encoding = 2; }
void break_rule(ColumnWaterUpdate& r) { r.window = 8; }
void break_rule(SnowSurfaceFrame& r) { r.epoch = 0; }
void break_rule(CreatureSpawn& r) { r.record.species.clear(); }
// This is the schema field in the body. The header is made from the tag alone and keeps the right
// schema, so only validation can notice the change.
void break_rule(CreatureMotionFrame& r) { r.schema = 25; }
void break_rule(CreatureDespawn& r) { r.schema = 25; }
void break_rule(PlayerHealth& r) { r.health = static_cast<std::uint16_t>(r.max_health + 1); }
void break_rule(WorldItemUpdate& r) { r.schema = 25; }

template <typename T>
class RuledWorldRecordTest : public ::testing::Test {};

using RuledWorldRecordKinds = ::testing::Types<WeatherSnapshot, VegetationSnapshot, ColumnWaterUpdate, SnowSurfaceFrame,
                                             CreatureSpawn, CreatureMotionFrame, CreatureDespawn, PlayerHealth,
                                             WorldItemUpdate>;
TYPED_TEST_SUITE(RuledWorldRecordTest, RuledWorldRecordKinds);

// Three results must agree: the record's own `validate`, the decoder given the finished frame, and
// the encoder given the record. Both codec directions have to pass on the same rule error, not one
// of their own.
TYPED_TEST(RuledWorldRecordTest, TheCodecRefusesARecordThatBreaksARule) {
    Rng rng(static_cast<std::uint64_t>(TypeParam::kTag) * 31);
    TypeParam record = make(rng, static_cast<TypeParam*>(nullptr));
    break_rule(record);
    const auto rule = record.validate();
    ASSERT_FALSE(rule.has_value());

    // The frame a careless peer would send: header and body, no validation.
    BodyWriter size = BodyWriter::size_pass();
    record.encode_body(size);
    // Built by hand, because the encoder would refuse this record and there would be no frame to
    // decode.
    std::vector<std::uint8_t> frame(kRecordHeaderBytes + size.size());
    const auto header = record_header(TypeParam::kTag);
    std::copy(header.begin(), header.end(), frame.begin());
    BodyWriter w{std::span<std::uint8_t>(frame).subspan(kRecordHeaderBytes)};
    record.encode_body(w);
    ASSERT_TRUE(w.ok());

    const FrameError expected{FrameError::Invalid{rule.error()}};
    auto decoded = decode_control_record(frame);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error(), expected) << decoded.error().message();
    // Goes through the `ControlRecord` variant, so the dispatch to the kind is covered as well.
    auto encoded = encode_control_record(ControlRecord(record));
    ASSERT_FALSE(encoded.has_value());
    EXPECT_EQ(encoded.error(), expected);
}

TEST(WorldRecordLayout, SmallBodiesByHand) {
    // GameEvent {kind 300, value -2}: u16 varint AC 02, zigzag(-2) = 3.
    auto event = encode_record(GameEvent{300, -2}, kControlRecordCap);
    ASSERT_TRUE(event);
    // 300 is 2 × 128 + 44: the low seven bits with the continuation bit are AC, and the 2 follows.
    EXPECT_EQ(*event, (std::vector<std::uint8_t>{0x1A, 0x00, 0x1F, 0x00, 0xAC, 0x02, 0x03}));
    // PlayerHealth {health 100, max 200, warmth 255, wetness 7}: the two bytes travel raw.
    auto health = encode_record(PlayerHealth{100, 200, 255, 7}, kControlRecordCap);
    ASSERT_TRUE(health);
    // 200 needs two varint bytes, C8 01, while 100 fits in one. As a varint, the warmth of 255
    // would be FF 01, so the single FF shows that it is written raw.
    EXPECT_EQ(*health, (std::vector<std::uint8_t>{0x1A, 0x00, 0x1D, 0x00, 0x64, 0xC8, 0x01, 0xFF, 0x07}));
    // CreatureDespawn {26, 5}.
    auto despawn = encode_record(CreatureDespawn{26, 5}, kControlRecordCap);
    ASSERT_TRUE(despawn);
    // The schema appears twice: as two fixed bytes, 1A 00, in the header and as the one varint
    // byte 1A at the start of the body.
    EXPECT_EQ(*despawn, (std::vector<std::uint8_t>{0x1A, 0x00, 0x1C, 0x00, 0x1A, 0x05}));
}

} // namespace
} // namespace quarn_protocol
