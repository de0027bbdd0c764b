// The window renderer's GPU-free decisions, checked against values worked out by hand.

#include <quarn_client/window/render/frame_rules.hpp>

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace {

using namespace quarn_client::window;
using namespace quarn_client::window::render;
using quarn_gpu::PresentMode;
using quarn_render::CubeInstance;

// Uncapped prefers Immediate, then Mailbox, then Fifo; FifoRelaxed is passed over even when it is
// listed first. Capped gives Fifo whether or not the list offers it, and an empty list gives Fifo
// too.
TEST(RenderRules, PresentModeFollowsTheUncappedPreference) {
    struct Case {
        std::vector<PresentMode> offered;
        bool uncapped;
        PresentMode expected;
    };
    const std::vector<Case> cases{
        {{PresentMode::Fifo, PresentMode::Mailbox, PresentMode::Immediate}, true, PresentMode::Immediate},
        {{PresentMode::Fifo, PresentMode::Mailbox}, true, PresentMode::Mailbox},
        {{PresentMode::FifoRelaxed, PresentMode::Fifo}, true, PresentMode::Fifo},
        {{}, true, PresentMode::Fifo},
        {{PresentMode::Immediate, PresentMode::Mailbox}, false, PresentMode::Fifo},
    };
    for (const Case& c : cases)
        EXPECT_EQ(choose_present_mode(c.offered, c.uncapped), c.expected) << c.offered.size() << " " << c.uncapped;
}

// The scene targets keep the window's size up to the image limit and the 3840 × 2160 budget, and
// scale down with the aspect kept past them.
TEST(RenderRules, SceneTargetsAreBoundedByTheImageLimitAndThePixelBudget) {
    struct Case {
        std::uint32_t width, height, max_side;
        std::array<std::uint32_t, 2> expected;
    };
    const std::vector<Case> cases{
        {1280, 720, 16384, {1280, 720}},
        {3840, 2160, 16384, {3840, 2160}},    // the budget exactly
        {7680, 4320, 16384, {3840, 2160}},    // four times the budget: half of each side
        {16000, 16000, 16384, {2880, 2880}},  // 256 Mpx: 0.18 of each side
        {40000, 300, 16384, {16384, 122}},    // the image limit first
        {40000, 300, 0, {33255, 249}},        // no image limit: the budget alone
        {5000, 1, 4096, {4096, 1}},           // never below one pixel
        {0, 0, 16384, {1, 1}},
    };
    // Scaled sides are rounded down, then raised to at least 1. For 40000 x 300 the image limit
    // gives the factor 16384 / 40000 = 0.4096, and 300 x 0.4096 = 122.88 becomes 122. With
    // max_side 0 only the budget counts: sqrt(8,294,400 / 12,000,000) = 0.8314 gives 33255 x 249.
    for (const Case& c : cases)
        EXPECT_EQ(scene_target_size(c.width, c.height, c.max_side, kScenePixelBudget), c.expected)
            << c.width << " x " << c.height << " limit " << c.max_side;
}

TEST(RenderRules, MaterialTableAppendsWaterAndPlainPowerFoliage) {
    std::vector<quarn_render::Material> caller(10, quarn_render::kDefaultMaterial);
    caller[3].albedo = {0.1f, 0.2f, 0.3f};
    const auto table = window_materials(caller);
    // The 10 caller materials keep their indices, the water follows at 10 and 32 foliage colours
    // fill 11..42.
    ASSERT_EQ(table.size(), 43u);
    EXPECT_EQ(table[3], caller[3]);
    EXPECT_EQ(table[10], (quarn_render::Material{{0.03f, 0.16f, 0.26f}, 0.08f, 0, 0, 0.62f, 0}));
    // Foliage colour 0 is (57, 105, 32): a plain power of 2.2, not the piecewise sRGB curve.
    const auto& first = table[11];
    EXPECT_NEAR(first.albedo[0], std::pow(57.0 / 255.0, 2.2), 1e-6);
    EXPECT_NEAR(first.albedo[1], std::pow(105.0 / 255.0, 2.2), 1e-6);
    EXPECT_NEAR(first.albedo[2], std::pow(32.0 / 255.0, 2.2), 1e-6);
    // For 57 the two curves give about 0.0370 and 0.0409, far enough apart to notice if the sRGB
    // helper were used instead.
    EXPECT_GT(std::abs(first.albedo[0] - quarn_render::srgb_byte_to_linear(57)), 1e-3);
    EXPECT_EQ(first.roughness, 0.9f);
    EXPECT_EQ(first.alpha, 1.0f);
    EXPECT_EQ(first.metallic, 0.0f);
    // The last colour (48, 80, 60) is material 42.
    EXPECT_NEAR(table[42].albedo[1], std::pow(80.0 / 255.0, 2.2), 1e-6);
}

// Class i belongs to material i, so this list must keep the layout of the material table: n caller
// entries, the water, then the foliage. A short caller list is filled up with 4 and a long one is
// cut; otherwise the water and foliage classes would slide onto other materials.
TEST(RenderRules, SeasonalClassesKeepTheWaterNotSeasonal) {
    const std::vector<std::uint8_t> foliage_classes{4, 4, 3, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 3, 3, 4,
                                                    4, 4, 4, 4, 1, 3, 4, 4, 4, 3, 4, 4, 4, 4, 4, 3};
    struct Case {
        std::vector<std::uint8_t> caller;
        std::vector<std::uint8_t> head;  ///< the first n + 1 classes
    };
    const std::vector<Case> cases{
        {{}, std::vector<std::uint8_t>(11, 4)},
        {{0, 1, 2}, {0, 1, 2, 4, 4, 4, 4, 4, 4, 4, 4}},
        // Longer than the table: cut to n, the water still 4.
        {std::vector<std::uint8_t>(12, 0), {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4}},
    };
    for (const Case& c : cases) {
        const auto classes = window_seasonal_classes(c.caller, 10);
        ASSERT_EQ(classes.size(), 43u);
        EXPECT_EQ(std::vector<std::uint8_t>(classes.begin(), classes.begin() + 11), c.head) << c.caller.size();
        EXPECT_EQ(std::vector<std::uint8_t>(classes.begin() + 11, classes.end()), foliage_classes);
    }
}

// Clear fog starts at 0.62 and ends at 0.97 of the view distance: 96 gives 59.52 and 93.12. Lost
// visibility becomes a pull of (1 - visibility) / 0.85, at most 1, towards an end of 22 m. Fog
// that already ends nearer keeps its distances and reports a pull of 0, while fog switched off
// reports no pull at all.
TEST(RenderRules, DistanceFogAndTheWeatherPull) {
    struct Case {
        bool off;
        float view, visibility;
        DistanceFog expected;
    };
    const std::vector<Case> cases{
        {true, 96, 0.15f, {0, 0, std::nullopt}},
        {false, 96, 1.0f, {59.52f, 93.12f, 0.0f}},
        // 15.52 m is short of 22 m: no pull however thick the weather.
        {false, 16, 0.1f, {9.92f, 15.52f, 0.0f}},
        // Visibility 0.15: full pull, end 22 m, start 0.05 of it.
        {false, 96, 0.15f, {1.1f, 22.0f, 1.0f}},
    };
    for (const Case& c : cases) {
        const DistanceFog fog = distance_fog(c.off, c.view, c.visibility);
        EXPECT_NEAR(fog.start, c.expected.start, 1e-4) << c.view << " " << c.visibility;
        EXPECT_NEAR(fog.end, c.expected.end, 1e-4);
        // ASSERT, because the expected pull is read next whenever the actual one is set.
        ASSERT_EQ(fog.weather.has_value(), c.expected.weather.has_value());
        if (fog.weather) {
            EXPECT_NEAR(*fog.weather, *c.expected.weather, 1e-6);
        }
    }
    // Half the visibility lost: w = 0.5 / 0.85, between the two.
    const DistanceFog half = distance_fog(false, 96, 0.5f);
    const float w = 0.5f / 0.85f;
    const float end = 93.12f * std::pow(22.0f / 93.12f, w);
    EXPECT_NEAR(half.end, end, 1e-3);
    EXPECT_NEAR(half.start, ((0.05f - 0.62f / 0.97f) * w + 0.62f / 0.97f) * end, 1e-3);
}

// A name reaches 1/16 of the cycle to either side of its centre, so new begins at 0.9375 while
// 0.93 is still waning crescent, centred on 0.875. Phases outside 0..1 wrap: 1.5 counts as 0.5 and
// -0.125 as 0.875.
TEST(RenderRules, MoonNamesAndTheCalendarLine) {
    struct Case {
        float phase;
        std::string_view name;
    };
    const std::vector<Case> cases{{0.0f, "new"},           {0.5f, "full"},         {0.25f, "first quarter"},
                                  {0.9375f, "new"},        {0.93f, "waning crescent"}, {1.5f, "full"},
                                  {-0.125f, "waning crescent"}, {0.125f, "waxing crescent"}};
    for (const Case& c : cases)
        EXPECT_EQ(moon_phase_name(c.phase), c.name) << c.phase;
    // The stored day counts from 0, so 11 prints as Day 12, and hour and minute are padded to two
    // digits. Phase 0.74 is within 1/16 of 0.75, the last quarter.
    DayCycle cycle;
    cycle.day = 11;
    cycle.hour = 7;
    cycle.minute = 5;
    cycle.moon_phase = 0.74f;
    EXPECT_EQ(calendar_line(cycle), "Day 12 · 07:05 · last quarter moon");
}

// offset is the cube's centre and size its full edge. The rotation is a unit quaternion other than
// the identity (0.36 + 0.64 = 1), so a clip that reset it would be noticed.
CubeInstance rules_cube(float x, float y, float z, float size, std::uint32_t material) {
    CubeInstance c;
    c.offset = {x, y, z};
    c.size = {size, size, size};
    c.material = material;
    c.rotation = {0, 0.6f, 0, 0.8f};
    return c;
}

TEST(RenderRules, TransparentCubesAreClippedToTheBox) {
    const std::array<double, 3> centre{100, 50, -20};
    std::vector<CubeInstance> out;
    // Half outside in +x (box edge at 100 + 16 = 116), wholly outside below (50 − 96 = −46), inside.
    const std::vector<CubeInstance> source{rules_cube(116, 50, -20, 4, 7), rules_cube(100, -50, -20, 2, 8),
                                           rules_cube(100, 81, -20, 4, 9)};
    // Clipping uses the unrotated extents: 114..118 in x is cut at 116, leaving centre 115 and
    // size 2. Centre and size must change together, or the kept part would shift.
    clip_and_sort_transparent(source, centre, std::nullopt, 16, out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].offset, (std::array<float, 3>{115, 50, -20}));
    EXPECT_EQ(out[0].size, (std::array<float, 3>{2, 4, 4}));
    EXPECT_EQ(out[0].material, 7u);
    EXPECT_EQ(out[0].rotation, source[0].rotation);
    // The top edge is 50 + 32 = 82: 79..83 becomes 79..82.
    EXPECT_EQ(out[1].offset, (std::array<float, 3>{100, 80.5f, -20}));
    EXPECT_EQ(out[1].size, (std::array<float, 3>{4, 3, 4}));

    // out still holds two cubes from the call above. Without a box centre there is nothing to
    // keep, and the old contents must go as well.
    clip_and_sort_transparent(source, std::nullopt, std::array<float, 3>{0, 0, 0}, 16, out);
    EXPECT_TRUE(out.empty());
}

// Blending needs far cubes drawn before near ones. The squared distances from the eye are 1, 25,
// 1, 9 and 1, so materials 2 and 4 lead. Materials 1, 3 and 5 tie and must keep their input order,
// which an unstable sort would not promise.
TEST(RenderRules, TransparentCubesSortFarFirstKeepingTies) {
    const std::array<double, 3> centre{0, 0, 0};
    const std::array<float, 3> eye{0, 0, 0};
    const std::vector<CubeInstance> source{rules_cube(1, 0, 0, 0.5f, 1), rules_cube(0, 0, 5, 0.5f, 2),
                                           rules_cube(-1, 0, 0, 0.5f, 3), rules_cube(0, 3, 0, 0.5f, 4),
                                           rules_cube(0, 0, -1, 0.5f, 5)};
    std::vector<CubeInstance> out;
    clip_and_sort_transparent(source, centre, eye, 96, out);
    std::vector<std::uint32_t> order;
    for (const auto& c : out) {
        order.push_back(c.material);
        EXPECT_EQ(c.spare, 0u);  // the layout's zero word stays zero
    }
    EXPECT_EQ(order, (std::vector<std::uint32_t>{2, 4, 1, 3, 5}));
    // Without a camera the clipped list keeps its input order.
    clip_and_sort_transparent(source, centre, std::nullopt, 96, out);
    EXPECT_EQ(out.front().material, 1u);
    EXPECT_EQ(out.back().material, 5u);
}

// The season is clock / length + start, mod 4, and the weights stand in the order spring, summer,
// autumn, winter. Up to 0.75 of a season its own weight is 1; from there the next one fades in, so
// 875 of 1000 is halfway.
TEST(RenderRules, SeasonTargetCrossFadesTheLastQuarter) {
    struct Case {
        std::uint64_t clock, length;
        std::uint8_t start;
        SeasonWeights expected;
    };
    const std::vector<Case> cases{
        {750, 1000, 0, {1, 0, 0, 0}},
        {875, 1000, 0, {0.5f, 0.5f, 0, 0}},
        {999'999, 1'000'000, 0, {0, 1, 0, 0}},
        {1000, 1000, 0, {0, 1, 0, 0}},
        {3875, 1000, 1, {0.5f, 0.5f, 0, 0}},  // season (3 + 1) mod 4 = spring into summer
        {5, 0, 2, {0, 0, 0, 1}},              // length 0 counts as 1 ms: clock 5 is five seasons on
    };
    for (const Case& c : cases) {
        const SeasonWeights w = season_target(c.clock, c.length, c.start);
        // The tolerance rules out a linear fade: at 999,999 of 1,000,000 that would still be 4e-6
        // short of 1, so the curve has to flatten towards its end.
        for (std::size_t i = 0; i < 4; ++i)
            EXPECT_NEAR(w[i], c.expected[i], 2e-6) << c.clock << " / " << c.length << " season " << i;
    }
}

TEST(RenderRules, ThrottleKeysUseSaturatedCells) {
    // The value is multiplied by the scale and rounded down, not towards zero: -0.025 gives -1, so
    // the cells on either side of 0 stay distinct.
    EXPECT_EQ(saturating_cell(-0.1f, 0.25f), -1);
    EXPECT_EQ(saturating_cell(7.99f, 0.25f), 1);
    // Converting NaN or a float out of range to an integer is undefined in C++, so NaN must become
    // 0 and values too large or too small must stop at the type's limits.
    EXPECT_EQ(saturating_cell(std::numeric_limits<float>::quiet_NaN(), 0.5f), 0);
    EXPECT_EQ(saturating_cell(std::numeric_limits<float>::infinity(), 0.5f), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(saturating_cell(-3e38f, 0.5f), std::numeric_limits<std::int64_t>::min());
    // Foliage cells are 4 m wide and height is ignored: x 1 and 3.5 share cell 0, as do z 3.9 and
    // 0. At z 4.0 the next cell begins and the key changes.
    EXPECT_EQ(foliage_key(3, {1, 9, 3.9f}, 7), foliage_key(3, {3.5f, -4, 0}, 7));
    EXPECT_NE(foliage_key(3, {1, 0, 3.9f}, 7), foliage_key(3, {1, 0, 4.0f}, 7));
    // Snow cells are 2 m wide and all three axes count: 1.9 gives 0, -0.1 gives -1 and 4 gives 2.
    // The missing first argument is stored as 0.
    const SnowRebuildKey snow = snow_rebuild_key(std::nullopt, 12, {1.9f, -0.1f, 4}, false);
    EXPECT_EQ(snow, (SnowRebuildKey{0, 12, {0, -1, 2}, false}));
}

TEST(RenderRules, ScreenshotRowsAndConversion) {
    // A row is 4 bytes a pixel, rounded up to a multiple of 256: 100 pixels need 400 bytes and get
    // 512, while 64 pixels fill 256 exactly and get no more.
    EXPECT_EQ(screenshot_row_pitch(100), 512u);
    EXPECT_EQ(screenshot_row_pitch(64), 256u);
    EXPECT_EQ(screenshot_row_pitch(1), 256u);
    EXPECT_EQ(screenshot_row_pitch(1280), 5120u);
    EXPECT_TRUE(is_bgra(quarn_gpu::TextureFormat::Bgra8UnormSrgb));
    EXPECT_FALSE(is_bgra(quarn_gpu::TextureFormat::Rgba8UnormSrgb));

    // Two rows of 2 pixels in rows of 256 bytes; the padding is garbage that must not show.
    std::vector<std::byte> mapped(2 * 256, std::byte{0xEE});
    const std::array<std::uint8_t, 16> pixels{10, 20, 30, 0, 11, 21, 31, 7, 12, 22, 32, 0, 13, 23, 33, 255};
    for (std::size_t i = 0; i < 8; ++i) {
        mapped[i] = std::byte{pixels[i]};
        mapped[256 + i] = std::byte{pixels[8 + i]};
    }
    std::vector<std::uint8_t> out;
    convert_screenshot(mapped, 2, 2, 256, false, out);
    // Alpha comes out as 255 whatever was stored, here 0 and 7 among others. With the BGRA flag
    // set below, the first and third bytes of each pixel also change places.
    EXPECT_EQ(out, (std::vector<std::uint8_t>{10, 20, 30, 255, 11, 21, 31, 255, 12, 22, 32, 255, 13, 23, 33, 255}));
    convert_screenshot(mapped, 2, 2, 256, true, out);
    EXPECT_EQ(out, (std::vector<std::uint8_t>{30, 20, 10, 255, 31, 21, 11, 255, 32, 22, 12, 255, 33, 23, 13, 255}));
    // An odd width: the last pixel of the row on its own.
    std::vector<std::byte> odd(256, std::byte{0});
    for (std::size_t i = 0; i < 12; ++i)
        odd[i] = std::byte{static_cast<std::uint8_t>(i + 1)};
    convert_screenshot(odd, 3, 1, 256, true, out);
    EXPECT_EQ(out, (std::vector<std::uint8_t>{3, 2, 1, 255, 7, 6, 5, 255, 11, 10, 9, 255}));
    // A shorter remainder than a whole row is ignored.
    mapped.resize(256 + 100);
    convert_screenshot(mapped, 2, 2, 256, false, out);
    EXPECT_EQ(out.size(), 8u);
}

TEST(RenderRules, SceneGpuTextInBothForms) {
    SceneGpuFigures f;
    f.terrain_chunk_meshes = 12;
    f.terrain_triangles = 3400;
    f.body_meshes = 2;
    f.body_triangles = 24;
    f.debug_cubes = 5;
    f.mesh_mib = 1.24;
    // Without pass times only the mesh counts are printed, with no lighting sweep part.
    EXPECT_EQ(scene_gpu_text(f), "scene GPU timing unavailable | greedy 12 terrain chunks / 3400 tris + 2 body meshes "
                                 "/ 24 tris + 5 debug cubes (1.2 MiB)");
    // The total of 2.00 ms is shadow + opaque + tone. Sky visibility, 3.456 ms, stays outside the
    // sum since it belongs to the last recompute, and a missing bounce time prints as n/a rather
    // than as 0.
    f.passes = SceneGpuFigures::Passes{0.5, 1.25, 0.25, 3.456, std::nullopt};
    EXPECT_EQ(scene_gpu_text(f),
              "scene GPU 2.00 ms (shadow 0.50 / opaque 1.25 / tone 0.25; sky visibility 3.46 ms / bounce n/a last "
              "recompute, 0 MiB) | lighting sweep 0 frames (cache update to last slice recorded n/a, not presented) | "
              "greedy 12 terrain chunks / 3400 tris + 2 body meshes / 24 tris + 5 debug cubes (1.2 MiB)");
    // Bytes over 1024 x 1024, about 138.03, printed without decimals; the latency of 41.6 ms
    // likewise becomes 42.
    f.light_cache_mib = 144'736'180.0 / 1048576.0;
    f.sweep_frames = 9;
    f.cache_latency_ms = 41.6;
    f.passes->bounce = 0.25;
    const std::string with_cache = scene_gpu_text(f);
    EXPECT_NE(with_cache.find("bounce 0.25 ms last recompute, 138 MiB) | lighting sweep 9 frames (cache update to "
                              "last slice recorded 42 ms, not presented)"),
              std::string::npos)
        << with_cache;
}

// The four times are running marks from the start of the sync, and the line prints the steps
// between them: recentre 0.35 - 0.10 = 0.25, advance 0.50 - 0.35 = 0.15, upload 2.00 - 0.50 =
// 1.50. Printing the marks themselves would count the earlier steps again.
TEST(RenderRules, WaterTraceLine) {
    WaterTrace t;
    t.time_ms = 1234.56;
    t.lock = 0.1;
    t.recentre = 0.35;
    t.advance = 0.5;
    t.total = 2.0;
    t.moved = true;
    t.full_field = true;
    t.rects = 3;
    EXPECT_EQ(water_trace_line(t), "quarn-water-trace: t=1234.6 sync 2.00 ms = lock 0.10 + recentre 0.25 (moved) + "
                                   "advance 0.15 + upload 1.50 (full field, 3 rects)\n");
    t.moved = false;
    t.full_field = false;
    t.rects = 0;
    EXPECT_EQ(water_trace_line(t), "quarn-water-trace: t=1234.6 sync 2.00 ms = lock 0.10 + recentre 0.25 + advance "
                                   "0.15 + upload 1.50 (rects, 0 rects)\n");
}

} // namespace
