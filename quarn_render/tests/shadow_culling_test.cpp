#include <quarn_render/shadow_culling.hpp>

#include <cmath>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

#include <quarn_gpu/testsupport/fake_device.hpp>

namespace quarn_render {
namespace {

using quarn_gpu::testsupport::FakeDevice;

// A layer one world metre per texel: x and y in −1024..1024 m map onto the layer, so texel
// centres lie at k − 1023.5 m on both axes.
constexpr Mat4 kMetreTexels{1.0f / 1024, 0, 0, 0, 0, 1.0f / 1024, 0, 0, 0, 0, 0.5f, 0, 0, 0, 0.5f, 1};

CubeInstance culling_cube(float x, float y, std::array<float, 3> size = {0.2f, 0.2f, 0.2f}, float turn_about_z = 0) {
    CubeInstance c;
    c.offset = {x, y, 0};
    c.size = size;
    c.rotation = {0, 0, std::sin(turn_about_z / 2), std::cos(turn_about_z / 2)};
    return c;
}

TEST(ShadowCulling, AnInstanceIsDrawnWhereItsFootprintHoldsATexelCentre) {
    constexpr float kQuarterTurn = 0.78539816f;
    constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
    Mat4 perspective = kMetreTexels;
    perspective[11] = -1;
    struct Case {
        const char* what;
        CubeInstance instance;
        Mat4 matrix;
        bool drawn;
    };
    const Case cases[] = {
        {"on a centre", culling_cube(0.5f, 0.5f), kMetreTexels, true},
        {"between four centres", culling_cube(0, 0), kMetreTexels, false},
        {"0.1 texel short of a centre", culling_cube(0.3f, 0.5f), kMetreTexels, false},
        // 0.03 texel short: within the snapping margin.
        {"just short of a centre", culling_cube(0.37f, 0.5f), kMetreTexels, true},
        {"a wide box between centres", culling_cube(0, 0, {1.2f, 1.2f, 1.2f}), kMetreTexels, true},
        // A 3 m blade along the diagonal half a texel off the centres' diagonals: its box holds
        // centres, the blade none.
        {"a diagonal blade between centres", culling_cube(0.5f, 0, {3, 0.1f, 0.1f}, kQuarterTurn), kMetreTexels, false},
        {"a diagonal blade over centres", culling_cube(0.5f, 0.5f, {3, 0.1f, 0.1f}, kQuarterTurn), kMetreTexels, true},
        {"outside the layer", culling_cube(1500, 0.5f, {4, 4, 4}), kMetreTexels, false},
        {"on the layer's last centre", culling_cube(1023.5f, 0.5f), kMetreTexels, true},
        {"past the layer's last centre", culling_cube(1024, 0.5f), kMetreTexels, false},
        {"under a projective matrix", culling_cube(0, 0), perspective, true},
        {"at a NaN offset", culling_cube(kNan, 0), kMetreTexels, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(instance_covers_texel(c.instance, c.matrix), c.drawn) << c.what;
}

TEST(ShadowCulling, EachCascadeWritesWhatItKeepsIntoItsOwnQuarter) {
    FakeDevice device;
    CascadeFoliage foliage;
    EXPECT_EQ(foliage.prepare(device, 0, kMetreTexels, Frustum::from_matrix(kMetreTexels), {}, {}), std::nullopt)
        << "nothing reserved";
    ASSERT_TRUE(foliage.reserve(device, 300));
    ASSERT_NE(foliage.buffer(), nullptr);
    EXPECT_EQ(foliage.first_instance(2), 900u);  // quarters of 450

    // Two runs: the first inside the layer's frustum, the second beyond its far plane.
    const std::vector<CubeInstance> list{culling_cube(0, 0), culling_cube(0.5f, 0.5f), culling_cube(2.5f, 3.5f), culling_cube(0.5f, 0.5f)};
    const std::vector<FoliageRun> runs{{{{-1, -1, -1}, {4, 4, 1}}, 0, 3}, {{{0, 0, 10}, {1, 1, 11}}, 3, 1}};
    EXPECT_EQ(foliage.prepare(device, 2, kMetreTexels, Frustum::from_matrix(kMetreTexels), list, runs), 2u);
    device.submit(device.create_command_encoder("quarn-test-writes"));  // queue writes land here
    const auto& bytes = FakeDevice::contents(*foliage.buffer());
    std::array<CubeInstance, 2> written;
    std::memcpy(written.data(), bytes.data() + 900 * sizeof(CubeInstance), sizeof(written));
    EXPECT_EQ(written[0], list[1]);
    EXPECT_EQ(written[1], list[2]);

    // A list longer than a quarter is not culled: the frame draws the whole list instead.
    const std::vector<CubeInstance> long_list(451, culling_cube(0.5f, 0.5f));
    const std::vector<FoliageRun> one_run{{{{-1, -1, -1}, {1, 1, 1}}, 0, 451}};
    EXPECT_EQ(foliage.prepare(device, 0, kMetreTexels, Frustum::from_matrix(kMetreTexels), long_list, one_run),
              std::nullopt);
}

} // namespace
} // namespace quarn_render
