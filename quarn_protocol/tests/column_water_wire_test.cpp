/*
 * Checks the column water wire format from compressed span payload to stored window, together with
 * the saved-state rules and the packed flow values. The update tests pack a span list into
 * ten-byte records, compress it, and hand the result to validate, to decode_column_water_spans or
 * to ColumnWaterWindows::apply_update. Window tests send several updates to one
 * ColumnWaterWindows, so their expectations depend on the order of the calls before them. The
 * saved-state tests start each case from one canonical state and break a single aspect of it.
 * Error texts are mostly compared in full, so rewording a message in the library fails here.
 */
#include <quarn_protocol/column_water_wire.hpp>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <zstd.h>

namespace quarn_protocol {
namespace {

// Packed spans, written byte by byte, compressed with libzstd itself.
std::vector<std::uint8_t> raw_spans(const std::vector<ColumnWaterSpan>& spans) {
    std::vector<std::uint8_t> out;
    for (const ColumnWaterSpan& s : spans) {
        // The cast keeps the two's complement bits, so a negative floor can be shifted as
        // unsigned: -7 becomes 0xFFFFFFF9 and goes out as F9 FF FF FF.
        const auto floor = static_cast<std::uint32_t>(s.floor);
        // Every field is split low byte first by shifting, which gives the same bytes on any host:
        // two for the column, four for the floor, two each for depth and flow. A flow of 0x01FF is
        // written as FF 01.
        const std::uint8_t bytes[10] = {
            static_cast<std::uint8_t>(s.column), static_cast<std::uint8_t>(s.column >> 8),
            static_cast<std::uint8_t>(floor),    static_cast<std::uint8_t>(floor >> 8),
            static_cast<std::uint8_t>(floor >> 16), static_cast<std::uint8_t>(floor >> 24),
            static_cast<std::uint8_t>(s.depth),  static_cast<std::uint8_t>(s.depth >> 8),
            static_cast<std::uint8_t>(s.flow),   static_cast<std::uint8_t>(s.flow >> 8)};
        out.insert(out.end(), bytes, bytes + 10);
    }
    return out;
}

// An empty input still yields a non-empty zstd frame, which is how the tests below express an
// update without spans.
std::vector<std::uint8_t> compress(const std::vector<std::uint8_t>& bytes) {
    // ZSTD_compressBound gives the worst-case size, so compression cannot run out of room; the
    // unused end is cut off afterwards.
    std::vector<std::uint8_t> out(ZSTD_compressBound(bytes.size()));
    const std::size_t n = ZSTD_compress(out.data(), out.size(), bytes.data(), bytes.size(), 3);
    // EXPECT is used because a gtest ASSERT returns without a value and would not compile in a
    // function that returns a vector.
    EXPECT_FALSE(ZSTD_isError(n));
    out.resize(n);
    return out;
}

// Builds an update with a well-formed payload for tile (3, -2) unless told otherwise. A delta_base
// of 0 marks a full update; any other value names the window sequence that the delta builds on.
// Spans are not checked against the window here, so tests can build mismatches on purpose.
ColumnWaterUpdate update(std::uint64_t sequence, std::uint64_t delta_base, std::uint8_t window,
                         const std::vector<ColumnWaterSpan>& spans, std::int32_t tile_x = 3, std::int32_t tile_z = -2) {
    ColumnWaterUpdate u;
    u.tick = 100;
    u.sequence = sequence;
    u.delta_base = delta_base;
    u.tile_x = tile_x;
    u.tile_z = tile_z;
    u.window = window;
    u.payload = compress(raw_spans(spans));
    return u;
}

std::string error_text(const ColumnWaterWireError& e) { return e.message(); }

TEST(ColumnWaterUpdateValidate, Rules) {
    // All the rules share this text, so only the case name in the failure output tells which one
    // broke.
    const std::string invalid = "record is internally inconsistent: invalid column water update";
    struct Case {
        const char* name;
        std::function<void(ColumnWaterUpdate&)> change;
        std::string error;
    };
    // Limits are tested on both sides: window 7 passes and 8 fails, 49152 payload bytes pass and
    // 49153 fail. The accepted 49152 zero bytes are no zstd frame, so validate must judge the
    // payload by its size alone and leave decompression to the decoder.
    const Case cases[] = {
        {"base", [](ColumnWaterUpdate&) {}, ""},
        {"sequence 0", [](ColumnWaterUpdate& u) { u.sequence = 0; }, invalid},
        {"delta base equal to sequence", [](ColumnWaterUpdate& u) { u.delta_base = u.sequence; }, invalid},
        {"delta base below sequence", [](ColumnWaterUpdate& u) { u.delta_base = u.sequence - 1; }, ""},
        {"window 8", [](ColumnWaterUpdate& u) { u.window = 8; }, invalid},
        {"window 7", [](ColumnWaterUpdate& u) { u.window = 7; }, ""},
        {"49153-byte payload", [](ColumnWaterUpdate& u) { u.payload.assign(49'153, 0); }, invalid},
        {"49152-byte payload", [](ColumnWaterUpdate& u) { u.payload.assign(49'152, 0); }, ""},
    };
    for (const Case& c : cases) {
        // Sequence 6 leaves room below it, so the case that sets the delta base to sequence - 1
        // makes it 5, a real delta. Each case gets a fresh update, so changes cannot add up.
        ColumnWaterUpdate u = update(6, 0, 0, {});
        c.change(u);
        const auto v = u.validate();
        EXPECT_EQ(v ? std::string() : v.error().message(), c.error) << c.name;
    }
}

TEST(ColumnWaterSpans, DecodeAndWindowCheck) {
    // A window spans 128 columns, so window 1 holds 128 to 255. Both ends are used, out of order,
    // with a negative and a large floor.
    const std::vector<ColumnWaterSpan> spans = {{130, -7, 300, 0x01FF}, {255, 1'000'000, 1, 0}, {128, 5, 0, 7}};
    auto decoded = decode_column_water_spans(update(1, 0, 1, spans));
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(*decoded, spans); // payload order, depth 0 kept

    // Column 12 belongs to window 0, but 128 / 128 is 1, so the second span makes the whole decode
    // fail and the error names that column.
    auto outside = decode_column_water_spans(update(1, 0, 0, {{12, 0, 5, 0}, {128, 0, 5, 0}}));
    ASSERT_FALSE(outside);
    EXPECT_EQ(error_text(outside.error()), "span column 128 is outside its window");
    // 65535 / 128 is 511, whose low three bits are 7. A check that kept only those bits would
    // wrongly accept this column for window 7.
    auto high = decode_column_water_spans(update(1, 0, 7, {{65535, 0, 5, 0}}));
    ASSERT_FALSE(high);
    EXPECT_EQ(error_text(high.error()), "span column 65535 is outside its window");
}

TEST(ColumnWaterSpans, DecompressedLengthBounds) {
    // 8192 spans (81920 bytes) pass; 81930 bytes or a length that is not a multiple of 10 fail.
    std::vector<ColumnWaterSpan> most(8192, ColumnWaterSpan{0, 0, 1, 0});
    // Each span gets its own floor, so the 8192 records are distinct while all stay in column 0,
    // inside window 0.
    for (std::size_t i = 0; i < most.size(); ++i)
        most[i].floor = static_cast<std::int32_t>(i);
    ColumnWaterUpdate u = update(1, 0, 0, most);
    auto ok = decode_column_water_spans(u);
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(ok->size(), 8192u);

    struct Case {
        std::size_t raw_bytes;
    };
    // 81930 is one span too many, 15 and 9 are not multiples of ten, and 1000000 is a multiple of
    // ten but far above the limit. Both kinds of fault give the same error.
    for (const Case& c : {Case{81'930}, Case{15}, Case{9}, Case{1'000'000}}) {
        ColumnWaterUpdate bad;
        // The frame itself is valid, so the failure comes from the length of its content and not
        // from zstd.
        bad.payload = compress(std::vector<std::uint8_t>(c.raw_bytes, 0));
        auto r = decode_column_water_spans(bad);
        ASSERT_FALSE(r) << c.raw_bytes;
        EXPECT_EQ(error_text(r.error()), "column water update does not decode: bad span length") << c.raw_bytes;
    }

    ColumnWaterUpdate corrupt;
    // The bytes begin with the zstd magic number, so the input looks like a frame and fails on
    // what follows.
    corrupt.payload = {0x28, 0xB5, 0x2F, 0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0x01};
    auto r = decode_column_water_spans(corrupt);
    ASSERT_FALSE(r);
    // This has to be an ASSERT: std::get on the next line throws if the error holds another
    // alternative.
    ASSERT_TRUE(r.error().is<ColumnWaterWireError::Decode>());
    const auto& cause = std::get<ColumnWaterWireError::Decode>(r.error().value).cause;
    EXPECT_TRUE(std::holds_alternative<quarn_core::ZstdError>(cause));
    // Only the prefix is fixed here, because the rest of the text comes from the zstd cause.
    EXPECT_TRUE(error_text(r.error()).starts_with("column water update does not decode: ")) << error_text(r.error());

    ColumnWaterUpdate truncated = update(1, 0, 0, most);
    // Half of a valid frame must fail as a decode error; the test does not pin down which cause it
    // carries.
    truncated.payload.resize(truncated.payload.size() / 2);
    auto cut = decode_column_water_spans(truncated);
    ASSERT_FALSE(cut);
    EXPECT_TRUE(cut.error().is<ColumnWaterWireError::Decode>());
}

TEST(ColumnWaterWindows, FullUpdatesReplaceTheWindow) {
    ColumnWaterWindows w;
    // An empty frame empties the window and sets its sequence.
    auto empty = w.apply_update(update(4, 0, 2, {}));
    ASSERT_TRUE(empty);
    // The outcome lists tile x, tile z, whether the update was full, and whether the tile now
    // holds no spans in any window.
    EXPECT_EQ(*empty, (WindowUpdateOutcome{3, -2, true, true}));
    // The tile is stored with its sequence even though it has no spans, so a later delta can build
    // on it. tile_keys leaves such tiles out.
    EXPECT_EQ(w.tiles().at({3, -2})[2].sequence, 4u);
    EXPECT_TRUE(w.tile_keys().empty());

    // Duplicate keys keep the later span; depth 0 is dropped.
    auto r = w.apply_update(update(5, 0, 1, {{130, 4, 10, 1}, {129, 9, 0, 0}, {130, 4, 20, 2}, {128, -1, 3, 3}}));
    ASSERT_TRUE(r);
    // The tile counts as non-empty although window 2 still is, because the flag looks at all its
    // windows.
    EXPECT_EQ(*r, (WindowUpdateOutcome{3, -2, true, false}));
    // Spans are keyed by column and floor: the two entries for (130, 4) collapse into the one with
    // depth 20, (129, 9) goes for its zero depth, and the result is sorted by column.
    EXPECT_EQ(w.get(3, -2, 1), (std::vector<ColumnWaterSpan>{{128, -1, 3, 3}, {130, 4, 20, 2}}));
    EXPECT_EQ(w.full_updates(), 2u);
    EXPECT_EQ(w.max_sequence(), 5u);

    // A later full update replaces the window whole; a lower sequence still applies.
    ASSERT_TRUE(w.apply_update(update(3, 0, 1, {{200, 0, 1, 0}})));
    EXPECT_EQ(w.get(3, -2, 1), (std::vector<ColumnWaterSpan>{{200, 0, 1, 0}}));
    // The maximum only rises: the full update with sequence 3 took effect, but 5 remains the
    // highest seen.
    EXPECT_EQ(w.max_sequence(), 5u);
}

TEST(ColumnWaterWindows, DeltasApplyOnlyOnTheirBase) {
    ColumnWaterWindows w;
    ASSERT_TRUE(w.apply_update(update(5, 0, 0, {{1, 0, 10, 0}, {2, 0, 10, 0}})));

    // Against base 5, the four entries remove column 1, add column 3, overwrite column 2 with
    // depth 11, and ask to remove column 4, which is absent and is simply ignored.
    auto delta = update(6, 5, 0, {{1, 0, 0, 0}, {3, 8, 40, 9}, {2, 0, 11, 1}, {4, 0, 0, 0}});
    auto applied = w.apply_update(delta);
    ASSERT_TRUE(applied);
    EXPECT_EQ(*applied, (WindowUpdateOutcome{3, -2, false, false}));
    EXPECT_EQ(w.get(3, -2, 0), (std::vector<ColumnWaterSpan>{{2, 0, 11, 1}, {3, 8, 40, 9}}));
    EXPECT_EQ(w.delta_updates(), 1u);

    // The first application moved the window to sequence 6, so base 5 no longer matches. A
    // repeated delta is thereby refused, with spans and counter unchanged.
    auto again = w.apply_update(delta);
    ASSERT_FALSE(again);
    EXPECT_EQ(error_text(again.error()), "delta base 5 does not match window sequence Some(6)");
    EXPECT_EQ(w.get(3, -2, 0).size(), 2u);
    EXPECT_EQ(w.delta_updates(), 1u);

    // A delta that removes the last spans empties the tile.
    auto last = w.apply_update(update(7, 6, 0, {{2, 0, 0, 0}, {3, 8, 0, 0}}));
    // Base 6 still matches because the refused repeat did not touch the window's sequence.
    ASSERT_TRUE(last);
    EXPECT_TRUE(last->tile_empty);
    EXPECT_TRUE(w.tile_keys().empty());
    EXPECT_TRUE(w.sorted_columns(3, -2).empty());
    EXPECT_EQ(w.tiles().size(), 1u); // the tile itself stays
}

TEST(ColumnWaterWindows, RefusedUpdatesLeaveNothingBehind) {
    ColumnWaterWindows w;
    // Column 400 does lie in window 3 (384 to 511), so the missing base is the only reason to
    // refuse. Nothing may be stored for tile (10, 11), not even an empty entry.
    auto unknown = w.apply_update(update(9, 4, 3, {{400, 0, 1, 0}}, 10, 11));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(error_text(unknown.error()), "delta base 4 does not match window sequence None");
    EXPECT_TRUE(w.tiles().empty());

    // A known tile keeps its windows when a delta for another window is refused.
    ASSERT_TRUE(w.apply_update(update(2, 0, 0, {{5, 0, 1, 0}})));
    // The tile exists, but its window 4 has had no update, so base 1 has nothing to match:
    // sequences are kept per window, not per tile.
    ASSERT_FALSE(w.apply_update(update(3, 1, 4, {})));
    EXPECT_EQ(w.tiles().size(), 1u);
    EXPECT_EQ(w.get(3, -2, 0).size(), 1u);

    // A span outside its window refuses the whole update.
    ASSERT_FALSE(w.apply_update(update(8, 0, 0, {{6, 0, 1, 0}, {128, 0, 1, 0}})));
    // Column 6 was valid and came first, yet it must not show up: the spans are all checked before
    // the window changes. The sequence 8 is not recorded either.
    EXPECT_EQ(w.get(3, -2, 0), (std::vector<ColumnWaterSpan>{{5, 0, 1, 0}}));
    EXPECT_EQ(w.max_sequence(), 2u);
}

TEST(ColumnWaterWindows, ListingsAndClear) {
    ColumnWaterWindows w;
    // Window 7 arrives before window 0, and both payloads are unsorted, so the sorted listings
    // below cannot come from arrival order.
    ASSERT_TRUE(w.apply_update(update(1, 0, 7, {{1023, 2, 1, 0}, {900, 5, 1, 0}}, 0, 0)));
    ASSERT_TRUE(w.apply_update(update(2, 0, 0, {{127, -4, 1, 0}, {0, 3, 1, 0}, {0, -3, 1, 0}}, 0, 0)));
    ASSERT_TRUE(w.apply_update(update(3, 0, 0, {{0, 0, 1, 0}}, -1, 5)));
    ASSERT_TRUE(w.apply_update(update(4, 0, 0, {}, -5, 5)));

    // Keys are ordered by x, then z; (-5, 5) is missing because its only update was empty.
    EXPECT_EQ(w.tile_keys(), (std::vector<ColumnWaterTileKey>{{-1, 5}, {0, 0}}));
    // Spans of all windows come out in one list ordered by column, then floor, so (0, -3) precedes
    // (0, 3).
    EXPECT_EQ(w.sorted_columns(0, 0), (std::vector<ColumnWaterSpan>{
                                          {0, -3, 1, 0}, {0, 3, 1, 0}, {127, -4, 1, 0}, {900, 5, 1, 0}, {1023, 2, 1, 0}}));
    EXPECT_TRUE(w.sorted_columns(9, 9).empty());
    // A window index past 7 gives an empty list, like an unknown tile, rather than an error.
    EXPECT_TRUE(w.get(0, 0, 8).empty());
    EXPECT_TRUE(w.get(9, 9, 0).empty());

    w.clear();
    EXPECT_TRUE(w.tiles().empty());
    EXPECT_EQ(w.max_sequence(), 0u);
    // clear drops the tiles and resets the highest sequence, but the counter of applied full
    // updates keeps running.
    EXPECT_EQ(w.full_updates(), 4u);
}

TEST(ColumnWaterWireError, Texts) {
    // Faults found in the span data and faults reported by zstd both go through decode and share
    // its prefix. The window sequence is optional: a known one prints as Some(2), a missing one as
    // None.
    const std::pair<ColumnWaterWireError, const char*> cases[] = {
        {ColumnWaterWireError::too_many_spans(8193), "column water update carries too many spans (8193)"},
        {ColumnWaterWireError::payload_too_large(49153),
         "column water update payload is 49153 bytes, above the record limit"},
        {ColumnWaterWireError::decode(ColumnWaterWireError::DecodeFault::BadSpanLength),
         "column water update does not decode: bad span length"},
        {ColumnWaterWireError::decode(ColumnWaterWireError::DecodeFault::WindowOutOfRange),
         "column water update does not decode: window index out of range"},
        {ColumnWaterWireError::decode(quarn_core::ZstdError{quarn_core::ZstdError::Incomplete{}}),
         "column water update does not decode: incomplete zstd frame"},
        {ColumnWaterWireError::decode(quarn_core::ZstdError{quarn_core::ZstdError::Corrupt{"Unknown frame"}}),
         "column water update does not decode: zstd: Unknown frame"},
        {ColumnWaterWireError::span_outside_window(300), "span column 300 is outside its window"},
        {ColumnWaterWireError::delta_base_mismatch(4, 2), "delta base 4 does not match window sequence Some(2)"},
        {ColumnWaterWireError::delta_base_mismatch(4, std::nullopt),
         "delta base 4 does not match window sequence None"},
    };
    for (const auto& [error, text] : cases)
        EXPECT_EQ(error.message(), text);
}

TEST(FlowPacking, SixteenthsRoundHalfAwayAndSaturate) {
    struct Case {
        float x, z;
        std::int8_t low, high;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Values are scaled by 16 and rounded half away from zero: 0.03125 gives 0.5 and becomes 1,
    // -0.03125 becomes -1, and 0.02 gives 0.32 and becomes 0. Large values stop at 127 or -127,
    // while NaN and infinities become 0. The largest finite float must still saturate, although 16
    // times it overflows a float, so whether a value is finite cannot be judged from a float
    // product.
    const Case cases[] = {
        {0.03125f, -0.03125f, 1, -1}, {100.0f, nan, 127, 0}, {-100.0f, inf, -127, 0},
        {7.9375f, -7.9375f, 127, -127}, {0.0f, -0.0f, 0, 0}, {0.09375f, 1.0f, 2, 16},
        {0.02f, -0.02f, 0, 0}, {std::numeric_limits<float>::max(), -inf, 127, 0},
    };
    for (const Case& c : cases) {
        const std::uint16_t packed = pack_i8x2_sixteenths(c.x, c.z);
        // x sits in the low byte and z in the high byte; the cast to int8 brings the sign back,
        // turning 0xFF into -1.
        EXPECT_EQ(static_cast<std::int8_t>(packed & 0xFF), c.low) << c.x;
        EXPECT_EQ(static_cast<std::int8_t>(packed >> 8), c.high) << c.z;
    }
    // Packing saturates at -127, but unpacking still accepts the byte 0x80 as -128, and -128 / 16
    // is -8.
    EXPECT_EQ(unpack_i8x2_sixteenths(0x8080), (std::pair<float, float>{-8.0f, -8.0f}));
    EXPECT_EQ(unpack_i8x2_sixteenths(0x10FF), (std::pair<float, float>{-0.0625f, 1.0f}));
}

ColumnWaterState canonical_state() {
    ColumnWaterState s;
    s.version = 26;
    s.sequence = 1;
    s.rate = 3;
    s.column_width = 4;
    s.height_min = -64;
    s.height_max = 128;
    // A span lists volume, floor and column. They are ordered by column, then floor, and touch the
    // limits: floor -64 is the minimum, 127 the last below height_max, and 1023 the last column.
    // Regions are ordered by x, then z.
    s.regions = {SavedRegion{1, 5, {{1, -64, 0}, {1, 127, 0}, {1, -64, 1023}}}, SavedRegion{2, -9, {{1, 0, 3}}}};
    return s;
}

TEST(ColumnWaterStateCheck, RulesInOrder) {
    struct Case {
        const char* name;
        std::function<void(ColumnWaterState&)> change;
        const char* reason; // nullptr: canonical
    };
    // Cases with two faults fix the order of the checks: version 25 with sequence 0 reports the
    // version, and 65537 regions report their count although the added ones are empty. The height
    // span may be 65536 but not 65568; these cases clear the regions because floor -64 would fall
    // below the new minimum. Moving the second region to (0, 100) fails although its z is larger,
    // since x is compared first.
    const Case cases[] = {
        {"base", [](ColumnWaterState&) {}, nullptr},
        {"version", [](ColumnWaterState& s) { s.version = 25; s.sequence = 0; }, "version"},
        {"sequence 0", [](ColumnWaterState& s) { s.sequence = 0; }, "sequence or rate"},
        {"rate 4", [](ColumnWaterState& s) { s.rate = 4; }, "sequence or rate"},
        {"width 3", [](ColumnWaterState& s) { s.column_width = 3; }, "column width"},
        {"width 0", [](ColumnWaterState& s) { s.column_width = 0; }, "column width"},
        {"width 32", [](ColumnWaterState& s) { s.column_width = 32; }, nullptr},
        {"range 65568", [](ColumnWaterState& s) { s.height_min = -32; s.height_max = 65'536; s.regions.clear(); },
         "height range"},
        {"range 65536", [](ColumnWaterState& s) { s.height_min = 0; s.height_max = 65'536; s.regions.clear(); },
         nullptr},
        {"min not multiple", [](ColumnWaterState& s) { s.height_min = -63; }, "height range"},
        {"empty range", [](ColumnWaterState& s) { s.height_max = s.height_min; }, "height range"},
        {"65537 regions", [](ColumnWaterState& s) { s.regions.resize(65'537); }, "too many regions"},
        {"(1, 5) twice", [](ColumnWaterState& s) { s.regions[1] = s.regions[0]; }, "regions not strictly ordered"},
        {"x first", [](ColumnWaterState& s) { s.regions[1].x = 0; s.regions[1].z = 100; },
         "regions not strictly ordered"},
        {"empty region", [](ColumnWaterState& s) { s.regions[1].spans.clear(); }, "empty region"},
        {"floor at max", [](ColumnWaterState& s) { s.regions[1].spans[0].floor = 128; }, "span record"},
        {"floor below min", [](ColumnWaterState& s) { s.regions[1].spans[0].floor = -65; }, "span record"},
        {"column 1024", [](ColumnWaterState& s) { s.regions[1].spans[0].column = 1024; }, "span record"},
        {"volume 0", [](ColumnWaterState& s) { s.regions[0].spans[2].volume = 0; }, "span record"},
        {"span repeat", [](ColumnWaterState& s) { s.regions[0].spans[1] = s.regions[0].spans[0]; }, "span record"},
        {"span column first", [](ColumnWaterState& s) { s.regions[0].spans[2].column = 0; s.regions[0].spans[2].floor = 0; },
         "span record"},
        {"65537 sources", [](ColumnWaterState& s) { s.sources.resize(65'537); }, "source list"},
        {"65537 gated", [](ColumnWaterState& s) { s.gated_sources[2].resize(65'537); }, "source list"},
        {"65537 sinks", [](ColumnWaterState& s) { s.sinks.resize(65'537); }, "source list"},
        {"65536 sinks", [](ColumnWaterState& s) { s.sinks.resize(65'536); }, nullptr},
        {"65537 springs", [](ColumnWaterState& s) { s.springs.resize(65'537); }, "discharge list"},
    };
    for (const Case& c : cases) {
        ColumnWaterState s = canonical_state();
        c.change(s);
        const auto r = s.check_canonical();
        // gtest evaluates the streamed text only when the expectation fails, so error() is not
        // called on a successful result.
        if (c.reason == nullptr)
            EXPECT_TRUE(r) << c.name << ": " << message(r.error());
        else
            EXPECT_EQ(r ? std::string("canonical") : message(r.error()),
                      std::string("invalid canonical column water state: ") + c.reason)
                << c.name;
    }
}

} // namespace
} // namespace quarn_protocol
