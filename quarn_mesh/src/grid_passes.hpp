#pragma once
// What the grid mesher's passes share across their files: what the portable and the fast path
// do differently, and a grid's material source.

#include <array>
#include <bit>
#include <cstdint>

#include "grid_tables.hpp"
#include "mask_grid.hpp"

namespace quarn_mesh::detail {

// unpack_ao with shifts instead of four byte extractions: copies of the packed byte shifted by
// 0, 6, 12 and 18 bits put corner k's two bits at the bottom of byte k.
inline std::array<std::uint8_t, 4> spread_ao(std::uint32_t key) {
    const std::uint32_t ao = key & 0xff;
    const std::uint32_t bytes = (ao | ao << 6 | ao << 12 | ao << 18) & 0x03030303u;
    if constexpr (std::endian::native == std::endian::little)
        return std::bit_cast<std::array<std::uint8_t, 4>>(bytes);
    else
        return unpack_ao(static_cast<std::uint8_t>(ao));
}

// What the merge does differently on the two paths: only the fast one may use BMI2.
struct PortableIsa {
    // Without POPCNT a population count costs more than counting faces one by one.
    static constexpr bool kPopcount = false;
    static std::array<std::uint8_t, 4> spread_ao(std::uint32_t key) { return quarn_mesh::detail::spread_ao(key); }
    // The occlusion block of an X face: bit fx of the rows (y + dy, z + dz) around the face's
    // row `here`, at bit (dz + 1) * 3 + (dy + 1).
    static unsigned x_block(const std::uint64_t* here, int fx) {
        // Spelled out: as a loop the compiler kept its branches, mispredicted per face.
        const auto at = [&](int dz, int dy) {
            return static_cast<unsigned>((here[dz * kGridEdge + dy] >> fx) & 1) << ((dz + 1) * 3 + (dy + 1));
        };
        return at(-1, -1) | at(-1, 0) | at(-1, 1) | at(0, -1) | at(0, 0) | at(0, 1) | at(1, -1) | at(1, 0) | at(1, 1);
    }
};
#if QUARN_MESH_HAS_FAST
struct FastIsa {
    static constexpr bool kPopcount = true;
    // Inlined into the fast path's flattened loops, which are built for BMI2.
    QUARN_MESH_FAST static std::array<std::uint8_t, 4> spread_ao(std::uint32_t key) { return spread_ao_fast(key); }
};
#else
using FastIsa = PortableIsa;
#endif

// Calls `f` with the grid's material source, a function of the cell index x + 32 y + 1024 z.
// The source is fixed per grid: chosen once, not per face.
template <class F>
void with_materials(const MaskGrid& g, F&& f) {
    if (!g.materials_from_brick) {
        const MaterialId* cells = g.material.data();
        f([cells](std::uint32_t i) { return cells[i]; });
        return;
    }
    const BrickRead& read = g.material_brick;
    if (g.material_stride != 1) {
        // Coarse cells: found by the coarse rule, for the few cells that have faces.
        f([&g](std::uint32_t i) { return g.material_at(i); });
        return;
    }
    switch (read.kind) {
    case BrickRead::Kind::Dense: {
        const MaterialId* cells = read.dense;
        f([cells](std::uint32_t i) { return cells[i]; });
        return;
    }
    case BrickRead::Kind::Palette: {
        const MaterialId* entries = read.palette->entries.data();
        const std::uint8_t* indices = read.palette->indices.data();
        f([entries, indices](std::uint32_t i) { return entries[indices[i]]; });
        return;
    }
    default: {
        const MaterialId only = read.uniform;
        f([only](std::uint32_t) { return only; });
        return;
    }
    }
}

} // namespace quarn_mesh::detail
