/*
 * Checks the client's action helpers by the values they return: a cell and radius become an action
 * request, a ray becomes a hit, a hit becomes an aimed cell, and a cell and radius become an
 * outline of twelve bars. The ray tests share floor_volume(), and the outline tests share
 * expect_outline(). One scale runs through the expected numbers: a cell is 0.25 m wide and also
 * 256 brush units wide, so metres, cells and brush units can be checked against each other.
 */
#include <quarn_client/action_requests.hpp>

#include <gtest/gtest.h>

#include <quarn_voxel/brick.hpp>

namespace qa = quarn_client::action_requests;
namespace qp = quarn_protocol;
namespace qv = quarn_voxel;

namespace {

TEST(ActionRequests, CutRequestFieldByField) {
    // A cell index becomes brush units by multiplying by 256 and adding 128 to reach the cell's
    // middle: -1 gives -256 + 128 = -128, 0 gives 128 and 2 gives 512 + 128 = 640. The radius gets
    // no half cell: 2 * 256 = 512.
    auto request = qa::action_request_for_cut(7, qp::ActionKind::Place, 0x10000000001ull, 3, {-1, 0, 2}, 2);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->request_id, 0x10000000001ull);
    EXPECT_EQ(request->sequence, 3u);
    EXPECT_EQ(request->kind, qp::ActionKind::Place);
    EXPECT_EQ(request->tool, 7);
    // The call above passes no aim, so the origin and direction cannot come from the caller.
    EXPECT_EQ(request->aim_origin_m, (std::array<double, 3>{0.0, 1.0, 0.0}));
    EXPECT_EQ(request->aim_dir, (std::array<float, 3>{0.0f, 0.0f, 1.0f}));
    EXPECT_TRUE(std::holds_alternative<qp::ActionTarget::Terrain>(request->target.value));
    EXPECT_EQ(request->brush.centre, (std::array<std::int64_t, 3>{-128, 128, 640}));
    EXPECT_EQ(request->brush.radius, 512);
    EXPECT_TRUE(request->validate().has_value());
}

TEST(ActionRequests, CutRadiusLimits) {
    // Each row sets exactly one of `field` and `error`, because the loop dereferences `error`
    // whenever `field` is empty.
    struct Case {
        std::int64_t radius;
        std::optional<std::int64_t> field;
        std::optional<qa::BrushRadiusError> error;
    };
    // The largest accepted radius is 256 cells, 256 * 256 = 65536 units. The two int64 extremes
    // would overflow if scaled first, so the range has to be checked before the multiplication.
    const Case cases[] = {
        {0, 0, std::nullopt},
        {1, 256, std::nullopt},
        {256, 65536, std::nullopt},
        {257, std::nullopt, qa::BrushRadiusError::RadiusTooLarge},
        {-1, std::nullopt, qa::BrushRadiusError::NegativeRadius},
        {std::numeric_limits<std::int64_t>::max(), std::nullopt, qa::BrushRadiusError::RadiusTooLarge},
        {std::numeric_limits<std::int64_t>::min(), std::nullopt, qa::BrushRadiusError::NegativeRadius},
    };
    for (const auto& c : cases) {
        auto request = qa::action_request_for_cut(0, qp::ActionKind::Use, 1, 0, {0, 0, 0}, c.radius);
        if (c.field) {
            ASSERT_TRUE(request) << c.radius;
            EXPECT_EQ(request->brush.radius, *c.field);
        } else {
            ASSERT_FALSE(request) << c.radius;
            EXPECT_EQ(request.error(), *c.error);
        }
    }
    EXPECT_EQ(qa::to_string(qa::BrushRadiusError::NegativeRadius), "NegativeRadius");
    EXPECT_EQ(qa::to_string(qa::BrushRadiusError::RadiusTooLarge), "RadiusTooLarge");
}

// A stone floor whose top face lies at y = 0 m, under x and z 0..8 m, with air up to 24 m.
qv::Volume floor_volume() {
    qv::Volume volume(qv::VolumeId{1});
    // A brick is 8 m, or 32 cells, on a side, so brick y = -1 spans -8..0 m and the three air
    // bricks reach 24 m.
    EXPECT_TRUE(volume.insert_brick({0, -1, 0}, qv::Brick::uniform(3, qv::Revision{1})));
    for (std::int64_t y = 0; y < 3; ++y)
        EXPECT_TRUE(volume.insert_brick({0, y, 0}, qv::Brick::uniform(qv::kAir, qv::Revision{1})));
    return volume;
}

TEST(ActionRequests, PickReachesTwelveMetres) {
    const auto floor = floor_volume();
    struct Case {
        float height_m;
        bool hit;
    };
    // The eye looks straight down at y = 0, so its height is the length of ray needed. The 30 m
    // eye also starts above the highest air brick.
    const Case cases[] = {{0.5f, true}, {11.9f, true}, {12.1f, false}, {30.0f, false}};
    for (const auto& c : cases) {
        auto hit = qa::pick_target(floor, {4.0f, c.height_m, 4.0f}, {0.0f, -1.0f, 0.0f});
        ASSERT_EQ(hit.has_value(), c.hit) << c.height_m;
        if (c.hit) {
            const auto* h = std::get_if<qv::query::RayHit::Hit>(&hit->outcome);
            ASSERT_NE(h, nullptr);
            // On x and z, 4.0 / 0.25 = 16; the layer of cells just under y = 0 has index -1.
            EXPECT_EQ(h->cell, (qv::GlobalCell{16, -1, 16}));
            EXPECT_EQ(h->face, 2) << "the top face";
            EXPECT_EQ(h->material, 3);
        }
    }
}

TEST(ActionRequests, PickMissesOnBadInput) {
    const auto floor = floor_volume();
    EXPECT_FALSE(qa::pick_target(floor, {4.0f, 2.0f, 4.0f}, {0.0f, 0.0f, 0.0f}));
    EXPECT_FALSE(qa::pick_target(floor, {4.0f, 2.0f, 4.0f}, {0.0f, std::nanf(""), 0.0f}));
    // A 12 m ray from y = 2 ends at 14 m, still within the air bricks, so this miss comes from
    // empty air and not from leaving the volume.
    EXPECT_FALSE(qa::pick_target(floor, {4.0f, 2.0f, 4.0f}, {0.0f, 1.0f, 0.0f})) << "looking up at the sky";
    // An eye inside the floor targets its own cell.
    auto inside = qa::pick_target(floor, {4.0f, -1.0f, 4.0f}, {0.0f, -1.0f, 0.0f});
    ASSERT_TRUE(inside);
    EXPECT_TRUE(std::holds_alternative<qv::query::RayHit::StartsInside>(inside->outcome));
}

TEST(ActionRequests, AimedIsTheSolidCellPickedNotTheOneBeforeIt) {
    const auto floor = floor_volume();
    // From above: the floor's top cell, not the air cell the ray passed through last.
    EXPECT_EQ(qa::aimed(qa::pick_target(floor, {4.0f, 2.0f, 4.0f}, {0.0f, -1.0f, 0.0f})),
              (qa::AimedTarget{{16, -1, 16}, 3}));
    // From inside the floor: the eye's own cell.
    EXPECT_EQ(qa::aimed(qa::pick_target(floor, {4.0f, -1.0f, 4.0f}, {0.0f, -1.0f, 0.0f})),
              (qa::AimedTarget{{16, -4, 16}, 3}));
    EXPECT_FALSE(qa::aimed(std::nullopt));
    // Unavailable carries a cell, yet it must not become a target, since no solid cell was found
    // there.
    for (const auto& outcome : {qv::query::RayHit{qv::query::RayHit::Miss{}},
                                qv::query::RayHit{qv::query::RayHit::Unavailable{{16, -1, 16}}},
                                qv::query::RayHit{qv::query::RayHit::Invalid{}}})
        EXPECT_FALSE(qa::aimed(outcome)) << outcome.outcome.index();
}

struct Edge {
    std::array<float, 3> centre;
    std::array<float, 3> size;
};

// Edges are compared by index, so `want` has to follow the produced order: four along x, four
// along y, four along z, with the later of the two remaining axes changing fastest. The size
// assertion leaves this helper before a shorter list could be read past its end.
void expect_outline(const std::vector<quarn_render::CubeInstance>& got, const std::array<Edge, 12>& want,
                    std::uint32_t material) {
    ASSERT_EQ(got.size(), 12u);
    for (std::size_t i = 0; i < 12; ++i) {
        for (int a = 0; a < 3; ++a) {
            EXPECT_FLOAT_EQ(got[i].offset[a], want[i].centre[a]) << "edge " << i << " axis " << a;
            EXPECT_FLOAT_EQ(got[i].size[a], want[i].size[a]) << "edge " << i << " axis " << a;
        }
        EXPECT_EQ(got[i].material, material);
        EXPECT_EQ(got[i].spare, 0u);
        EXPECT_EQ(got[i].rotation, (std::array<float, 4>{0, 0, 0, 1}));
    }
}

TEST(ActionRequests, OutlineOfOneCell) {
    // A bar is one cell edge plus one thickness, 0.25 + 0.025, so it runs half a thickness past
    // each corner and the bars meet there without a notch.
    const float l = 0.275f;
    const float t = 0.025f;
    const std::array<Edge, 12> want{{
        {{0.125f, 0, 0}, {l, t, t}},     {{0.125f, 0, 0.25f}, {l, t, t}},
        {{0.125f, 0.25f, 0}, {l, t, t}}, {{0.125f, 0.25f, 0.25f}, {l, t, t}},
        {{0, 0.125f, 0}, {t, l, t}},     {{0, 0.125f, 0.25f}, {t, l, t}},
        {{0.25f, 0.125f, 0}, {t, l, t}}, {{0.25f, 0.125f, 0.25f}, {t, l, t}},
        {{0, 0, 0.125f}, {t, t, l}},     {{0, 0.25f, 0.125f}, {t, t, l}},
        {{0.25f, 0, 0.125f}, {t, t, l}}, {{0.25f, 0.25f, 0.125f}, {t, t, l}},
    }};
    expect_outline(qa::target_outline({0, 0, 0}, 0, 9), want, 9);
}

TEST(ActionRequests, OutlineOfAThreeCellCube) {
    // Cells 1..=3, -2..=0, -1..=1: x 0.25..1.0 m, y -0.5..0.25 m, z -0.25..0.5 m; edges 0.775 m.
    const float l = 0.775f;
    const float t = 0.025f;
    // Radius 1 spans 2 * 1 + 1 = 3 cells, hence bars of 0.75 + 0.025. Each bar is centred between
    // the cube's faces: on x, (0.25 + 1.0) / 2 = 0.625.
    const std::array<Edge, 12> want{{
        {{0.625f, -0.5f, -0.25f}, {l, t, t}}, {{0.625f, -0.5f, 0.5f}, {l, t, t}},
        {{0.625f, 0.25f, -0.25f}, {l, t, t}}, {{0.625f, 0.25f, 0.5f}, {l, t, t}},
        {{0.25f, -0.125f, -0.25f}, {t, l, t}}, {{0.25f, -0.125f, 0.5f}, {t, l, t}},
        {{1.0f, -0.125f, -0.25f}, {t, l, t}},  {{1.0f, -0.125f, 0.5f}, {t, l, t}},
        {{0.25f, -0.5f, 0.125f}, {t, t, l}},   {{0.25f, 0.25f, 0.125f}, {t, t, l}},
        {{1.0f, -0.5f, 0.125f}, {t, t, l}},    {{1.0f, 0.25f, 0.125f}, {t, t, l}},
    }};
    expect_outline(qa::target_outline({2, -1, 0}, 1, 0xFFFF0001u), want, 0xFFFF0001u);
}

} // namespace
