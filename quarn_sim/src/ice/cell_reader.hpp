#pragma once
// Volume::sample with the last brick remembered: the ice and fire passes read runs of nearby cells
// of a volume that does not change while they read, and the brick lookup dominates their cost.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include <quarn_core/numeric.hpp>
#include <quarn_voxel/volume.hpp>

namespace quarn_sim::ice_detail {

/// floor(v) as a cell coordinate, saturating; NaN gives 0.
inline std::int64_t floor_cell(double v) { return quarn_core::saturating_cast<std::int64_t>(std::floor(v)); }

class CellReader {
public:
    explicit CellReader(const quarn_voxel::Volume& volume) : m_volume(volume) {}

    /// As Volume::sample, a cell outside the bounds counting as unavailable.
    quarn_voxel::CellSample sample(const quarn_voxel::GlobalCell& cell) {
        const quarn_voxel::SplitCell split = cell.split();
        if (!m_cached || !(split.brick == m_brick)) {
            m_cached = true;
            m_brick = split.brick;
            m_slot = nullptr;
            m_outside = m_volume.bounds() && !m_volume.bounds()->contains(split.brick);
            if (!m_outside)
                m_slot = m_volume.find_slot(split.brick);
        }
        if (m_outside || !m_slot)
            return quarn_voxel::CellSample::unavailable(false);
        if (const quarn_voxel::Brick* brick = m_slot->brick())
            return brick->sample(split.local);
        return quarn_voxel::CellSample::unavailable(true);
    }

    /// Whether a cell (x, y, z) with y in [y_first, y_last] is solid, one brick lookup per brick.
    bool any_solid_in_column(std::int64_t x, std::int64_t y_first, std::int64_t y_last, std::int64_t z) {
        for (std::int64_t y = y_first; y <= y_last;) {
            const quarn_voxel::SplitCell split = quarn_voxel::GlobalCell{x, y, z}.split();
            const std::int64_t run = std::min<std::int64_t>(y_last - y, 31 - split.local.y);
            (void)sample({x, y, z});
            if (!m_outside && m_slot)
                if (const quarn_voxel::Brick* brick = m_slot->brick())
                    for (std::int64_t k = 0; k <= run; ++k) {
                        quarn_voxel::BrickLocalCell local = split.local;
                        local.y = static_cast<decltype(local.y)>(split.local.y + k);
                        if (brick->material(local) != quarn_voxel::kAir)
                            return true;
                    }
            if (run == y_last - y)
                break;
            y += run + 1;
        }
        return false;
    }

    bool empty(const quarn_voxel::GlobalCell& cell) { return sample(cell).is_empty(); }
    bool solid(const quarn_voxel::GlobalCell& cell) { return sample(cell).is_solid(); }

private:
    const quarn_voxel::Volume& m_volume;
    bool m_cached = false;
    bool m_outside = false;
    quarn_voxel::BrickCoord m_brick{};
    const quarn_voxel::BrickSlot* m_slot = nullptr;
};

} // namespace quarn_sim::ice_detail
