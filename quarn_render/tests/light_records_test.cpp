#include <quarn_render/light_records.hpp>

#include "light_reference.hpp"
#include "record_bytes.hpp"

#include <cmath>

#include <gtest/gtest.h>

namespace quarn_render {
namespace {

using test::bytes_of;
using test::f32_at;
using test::u32_at;

TEST(LightRecords, SkyGlobalsLayout) {
    auto b = bytes_of(sky_globals({-32, -16, 8.5f}, true));
    ASSERT_EQ(b.size(), 48u);
    const float origin[4] = {-32, -16, 8.5f, 0.5f};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(f32_at(b, 4 * i), origin[i]);
    const std::uint32_t words[8] = {128, 1, 48, 1, 0, 128, 0, 0};
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(u32_at(b, 16 + 4 * i), words[i]) << i;
    EXPECT_EQ(u32_at(bytes_of(sky_globals({0, 0, 0}, false)), 28), 0u);
}

TEST(LightRecords, SkyVisibilityTexelBytes) {
    auto t = pack_sky_visibility({1.0f, 0.0f, 0.5f, 0.2f, 2.0f, -1.0f}, true);
    // 0.5 × 255 + 0.5 = 128, 0.2 × 255 + 0.5 = 51.5 → 51.
    EXPECT_EQ(t[0], 0xFFu | 0x00u << 8 | 128u << 16 | 51u << 24);
    EXPECT_EQ(t[1], 0xFFu | 0x00u << 8 | 0xFFu << 16);
    EXPECT_EQ(pack_sky_visibility({1, 1, 1, 1, 1, 1}, false), (SkyVisibilityTexel{0, 0}));
}

TEST(LightRecords, BounceGlobalsLayout) {
    SceneLighting lighting;
    lighting.sun_color = {1, 0.5f, 0.25f};
    lighting.sun_intensity = 4;
    struct Case {
        LightingQuality quality;
        std::uint32_t rays;
    };
    for (auto c : {Case{LightingQuality::Off, 0}, Case{LightingQuality::Low, 0}, Case{LightingQuality::Medium, 42},
                   Case{LightingQuality::High, 66}}) {
        auto b = bytes_of(bounce_globals({1, 2, 3}, lighting, c.quality, {3, 0, -2, 8}, {64, 32, 64, 1}));
        ASSERT_EQ(b.size(), 144u);
        EXPECT_EQ(f32_at(b, 12), 0.5f);
        EXPECT_EQ(u32_at(b, 16), 128u);
        EXPECT_EQ(u32_at(b, 20), 48u);
        EXPECT_EQ(u32_at(b, 24), c.rays);
        EXPECT_EQ(f32_at(b, 32 + 4), lighting.sun_direction[1]);
        EXPECT_EQ(f32_at(b, 48), 4.0f);
        EXPECT_EQ(f32_at(b, 48 + 4), 2.0f);
        EXPECT_EQ(f32_at(b, 48 + 8), 1.0f);
        EXPECT_EQ(f32_at(b, 64), 0.3f);
        EXPECT_EQ(f32_at(b, 80), 0.13f);
        EXPECT_EQ(u32_at(b, 96 + 4), 128u);
        EXPECT_EQ(static_cast<std::int32_t>(u32_at(b, 112 + 8)), -2);
        EXPECT_EQ(u32_at(b, 112 + 12), 8u);
        EXPECT_EQ(f32_at(b, 128 + 12), 1.0f);
    }
}

TEST(LightRecords, RelightThresholds) {
    auto turned = [](float degrees) {
        SceneLighting l;
        float r = degrees * 0.017453292f;
        l.sun_direction = {std::sin(r), -std::cos(r), 0};
        return l;
    };
    SceneLighting base = turned(0);
    struct Case {
        SceneLighting now;
        LightingQuality quality;
        bool relight;
    };
    SceneLighting brighter = base, sky = base, ground = base, sun = base, moon = base;
    brighter.sun_intensity += 0.125f;
    sky.sky_color[1] += 0.0185f;
    ground.ground_color[2] += 0.0255f;
    sun.sun_color[0] -= 0.0355f;
    moon.moon_direction = {1, 0, 0};
    moon.moon_intensity = 3;
    SceneLighting drift = base;
    drift.sun_intensity += 0.1f;
    drift.sky_color[0] += 0.017f;
    drift.ground_color[0] += 0.024f;
    drift.sun_color[0] += 0.034f;
    const Case cases[] = {
        {turned(6), LightingQuality::Medium, false}, {turned(6), LightingQuality::High, true},
        {turned(6), LightingQuality::Off, true},     {turned(11), LightingQuality::Low, false},
        {turned(13), LightingQuality::Low, true},    {turned(3), LightingQuality::High, false},
        {brighter, LightingQuality::High, true},     {sky, LightingQuality::High, true},
        {ground, LightingQuality::High, true},       {sun, LightingQuality::High, true},
        {moon, LightingQuality::High, false},        {drift, LightingQuality::High, false},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(needs_relight(base, cases[i].now, cases[i].quality), cases[i].relight) << i;
    // Two turns of 3° at High: the second, measured against the unmoved snapshot, relights.
    EXPECT_TRUE(needs_relight(base, turned(6), LightingQuality::High));
}

TEST(LightRecords, Rgb9e5Vectors) {
    struct Case {
        std::array<float, 3> rgb;
        std::uint32_t r, g, b, exponent;
    };
    const Case cases[] = {
        {{1, 1, 1}, 256, 256, 256, 16},
        {{0, 0, 0}, 0, 0, 0, 0},
        {{70000, 0, 0}, 511, 0, 0, 31},
        {{0.5f, 0.25f, 0.0f}, 256, 128, 0, 15},
        {{1.999f, 0, 1}, 256, 0, 128, 17},  // rounds up past 511: one more exponent
        {{-3, 2, 0}, 0, 256, 0, 17},
    };
    for (const auto& c : cases) {
        std::uint32_t w = encode_rgb9e5(c.rgb);
        EXPECT_EQ(w & 511, c.r) << c.rgb[0];
        EXPECT_EQ((w >> 9) & 511, c.g) << c.rgb[0];
        EXPECT_EQ((w >> 18) & 511, c.b) << c.rgb[0];
        EXPECT_EQ(w >> 27, c.exponent) << c.rgb[0];
    }
    EXPECT_EQ(encode_rgb9e5({0, 0, 0}), 0u);
    auto back = decode_rgb9e5(encode_rgb9e5({0.3f, 1.7f, 12.0f}));
    EXPECT_NEAR(back[0], 0.3f, 12.0f / 512);
    EXPECT_NEAR(back[1], 1.7f, 12.0f / 512);
    EXPECT_NEAR(back[2], 12.0f, 12.0f / 512);
}

TEST(LightRecords, RelitFraction) {
    EXPECT_EQ(relit_fraction({0, 0, 0}), 0.0);
    EXPECT_NEAR(relit_fraction({3, 0, 0}), 1 - 109.0 / 128, 1e-12);
    EXPECT_NEAR(relit_fraction({3, 0, 0}), 0.148, 0.001);
    EXPECT_NEAR(relit_fraction({-2, 5, 0}), 1 - (110.0 * 107) / (128.0 * 128), 1e-12);
    EXPECT_EQ(relit_fraction({200, 0, 0}), 1.0);
}

TEST(LightRecords, ScrollParamsAndIndirectGlobalsLayout) {
    auto s = bytes_of(ScrollParams{{3, -1, 0, 0}});
    ASSERT_EQ(s.size(), 32u);
    EXPECT_EQ(static_cast<std::int32_t>(u32_at(s, 4)), -1);
    EXPECT_EQ(u32_at(s, 16), 128u);

    auto off = bytes_of(indirect_globals(nullptr));
    ASSERT_EQ(off.size(), 96u);
    const std::array<float, 3> origin{-8, 4, 2};
    auto on = bytes_of(indirect_globals(&origin));
    struct Case {
        std::size_t offset;
        bool is_float;
        double disabled, enabled;
    };
    const Case cases[] = {
        {0, true, 0, -8},     {12, true, 0.5, 0.5},   {16, false, 1, 128},   {20, false, 48, 48},
        {24, false, 0, 1},    {28, false, 0, 0},      {32, true, 0.24f, 0.24f}, {40, true, 0.42f, 0.42f},
        {48, false, 0, 0},    {64, false, 1, 128},    {72, false, 1, 128},   {76, false, 0, 0},
        {80, true, 1.0, 1.0}, {84, true, 0.25, 0.25}, {88, true, 0, 0},
    };
    for (const auto& c : cases) {
        auto read = [&](const std::vector<std::uint8_t>& b) {
            return c.is_float ? double(f32_at(b, c.offset)) : double(u32_at(b, c.offset));
        };
        EXPECT_EQ(read(off), c.disabled) << c.offset;
        EXPECT_EQ(read(on), c.enabled) << c.offset;
    }
}

std::vector<EmitterMaterial> emitter_materials() {
    // 0 air, 1 stone, 2 lamp (2, 1, 0.5), 3 an overbright lamp.
    return {{}, {{0.5f, 0.5f, 0.5f}, 0}, {{1, 0.5f, 0.25f}, 2}, {{1, 0, 0}, 5000}};
}

TEST(EmitterBins, OneCellInOpenAirGivesOneRecord) {
    auto cache = OccupancyCache::create({0, 0, 0});
    cache.cells()[OccupancyCache::index(9, 5, 70)] = 2;
    auto bins = gather_emitter_bins(cache.cells(), emitter_materials());
    ASSERT_EQ(bins.size(), 524289u);
    auto block = compact_emitter_bins(bins);
    EXPECT_EQ(block.header[0], 1u);
    EXPECT_EQ(block.items[0], (std::array<float, 4>{9.5f, 5.5f, 70.5f, 1}));
    EXPECT_EQ(block.items[1], (std::array<float, 4>{2, 1, 0.5f, 1}));
    EXPECT_EQ(block.items[2], (std::array<float, 4>{1, 1, 1, 1}));
    EXPECT_EQ(block.items[3], (std::array<float, 4>{}));
}

TEST(EmitterBins, BuriedEdgeAndOverbrightCells) {
    auto cache = OccupancyCache::create({0, 0, 0});
    auto set = [&](std::uint32_t x, std::uint32_t y, std::uint32_t z, std::uint32_t v) {
        cache.cells()[OccupancyCache::index(x, y, z)] = v;
    };
    // Buried in stone at (40, 40, 40).
    cache.fill_box({19.5f, 19.5f, 19.5f}, {21, 21, 21}, 1);
    set(40, 40, 40, 2);
    // On the −x edge of the grid, overbright, under an unknown cell.
    set(0, 100, 100, 3);
    set(0, 101, 100, kUnknownCell);
    auto block = compact_emitter_bins(gather_emitter_bins(cache.cells(), emitter_materials()));
    ASSERT_EQ(block.header[0], 2u);
    // Bins in index order: (10, 10, 10) before (0, 25, 25).
    EXPECT_EQ(block.items[0], (std::array<float, 4>{40.5f, 40.5f, 40.5f, 0}));
    EXPECT_EQ(block.items[2], (std::array<float, 4>{0, 0, 0, 0}));
    EXPECT_EQ(block.items[3], (std::array<float, 4>{0.5f, 100.5f, 100.5f, 1}));
    EXPECT_EQ(block.items[4], (std::array<float, 4>{1000, 0, 0, 0}));  // −x is outside
    EXPECT_EQ(block.items[5], (std::array<float, 4>{0, 1, 1, 1}));     // +y is unknown
}

TEST(EmitterBins, MoreBinsThanTheListHoldsCountsThemAll) {
    auto cache = OccupancyCache::create({0, 0, 0});
    for (std::uint32_t i = 0; i < 341; ++i)
        cache.cells()[OccupancyCache::index((i % 32) * 4, ((i / 32) % 32) * 4, (i / 1024) * 4)] = 2;
    auto block = compact_emitter_bins(gather_emitter_bins(cache.cells(), emitter_materials()));
    EXPECT_EQ(block.header[0], 341u);
    EXPECT_EQ(block.items[3 * 339][0], (339 % 32) * 4 + 0.5f);
    auto b = bytes_of(block);
    ASSERT_EQ(b.size(), 16336u);
    EXPECT_EQ(u32_at(b, 0), 341u);
    EXPECT_EQ(f32_at(b, 16 + 339 * 48), (339 % 32) * 4 + 0.5f);
}

} // namespace
} // namespace quarn_render
