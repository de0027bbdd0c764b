/*
 * Tests the rules that decide which shadow cascade layers are drawn again and which are reused.
 * They follow the layers in turn: static terrain depth, the merged layer that depends on it, and
 * the layer with casters that is sampled. Two helpers are covered as well: pruning terrain changes
 * that every layer has already drawn, and finding the texels a box can touch so that less of a
 * layer needs work. The functions get their state as arguments, so plain tables of cases are
 * enough and no device is needed.
 */
#include <quarn_render/shadow_cache.hpp>

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace quarn_render {
namespace {

// The identity's frustum is the clip box: x and y in [−1, 1], z in [0, 1].
const Frustum kClipBox = Frustum::from_matrix(kIdentity);

// Takes the matrix by value, so the caller's matrix stays as it was.
Mat4 with(Mat4 m, std::size_t i, float v) {
    m[i] = v;
    return m;
}

TEST(ShadowCache, StaticLayerRedrawRules) {
    // Both changes have revision 5, newer than the 4 recorded in the drawn entry below; they
    // differ only in whether their box meets the clip box. The second starts at x = 3, beyond the
    // limit of 1.
    const TerrainChange inside{5, {{-0.5f, -0.5f, 0.2f}, {0.5f, 0.5f, 0.4f}}};
    const TerrainChange outside{5, {{3, 3, 0.2f}, {4, 4, 0.4f}}};
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        std::string name;
        // An empty slot means that the layer has never been drawn.
        StaticCascadeSlot entry;
        Mat4 matrix;
        bool terrain_enabled;
        std::vector<TerrainChange> changes;
        bool redraw;
    };
    const StaticCascadeEntry drawn{kIdentity, 4, true};
    // Matrices are compared exactly: the smallest step away from 0 in one float forces a redraw. A
    // matrix with a NaN is never equal to itself, so such a layer is redrawn each time instead of
    // being kept with bad contents. Terrain changes count only if they are newer than the entry
    // and touch the cascade's frustum.
    const std::vector<Case> cases = {
        {"never drawn", std::nullopt, kIdentity, true, {}, true},
        {"nothing changed", drawn, kIdentity, true, {}, false},
        {"one float a step away", drawn, with(kIdentity, 13, std::nextafter(0.0f, 1.0f)), true, {}, true},
        {"a NaN never equals itself", StaticCascadeEntry{with(kIdentity, 3, nan), 4, true}, with(kIdentity, 3, nan), true,
         {}, true},
        {"the switch differs", drawn, kIdentity, false, {}, true},
        {"a newer change in the cascade", drawn, kIdentity, true, {inside}, true},
        {"a newer change outside the cascade", drawn, kIdentity, true, {outside}, false},
        {"a change the layer has caught up with", StaticCascadeEntry{kIdentity, 5, true}, kIdentity, true, {inside}, false},
        {"one of several changes", drawn, kIdentity, true, {outside, inside}, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(static_layer_needs_redraw(c.entry, c.matrix, c.terrain_enabled, c.changes, kClipBox), c.redraw) << c.name;
}

TEST(ShadowCache, MergedLayerRedrawRules) {
    // The numbers match here, but the flag says that nothing was drawn yet, and that alone forces
    // a redraw.
    EXPECT_TRUE(merged_layer_needs_redraw({false, 0}, 0));
    EXPECT_FALSE(merged_layer_needs_redraw({true, 7}, 7));
    EXPECT_TRUE(merged_layer_needs_redraw({true, 7}, 8));
}

TEST(ShadowCache, SampledLayerRedrawRules) {
    Mat4 moved = kIdentity;
    moved[12] = 0.5f;
    Mat4 nan = kIdentity;
    nan[0] = std::numeric_limits<float>::quiet_NaN();
    const CasterCascadeEntry drawn{true, kIdentity, 7};
    struct Case {
        CasterCascadeEntry entry;
        Mat4 matrix;
        bool merged_redrawn;
        std::uint64_t casters;
        bool redraw;
    };
    // The first case reuses the layer; the later ones each break one condition: the valid flag, a
    // redrawn merged layer beneath, the caster number, the matrix, and a matrix with a NaN.
    const Case cases[] = {
        {drawn, kIdentity, false, 7, false},
        {{false, kIdentity, 7}, kIdentity, false, 7, true},
        {drawn, kIdentity, true, 7, true},
        {drawn, kIdentity, false, 8, true},
        {drawn, moved, false, 7, true},
        {{true, nan, 7}, nan, false, 7, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(caster_layer_needs_redraw(c.entry, c.matrix, c.merged_redrawn, c.casters), c.redraw)
            << c.entry.valid << " " << c.merged_redrawn << " " << c.casters;
}

TEST(ShadowCache, ChangesAreKeptUntilEveryLayerCaughtUp) {
    // Builds an entry that differs from the others in its revision alone.
    const auto at = [](std::uint64_t r) { return StaticCascadeEntry{kIdentity, r, true}; };
    struct Case {
        StaticCascades entries;
        std::uint64_t caught_up;
        std::vector<std::uint64_t> kept;
    };
    // The caught-up revision is the lowest among the layers, and an empty slot counts as 0, so
    // nothing is dropped while a layer has yet to be drawn. With 9, 3, 9 and 5 it is 3: changes 1
    // and 2 go, 4 and 6 stay. At 6 the change with revision 6 goes too, so only strictly newer
    // ones are kept.
    const std::vector<Case> cases = {
        {{at(9), at(9), std::nullopt, at(9)}, 0, {1, 4, 6, 2}},
        {{at(9), at(3), at(9), at(5)}, 3, {4, 6}},
        {{at(6), at(6), at(6), at(6)}, 6, {}},
        {{at(0), at(0), at(0), at(0)}, 0, {1, 4, 6, 2}},
    };
    for (const Case& c : cases) {
        std::vector<TerrainChange> changes;
        // The revisions are out of order on purpose of the check: pruning has to look at each
        // change and keep the survivors in their given order.
        for (std::uint64_t r : {1, 4, 6, 2})
            changes.push_back({r, {}});
        EXPECT_EQ(caught_up_revision(c.entries), c.caught_up);
        prune_terrain_changes(changes, c.entries);
        std::vector<std::uint64_t> kept;
        for (const TerrainChange& change : changes)
            kept.push_back(change.revision);
        EXPECT_EQ(kept, c.kept) << "caught up with " << c.caught_up;
    }
}

TEST(ShadowCache, TheTexelsABoxCanReach) {
    // One metre per texel: x and y in −1024..1024 m; texel column k has its centre at
    // x = k − 1023.5 and row r (rows run down) at y = 1023.5 − r.
    constexpr Mat4 metres{1.0f / 1024, 0, 0, 0, 0, 1.0f / 1024, 0, 0, 0, 0, 0.5f, 0, 0, 0, 0.5f, 1};
    // Makes clip w equal to 1 - z. A box reaching z = 1 then has corners with w = 0, where
    // dividing has no finite result, so the whole layer is expected.
    Mat4 perspective = metres;
    perspective[11] = -1;
    struct Case {
        const char* what;
        Aabb box;
        Mat4 matrix;
        TexelRect texels;
    };
    // Right and bottom are exclusive. For the first box, columns 1024 to 1026 grow by one on
    // either side to 1023 to 1027, giving 1023 and 1028. At the corner the left and top are
    // clamped to 0, and column 23 plus the spare one gives an end of 25. Off the layer, both x
    // limits clamp to 2048.
    const Case cases[] = {
        // Centres of columns 1024..1026 and rows 1021..1023 lie in the box; a texel to spare.
        {"a box", {{0.2f, 0.2f, 0}, {2.7f, 2.7f, 1}}, metres, {1023, 1020, 1028, 1025}},
        {"at the layer's corner", {{-1100, 1000, 0}, {-1000, 1100, 0}}, metres, {0, 0, 25, 25}},
        {"off the layer", {{3000, 0, 0}, {3100, 1, 0}}, metres, {2048, 1022, 2048, 1025}},
        {"under a projective matrix", {{0, 0, 0}, {1, 1, 1}}, perspective, TexelRect::whole()},
        {"with an infinite side", {{0, 0, 0}, {INFINITY, 1, 1}}, metres, TexelRect::whole()},
    };
    for (const Case& c : cases)
        EXPECT_EQ(box_texels(c.box, c.matrix), c.texels) << c.what;
    // The rectangle still spans rows 1022 to 1025 but has no width, and that is enough to count as
    // empty.
    EXPECT_TRUE(box_texels(cases[2].box, metres).empty());

    // The union takes the smaller left and top and the larger right and bottom. An empty rectangle
    // adds nothing on either side, so a union can be built up from a default one.
    const TexelRect a{10, 20, 30, 40}, b{5, 25, 15, 50};
    EXPECT_EQ(united(a, b), (TexelRect{5, 20, 30, 50}));
    EXPECT_EQ(united(a, TexelRect{}), a);
    EXPECT_EQ(united(TexelRect{}, b), b);
}

} // namespace
} // namespace quarn_render
