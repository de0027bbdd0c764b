#pragma once
// Rewrites the cells of up to eight small boxes that hold one of two materials to a third one,
// leaving every other cell alone.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <quarn_sim/intent/brush.hpp>
#include <quarn_voxel/cell.hpp>
#include <quarn_voxel/edit_plan.hpp>
#include <quarn_voxel/volume.hpp>

namespace quarn_sim {

/// Cells base + (dx, dy, dz) up to base + (dx + ex - 1, ...); an extent of 0 makes it empty.
struct ReplaceBox {
    std::int8_t dx = 0;
    std::int8_t dy = 0;
    std::int8_t dz = 0;
    std::uint8_t ex = 1;
    std::uint8_t ey = 1;
    std::uint8_t ez = 1;
    friend constexpr bool operator==(const ReplaceBox&, const ReplaceBox&) = default;
};

struct ReplaceIntent {
    static constexpr std::size_t kMaxBoxes = 8;

    std::array<ReplaceBox, kMaxBoxes> boxes{};
    quarn_voxel::GlobalCell base;
    /// 0 is air; may equal from_a.
    quarn_voxel::MaterialId from_a = 0;
    quarn_voxel::MaterialId from_b = 0;
    quarn_voxel::MaterialId to = 0;
    /// Boxes in use, 1..=8.
    std::uint8_t count = 1;

    /// One box at `base`. `extents` packs x, y, z sizes in bits 0-7, 8-15 and 16-23 (a zero byte
    /// means 1); `materials` packs from_a low and from_b high. Every slot gets the same box.
    static ReplaceIntent new_box(quarn_voxel::GlobalCell base, std::uint32_t extents, std::uint32_t materials,
                                 quarn_voxel::MaterialId to);

    /// The first `count` boxes; more than eight is an invariant failure.
    std::span<const ReplaceBox> used_boxes() const;
    /// The brush enclosing every box. Invariant failure "replace bounds fit the brush limit" when
    /// fitting_bounding_brush has none.
    Brush bounding_brush() const;
    /// The same, none when `count` is not 1..=8, a box reaches past the cell range or the brush
    /// centre past i64, or the radius leaves the brush limits: what submission refuses.
    std::optional<Brush> fitting_bounding_brush() const;
    /// The cells the intent would change in `volume` now, ordered by z, y, x without duplicates.
    /// Cells outside the bounds or in absent or failed bricks are skipped.
    std::vector<quarn_voxel::GlobalCell> cells(const quarn_voxel::Volume& volume) const;
    /// cells() into a buffer the caller reuses (a 32 x 8 x 32 box lists 192 KiB).
    void cells_into(const quarn_voxel::Volume& volume, std::vector<quarn_voxel::GlobalCell>& out) const;
    /// One write of `to` per listed cell, aimed at the volume's id.
    quarn_voxel::EditPlan edit_plan(const quarn_voxel::Volume& volume) const;

    friend bool operator==(const ReplaceIntent&, const ReplaceIntent&) = default;
};

} // namespace quarn_sim
