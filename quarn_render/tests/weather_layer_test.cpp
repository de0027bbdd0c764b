/*
 * Checks the weather layer, which draws particles as ribbons and then fog as an overlay on an
 * existing HDR image. set_weather accepts or refuses new input, prepare fills the buffers, and the
 * two record calls add the passes that the stored weather needs. Most tests run on FakeDevice and
 * read its event list for buffers, writes and passes. The last one renders on a real device and
 * compares the pixels.
 */
#include <quarn_render/weather_layer.hpp>

#include <cmath>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include <quarn_gpu/testsupport/fake_device.hpp>
#include <quarn_render/headless_device.hpp>

#include "lavapipe_fixture.hpp"
#include "record_bytes.hpp"

namespace quarn_render {
namespace {

using namespace quarn_gpu;
using testsupport::FakeDevice;
using testsupport::FakePass;

// Just the view is returned; the GPU test reaches the texture through it. CopySrc is needed there
// because the image is copied into a readback buffer.
std::shared_ptr<TextureView> target(Device& device, const char* label, TextureFormat format, std::uint32_t size = 4) {
    TextureDesc desc;
    desc.label = label;
    desc.width = desc.height = size;
    desc.format = format;
    desc.usage = TextureUsage::RenderAttachment | TextureUsage::CopySrc;
    return device.create_texture(desc)->create_view();
}

WeatherParticle drop() {
    WeatherParticle p;
    p.colour = {0.7f, 0.8f, 0.9f, 0.4f};
    // The camera in frame() sits at the origin and looks along −z, so the drop is five units in
    // front of it.
    p.position = {0, 0, -5};
    p.direction = {0, -1, 0};
    p.length = 0.5f;
    p.width = 0.02f;
    return p;
}

class WeatherLayerTest : public ::testing::Test {
protected:
    WeatherLayerTest()
        : weather(WeatherLayer::create(device).value()),
          hdr(target(device, "quarn-capture-hdr", TextureFormat::Rgba16Float)),
          depth(target(device, "quarn-capture-depth", TextureFormat::Depth32Float)) {}

    // Runs one whole frame in the required order, prepare before recording, and returns the passes
    // it led to. Ribbons are recorded before the atmosphere so that the fog lies over them. Either
    // pass may be missing, and the tests count on that.
    std::vector<FakePass> frame() {
        const SceneCamera camera = SceneCamera::create({0, 0, 0}, {0, 0, -1}, 1.0f, 1.0f);
        weather.prepare(device, camera.view_projection(), SceneLighting::create_default(), camera);
        // The mark is set after prepare, so buffer events from filling the buffers are not among
        // those searched for passes.
        const std::size_t mark = device.events.size();
        auto encoder = device.create_command_encoder("quarn-test-weather");
        weather.record_weather_pass(*encoder, hdr, depth);
        weather.record_atmosphere_pass(*encoder, hdr);
        device.submit(std::move(encoder));
        std::vector<FakePass> passes;
        for (std::size_t i = mark; i < device.events.size(); ++i)
            if (const auto* p = std::get_if<FakePass>(&device.events[i]))
                passes.push_back(*p);
        return passes;
    }

    // Members are built in this order, and the layer and both targets are made from the device. It
    // has to stay first, which also makes it the last to be destroyed.
    FakeDevice device;
    WeatherLayer weather;
    std::shared_ptr<TextureView> hdr, depth;
};

TEST_F(WeatherLayerTest, PipelinesBlendOverTheHdrImage) {
    FakeDevice d;
    const std::size_t mark = d.events.size();
    auto w = WeatherLayer::create(d).value();
    std::vector<std::pair<std::string, std::uint64_t>> made;
    for (std::size_t i = mark; i < d.events.size(); ++i)
        if (const auto* b = std::get_if<testsupport::FakeBufferCreated>(&d.events[i]))
            made.emplace_back(b->label, b->size);
    EXPECT_EQ(made, (std::vector<std::pair<std::string, std::uint64_t>>{{"quarn-weather-camera-uniform", 80},
                                                                        {"quarn-weather-vertices", 28}}));
    EXPECT_EQ(w.vertex_count(), 0u);
    EXPECT_EQ(w.atmosphere(), (WeatherAtmosphere{1, 0, 0, 1, 0, 0}));
}

TEST_F(WeatherLayerTest, OneParticleGrowsTheBufferAndDrawsOneRibbon) {
    WeatherParticle p = drop();
    ASSERT_TRUE(weather.set_weather(std::span(&p, 1), {}));
    const std::size_t mark = device.events.size();
    auto passes = frame();
    bool grown = false;
    std::uint64_t written = 0;
    for (std::size_t i = mark; i < device.events.size(); ++i) {
        if (const auto* b = std::get_if<testsupport::FakeBufferCreated>(&device.events[i]))
            grown = grown || (b->label == "quarn-weather-vertices" && b->size == 256);
        if (const auto* w = std::get_if<testsupport::FakeWrite>(&device.events[i]); w && w->buffer == "quarn-weather-vertices")
            written = w->size;
    }
    EXPECT_TRUE(grown);
    // One ribbon is six vertices of 28 bytes, 168 in total. The buffer grows to 256, so it has
    // room left over.
    EXPECT_EQ(written, 168u);
    EXPECT_EQ(weather.vertex_buffer()->size(), 256u);
    EXPECT_EQ(weather.vertex_count(), 6u);
    ASSERT_EQ(passes.size(), 1u);
    const FakePass& pass = passes[0];
    EXPECT_EQ(pass.label, "quarn-game-weather-pass");
    ASSERT_EQ(pass.colors.size(), 1u);
    // Both the colour and the depth must be loaded, not cleared, since the layer draws over a
    // scene that is already there.
    EXPECT_EQ(pass.colors[0].load, LoadOp::Load);
    ASSERT_TRUE(pass.depth.has_value());
    EXPECT_EQ(pass.depth->load, LoadOp::Load);
    EXPECT_EQ(pass.depth->store, StoreOp::Store);
    ASSERT_EQ(pass.draws.size(), 1u);
    EXPECT_EQ(pass.draws[0].pipeline, "quarn-weather-ribbon-pipeline");
    EXPECT_EQ(pass.draws[0].groups, (std::vector<std::string>{"quarn-weather-bind-group"}));
    EXPECT_EQ(pass.draws[0].vertex_buffers, (std::vector<std::string>{"quarn-weather-vertices"}));
    EXPECT_EQ(pass.draws[0].count, 6u);
    // A second frame reuses the buffer.
    const std::size_t again = device.events.size();
    frame();
    for (std::size_t i = again; i < device.events.size(); ++i)
        EXPECT_FALSE(std::holds_alternative<testsupport::FakeBufferCreated>(device.events[i]));
}

// A refusal must leave the particles and the atmosphere untouched together. The refused calls
// bring another atmosphere with them, so a visibility still at 0.5 shows that no part of them was
// taken.
TEST_F(WeatherLayerTest, RefusedWeatherKeepsThePreviousOne) {
    WeatherParticle p = drop();
    ASSERT_TRUE(weather.set_weather(std::span(&p, 1), {1, 0, 0, 0.5f, 0, 0}));
    std::vector<WeatherParticle> many(kMaxWeatherParticles + 1, drop());
    auto refused = weather.set_weather(many, {1, 0, 0, 1, 0, 0});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), WeatherParticleError::CountExceedsBound);
    WeatherParticle bad = drop();
    bad.width = std::nanf("");
    EXPECT_EQ(weather.set_weather(std::span(&bad, 1), {}).error(), WeatherParticleError::NonFinite);
    EXPECT_EQ(weather.particles().size(), 1u);
    EXPECT_EQ(weather.atmosphere().visibility, 0.5f);
    // Visibility 0.5 was given along with the drop, so this frame has an atmosphere pass besides
    // the ribbon pass.
    EXPECT_EQ(frame().size(), 2u);  // the kept ribbon and the kept fog
}

TEST_F(WeatherLayerTest, WhichPassesTheAtmosphereRecords) {
    struct Case {
        WeatherAtmosphere atmosphere;
        std::vector<std::string> passes;
    };
    // A trace of fog is not worth a pass: visibility 0.9995 leaves 0.0005 and records nothing,
    // while 0.998 leaves 0.002 and does. The last two cases have full visibility and show that
    // either of the remaining values asks for the pass on its own.
    const Case cases[] = {
        {{1, 0, 0, 1, 0, 0}, {}},
        {{1, 0, 0, 0.9995f, 0, 0}, {}},
        {{1, 0, 0, 0.998f, 0, 0}, {"quarn-game-weather-atmosphere-pass"}},
        {{1, 0, 0, 1, 0.5f, 0}, {"quarn-game-weather-atmosphere-pass"}},
        {{1, 0, 0, 1, 0, 1}, {"quarn-game-weather-atmosphere-pass"}},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(weather.set_weather({}, c.atmosphere));
        std::vector<std::string> labels;
        for (const auto& p : frame()) {
            labels.push_back(p.label);
            EXPECT_FALSE(p.depth.has_value());
            ASSERT_EQ(p.draws.size(), 1u);
            EXPECT_EQ(p.draws[0].pipeline, "quarn-weather-atmosphere-pipeline");
            // Three vertices are drawn with no vertex buffer bound, so the shader has to make
            // their positions itself.
            EXPECT_EQ(p.draws[0].count, 3u);
            EXPECT_TRUE(p.draws[0].vertex_buffers.empty());
        }
        EXPECT_EQ(labels, c.passes) << c.atmosphere.visibility;
    }
    // The uniform carries the stored forms and the brightness estimate.
    ASSERT_TRUE(weather.set_weather({}, {1, 0, 0, 0, 0.5f, 1}));
    frame();
    std::vector<std::uint8_t> u;
    for (std::byte b : FakeDevice::contents(*weather.uniform_buffer()))
        u.push_back(static_cast<std::uint8_t>(b));
    // The inputs are not uploaded as given: visibility 0 arrives as 0.1, 0.5 as 0.22 and 1 as
    // 0.08. The fourth float is the brightness that the GPU test uses in its expected colour.
    EXPECT_EQ(test::f32_at(u, 64), 0.1f);
    EXPECT_EQ(test::f32_at(u, 68), 0.22f);
    EXPECT_EQ(test::f32_at(u, 72), 0.08f);
    EXPECT_NEAR(test::f32_at(u, 76), 0.67484923f, 1e-6f);
}

// Decodes a half float from its sign bit, five exponent bits and ten mantissa bits. Normal values
// get the implicit leading bit 0x400 and a scale of 2^(exponent − 25): 0x3C00 has exponent 15 and
// mantissa 0, so it is 1024 × 2^−10 = 1. Exponent 0 has no leading bit and a fixed scale of 2^−24.
float weather_half_to_float(std::uint16_t h) {
    const int exponent = (h >> 10) & 0x1f, mantissa = h & 0x3ff;
    float v = exponent == 0 ? std::ldexp(static_cast<float>(mantissa), -24)
                            : std::ldexp(static_cast<float>(mantissa | 0x400), exponent - 25);
    return (h & 0x8000) ? -v : v;
}

using WeatherOnTheGpu = testing::LavapipeTest;

TEST_F(WeatherOnTheGpu, FogOverlayWhitensABlackImage) {
    Device& device = *m_device;
    auto weather = WeatherLayer::create(device).value();
    ASSERT_TRUE(weather.set_weather({}, {1, 0, 0, 0.1f, 0, 0}));
    auto hdr = target(device, "quarn-test-hdr", TextureFormat::Rgba16Float);
    // Rows lie 256 bytes apart in the buffer, although four texels of eight bytes fill just 32 of
    // them.
    auto readback = device.create_buffer({"quarn-test-readback", 256 * 4, BufferUsage::MapRead | BufferUsage::CopyDst});
    const SceneCamera camera = SceneCamera::create({0, 0, 0}, {0, 0, -1}, 1.0f, 1.0f);
    weather.prepare(device, camera.view_projection(), SceneLighting::create_default(), camera);
    auto encoder = device.create_command_encoder("quarn-test-weather");
    RenderPassDesc clear;
    clear.label = "quarn-test-clear";
    clear.colors = {ColorAttachment{hdr, LoadOp::Clear, {0, 0, 0, 0}, StoreOp::Store}};
    // An empty pass is enough to clear the image. It has to come first because the atmosphere
    // blends with what the image already holds.
    encoder->begin_render_pass(clear);
    encoder->end_render_pass();
    weather.record_atmosphere_pass(*encoder, hdr);
    encoder->copy_texture_to_buffer({hdr->texture(), 0, 0, 0}, {readback, 0, 256, 4}, 4, 4);
    device.submit(std::move(encoder));
    bool mapped = false;
    // The callback writes to a local by reference, so the wait below must finish while that local
    // is still in scope.
    device.map_async(readback, MapMode::Read, 0, readback->size(), [&](auto result) { mapped = result.has_value(); });
    ASSERT_TRUE(device.wait());
    ASSERT_TRUE(mapped);
    auto bytes = *readback->mapped_range();
    // fog 0.9: the fog colour is the full white (0.9, 0.95, 1) × 0.67484923 × 1.15, alpha 0.27,
    // blended over black.
    const float e = 0.67484923f * 1.15f, a = 0.27f;
    // For red this is 0.9 × 0.7761 × 0.27, about 0.1886. Black adds nothing to the blend, so the
    // overlay's own share is all that remains.
    const float expected[4] = {0.9f * e * a, 0.95f * e * a, 1.0f * e * a, a};
    for (std::uint32_t row = 0; row < 4; ++row)
        for (std::uint32_t x = 0; x < 4; ++x)
            for (int c = 0; c < 4; ++c) {
                std::uint16_t h;
                // The bytes are copied out because the mapped range is plain bytes, not an array
                // of 16-bit values. Row 2, texel 1, channel 3 is at 512 + 8 + 6 = 526.
                std::memcpy(&h, bytes.data() + row * 256 + x * 8 + c * 2, 2);
                // Near 0.19 neighbouring half floats are about 0.00012 apart, so the tolerance
                // leaves room for rounding in the shader and the blend.
                EXPECT_NEAR(weather_half_to_float(h), expected[c], 2e-3f) << row << " " << x << " " << c;
            }
    readback->unmap();
}

} // namespace
} // namespace quarn_render
