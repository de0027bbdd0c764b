/*
 * Checks the uniform records built for the shaders as raw bytes rather than through their C++
 * members. Each test that inspects a record fills a camera, lighting or per-frame state, passes it
 * to a builder, copies the result with bytes_of and reads floats back at literal offsets. A field
 * that is moved, inserted or resized therefore fails here even when the C++ code still compiles.
 * The offsets and record sizes have to change together with the layout the shaders read.
 */
#include <quarn_render/scene_globals.hpp>

#include "record_bytes.hpp"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

namespace quarn_render {
namespace {

using test::bytes_of;
using test::f32_at;

// Undoes the sRGB transfer curve so that expected colours can be given as display bytes. Byte 10
// (0.039) takes the linear branch; 0x12 is 18/255 = 0.0706 and takes the power branch, giving
// about 0.00605. The arithmetic stays in double and rounds once at the end.
float srgb_decode(int byte) {
    double v = byte / 255.0;
    return static_cast<float>(v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4));
}

// Distinct, nonzero inputs make a swapped pair of fields visible. Offsets are written as the start
// of a block plus the place inside it: 128 + 3 * 64 + 4 * 5 is element 5 of the fourth cascade
// matrix.
TEST(SceneGlobals, FieldsSitAtTheirByteOffsets) {
    SceneCamera camera = SceneCamera::create({1, 2, 3}, {0, 0, -1}, 1.0f, 1.5f);
    SceneLighting lighting;
    lighting.sun_color = {0.9f, 0.8f, 0.7f};
    lighting.sun_intensity = 3.5f;
    lighting.moon_phase = 0.25f;
    lighting.exposure = 1.75f;
    std::vector<PointLight> lights{{{4, 5, 6}, {7, 8, 9}, 10}, {{-1, -2, -3}, {0.5f, 0.25f, 0.125f}, 2}};
    ShadowCascades cascades = fit_shadow_cascades(camera, lighting.sun_direction);
    SceneFrameState state;
    state.point_lights = lights;
    // Only the state refers to the lights, so the vector has to live until the globals are built.
    state.fog_range = {20, 80};

    auto b = bytes_of(build_scene_globals(camera, RenderView::Depth, lighting, cascades, state));
    ASSERT_EQ(b.size(), 880u);
    EXPECT_EQ(f32_at(b, 0), camera.view_projection()[0]);
    EXPECT_EQ(f32_at(b, 64 + 4 * 12), camera.view()[12]);
    EXPECT_EQ(f32_at(b, 128 + 3 * 64 + 4 * 5), cascades.matrices[3][5]);
    EXPECT_EQ(f32_at(b, 384 + 4), 2.0f);
    EXPECT_EQ(f32_at(b, 400 + 4), lighting.sun_direction[1]);
    EXPECT_FLOAT_EQ(f32_at(b, 400 + 12), std::tan(1.0f * 3.14159265f / 180));
    EXPECT_EQ(f32_at(b, 416 + 12), cascades.splits[3]);
    EXPECT_EQ(f32_at(b, 432), 2.0f);  // depth mode
    EXPECT_EQ(f32_at(b, 432 + 4), camera.near);
    EXPECT_EQ(f32_at(b, 432 + 8), camera.far);
    EXPECT_EQ(f32_at(b, 432 + 12), 1.75f);
    EXPECT_EQ(f32_at(b, 448 + 12), 3.5f);
    // Nothing in this test sets 0.3, 0.13 or -1, so changing what supplies them fails here too.
    EXPECT_EQ(f32_at(b, 464), 0.3f);
    EXPECT_EQ(f32_at(b, 480), 0.13f);
    EXPECT_EQ(f32_at(b, 496 + 4), -1.0f);
    EXPECT_EQ(f32_at(b, 512 + 12), lighting.moon_intensity);
    EXPECT_EQ(f32_at(b, 528), 0.25f);
    // Positions and colours are separate arrays of eight 16-byte slots, starting at 544 and 672.
    // The second light's z is thus at 544 + 16 + 8 = 568, and its red at 672 + 16 = 688. The
    // fourth float is the light's last value (10 here) beside the position and zero beside the
    // colour.
    EXPECT_EQ(f32_at(b, 544 + 16 + 8), -3.0f);
    EXPECT_EQ(f32_at(b, 544 + 12), 10.0f);
    EXPECT_EQ(f32_at(b, 672 + 16), 0.5f);
    EXPECT_EQ(f32_at(b, 672 + 12), 0.0f);
    EXPECT_EQ(f32_at(b, 800), 2.0f);
    EXPECT_EQ(f32_at(b, 864), 20.0f);
    EXPECT_EQ(f32_at(b, 864 + 4), 80.0f);
    // Without a water field both water vectors are zero.
    for (std::size_t o = 816; o < 848; o += 4)
        EXPECT_EQ(f32_at(b, o), 0.0f) << o;
}

TEST(SceneGlobals, ViewsMapToShaderModesAndWords) {
    struct Case {
        RenderView view;
        const char* word;
        float mode;
    };
    // The mode numbers are a contract with the shader and follow their own order: albedo is 3,
    // while normals is 1.
    const Case cases[] = {
        {RenderView::Shaded, "shaded", 0},          {RenderView::Albedo, "albedo", 3},
        {RenderView::Normals, "normals", 1},        {RenderView::Depth, "depth", 2},
        {RenderView::ShadowCascades, "shadow_cascades", 4}, {RenderView::Roughness, "roughness", 5},
        {RenderView::IndirectOnly, "indirect_only", 6}, {RenderView::ShadowVisibility, "shadow_visibility", 7},
        {RenderView::SkyVisibility, "sky_visibility", 8},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(name(c.view), c.word);
        EXPECT_EQ(shader_mode(c.view), c.mode);
        // The second tone float is 0 for the shaded view alone and 1 for each debug view.
        auto tone = bytes_of(build_tone_globals(1, c.view, ScreenGrade{}));
        EXPECT_EQ(f32_at(tone, 4), c.view == RenderView::Shaded ? 0.0f : 1.0f) << c.word;
    }
}

TEST(SceneGlobals, PointLightsStopAtEightAndEmptySlotsAreZero) {
    SceneCamera camera;
    std::vector<PointLight> twelve;
    // The last value starts at 1, not 0, so that light 0, whose x is 0, still differs from an
    // empty slot.
    for (int i = 0; i < 12; ++i)
        twelve.push_back({{float(i), 0, 0}, {1, 1, 1}, float(i + 1)});
    for (std::size_t n : {std::size_t{0}, std::size_t{12}}) {
        SceneFrameState state;
        state.point_lights = std::span(twelve).first(n);
        auto b = bytes_of(build_scene_globals(camera, RenderView::Shaded, SceneLighting{}, ShadowCascades{}, state));
        std::size_t stored = std::min<std::size_t>(n, 8);
        EXPECT_EQ(f32_at(b, 800), float(stored));
        for (std::size_t i = 0; i < 8; ++i) {
            EXPECT_EQ(f32_at(b, 544 + 16 * i), i < stored ? float(i) : 0.0f);
            EXPECT_EQ(f32_at(b, 544 + 16 * i + 12), i < stored ? float(i + 1) : 0.0f);
            EXPECT_EQ(f32_at(b, 672 + 16 * i), i < stored ? 1.0f : 0.0f);
        }
    }
}

// The base colour is 0.96 of the horizon, and weather blends it towards a greyer, brighter one.
// For a grey c at full weather, luma is 0.8c, so the result is 1.25 * (0.8c + 0.2c) = 1.25c; at
// 0.5 it is 1.125c.
TEST(SceneGlobals, FogIsTheDimmedHorizonBrightenedByWeather) {
    std::array<float, 3> h{srgb_decode(0x12), srgb_decode(0x15), srgb_decode(0x1A)};
    for (float k : {0.0f, 0.5f, 1.0f, 3.0f}) {
        SceneFrameState state;
        state.fog_weather = k;
        auto b = bytes_of(build_scene_globals(SceneCamera{}, RenderView::Shaded, SceneLighting{}, ShadowCascades{}, state));
        // Weather saturates at 1, so the 3.0 case must give the same fog as 1.0.
        float kk = std::min(k, 1.0f);
        float c[3] = {0.96f * h[0], 0.96f * h[1], 0.96f * h[2]};
        float luma = 0.8f * (0.2126f * c[0] + 0.7152f * c[1] + 0.0722f * c[2]);
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(f32_at(b, 848 + 4 * i), c[i] + kk * (1.25f * (luma + 0.2f * c[i]) - c[i]), 1e-6f) << k;
        EXPECT_EQ(f32_at(b, 848 + 12), 0.0f);
    }
}

TEST(SceneGlobals, WaterCameraTellsWhetherTheEyeIsInAColumn) {
    WaterField field = WaterField::create({-4, -4}, 1.0f, 8);
    // The grid starts at -4 with cells 1 wide, so an eye at 0.5 falls in cell floor(0.5 + 4) = 4.
    // This is the only wet cell, with water from -1 to 2.5.
    field.top[field.index(4, 4)] = 2.5f;
    field.bottom[field.index(4, 4)] = -1.0f;
    struct Case {
        Vec3 eye;
        bool live;
        std::array<float, 4> cam;
    };
    // Expected floats are the in-water flag, the column's top, the 7 handed in with the state, and
    // the live flag. Without a live texture all four are zero, even for an eye inside the column.
    const Case cases[] = {
        {{0.5f, 1.0f, 0.5f}, true, {1, 2.5f, 7, 1}},
        {{0.5f, 2.5f, 0.5f}, true, {0, 0, 7, 1}},   // at the top: above water
        {{1.5f, 1.0f, 0.5f}, true, {0, 0, 7, 1}},   // dry cell
        {{40, 1.0f, 0.5f}, true, {0, 0, 7, 1}},     // outside the field
        {{0.5f, 1.0f, 0.5f}, false, {0, 0, 0, 0}},  // no live texture
    };
    for (const auto& c : cases) {
        SceneCamera camera;
        camera.eye = c.eye;
        SceneFrameState state;
        state.water = {&field, c.live, 7};
        auto b = bytes_of(build_scene_globals(camera, RenderView::Shaded, SceneLighting{}, ShadowCascades{}, state));
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(f32_at(b, 816 + 4 * i), c.cam[i]) << c.eye[0] << " " << c.eye[1] << " " << i;
        // Origin x and z, cell size and cells per side, cleared together with the camera vector
        // when the texture is not live.
        std::array<float, 4> wf = c.live ? std::array<float, 4>{-4, -4, 1, 8} : std::array<float, 4>{};
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(f32_at(b, 832 + 4 * i), wf[i]);
    }
}

TEST(ToneGlobals, GradeIsClampedIntoItsFields) {
    ScreenGrade grade;
    grade.saturation = 0.25f;
    grade.tint = {1, 0.5f, 2};
    grade.frost = 0.75f;
    grade.vignette_color = {0.1f, 0.2f, 0.3f};
    grade.vignette_strength = 0.6f;
    grade.edge_blur = 0.4f;
    auto b = bytes_of(build_tone_globals(1.5f, RenderView::Shaded, grade));
    ASSERT_EQ(b.size(), 48u);
    // The tint's 2 is held to 1, while the exposure of 1.5 passes through unclamped. Edge blur
    // sits fourth, directly after saturation, not in the order the grade is filled above.
    const float expected[12] = {1.5f, 0, 0.25f, 0.4f, 1, 0.5f, 1, 0.75f, 0.1f, 0.2f, 0.3f, 0.6f};
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(f32_at(b, 4 * i), expected[i]) << i;
}

TEST(SkyboxGlobals, FieldsFollowCameraAndLighting) {
    SceneCamera camera = SceneCamera::create({0, 0, 0}, {1, 0, 0}, 1.2f, 2.0f);
    struct Case {
        float sun_intensity;
        float cloud;
    };
    // Cloud brightness levels off as the sun strengthens: intensity 2 gives 0.68, but 5 gives only
    // 0.9.
    for (auto c : {Case{0.5f, 0.16f}, Case{2, 0.68f}, Case{5, 0.9f}}) {
        SceneLighting lighting;
        lighting.sun_intensity = c.sun_intensity;
        lighting.sun_angular_diameter_deg = 0;
        auto b = bytes_of(build_skybox_globals(camera, lighting));
        ASSERT_EQ(b.size(), 176u);
        EXPECT_NEAR(f32_at(b, 32), 1.0f, 1e-6f);           // forward
        EXPECT_NEAR(f32_at(b, 0 + 8), 1.0f, 1e-6f);        // right is +z when looking along +x
        EXPECT_NEAR(f32_at(b, 16 + 4), 1.0f, 1e-6f);       // up
        // Lighting stores the way the light travels; the sky needs the way to its source, hence
        // the flipped sign.
        EXPECT_EQ(f32_at(b, 48 + 4), -lighting.sun_direction[1]);
        EXPECT_EQ(f32_at(b, 64 + 4), 1.0f);                // toward the moon
        float h = srgb_decode(0x12);
        EXPECT_NEAR(f32_at(b, 80), h, 1e-6f);
        EXPECT_EQ(f32_at(b, 80 + 12), 1.0f);
        // The second colour is the horizon scaled per channel, red by 0.72 and blue by 1.05, which
        // makes it bluer.
        EXPECT_NEAR(f32_at(b, 96), 0.72f * h, 1e-6f);
        EXPECT_NEAR(f32_at(b, 96 + 8), 1.05f * srgb_decode(0x1A), 1e-6f);
        EXPECT_FLOAT_EQ(f32_at(b, 112), c.cloud);
        EXPECT_FLOAT_EQ(f32_at(b, 112 + 8), 1.06f * c.cloud);
        // The tangent of half the camera's 1.2 radian angle, followed by its aspect ratio.
        EXPECT_FLOAT_EQ(f32_at(b, 128), std::tan(0.6f));
        EXPECT_EQ(f32_at(b, 128 + 4), 2.0f);
        EXPECT_EQ(f32_at(b, 128 + 8), 0.0f);
        EXPECT_EQ(f32_at(b, 128 + 12), 1.0f);
        EXPECT_EQ(f32_at(b, 144 + 12), 1.0f);
        // These four stay the same at each intensity, and the first is nonzero although the sun's
        // diameter was set to 0.
        EXPECT_EQ(f32_at(b, 160), 0.004537856f);
        EXPECT_EQ(f32_at(b, 160 + 4), 0.5f);
        EXPECT_EQ(f32_at(b, 160 + 8), 0.04f);
        EXPECT_EQ(f32_at(b, 160 + 12), 0.025f);
    }
}

} // namespace
} // namespace quarn_render
