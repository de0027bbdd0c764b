#pragma once
// One instance of the shared unit cube. Byte layout (48 bytes, little-endian, uploaded as is):
//   0: offset (centre, m) 3 × f32 | 12: material u32 | 16: size (m) 3 × f32 | 28: zero u32 |
//   32: rotation quaternion x, y, z, w 4 × f32

#include <array>
#include <cstdint>
#include <type_traits>

namespace quarn_render {

struct CubeInstance {
    std::array<float, 3> offset{};
    std::uint32_t material = 0;
    std::array<float, 3> size{1, 1, 1};
    std::uint32_t spare = 0;
    std::array<float, 4> rotation{0, 0, 0, 1};

    friend bool operator==(const CubeInstance&, const CubeInstance&) = default;
};
static_assert(sizeof(CubeInstance) == 48);
static_assert(std::is_trivially_copyable_v<CubeInstance>);

} // namespace quarn_render
