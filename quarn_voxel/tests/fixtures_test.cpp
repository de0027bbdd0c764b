/*
 * Builds the named fixture scenes and compares them with known cells, revisions and storage
 * figures. Expected contents are given as boxes in global cells or as single samples, many of them
 * at the edges of the shapes. Revisions come from one counter per volume and an edit gives a
 * touched brick a new one, so the numbers record how many edits a scene makes and in which order.
 * Adding, merging or reordering edits in a builder can therefore break these tests even if the
 * cells stay the same.
 */
#include <quarn_voxel/fixtures.hpp>

#include <gtest/gtest.h>

namespace qv = quarn_voxel;
namespace fx = quarn_voxel::fixtures;
using qv::GlobalCell;

namespace {

constexpr qv::VolumeId kFixtureId{11};

qv::MaterialId fixture_at(const qv::Volume& v, GlobalCell c) {
    // A failed or unavailable sample is flagged here, because the air returned for it would
    // otherwise pass for empty space.
    const auto s = v.sample(c);
    EXPECT_TRUE(s.has_value() && !s->is_unavailable()) << qv::to_string(c);
    return s && s->is_solid() ? s->material : qv::kAir;
}

std::uint64_t revision(const qv::Volume& v, qv::BrickCoord c) {
    const auto r = v.brick_revision(c);
    EXPECT_TRUE(r.has_value() && r->has_value()) << qv::to_string(c);
    return r && *r ? (*r)->value : 0;
}

struct Box {
    // Both corners are inclusive, so {0, 0, 0} to {23, 1, 3} is 24 x 2 x 4 cells.
    GlobalCell min, max;
    qv::MaterialId material;
    bool contains(GlobalCell c) const {
        return min.x <= c.x && c.x <= max.x && min.y <= c.y && c.y <= max.y && min.z <= c.z && c.z <= max.z;
    }
};

/// Every cell of `brick` against the material of the last box that holds it (air otherwise).
void expect_boxes(const qv::Volume& v, qv::BrickCoord brick, std::initializer_list<Box> boxes) {
    // Limits the log: the first four mismatches are printed and later ones only counted, as the
    // test has failed by then.
    int mismatches = 0;
    for (std::int64_t z = 0; z < 32; ++z)
        for (std::int64_t y = 0; y < 32; ++y)
            for (std::int64_t x = 0; x < 32; ++x) {
                const GlobalCell c{brick.x * 32 + x, brick.y * 32 + y, brick.z * 32 + z};
                qv::MaterialId want = 0;
                for (const Box& b : boxes)
                    if (b.contains(c))
                        want = b.material;
                if (fixture_at(v, c) != want && ++mismatches < 5)
                    ADD_FAILURE() << qv::to_string(c) << " holds " << fixture_at(v, c) << ", expected " << want;
            }
}

} // namespace

TEST(FixtureScenes, NamesInOrder) {
    const std::vector<std::string_view> names = {"bridge-cut",        "cross-bridge-cut",      "checkerboard-split",
                                                 "bulk-split",        "separated-regions",     "separated-regions-far",
                                                 "g4-workload",       "walk",                  "g1-full-envelope"};
    std::vector<std::string_view> got;
    for (const auto& s : fx::fixture_scenes())
        got.push_back(s.name);
    EXPECT_EQ(got, names);
    EXPECT_EQ(fx::find_fixture_scene("g4-workload")->build, &fx::separated_regions);
    EXPECT_EQ(fx::find_fixture_scene("nope"), nullptr);
    EXPECT_EQ(fx::kDefaultScene, "bridge-cut");
    for (const auto& s : fx::fixture_scenes()) {
        const auto v = s.build(kFixtureId);
        EXPECT_EQ(v.bounds(), s.bounds) << s.name;
        EXPECT_EQ(v.id(), kFixtureId);
        EXPECT_EQ(v.cell_size_code(), 0);
    }
}

TEST(FixtureScenes, BuildingTwiceGivesTheSameVolume) {
    for (const auto& s : fx::fixture_scenes()) {
        const auto a = s.build(kFixtureId);
        const auto b = s.build(kFixtureId);
        EXPECT_EQ(a.next_revision(), b.next_revision()) << s.name;
        ASSERT_EQ(a.brick_coords(), b.brick_coords()) << s.name;
        for (const auto& c : a.brick_coords()) {
            const auto ba = a.brick(c)->value();
            const auto bb = b.brick(c)->value();
            EXPECT_EQ(ba.revision(), bb.revision()) << s.name;
            EXPECT_EQ(ba.content_hash(), bb.content_hash()) << s.name;
        }
        // The stamp differs between two separately built volumes even when their contents are
        // equal, so it cannot be used to compare contents.
        EXPECT_NE(a.change_stamp(), b.change_stamp());
    }
}

TEST(FixtureScenes, BridgeCellsAndRevisions) {
    const auto v = fx::bridge_scene(kFixtureId);
    EXPECT_EQ(v.brick_coords(), (std::vector<qv::BrickCoord>{{0, 0, 0}}));
    // With one brick in the scene, its revision counts the edits that reached it; the three boxes
    // below account for three of the four.
    EXPECT_EQ(revision(v, {0, 0, 0}), 4u);
    EXPECT_EQ(v.next_revision(), 5u);
    expect_boxes(v, {0, 0, 0},
                 {{{0, 0, 0}, {23, 1, 3}, 1}, {{10, 2, 1}, {11, 7, 2}, 1}, {{4, 8, 1}, {20, 9, 2}, 1}});
    for (std::int64_t x = 4; x <= 20; ++x)
        EXPECT_EQ(fixture_at(v, {x, 9, 2}), 1);
    EXPECT_TRUE(v.sample({5, 12, 2})->modified_air);
}

TEST(FixtureScenes, CrossBrickBridgeStraddlesTheBoundary) {
    const auto v = fx::cross_brick_bridge(kFixtureId);
    EXPECT_EQ(v.brick_coords(), (std::vector<qv::BrickCoord>{{0, 0, 0}, {1, 0, 0}}));
    // Each box touches both bricks; x-order within one plan gives brick 0 the lower revision.
    EXPECT_EQ(revision(v, {0, 0, 0}), 7u);
    EXPECT_EQ(revision(v, {1, 0, 0}), 8u);
    for (qv::BrickCoord b : {qv::BrickCoord{0, 0, 0}, qv::BrickCoord{1, 0, 0}})
        expect_boxes(v, b, {{{20, 0, 0}, {44, 1, 3}, 1}, {{31, 2, 1}, {32, 6, 2}, 1}, {{22, 7, 1}, {42, 8, 2}, 1}});
}

TEST(FixtureScenes, Checkerboard) {
    const auto v = fx::checkerboard_split(kFixtureId);
    // The parity of x ^ y ^ z picks the material: 4 ^ 8 ^ 4 = 8 is even and gives 1, 5 ^ 8 ^ 4 = 9
    // is odd and gives 2. (15, 5, 15) has the odd value 5 yet holds 1, so the pattern does not
    // extend there.
    EXPECT_EQ(fixture_at(v, {4, 8, 4}), 1);
    EXPECT_EQ(fixture_at(v, {5, 8, 4}), 2);
    EXPECT_EQ(fixture_at(v, {27, 31, 27}), 2);  // 27 ^ 31 ^ 27 = 31
    EXPECT_EQ(fixture_at(v, {15, 5, 15}), 1);
    EXPECT_EQ(fixture_at(v, {3, 8, 4}), 0);
    EXPECT_EQ(fixture_at(v, {0, 1, 31}), 1);
    EXPECT_EQ(revision(v, {0, 0, 0}), 4u);
}

TEST(FixtureScenes, BulkSplit) {
    const auto v = fx::bulk_split_scene(kFixtureId);
    // The loops run x fastest, then y, then z, which is the order in which a plan numbers its
    // bricks; the eight bricks take 2 to 9 and leave 10 as the next.
    std::uint64_t expected = 2;
    for (std::int64_t z = 0; z <= 1; ++z)
        for (std::int64_t y = 0; y <= 1; ++y)
            for (std::int64_t x = 0; x <= 1; ++x)
                EXPECT_EQ(revision(v, {x, y, z}), expected++);
    EXPECT_EQ(v.next_revision(), 10u);
    // Materials of the scattered block, from the SplitMix64 output worked out separately.
    const struct {
        GlobalCell cell;
        qv::MaterialId material;
    } cells[] = {
        {{0, 0, 0}, 1},   {{63, 1, 63}, 1},  {{0, 2, 0}, 0},    {{28, 13, 35}, 1}, {{27, 13, 35}, 0},
        {{6, 14, 6}, 1},  {{59, 59, 59}, 2}, {{33, 40, 20}, 2}, {{10, 20, 30}, 1}, {{60, 20, 30}, 0},
        {{10, 60, 30}, 0},
    };
    for (const auto& c : cells)
        EXPECT_EQ(fixture_at(v, c.cell), c.material) << qv::to_string(c.cell);
}

TEST(FixtureScenes, SeparatedRegionsAndFar) {
    const auto near = fx::separated_regions(kFixtureId);
    EXPECT_EQ(near.brick_count(), 9u);
    EXPECT_EQ(near.next_revision(), 1u + 9 + 6);  // envelope over 9 bricks, then six one-brick boxes
    for (const auto& [c, m] : std::vector<std::pair<GlobalCell, qv::MaterialId>>{
             {{0, 3, 7}, 1}, {{11, 9, 4}, 1}, {{20, 11, 3}, 1}, {{82, 4, 75}, 1}, {{95, 3, 79}, 1},
             {{50, 4, 50}, 0}, {{24, 0, 0}, 0}, {{95, 19, 79}, 0}})
        EXPECT_EQ(fixture_at(near, c), m) << qv::to_string(c);

    const auto far = fx::far_scene(kFixtureId);
    for (const auto& [c, m] : std::vector<std::pair<GlobalCell, qv::MaterialId>>{
             {{300, 2, 4}, 1}, {{450, 3, 7}, 1}, {{583, 0, 0}, 1}, {{450, 6, 3}, 1}, {{460, 11, 4}, 1},
             {{300, 10, 4}, 0}, {{583, 19, 7}, 0}})
        EXPECT_EQ(fixture_at(far, c), m) << qv::to_string(c);
}

TEST(FixtureScenes, WalkArena) {
    const auto v = fx::walk_arena(kFixtureId);
    // The boxes are in global cells, so one list serves all four bricks. Brick 3 covers x 96 to
    // 127 and the floor ends at 119, so its last eight columns must be air.
    for (std::int64_t bx = 0; bx <= 3; ++bx)
        expect_boxes(v, {bx, 0, 0}, {{{0, 0, 0}, {119, 3, 15}, 1}, {{88, 4, 0}, {119, 5, 15}, 1}});
    EXPECT_EQ(v.next_revision(), 11u);  // edits over four, two and four bricks
}

TEST(FixtureScenes, G1FullEnvelope) {
    const auto v = fx::g1_full_envelope(kFixtureId);
    EXPECT_EQ(v.brick_count(), 256u);
    EXPECT_EQ(fixture_at(v, {200, 40, 110}), 0);  // inside the ramp
    EXPECT_EQ(fixture_at(v, {200, 40, 90}), 1);
    EXPECT_EQ(fixture_at(v, {200, 38, 110}), 2);  // ramp top 45 - floor(12 * 20 / 31) = 38
    // The ramp drops over x 180 to 211: 45 - floor(12 * 31 / 31) = 33 at its last column, while
    // 179 and 212 on either side are at 45 again.
    EXPECT_EQ(fixture_at(v, {211, 33, 100}), 2);
    EXPECT_EQ(fixture_at(v, {212, 45, 100}), 2);
    EXPECT_EQ(fixture_at(v, {179, 45, 100}), 2);
    EXPECT_EQ(fixture_at(v, {100, 45, 100}), 2);
    EXPECT_EQ(fixture_at(v, {100, 44, 100}), 1);
    EXPECT_EQ(fixture_at(v, {100, 46, 100}), 0);
    EXPECT_EQ(fixture_at(v, {24, 60, 40}), 1);  // first shell's wall
    EXPECT_EQ(fixture_at(v, {30, 60, 40}), 0);  // its interior
    EXPECT_EQ(fixture_at(v, {103, 71, 43}), 1);
    EXPECT_EQ(fixture_at(v, {50, 68, 40}), 0);
    EXPECT_EQ(fixture_at(v, {5, 10, 5}), 1);  // bedrock

    // Inserted bricks carry revision 1; the shells' edits take 2..15 in plan order.
    EXPECT_EQ(revision(v, {0, 0, 0}), 1u);
    EXPECT_EQ(revision(v, {7, 3, 7}), 1u);
    // The numbers fit two edits per shell: four bricks take 2 to 5 and then 6 to 9, three bricks
    // take 10 to 12 and then 13 to 15. Brick (1, 2, 1) is cut by both shells, so the second one's
    // 13 replaces its 9.
    EXPECT_EQ(revision(v, {0, 1, 1}), 6u);
    EXPECT_EQ(revision(v, {1, 1, 1}), 7u);
    EXPECT_EQ(revision(v, {0, 2, 1}), 8u);
    EXPECT_EQ(revision(v, {1, 2, 1}), 13u);
    EXPECT_EQ(revision(v, {2, 2, 1}), 14u);
    EXPECT_EQ(revision(v, {3, 2, 1}), 15u);
    EXPECT_EQ(v.next_revision(), 16u);

    // 60 untouched flat surface bricks share one palette; the two ramps, two shell-cut surface
    // bricks and four shell-cut sky bricks are palettes of their own.
    const auto stats = v.storage_stats();
    // Of the 8 x 4 x 8 bricks, 64 are uniform ground, 64 surface and 128 sky. Four sky bricks lose
    // their uniform state to the shells: 188 uniform + 68 stored = 256.
    EXPECT_EQ(stats.uniform_bricks, 64u + 128 - 4);
    EXPECT_EQ(stats.stored_bricks, 64u + 4);
    EXPECT_EQ(stats.shared_bricks, 60u);
    EXPECT_EQ(stats.shared_bytes, 60u * 33280);
    EXPECT_EQ(stats.unshared_bytes, 8u * 33280);
    EXPECT_EQ(stats.failed_slots, 0u);
}

TEST(FixtureScenes, HollowShellWithoutInterior) {
    qv::Volume v(kFixtureId);
    // Two cells thick on x, so both layers are wall and nothing is left to hollow; the single edit
    // on one brick takes revision 1.
    fx::hollow_shell(v, kFixtureId, {0, 0, 0}, {1, 5, 5});
    EXPECT_EQ(v.next_revision(), 2u);  // no interior edit
    EXPECT_EQ(fixture_at(v, {1, 3, 3}), 1);
    // Three cells a side leave one interior cell, (1, 1, 1). Filling and hollowing are separate
    // edits, so revisions 2 and 3 are used.
    fx::hollow_shell(v, kFixtureId, {0, 0, 0}, {2, 2, 2});
    EXPECT_EQ(fixture_at(v, {1, 1, 1}), 0);
    EXPECT_EQ(v.next_revision(), 4u);
}
