/*
 * Keeps a window of voxel terrain around a moving position as one fixed body in a physics region,
 * and answers point queries straight from the voxel volume. An update extracts the cells around
 * the position, rebases them to an origin and gives the body a new collider, unless the window
 * already there still serves. The body outlives its collider: `present` marks a body with one,
 * `detached` a body waiting without one, and both are 0 before the first body. The ladder, ground,
 * grip and water functions share none of that state.
 */
#include <quarn_physics/terrain_window.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

#include <quarn_core/numeric.hpp>

#include "region_engine.hpp"

namespace quarn_physics {

namespace {

using Clock = std::chrono::steady_clock;
using quarn_core::saturating_cast;

// A cell the volume has no sample for counts as empty. `material` is written only when the cell is
// solid.
bool solid_at(const quarn_voxel::Volume& volume, GlobalCell cell, MaterialId* material = nullptr) {
    const auto s = volume.sample(cell);
    if (!s || !s->is_solid())
        return false;
    if (material)
        *material = s->material;
    return true;
}

// The ladder probe's bounds: twice what the player's capsule needs at fine cells.
constexpr std::int64_t kLadderColumnReach = 16;
constexpr std::int64_t kLadderHeightCells = 64;

// In these cells the ladder column reach of 16 spans 1 m or 4 m.
double probe_cell_size(const quarn_voxel::Volume& volume) { return volume.cell_size_code() != 0 ? 0.0625 : 0.25; }

// Floor, not truncation, so that -0.1 falls in cell -1 and not in cell 0.
std::int64_t cell_of(double v) { return saturating_cast<std::int64_t>(std::floor(v)); }

// a + d, held at the i64 limits.
std::int64_t saturating_offset(std::int64_t a, std::int64_t d) {
    std::int64_t out;
    // A sum overflows only towards the sign of d, so that sign picks the limit.
    if (__builtin_add_overflow(a, d, &out))
        return d < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    return out;
}

} // namespace

// Nothing in the region changes until extraction and rebasing have succeeded, so an error leaves
// the old body and its centre, key and cell size in force.
std::expected<WindowUpdate, OccupancyError> TerrainWindow::update_at(PhysicsRegion& region,
                                                                     const quarn_voxel::Volume& volume, float s,
                                                                     const std::array<double, 3>& position,
                                                                     std::uint64_t new_key,
                                                                     const std::array<double, 3>& physics_origin) {
    // Needs `present`, so a window that is empty or cleared is extracted again on each call, even
    // with the same key and position.
    if (present == 1 && new_key == key && s == cell_size) {
        bool near = true;
        // Tested per axis: the window reaches at least 4 from the centre's cell, so about 1.5 of
        // terrain remains ahead when a move of 2.5 is exceeded.
        for (int a = 0; a < 3; ++a)
            if (std::fabs(position[a] - centre[a]) > 2.5)
                near = false;
        // No timings: nothing was rebuilt.
        if (near)
            return WindowUpdate{1, body, std::nullopt};
    }
    const double sd = s;
    // Rounded up so the reach is not less than 4: cells of 0.25 give 16 each way, cells of 0.3
    // give 14.
    const auto h = saturating_cast<std::int64_t>(std::ceil(4.0 / sd));
    std::array<std::int64_t, 3> c{};
    for (int a = 0; a < 3; ++a)
        c[a] = cell_of(position[a] / sd);
    // Held at the i64 limits: a wrapped box would run from near the top to near the bottom.
    const GlobalCell min{saturating_offset(c[0], -h), saturating_offset(c[1], -h), saturating_offset(c[2], -h)};
    const GlobalCell max{saturating_offset(c[0], h), saturating_offset(c[1], h), saturating_offset(c[2], h)};

    WindowTimings timings;
    const Clock::time_point extraction_start = Clock::now();
    if (auto extracted = OccupancyGrid::extract_into(volume, min, max, grid); !extracted)
        return std::unexpected(extracted.error());
    // The member grid is given up here and must not be read until it is assigned again below.
    auto rebased = OccupancyGrid::rebase_to_origin(std::move(grid), physics_origin, sd);
    if (!rebased)
        return std::unexpected(OccupancyError{OccupancyError::OriginUnrepresentable{}});
    timings.extraction = Clock::now() - extraction_start;

    centre = position;
    key = new_key;
    cell_size = s;

    WindowUpdate out;
    if (rebased->grid.solid_count() > 0) {
        if (present == 1 || detached == 1) {
            // The window's body, with or without its collider, takes the new one: a body per
            // rebuild would pile up in the region.
            const Clock::time_point pose_start = Clock::now();
            // Set before the collider is replaced, so the entry already carries the new size when
            // the replacement runs.
            region.engine().entry(body).cell_size = s;
            // The pose is written only when the offset differs; the rotation stays identity.
            if (!(region.body_state(body).translation == rebased->cell_offset))
                region.set_body_pose(body, rebased->cell_offset, {0, 0, 0, 1});
            const auto pose_time = Clock::now() - pose_start;
            timings.collider = pose_time + region.replace_body_collider(body, rebased->grid, kColliderVoxel);
        } else {
            const Clock::time_point collider_start = Clock::now();
            RegionBodyDesc desc;
            desc.grid = std::move(rebased->grid);
            desc.cell_size = s;
            desc.density = 1.0f;
            desc.translation = rebased->cell_offset;
            desc.body_type = kBodyFixed;
            desc.collider_mode = kColliderVoxel;
            body = region.add_body(std::move(desc));
            // Done once, at creation; later windows reuse this body.
            region.disable_contact_response(body);
            timings.collider = Clock::now() - collider_start;
        }
        present = 1;
        detached = 0;
        out.has_body = 1;
    } else {
        // The body stays in the region without a collider, for the next window with terrain.
        if (present == 1) {
            // Only a present window is detached; one already waiting keeps `detached` at 1 and is
            // left alone.
            region.detach_body_collider(body);
            detached = 1;
        }
        present = 0;
        out.has_body = 0;
    }
    // Takes the grid back for the next extraction. After the add_body branch this is what the move
    // into desc left behind.
    grid = std::move(rebased->grid);
    const Clock::time_point sync_start = Clock::now();
    // Runs on both branches, so a removed collider is flushed as well as a new one.
    region.flush_collider_changes();
    timings.query_sync = Clock::now() - sync_start;
    // Set even when has_body is 0, so callers must look at has_body first.
    out.body = body;
    out.timings = timings;
    return out;
}

std::expected<WindowUpdate, OccupancyError> TerrainWindow::update(PhysicsRegion& region,
                                                                  const quarn_voxel::Volume& volume, float s,
                                                                  const std::array<double, 3>& position,
                                                                  std::uint64_t new_key) {
    return update_at(region, volume, s, position, new_key, {0, 0, 0});
}

// Keeps the body and its id for a later update. With `present` at 0 the next update rebuilds
// whatever key it is given.
void TerrainWindow::clear(PhysicsRegion& region) {
    if (present == 1) {
        region.detach_body_collider(body);
        region.flush_collider_changes();
        detached = 1;
    }
    present = 0;
    centre = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN(),
              std::numeric_limits<double>::quiet_NaN()};
    key = ~std::uint64_t{0};
    cell_size = 0;
}

// Keeps the table's order. ladder_probe searches its list by bisection, so a list of several ids
// must be ascending.
std::vector<MaterialId> climbable_material_ids(const quarn_voxel::MaterialTable& table) {
    std::vector<MaterialId> out;
    for (const quarn_voxel::MaterialDef& m : table.entries())
        if (m.flags & 8u)
            out.push_back(m.id);
    return out;
}

// Scans the columns within `reach` of the feet, picks the nearest one holding a climbable cell,
// and returns the unit horizontal direction to it and the height of the ladder's top.
std::optional<LadderHit> ladder_probe(const quarn_voxel::Volume& volume, std::span<const MaterialId> climbable,
                                      const CharacterCapsule& capsule, const std::array<double, 3>& feet) {
    if (climbable.empty() || !std::isfinite(feet[0]) || !std::isfinite(feet[1]) || !std::isfinite(feet[2]))
        return std::nullopt;
    const double c = probe_cell_size(volume);
    const double reach = static_cast<double>(capsule.radius + 0.2f);
    const double x = feet[0], y = feet[1], z = feet[2];
    // With radius 0.3 the reach is 0.5; feet at x = 1.0 and cells of 0.25 give columns 2 to 6.
    std::int64_t x0 = cell_of((x - reach) / c), x1 = cell_of((x + reach) / c);
    std::int64_t z0 = cell_of((z - reach) / c), z1 = cell_of((z + reach) / c);
    const std::int64_t ylo = cell_of((y - static_cast<double>(0.6f)) / c);
    std::int64_t yhi = cell_of((y + static_cast<double>(2.0f * (capsule.half_height + capsule.radius))) / c);
    // A negative radius can reverse a range, and the unsigned counts below would then wrap to huge
    // values.
    if (x1 < x0 || z1 < z0 || yhi < ylo)
        return std::nullopt;
    // The caller's capsule sets the ranges, so a huge capsule would sample without end: the
    // columns stay within kLadderColumnReach of the feet's column and the height range keeps the
    // kLadderHeightCells lowest cells.
    const std::int64_t cx = cell_of(x / c), cz = cell_of(z / c);
    x0 = std::max(x0, saturating_offset(cx, -kLadderColumnReach));
    x1 = std::min(x1, saturating_offset(cx, kLadderColumnReach));
    z0 = std::max(z0, saturating_offset(cz, -kLadderColumnReach));
    z1 = std::min(z1, saturating_offset(cz, kLadderColumnReach));
    yhi = std::min(yhi, saturating_offset(ylo, kLadderHeightCells - 1));
    auto matches = [&](GlobalCell cell) {
        MaterialId m = 0;
        if (!solid_at(volume, cell, &m))
            return false;
        if (climbable.size() == 1)
            return climbable[0] == m;
        return std::binary_search(climbable.begin(), climbable.end(), m);
    };
    const double r2 = reach * reach;
    std::optional<double> best;
    std::array<double, 2> offset{};
    GlobalCell found{};
    // Counted loops: a range may end at the i64 limits, where `i <= x1; ++i` never ends.
    const auto x_count = static_cast<std::uint64_t>(x1) - static_cast<std::uint64_t>(x0);
    const auto z_count = static_cast<std::uint64_t>(z1) - static_cast<std::uint64_t>(z0);
    const auto y_count = static_cast<std::uint64_t>(yhi) - static_cast<std::uint64_t>(ylo);
    for (std::uint64_t a = 0; a <= x_count; ++a)
        for (std::uint64_t b = 0; b <= z_count; ++b) {
            const std::int64_t i = x0 + static_cast<std::int64_t>(a);
            const std::int64_t k = z0 + static_cast<std::int64_t>(b);
            const double fi = static_cast<double>(i), fk = static_cast<double>(k);
            // Offset from the feet to the nearest point of the column's square, 0 when they are
            // inside its span: x = 1.1 against cell 5 (1.25 to 1.5) gives 0.15.
            const double dx = std::clamp(x, fi * c, (fi + 1.0) * c) - x;
            const double dz = std::clamp(z, fk * c, (fk + 1.0) * c) - z;
            const double d2 = dx * dx + dz * dz;
            // The ranges form a square, so corners outside the circle are dropped here. On equal
            // distances the earlier column stays, and a column that cannot win is not sampled.
            if (d2 > r2 || (best && !(d2 < *best)))
                continue;
            // From the top down, so the first match is the column's highest climbable cell in
            // range.
            for (std::uint64_t n = 0; n <= y_count; ++n) {
                const std::int64_t j = yhi - static_cast<std::int64_t>(n);
                if (!matches({i, j, k}))
                    continue;
                // Feet inside the column have no offset to its edge, so the direction goes to the
                // cell's centre instead. A best of 0 then shuts out the remaining columns.
                if (d2 < 1e-12) {
                    offset = {(fi + 0.5) * c - x, (fk + 0.5) * c - z};
                    best = 0.0;
                } else {
                    offset = {dx, dz};
                    best = d2;
                }
                found = {i, j, k};
                break;
            }
        }
    if (!best)
        return std::nullopt;
    const double len = std::sqrt(offset[0] * offset[0] + offset[1] * offset[1]);
    // Feet on the very centre of the column leave no direction to normalise.
    if (len < 1e-9)
        return std::nullopt;
    GlobalCell top = found;
    // The scan stopped at yhi, but the ladder may go on above it: follow climbable cells upwards,
    // by 4096 at most.
    for (int n = 0; n < 4096 && top.y < std::numeric_limits<std::int64_t>::max() &&
                    matches({top.x, top.y + 1, top.z});
         ++n)
        ++top.y;
    // The height is that of the top cell's upper face: top.y = 11 with cells of 0.25 gives 3.0.
    return LadderHit{{static_cast<float>(offset[0] / len), static_cast<float>(offset[1] / len)},
                     c * (static_cast<double>(top.y) + 1.0)};
}

std::optional<GroundCell> ground_probe(const quarn_voxel::Volume& volume, const std::array<double, 3>& p) {
    if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2]))
        return std::nullopt;
    const double c = probe_cell_size(volume);
    const std::int64_t x = cell_of(p[0] / c), z = cell_of(p[2] / c);
    // The shallow drop comes first, so the cell just under the feet wins; the deeper one covers
    // feet slightly above the ground. With p[1] = 1.0 and cells of 0.25 these are cells 3 and 2.
    for (const double drop : {0.05, 0.3}) {
        const GlobalCell cell{x, cell_of((p[1] - drop) / c), z};
        MaterialId m = 0;
        if (solid_at(volume, cell, &m))
            return GroundCell{cell, m};
    }
    return std::nullopt;
}

// The top four bits, in eighths and capped at 1, take away up to 0.4: 0x4000 gives level 0.5 and
// factor 0.8, or 0.72 with `reduce`. Zero returns 1 before `reduce` is looked at, while a nonzero
// word with clear top bits still gets the 0.9.
float surface_grip_factor(std::uint16_t word, bool reduce) {
    if (word == 0)
        return 1.0f;
    const float level = static_cast<float>(word >> 12) * 0.125f;
    float factor = 1.0f - 0.4f * std::min(1.0f, level);
    if (reduce)
        factor *= 0.9f;
    return factor;
}

// Positive below the surface. Minus infinity stands for no usable depth, so a test for a minimum
// depth fails without a separate check.
float WaterSample::depth_at(double y) const {
    if (!present)
        return -INFINITY;
    const float d = static_cast<float>(surface_height - y);
    return std::isfinite(d) ? d : -INFINITY;
}

// The limit is inclusive and measured from y: a surface at 10 submerges y = 8.5 (depth 1.5) but
// not y = 9 (depth 1).
bool WaterSample::is_submerged(double y) const {
    const float d = depth_at(y);
    return present && std::isfinite(d) && d >= 1.1f;
}

} // namespace quarn_physics
