/*
 * Checks how the water field on the CPU and its texture on the device stay in step through
 * installing, staging, patching and swapping. A field is installed whole with set_water_field, or
 * staged and uploaded some rows per advance_water_field until it replaces the current one. Patches
 * go to the staged field while there is one, otherwise to the current field. FakeDevice records
 * the texture writes, and the state behind the lock shows the planes, so the tests compare both
 * sides. The last tests cover the wet tile counts that follow these changes and the grid draws
 * made from them.
 */
#include <quarn_render/water_textures.hpp>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <gtest/gtest.h>
#include <quarn_gpu/testsupport/fake_device.hpp>

namespace quarn_render {
namespace {

using quarn_gpu::testsupport::FakeDevice;
using quarn_gpu::testsupport::FakeTextureCreated;
using quarn_gpu::testsupport::FakeTextureWrite;

// The smoothed plane is left as create fills it, so such a field has water for contains but is dry
// for the grid draws, which go by the smoothed height. Tests that need wet tiles use pond_of
// instead.
WaterField field_of(std::uint32_t side, float top) {
    WaterField f = WaterField::create({0, 0}, 0.25f, side);
    for (std::uint32_t i = 0; i < side * side; ++i) {
        f.top[i] = top;
        f.bottom[i] = 0;
    }
    return f;
}

// Plain copies of what the tests ask about, so that nothing in it refers to state guarded by the
// lock.
struct Snapshot {
    bool current = false, live = false, staged = false, spare = false;
    std::string live_label, spare_label;
    float current_top = 0;
};

// The lock is held just for the length of this call. Callers can therefore take a snapshot between
// two calls that change the textures without keeping the state locked.
Snapshot snapshot(const WaterTextures& water) {
    auto held = water.lock();
    const WaterState& s = water.state(held);
    Snapshot out{s.current.has_value(), s.live.has_value(), s.staged.has_value(), s.spare.has_value(), {}, {}, 0};
    if (s.live)
        out.live_label = s.live->texture->label();
    if (s.spare)
        out.spare_label = s.spare->texture->label();
    if (s.current)
        out.current_top = s.current->top[0];
    return out;
}

TEST(WaterTextures, AdvanceWithNothingStagedUploadsNothing) {
    FakeDevice device;
    WaterTextures water;
    EXPECT_FALSE(water.advance_water_field(device, 64));
    WaterField field = field_of(8, 1);
    water.set_water_field(device, &field);
    // Installing the field uploads it, so those events are dropped before checking that the
    // advance adds none of its own.
    device.events.clear();
    EXPECT_FALSE(water.advance_water_field(device, 64));
    EXPECT_TRUE(device.events.empty());
}

// With 256 rows and 64 per advance, the writes start at rows 0, 64, 128 and 192. The return value
// tells whether rows are still to come, so the fourth call, which finishes the upload and swaps,
// returns false.
TEST(WaterTextures, AStagedFieldSwapsInOnTheFourthAdvanceOf64Rows) {
    FakeDevice device;
    WaterTextures water;
    WaterField first = field_of(256, 1);
    water.set_water_field(device, &first);
    auto created = device.recorded<FakeTextureCreated>();
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].desc.label, "quarn-water-field");
    EXPECT_EQ(created[0].desc.format, quarn_gpu::TextureFormat::Rgba32Float);
    EXPECT_EQ(created[0].desc.width, 256u);
    auto writes = device.recorded<FakeTextureWrite>();
    ASSERT_EQ(writes.size(), 1u);  // the whole field at once
    EXPECT_EQ(writes[0].height, 256u);

    device.events.clear();
    water.stage_water_field(device, field_of(256, 2));
    EXPECT_EQ(snapshot(water).current_top, 1.0f);  // the live field keeps drawing
    std::vector<bool> results;
    for (int i = 0; i < 4; ++i)
        results.push_back(water.advance_water_field(device, 64));
    EXPECT_EQ(results, (std::vector<bool>{true, true, true, false}));
    writes = device.recorded<FakeTextureWrite>();
    ASSERT_EQ(writes.size(), 4u);
    for (std::uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(writes[i].texture, "quarn-water-field-staged");
        EXPECT_EQ(writes[i].y, 64 * i);
        EXPECT_EQ(writes[i].width, 256u);
        EXPECT_EQ(writes[i].height, 64u);
    }
    Snapshot s = snapshot(water);
    EXPECT_FALSE(s.staged);
    EXPECT_EQ(s.current_top, 2.0f);
    // Labels are fixed when a texture is created and do not follow its role. After the swap the
    // live texture still carries the staged label, and the former live one waits as the spare.
    EXPECT_EQ(s.live_label, "quarn-water-field-staged");
    EXPECT_EQ(s.spare_label, "quarn-water-field");

    // The next staging of the same side reuses the spare instead of creating a texture.
    device.events.clear();
    water.stage_water_field(device, field_of(256, 3));
    EXPECT_TRUE(device.recorded<FakeTextureCreated>().empty());
    EXPECT_FALSE(snapshot(water).spare);
    // A budget larger than the rows left is allowed: 1000 covers all 256 rows, so a single call
    // uploads and swaps.
    EXPECT_FALSE(water.advance_water_field(device, 1000));
    EXPECT_EQ(device.recorded<FakeTextureWrite>().at(0).texture, "quarn-water-field");
    EXPECT_EQ(snapshot(water).current_top, 3.0f);
}

// Uploading in steps makes sense when there is a field of the same side to keep drawing meanwhile.
// With no current field, or one of another side, the new field becomes current within the stage
// call and no advance is needed.
TEST(WaterTextures, StagingAnotherSideOrWithoutAFieldInstallsAtOnce) {
    FakeDevice device;
    WaterTextures water;
    water.stage_water_field(device, field_of(16, 1));
    Snapshot s = snapshot(water);
    EXPECT_TRUE(s.live && s.current && !s.staged);

    device.events.clear();
    water.stage_water_field(device, field_of(32, 2));
    s = snapshot(water);
    EXPECT_FALSE(s.staged);
    EXPECT_EQ(s.current_top, 2.0f);
    auto created = device.recorded<FakeTextureCreated>();
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].desc.label, "quarn-water-field");
    EXPECT_EQ(created[0].desc.width, 32u);

    // Setting none drops the field and the live texture; a staging in progress stays.
    water.stage_water_field(device, field_of(32, 3));
    water.set_water_field(device, nullptr);
    s = snapshot(water);
    EXPECT_FALSE(s.current || s.live);
    EXPECT_TRUE(s.staged);
}

// A refused rectangle must leave both sides alone: no texture write is recorded and the plane
// keeps its old top. The accepted ones give exactly one write.
TEST(WaterTextures, RectanglesOutsideTheFieldOrOfTheWrongCountChangeNothing) {
    constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
    struct Case {
        std::uint32_t x, z, width, height;
        std::size_t texels;
        bool accepted;
    };
    const Case cases[] = {
        {7, 7, 1, 1, 1, true},      // the last cell
        {0, 0, 8, 8, 64, true},     // the whole field
        {0, 0, 2, 2, 3, false},     // texel count differs
        {7, 0, 2, 1, 2, false},     // past the side
        {0, 7, 1, 2, 2, false},
        {0, 0, 0, 1, 0, false},     // empty
        {kMax, 0, 2, 1, 2, false},  // x + width wraps
        {0, kMax, 1, 2, 2, false},
    };
    // A fresh device and field for each case keep an accepted patch from hiding a wrong result in
    // a later one.
    for (const auto& c : cases) {
        FakeDevice device;
        WaterTextures water;
        WaterField field = field_of(8, 1);
        water.set_water_field(device, &field);
        device.events.clear();
        std::vector<WaterTexel> texels(c.texels, WaterTexel{5, 4, 4.5f, 0});
        water.update_water_rect(device, c.x, c.z, c.width, c.height, texels);
        auto writes = device.recorded<FakeTextureWrite>();
        EXPECT_EQ(writes.size(), c.accepted ? 1u : 0u) << c.x << "," << c.z << " " << c.width << "x" << c.height;
        auto held = water.lock();
        const WaterField& now = *water.state(held).current;
        // The refused cases may have an origin far outside, so it is clamped to the last cell
        // before indexing; kMax becomes 7. Otherwise the check itself would read past the plane.
        float top = now.top[now.index(std::min(c.x, 7u), std::min(c.z, 7u))];
        EXPECT_EQ(top, c.accepted ? 5.0f : 1.0f);
    }
}

// The fourth float of a texel is taken apart again into agitation and flow when a patch reaches
// the planes, while the first three are stored as they are. The decoding has to cope with values
// that packing does not produce.
TEST(WaterTextures, PatchedTexelsAreWrittenBackIntoTheFieldsPlanes) {
    struct Case {
        float a;
        float agitation;
        std::array<std::int8_t, 2> flow;
    };
    // A flow byte of 0 is not something packing yields, since −128 is packed as 1; it reads back
    // as no flow, not as −128. NaN and negative values act like the word 0. The largest word has
    // 255 in each of its three bytes, hence agitation 1 and flow 255 − 128 = 127.
    const Case cases[] = {
        {0, 0, {0, 0}},
        {128 * 256 + 128 * 65536, 0, {0, 0}},
        {255 + 144 * 256 + 112 * 65536, 1, {16, -16}},  // 1 m/s and −1 m/s
        {std::nanf(""), 0, {0, 0}},
        {-3, 0, {0, 0}},
        {1e12f, 1, {127, 127}},  // saturates at the largest word
    };
    for (const auto& c : cases) {
        FakeDevice device;
        WaterTextures water;
        WaterField field = field_of(4, 1);
        // The cell starts with agitation and flow that are not zero, so the cases expecting zeros
        // prove that the planes were written.
        field.agitation[field.index(2, 3)] = 0.5f;
        field.flow[field.index(2, 3)] = {3, 3};
        water.set_water_field(device, &field);
        WaterTexel texel{2.5f, -1.0f, 2.25f, c.a};
        water.update_water_rect(device, 2, 3, 1, 1, std::span(&texel, 1));
        auto held = water.lock();
        const WaterField& now = *water.state(held).current;
        std::size_t i = now.index(2, 3);
        EXPECT_EQ(now.top[i], 2.5f);
        EXPECT_EQ(now.bottom[i], -1.0f);
        EXPECT_EQ(now.smoothed[i], 2.25f);
        EXPECT_EQ(now.agitation[i], c.agitation) << c.a;
        EXPECT_EQ(now.flow[i], c.flow) << c.a;
    }
}

// Rectangles taken straight from a field leave the planes and texture writes that packing each
// one and patching it leaves, the rectangles past either field skipped.
TEST(WaterTextures, RectanglesFromAFieldMatchPatchingEachPackedRectangle) {
    WaterField source = field_of(8, 1);
    // Values outside 0 to 1, NaN and fractions between two steps of a byte are included because
    // packing clamps and rounds them. The batch has to end with the same rounded agitation in its
    // planes, not with the raw source value.
    const float agitations[] = {0.0f, 0.3f, 1.0f, 7.0f, -2.0f, std::nanf(""), 0.998f};
    for (std::uint32_t i = 0; i < 64; ++i) {
        source.top[i] = 1.0f + 0.125f * static_cast<float>(i);
        source.bottom[i] = -0.5f * static_cast<float>(i % 5);
        source.smoothed[i] = 0.75f * static_cast<float>(i % 7);
        source.agitation[i] = agitations[i % 7];
        // The arithmetic is unsigned and the cast brings it back into the signed byte: for i = 62
        // the first component is 248, which becomes −8, and for i = 63 the second is 127 − 189,
        // which becomes −62.
        source.flow[i] = {static_cast<std::int8_t>(i % 3 == 0 ? -128 : 4 * i), static_cast<std::int8_t>(127 - 3 * i)};
    }
    // The first three rectangles fit and the second and third overlap at cell (5, 6). The other
    // three must be skipped: 7 + 2 and 1 + 8 both exceed the side of 8, and one has no width.
    const std::vector<WaterRect> rects = {{0, 0, 3, 2}, {5, 4, 3, 4}, {2, 6, 4, 1}, {7, 0, 2, 1}, {0, 0, 0, 3}, {1, 1, 8, 1}};
    FakeDevice each_device, batch_device;
    WaterTextures each, batch;
    const WaterField start = field_of(8, 9);
    each.set_water_field(each_device, &start);
    batch.set_water_field(batch_device, &start);
    each_device.events.clear();
    batch_device.events.clear();
    // The filter repeats by hand the skipping that the batch call does itself. It is needed
    // because pack_rect throws for a rectangle that leaves the field.
    for (const WaterRect& r : rects)
        if (r.width > 0 && r.x + r.width <= 8 && r.z + r.height <= 8)
            each.update_water_rect(each_device, r.x, r.z, r.width, r.height, source.pack_rect(r.x, r.z, r.width, r.height));
    batch.update_water_rects(batch_device, source, rects);

    const auto each_writes = each_device.recorded<FakeTextureWrite>();
    const auto batch_writes = batch_device.recorded<FakeTextureWrite>();
    ASSERT_EQ(batch_writes.size(), 3u);
    ASSERT_EQ(each_writes.size(), 3u);
    for (std::size_t w = 0; w < 3; ++w) {
        EXPECT_EQ(batch_writes[w].texture, each_writes[w].texture);
        const auto place = [](const FakeTextureWrite& t) { return std::array{t.x, t.y, t.width, t.height}; };
        EXPECT_EQ(place(batch_writes[w]), place(each_writes[w]));
    }
    // Two separate objects are compared, so both locks are held together until the comparison
    // ends.
    auto each_held = each.lock();
    auto batch_held = batch.lock();
    const WaterField& a = *each.state(each_held).current;
    const WaterField& b = *batch.state(batch_held).current;
    for (std::size_t i = 0; i < 64; ++i) {
        EXPECT_EQ(b.top[i], a.top[i]) << i;
        EXPECT_EQ(b.bottom[i], a.bottom[i]) << i;
        EXPECT_EQ(b.smoothed[i], a.smoothed[i]) << i;
        EXPECT_EQ(b.agitation[i], a.agitation[i]) << i;
        EXPECT_EQ(b.flow[i], a.flow[i]) << i;
    }
    EXPECT_EQ(b.top[b.index(6, 5)], source.top[source.index(6, 5)]);  // patched at all
}

// Every agitation edge in every position of a group of four, with flows at both ends of their
// range: the texels are pack_rect's, and the planes those update_water_rect writes back from them.
TEST(WaterTextures, PatchedCellsArePackRectsTexelsAndTheirWriteBack) {
    // The halves of a 255th sit on the border between two rounded bytes, and negative zero and
    // infinity test the clamping. Eleven values share no factor with four, so within 44 cells each
    // value has stood in each position of a group.
    const float agitations[] = {0.0f, 0.3f, 1.0f, 7.0f, -2.0f, std::nanf(""), 0.998f, 0.5f / 255.0f,
                                1.5f / 255.0f, std::numeric_limits<float>::infinity(), -0.0f};
    const std::int8_t flows[] = {-128, -127, -1, 0, 1, 126, 127};
    // 59 is 14 × 4 + 3, so a remainder follows the full groups, and the first 56 cells are more
    // than the 44 needed to meet every pairing of value and position.
    constexpr std::uint32_t kCells = 59;  // groups of four and a remainder of three
    WaterField source = WaterField::create({0, 0}, 0.25f, kCells);
    for (std::uint32_t i = 0; i < kCells; ++i) {
        const std::size_t at = source.index(i, 3);
        source.top[at] = 1.0f + 0.125f * static_cast<float>(i);
        source.bottom[at] = -0.5f * static_cast<float>(i % 5);
        // Every sixth cell has no smoothed surface, so dry and wet cells are mixed within the
        // groups.
        source.smoothed[at] = i % 6 == 0 ? kNoWaterHeight : 0.75f * static_cast<float>(i);
        source.agitation[at] = agitations[i % std::size(agitations)];
        source.flow[at] = {flows[i % std::size(flows)], flows[(i / 3) % std::size(flows)]};
    }
    const std::vector<WaterTexel> expected = source.pack_rect(0, 3, kCells, 1);
    WaterField patched = field_of(kCells, 9);
    std::vector<WaterTexel> texels(kCells);
    // One call both writes the planes of the patched field and fills the texels. Source row 3 goes
    // to row 5, so using one offset for both fields would be noticed.
    patch_water_cells(source, source.index(0, 3), patched, patched.index(0, 5), kCells, texels.data());

    FakeDevice device;
    // The expected planes come from the longer route, packing first and then patching with
    // update_water_rect, so the direct route is held to its result.
    WaterTextures oracle;
    const WaterField start = field_of(kCells, 9);
    oracle.set_water_field(device, &start);
    oracle.update_water_rect(device, 0, 5, kCells, 1, expected);
    auto held = oracle.lock();
    const WaterField& want = *oracle.state(held).current;
    for (std::uint32_t i = 0; i < kCells; ++i) {
        // Comparing bytes is stricter than comparing floats: it tells −0 from 0, which the
        // equality checks on the planes below do not.
        EXPECT_EQ(std::memcmp(texels[i].data(), expected[i].data(), sizeof(WaterTexel)), 0) << i;
        const std::size_t o = patched.index(i, 5);
        EXPECT_EQ(patched.top[o], want.top[o]) << i;
        EXPECT_EQ(patched.bottom[o], want.bottom[o]) << i;
        EXPECT_EQ(patched.smoothed[o], want.smoothed[o]) << i;
        EXPECT_EQ(patched.agitation[o], want.agitation[o]) << i;
        EXPECT_EQ(patched.flow[o], want.flow[o]) << i;
        EXPECT_EQ(patched.top[patched.index(i, 4)], 9.0f) << "a row not patched " << i;
    }
}

// The staged field is the one that will be drawn next, so a patch arriving during an upload goes
// there and the current field keeps its old cell until the swap.
TEST(WaterTextures, RectanglesPatchTheStagedFieldWhileOneIsUploading) {
    FakeDevice device;
    WaterTextures water;
    WaterField first = field_of(8, 1);
    water.update_water_rect(device, 0, 0, 1, 1, std::vector<WaterTexel>(1, WaterTexel{9, 0, 9, 0}));
    EXPECT_TRUE(device.events.empty());  // nothing installed: ignored
    water.set_water_field(device, &first);
    water.stage_water_field(device, field_of(8, 2));
    device.events.clear();
    water.update_water_rect(device, 1, 1, 1, 1, std::vector<WaterTexel>(1, WaterTexel{9, 0, 9, 0}));
    ASSERT_EQ(device.recorded<FakeTextureWrite>().size(), 1u);
    EXPECT_EQ(device.recorded<FakeTextureWrite>()[0].texture, "quarn-water-field-staged");
    {
        // The inner scope ends the lock before the next advance changes the state.
        auto held = water.lock();
        const WaterState& s = water.state(held);
        EXPECT_EQ(s.current->top[s.current->index(1, 1)], 1.0f);
        EXPECT_EQ(s.staged->field.top[s.staged->field.index(1, 1)], 9.0f);
    }
    // The later row uploads carry the patch.
    EXPECT_FALSE(water.advance_water_field(device, 8));
    // Cell 0 was not patched and shows the staged top of 2, which proves the swap; the patched
    // cell (1, 1) is read separately below.
    EXPECT_EQ(snapshot(water).current_top, 2.0f);
    auto held = water.lock();
    const WaterField& now = *water.state(held).current;
    EXPECT_EQ(now.top[now.index(1, 1)], 9.0f);
}

// A dry field of `side` with a smoothed surface at each of `wet` cells.
WaterField pond_of(std::uint32_t side, std::initializer_list<std::array<std::uint32_t, 2>> wet) {
    WaterField f = WaterField::create({0, 0}, 0.25f, side);
    for (auto [x, z] : wet)
        f.smoothed[f.index(x, z)] = 1.0f;
    return f;
}

std::vector<WaterGridDraw> draws_of(const WaterField& field) {
    std::vector<WaterGridDraw> out;
    water_grid_draws(WaterTileCounts::count(field), out);
    return out;
}

// Each row of tiles gives at most one draw, from its first wet tile to its last, and neighbouring
// rows with the same span are joined. Dry tiles between two wet ones are drawn along with them.
TEST(WaterGridDraws, CoverTheWetTilesRowByRowInTheOrderOfTheWholeGrid) {
    struct Case {
        const char* name;
        std::uint32_t side;
        std::initializer_list<std::array<std::uint32_t, 2>> wet;
        // A draw reads as first column, width, first row and height, in cells. Cell (40, 70) lies
        // in the tile over columns 32 to 63 and rows 64 to 95, hence {32, 32, 64, 32}.
        std::vector<WaterGridDraw> draws;
    };
    // 100 cells: tiles of 32 with a last row and column of 4.
    const std::vector<Case> cases = {
        {"dry", 100, {}, {}},
        {"one cell", 100, {{40, 70}}, {{32, 32, 64, 32}}},
        {"the partial corner tile", 100, {{99, 99}}, {{96, 4, 96, 4}}},
        {"two tiles of a row span the dry ones between", 100, {{0, 5}, {97, 6}}, {{0, 100, 0, 32}}},
        {"rows of the same span merge", 100, {{33, 1}, {50, 40}, {40, 70}, {63, 99}}, {{32, 32, 0, 100}}},
        {"other spans stay apart", 100, {{33, 1}, {1, 40}}, {{32, 32, 0, 32}, {0, 32, 32, 32}}},
        {"a dry row between breaks the run", 100, {{33, 1}, {33, 70}}, {{32, 32, 0, 32}, {32, 32, 64, 32}}},
        {"a field smaller than a tile", 5, {{4, 0}}, {{0, 5, 0, 5}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(draws_of(pond_of(c.side, c.wet)), c.draws) << c.name;
}

// A cell counts as wet when its smoothed height is strictly above −5e7. NaN fails that comparison
// and is dry. This differs from contains, which looks at the top and uses a floor of −5e8.
TEST(WaterGridDraws, ATileIsWetByTheShadersThresholdOnTheSmoothedHeight) {
    WaterField field = WaterField::create({0, 0}, 0.25f, 64);
    field.top[0] = 1;  // a top alone is not drawn by the grid
    // The three doubtful cells sit in three different tiles of the two by two grid, so any of them
    // wrongly taken as wet would produce a draw.
    field.smoothed[field.index(40, 0)] = -5.0e7f;
    field.smoothed[field.index(0, 40)] = std::nanf("");
    EXPECT_TRUE(draws_of(field).empty());
    field.smoothed[field.index(40, 40)] = -4.9e7f;
    EXPECT_EQ(draws_of(field), (std::vector<WaterGridDraw>{{32, 32, 32, 32}}));
}

// The counts kept with the current and staged fields against a count made afresh.
void expect_counts_match(const WaterTextures& water) {
    auto held = water.lock();
    const WaterState& s = water.state(held);
    // A failed assertion returns from this helper before the empty optional is read, but the
    // calling test goes on.
    ASSERT_TRUE(s.current.has_value());
    EXPECT_EQ(s.current_wet_tiles.wet, WaterTileCounts::count(*s.current).wet);
    if (s.staged) {
        EXPECT_EQ(s.staged->wet_tiles.wet, WaterTileCounts::count(s.staged->field).wet);
    }
}

// A side of 80 gives tiles of 32, 32 and 16 cells. The counts are adjusted patch by patch, so a
// cell that changes between wet and dry must move its tile's count by one, and a cell that stays
// wet must not move it.
TEST(WaterGridDraws, TheTileCountsFollowPatchesStagingAndTheSwap) {
    FakeDevice device;
    WaterTextures water;
    const WaterField first = pond_of(80, {{1, 1}, {70, 70}});
    water.set_water_field(device, &first);
    expect_counts_match(water);

    // Rectangles that wet a dry tile, dry a wet one and rewrite a wet cell as wet.
    WaterField source = pond_of(80, {{40, 10}, {1, 1}});
    // The first rectangle wets (40, 10), the second dries (70, 70) because the source is dry
    // there, and the third rewrites (1, 1) as wet. That leaves the first two tiles of the top row,
    // joined into columns 0 to 63.
    water.update_water_rects(device, source, std::vector<WaterRect>{{30, 0, 20, 20}, {60, 60, 20, 20}, {0, 0, 4, 4}});
    expect_counts_match(water);
    {
        auto held = water.lock();
        std::vector<WaterGridDraw> draws;
        water_grid_draws(water.state(held).current_wet_tiles, draws);
        EXPECT_EQ(draws, (std::vector<WaterGridDraw>{{0, 64, 0, 32}}));
    }
    water.update_water_rect(device, 70, 75, 1, 1, std::vector<WaterTexel>(1, WaterTexel{2, 0, 2, 0}));
    // The top stays at 2 while the smoothed height becomes the dry value, so this cell leaves the
    // count although it still has a top.
    water.update_water_rect(device, 40, 10, 1, 1, std::vector<WaterTexel>(1, WaterTexel{2, 0, kNoWaterHeight, 0}));
    expect_counts_match(water);

    // A staged field carries its own counts, patched while it uploads, and brings them live.
    water.stage_water_field(device, pond_of(80, {{10, 50}}));
    // The patch wets (79, 0) in the staged field, in the last tile column, which is just 16 cells
    // wide.
    water.update_water_rects(device, pond_of(80, {{79, 0}}), std::vector<WaterRect>{{64, 0, 16, 16}});
    expect_counts_match(water);
    EXPECT_FALSE(water.advance_water_field(device, 80));
    expect_counts_match(water);
    auto held = water.lock();
    std::vector<WaterGridDraw> draws;
    water_grid_draws(water.state(held).current_wet_tiles, draws);
    // The draws are those of the staged field alone: (79, 0) from the patch and (10, 50) from the
    // staging. The wet tiles of the replaced field are gone with it.
    EXPECT_EQ(draws, (std::vector<WaterGridDraw>{{64, 16, 0, 32}, {0, 32, 32, 32}}));
}

} // namespace
} // namespace quarn_render
