#include <quarn_ecology/cover/cover_field.hpp>

#include <gtest/gtest.h>

namespace {

using quarn_ecology::cover::CoverField;

// A 3 x 3 field whose cell (cx, cz) has class cz x 3 + cx, so a sample names the cell it hit.
CoverField cover_field_numbered_cells() {
    CoverField f;
    f.side = 3;
    for (std::uint8_t i = 0; i < 9; ++i) {
        f.terrain_class.push_back(i);
        f.moisture.push_back(0);
        f.temperature.push_back(32);
        f.water.push_back(0);
    }
    return f;
}

TEST(CoverFieldSample, ColumnsMapToTheirCellClampedToTheField) {
    const auto f = cover_field_numbered_cells();
    struct Case {
        std::int64_t x, z;
        std::uint32_t cell;
    };
    const Case cases[] = {
        {0, 0, 0},   {15, 15, 0}, {16, 0, 1},  {0, 16, 3},  {47, 47, 8},
        {-1, -1, 0}, {-1, 20, 3}, {48, 0, 2},  {1 << 30, 1 << 30, 8}, {INT64_MIN, INT64_MAX, 6},
    };
    for (const auto& c : cases)
        EXPECT_EQ(f.sample(c.x, c.z) & 0xFF, c.cell) << c.x << "," << c.z;
}

TEST(CoverFieldSample, PacksMoistureAndTemperatureInEightBits) {
    struct Case {
        std::uint8_t cls, moisture, temperature;
        std::uint32_t descriptor;
    };
    const Case cases[] = {
        {3, 12, 40, 0x0010'6403},  // bytes 3, 100, 16, 0
        {0, 0, 32, 0x0000'0400},   // moisture band middle 4, 0 degrees
        {12, 31, 1, 0x00C2'FC0C},  // 252, -62 degrees as 0xC2
        {5, 40, 63, 0x003E'4405},  // a moisture byte above 31 loses its high bits: 40 x 8 + 4 = 324 -> 68
    };
    for (const auto& c : cases) {
        CoverField f;
        f.side = 1;
        f.terrain_class = {c.cls};
        f.moisture = {c.moisture};
        f.temperature = {c.temperature};
        f.water = {0};
        EXPECT_EQ(f.sample(0, 0), c.descriptor) << int(c.cls);
    }
}

} // namespace
