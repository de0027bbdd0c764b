/*
 * Finds the empty cell resting on the first filled cell met while scanning a column downwards.
 * Terrain that cannot be read ends the search with the unloaded flag set, so callers can tell it
 * from a column without a surface.
 */
#include <quarn_ecology/core/surface_cell_in_column.hpp>

#include <algorithm>
#include <limits>

namespace quarn_ecology::core {

namespace {

constexpr std::int64_t kSurfaceReach = 32;

std::int64_t surface_saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t r = 0;
    if (__builtin_add_overflow(a, b, &r))
        return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return r;
}

} // namespace

SurfaceSearch surface_cell_in_column(const quarn_voxel::Volume& terrain, const quarn_voxel::GlobalCell& c,
                                     const std::optional<CellBox>& box) {
    // For c.y = 10 the scan runs from 42 down to -22, before the box narrows it.
    std::int64_t top = surface_saturating_add(c.y, kSurfaceReach);
    std::int64_t bottom = surface_saturating_add(c.y, -kSurfaceReach);
    if (box) {
        if (c.x < box->min.x || c.x > box->max.x || c.z < box->min.z || c.z > box->max.z)
            return {};
        top = std::min(top, box->max.y);
        bottom = std::max(bottom, box->min.y);
        if (bottom > top)
            return {};
    }
    for (std::int64_t y = top;; --y) {
        const auto s = terrain.sample({c.x, y, c.z});
        if (!s || s->is_unavailable())
            return {std::nullopt, true};
        if (s->is_empty()) {
            if (y == bottom)
                return {};
            // Stepping down happens only while cells are empty; the first filled cell settles the
            // result.
            continue;
        }
        // Keeps y + 1 below from overflowing.
        if (y == std::numeric_limits<std::int64_t>::max())
            return {};
        const quarn_voxel::GlobalCell above{c.x, y + 1, c.z};
        const auto a = terrain.sample(above);
        if (a && a->is_unavailable())
            return {std::nullopt, true};
        // A surface whose open cell lies just outside the box does not count.
        if (a && a->is_empty() && (!box || box->contains(above)))
            return {above, false};
        return {};
    }
}

} // namespace quarn_ecology::core
