#pragma once
// What the grid mesher's passes share: the corner occlusion table, the quads' append and the
// reorder of a plane's quads by material.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <quarn_mesh/greedy.hpp>
#include <quarn_mesh/mesh.hpp>

#include "fast_path.hpp"

#if QUARN_MESH_HAS_FAST
#include <immintrin.h>
#endif

namespace quarn_mesh::detail {

// Occlusion of the four corners of a face (two bits each) from the 3 x 3 block of cells in the
// plane in front of it. The block's bit layout per face direction follows how the mesher
// gathers it from the rows: X faces (dz + 1) * 3 + (dy + 1), Y faces (dz + 1) * 3 + (dx + 1),
// Z faces (dy + 1) * 3 + (dx + 1).
struct AoTable {
    std::array<std::array<std::uint8_t, 512>, kFaceDirs> packed{};

    static constexpr int block_bit(int dir, const std::array<int, 3>& d) {
        switch (dir / 2) {
        case 0: return (d[2] + 1) * 3 + (d[1] + 1);
        case 1: return (d[2] + 1) * 3 + (d[0] + 1);
        default: return (d[1] + 1) * 3 + (d[0] + 1);
        }
    }

    constexpr AoTable() {
        for (int dir = 0; dir < kFaceDirs; ++dir) {
            const FaceGeometry& g = kFaceGeometry[static_cast<std::size_t>(dir)];
            for (int block = 0; block < 512; ++block) {
                const auto solid = [&](int du, int dv) {
                    std::array<int, 3> d{0, 0, 0};
                    d[g.u_axis] += du;
                    d[g.v_axis] += dv;
                    return ((block >> block_bit(dir, d)) & 1) != 0;
                };
                std::uint8_t value = 0;
                for (int j = 0; j < 4; ++j) {
                    const int su = kCornerSigns[static_cast<std::size_t>(j)][0];
                    const int sv = kCornerSigns[static_cast<std::size_t>(j)][1];
                    value |= static_cast<std::uint8_t>(ao_from_neighbours(solid(su, 0), solid(0, sv), solid(su, sv))
                                                       << (2 * j));
                }
                packed[static_cast<std::size_t>(dir)][static_cast<std::size_t>(block)] = value;
            }
        }
    }
};

inline constexpr AoTable kAo{};

#if QUARN_MESH_HAS_FAST
// Corner k's two occlusion bits of a packed value (the low byte of `packed`) to byte k, looked up
// in a 1 KiB table: AMD processors before Zen 3 run a bit deposit in microcode, and the ten shift
// and mask operations that replace it cost more per quad than the load.
struct SpreadAoTable {
    std::array<std::array<std::uint8_t, 4>, 256> spread{};
    constexpr SpreadAoTable() {
        for (std::size_t v = 0; v < 256; ++v)
            for (std::size_t k = 0; k < 4; ++k)
                spread[v][k] = static_cast<std::uint8_t>((v >> (2 * k)) & 3);
    }
};
inline constexpr SpreadAoTable kSpreadAo{};

QUARN_MESH_FAST inline std::array<std::uint8_t, 4> spread_ao_fast(std::uint32_t packed) {
    return kSpreadAo.spread[packed & 0xff];
}
#endif

// Appends a quad and notes its material among those of its plane's quads, which tells whether
// the plane needs order_by_material.
template <int D>
inline void append_quad(std::vector<FaceQuad>& out, std::int64_t plane, std::int64_t u, std::int64_t v, int du, int dv,
                        std::array<std::uint8_t, 4> ao, MaterialId material, std::uint32_t& any_material,
                        std::uint32_t& all_materials) {
    any_material |= material;
    all_materials &= material;
    out.emplace_back(plane, u, v, std::int64_t{du}, std::int64_t{dv}, ao, material, static_cast<FaceDir>(D));
}

// Layers are per material: reorders the quads from `first` on by (material, v, u), given that
// they are in (v, u) order, through `scratch` (room for a plane's quads).
void order_by_material(std::vector<FaceQuad>& out, std::size_t first, FaceQuad* scratch);

} // namespace quarn_mesh::detail
