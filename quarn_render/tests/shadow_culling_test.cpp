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

TEST(ShadowCulling, EachCascadeWritesTheFacesItKeepsIntoItsOwnQuarter) {
    FakeDevice device;
    CascadeFoliage foliage;
    const Frustum frustum = Frustum::from_matrix(kMetreTexels);
    EXPECT_EQ(foliage.prepare(device, 0, kMetreTexels, frustum, {}, {}), std::nullopt) << "nothing set";

    // Two runs: the first inside the layer's frustum, the second beyond its far plane. Of the
    // first, instance 0 lies between texel centres.
    const std::vector<CubeInstance> list{culling_cube(0, 0), culling_cube(0.5f, 0.5f), culling_cube(2.5f, 3.5f),
                                         culling_cube(0.5f, 0.5f)};
    const std::vector<FoliageRun> runs{{{{-1, -1, -1}, {4, 4, 1}}, 0, 3}, {{{0, 0, 10}, {1, 1, 11}}, 3, 1}};
    ASSERT_TRUE(foliage.set(device, list));
    ASSERT_NE(foliage.positions(), nullptr);
    const std::uint32_t quarter = foliage.first_index(1);
    EXPECT_GE(quarter, 4u * 36) << "room for every face of every instance";
    EXPECT_EQ(foliage.first_index(2), 2 * quarter);

    // The light looks along +z: each cube shows its −z face, and the four faces along the light
    // are edge-on, kept; the +z face turns away.
    const auto count = foliage.prepare(device, 2, kMetreTexels, frustum, list, runs);
    ASSERT_EQ(count, std::optional<std::uint32_t>(2 * 5 * 6));
    device.submit(device.create_command_encoder("quarn-test-writes"));  // queue writes land here
    const auto& bytes = FakeDevice::contents(*foliage.indices());
    std::vector<std::uint32_t> written(*count);
    std::memcpy(written.data(), bytes.data() + std::size_t{2} * quarter * 4, written.size() * 4);
    for (std::size_t k = 0; k < written.size(); ++k)
        EXPECT_EQ(written[k] / 8, k < 30 ? 1u : 2u) << "index " << k << " names a corner of a kept instance";
    // The corners are where the shader puts them: instance 1's first corner is its (−, −, −) one.
    const auto& corners = FakeDevice::contents(*foliage.positions());
    Vec3 first;
    std::memcpy(first.data(), corners.data() + 8 * sizeof(Vec3), sizeof(Vec3));
    EXPECT_EQ(first, (Vec3{0.4f, 0.4f, -0.1f}));

    // A list other than the one set is not culled: the frame draws instances instead.
    EXPECT_EQ(foliage.prepare(device, 0, kMetreTexels, frustum, std::span(list).first(3), runs), std::nullopt);
}

} // namespace
} // namespace quarn_render
