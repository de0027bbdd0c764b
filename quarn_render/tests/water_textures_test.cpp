#include <quarn_render/water_textures.hpp>

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>
#include <quarn_gpu/testsupport/fake_device.hpp>

namespace quarn_render {
namespace {

using quarn_gpu::testsupport::FakeDevice;
using quarn_gpu::testsupport::FakeTextureCreated;
using quarn_gpu::testsupport::FakeTextureWrite;

WaterField field_of(std::uint32_t side, float top) {
    WaterField f = WaterField::create({0, 0}, 0.25f, side);
    for (std::uint32_t i = 0; i < side * side; ++i) {
        f.top[i] = top;
        f.bottom[i] = 0;
    }
    return f;
}

struct Snapshot {
    bool current = false, live = false, staged = false, spare = false;
    std::string live_label, spare_label;
    float current_top = 0;
};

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
    device.events.clear();
    EXPECT_FALSE(water.advance_water_field(device, 64));
    EXPECT_TRUE(device.events.empty());
}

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
    EXPECT_EQ(s.live_label, "quarn-water-field-staged");
    EXPECT_EQ(s.spare_label, "quarn-water-field");

    // The next staging of the same side reuses the spare instead of creating a texture.
    device.events.clear();
    water.stage_water_field(device, field_of(256, 3));
    EXPECT_TRUE(device.recorded<FakeTextureCreated>().empty());
    EXPECT_FALSE(snapshot(water).spare);
    EXPECT_FALSE(water.advance_water_field(device, 1000));
    EXPECT_EQ(device.recorded<FakeTextureWrite>().at(0).texture, "quarn-water-field");
    EXPECT_EQ(snapshot(water).current_top, 3.0f);
}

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
        float top = now.top[now.index(std::min(c.x, 7u), std::min(c.z, 7u))];
        EXPECT_EQ(top, c.accepted ? 5.0f : 1.0f);
    }
}

TEST(WaterTextures, PatchedTexelsAreWrittenBackIntoTheFieldsPlanes) {
    struct Case {
        float a;
        float agitation;
        std::array<std::int8_t, 2> flow;
    };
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
        auto held = water.lock();
        const WaterState& s = water.state(held);
        EXPECT_EQ(s.current->top[s.current->index(1, 1)], 1.0f);
        EXPECT_EQ(s.staged->field.top[s.staged->field.index(1, 1)], 9.0f);
    }
    // The later row uploads carry the patch.
    EXPECT_FALSE(water.advance_water_field(device, 8));
    EXPECT_EQ(snapshot(water).current_top, 2.0f);
    auto held = water.lock();
    const WaterField& now = *water.state(held).current;
    EXPECT_EQ(now.top[now.index(1, 1)], 9.0f);
}

} // namespace
} // namespace quarn_render
