// Tone map and voxel skybox drawn on lavapipe into small targets and read back.
#include <quarn_render/headless_device.hpp>
#include <quarn_render/scene_globals.hpp>
#include <quarn_render/skybox.hpp>
#include <quarn_render/tone_map.hpp>

#include <cmath>
#include <cstring>

#include <gtest/gtest.h>

#include "lavapipe_fixture.hpp"

namespace quarn_render {
namespace {

using namespace quarn_gpu;

// IEEE half precision of values that it holds exactly (and back), for the HDR texels.
std::uint16_t to_half(float value) {
    if (value == 0.0f)
        return 0;
    int exponent = 0;
    float mantissa = std::frexp(value, &exponent);  // value = mantissa × 2^exponent, mantissa in [0.5, 1)
    auto bits = static_cast<std::uint16_t>((exponent + 14) << 10);
    return static_cast<std::uint16_t>(bits | static_cast<std::uint16_t>((mantissa * 2.0f - 1.0f) * 1024.0f));
}

float from_half(std::uint16_t h) {
    int exponent = (h >> 10) & 31;
    int mantissa = h & 1023;
    if (exponent == 0)
        return std::ldexp(static_cast<float>(mantissa), -24);
    return std::ldexp(1.0f + static_cast<float>(mantissa) / 1024.0f, exponent - 15);
}

double aces(double x) { return std::clamp(x * (2.51 * x + 0.03) / (x * (2.43 * x + 0.59) + 0.14), 0.0, 1.0); }

double srgb_byte(double linear) {
    double c = linear <= 0.0031308 ? 12.92 * linear : 1.055 * std::pow(linear, 1.0 / 2.4) - 0.055;
    return std::round(std::clamp(c, 0.0, 1.0) * 255.0);
}

class ToneSkyTest : public testing::LavapipeTest {
protected:
    // Rows of `texture` (one layer), `bytes` per texel.
    std::vector<std::byte> read(std::unique_ptr<CommandEncoder> encoder, const std::shared_ptr<Texture>& texture) {
        std::uint32_t texel = texel_size(texture->format());
        auto readback = m_device->create_buffer({"quarn-test-readback", 256ull * texture->height(),
                                                 BufferUsage::MapRead | BufferUsage::CopyDst});
        encoder->copy_texture_to_buffer({texture, 0}, {readback, 0, 256, texture->height()}, texture->width(),
                                        texture->height());
        m_device->submit(std::move(encoder));
        bool mapped = false;
        m_device->map_async(readback, MapMode::Read, 0, readback->size(), [&](auto r) { mapped = r.has_value(); });
        EXPECT_TRUE(m_device->wait());
        EXPECT_TRUE(mapped);
        std::vector<std::byte> out;
        auto range = readback->mapped_range();
        for (std::uint32_t y = 0; y < texture->height(); ++y)
            out.insert(out.end(), range->begin() + y * 256, range->begin() + y * 256 + texture->width() * texel);
        readback->unmap();
        return out;
    }

    // The texels of `sky` drawn with `record` into a `side`-square half-float target.
    std::vector<std::byte> draw_sky(const Skybox& sky, const SkyboxGlobals& record, std::uint32_t side) {
        m_device->write_buffer(sky.globals, 0, std::as_bytes(std::span(&record, 1)));
        auto target = m_device->create_texture({"quarn-test-hdr", side, side, 1, TextureFormat::Rgba16Float,
                                                TextureUsage::RenderAttachment | TextureUsage::CopySrc});
        auto encoder = m_device->create_command_encoder("quarn-test-sky");
        encoder->begin_render_pass({"quarn-voxel-skybox-pass", {{target->create_view()}}, std::nullopt, std::nullopt});
        encoder->set_render_pipeline(sky.pipeline);
        encoder->set_bind_group(0, sky.bind);
        encoder->draw(3);
        encoder->end_render_pass();
        return read(std::move(encoder), target);
    }
};

TEST_F(ToneSkyTest, ToneMapAppliesTheFittedCurveAndTheGradeOrPassesDebugViewsThrough) {
    // One row of HDR values that half floats hold exactly; the last is far past the curve's clamp.
    const float values[] = {0.0f, 0.125f, 0.25f, 0.5f, 1.0f, 2.0f, 4.0f, 64.0f};
    constexpr std::uint32_t kWidth = 8;
    auto hdr = m_device->create_texture({"quarn-test-hdr", kWidth, 1, 1, TextureFormat::Rgba16Float,
                                         TextureUsage::TextureBinding | TextureUsage::CopyDst});
    std::vector<std::uint16_t> texels;
    for (float v : values)
        texels.insert(texels.end(), {to_half(v), to_half(v * 0.5f), to_half(v * 0.25f), to_half(1.0f)});
    m_device->write_texture({hdr, 0}, std::as_bytes(std::span(texels)), kWidth, 1);

    auto shaders = create_tone_map_shaders(*m_device);
    auto layout = create_tone_layout(*m_device);
    // Without edge blur or frost in the grade, the plain variant draws the same.
    const std::shared_ptr<RenderPipeline> pipelines[] = {
        create_tone_pipeline(*m_device, shaders, layout, TextureFormat::Rgba8UnormSrgb),
        create_tone_pipeline(*m_device, shaders, layout, TextureFormat::Rgba8UnormSrgb, ToneVariant::Plain)};
    auto sampler = m_device->create_sampler(linear_sampler_desc());
    auto globals = m_device->create_buffer({"quarn-tone-globals", sizeof(ToneGlobals), BufferUsage::Uniform | BufferUsage::CopyDst});
    auto group = create_tone_bind_group(*m_device, layout, hdr->create_view(), sampler, globals);

    struct Case {
        const char* what;
        RenderView view;
        ScreenGrade grade;
        std::function<std::array<double, 3>(std::array<double, 3>)> expected;  // of the HDR rgb
    };
    auto curve = [](std::array<double, 3> c) { return std::array{aces(c[0]), aces(c[1]), aces(c[2])}; };
    ScreenGrade grey;
    grey.saturation = 0;
    ScreenGrade tinted;
    tinted.tint = {1.0f, 0.5f, 0.5f};
    const Case cases[] = {
        {"neutral", RenderView::Shaded, {}, curve},
        {"debug pass-through", RenderView::Normals, tinted,
         [](std::array<double, 3> c) {
             return std::array{std::min(c[0], 1.0), std::min(c[1], 1.0), std::min(c[2], 1.0)};
         }},
        {"saturation 0", RenderView::Shaded, grey,
         [&](std::array<double, 3> c) {
             auto a = curve(c);
             double luma = 0.2126 * a[0] + 0.7152 * a[1] + 0.0722 * a[2];
             return std::array{luma, luma, luma};
         }},
        {"tint", RenderView::Shaded, tinted,
         [&](std::array<double, 3> c) {
             auto a = curve(c);
             return std::array{a[0], a[1] * 0.5, a[2] * 0.5};
         }},
    };
    for (const auto& pipeline : pipelines) {
        for (const auto& c : cases) {
            ToneGlobals record = build_tone_globals(1.0f, c.view, c.grade);
            m_device->write_buffer(globals, 0, std::as_bytes(std::span(&record, 1)));
            auto target = m_device->create_texture({"quarn-test-display", kWidth, 1, 1, TextureFormat::Rgba8UnormSrgb,
                                                    TextureUsage::RenderAttachment | TextureUsage::CopySrc});
            auto encoder = m_device->create_command_encoder("quarn-test-tone");
            encoder->begin_render_pass({"quarn-game-tone-map-pass", {{target->create_view()}}, std::nullopt, std::nullopt});
            encoder->set_render_pipeline(pipeline);
            encoder->set_bind_group(0, group);
            encoder->draw(3);
            encoder->end_render_pass();
            auto pixels = read(std::move(encoder), target);
            for (std::uint32_t x = 0; x < kWidth; ++x) {
                double v = values[x];
                auto want = c.expected({v, v * 0.5, v * 0.25});
                for (int ch = 0; ch < 3; ++ch)
                    EXPECT_NEAR(static_cast<double>(std::to_integer<std::uint8_t>(pixels[x * 4 + ch])), srgb_byte(want[ch]), 1.0)
                        << pipeline->desc().label << " " << c.what << " value " << v << " channel " << ch;
                EXPECT_EQ(std::to_integer<std::uint8_t>(pixels[x * 4 + 3]), 255) << c.what;
            }
        }
    }
}

TEST_F(ToneSkyTest, SkyRunsFromTheHorizonColourBelowToTheZenithColourAbove) {
    auto shaders = create_skybox_shaders(*m_device);
    Skybox sky = Skybox::create_pipeline(*m_device, shaders);
    ASSERT_TRUE(sky.create_resources(*m_device));
    constexpr std::uint32_t kSide = 8;
    const Vec4 horizon{0.2f, 0.3f, 0.4f, 1}, zenith{0.1f, 0.5f, 0.9f, 1};

    struct Case {
        const char* what;
        Vec4 forward, up;
        Vec4 expected;
    };
    // Straight down: the horizon colour plus the faint horizon glow, dimmed by the elevation term
    // (0.92). Straight up: the zenith colour. The sun and the moon sit on the horizon, a quarter turn
    // away (no disc, no halo), and clouds are painted in the zenith colour under their lighting
    // (0.78 with the sun at a right angle), so only the gradient shows.
    const double glow = std::exp(-5.0) * 0.22;
    const Case cases[] = {
        {"down", {0, -1, 0, 0}, {0, 0, 1, 0},
         {static_cast<float>((0.2 + 0.12 * glow) * 0.92), static_cast<float>((0.3 + 0.16 * glow) * 0.92),
          static_cast<float>((0.4 + 0.2 * glow) * 0.92), 1}},
        {"up", {0, 1, 0, 0}, {0, 0, -1, 0}, zenith},
    };
    for (const auto& c : cases) {
        SkyboxGlobals record{};
        record.right = {1, 0, 0, 0};
        record.up = c.up;
        record.forward = c.forward;
        record.sun_direction = {1, 0, 0, 0};
        record.moon_direction = {-1, 0, 0, 0};
        record.horizon = horizon;
        record.zenith = zenith;
        record.cloud = {0.1f / 0.78f, 0.5f / 0.78f, 0.9f / 0.78f, 1};
        record.params = {0.01f, 1.0f, 0.0045f, 1.0f};
        record.moon_params = {kMoonAngularRadius, 0.5f, 0.0f, 0.0f};
        auto bytes = draw_sky(sky, record, kSide);
        for (std::uint32_t pixel : {0u, kSide * kSide / 2 + kSide / 2, kSide * kSide - 1}) {
            std::uint16_t h[4];
            std::memcpy(h, bytes.data() + pixel * 8, 8);
            for (int ch = 0; ch < 4; ++ch)
                EXPECT_NEAR(from_half(h[ch]), c.expected[ch], 0.003) << c.what << " pixel " << pixel << " channel " << ch;
        }
    }
}

// Looking straight at a full moon: its disc shows the moon colour, and past the disc the sky is
// the same as without any moon.
TEST_F(ToneSkyTest, TheMoonPaintsItsDiscAndNothingBeyondIt) {
    Skybox sky = Skybox::create_pipeline(*m_device, create_skybox_shaders(*m_device));
    ASSERT_TRUE(sky.create_resources(*m_device));
    constexpr std::uint32_t kSide = 16;
    const auto draw = [&](float visibility) {
        SkyboxGlobals record{};
        record.right = {0, 0, 1, 0};
        record.up = {0, 1, 0, 0};
        record.forward = {-1, 0, 0, 0};
        record.sun_direction = {0.98f, 0.2f, 0, 0};  // behind the eye: a full moon
        record.moon_direction = {-1, 0, 0, 0};
        record.horizon = {0.2f, 0.3f, 0.4f, 1};
        record.zenith = {0.1f, 0.5f, 0.9f, 1};
        record.cloud = {0.3f, 0.3f, 0.3f, 1};
        // The view spans two moon radii either side of the centre.
        record.params = {2 * kMoonAngularRadius, 1.0f, 0.0045f, 1.0f};
        record.moon_color = {0.52f, 0.62f, 0.92f, 0};
        record.moon_params = {kMoonAngularRadius, 0.5f, visibility, 0.025f};
        return draw_sky(sky, record, kSide);
    };
    const auto with = draw(1.0f), without = draw(0.0f);
    const auto channel = [&](const std::vector<std::byte>& bytes, std::uint32_t x, std::uint32_t y, int ch) {
        std::uint16_t h[4];
        std::memcpy(h, bytes.data() + (y * kSide + x) * 8, 8);
        return from_half(h[ch]);
    };
    // Near the centre and 0.875 radii out: the lit moon colour under the horizon's elevation term
    // (0.96).
    for (std::uint32_t x : {8u, 11u}) {
        EXPECT_NEAR(channel(with, x, 8, 2), 0.92f * 0.96f, 0.01f) << x;
        EXPECT_LT(channel(without, x, 8, 2), 0.6f) << x;
    }
    // The corners lie about 2.7 radii from the centre: not a bit of moon there.
    for (std::uint32_t x : {0u, kSide - 1})
        for (std::uint32_t y : {0u, kSide - 1})
            for (int ch = 0; ch < 3; ++ch)
                EXPECT_EQ(channel(with, x, y, ch), channel(without, x, y, ch)) << x << " " << y << " " << ch;
}

TEST_F(ToneSkyTest, SkyGlobalsWriteFillsTheBoundBuffer) {
    auto sky = Skybox::create_pipeline(*m_device, create_skybox_shaders(*m_device));
    ASSERT_TRUE(sky.create_resources(*m_device));
    EXPECT_EQ(sky.globals->size(), 176u);
    EXPECT_EQ(sky.bind->label(), "quarn-voxel-skybox-bind");
    EXPECT_EQ(sky.write_globals(*m_device, SceneCamera{}, SceneLighting{}), sky.bind);
}

} // namespace
} // namespace quarn_render
