/*
 * Turns a replace request into the list of cells it rewrites. The request holds boxes at offsets
 * from one base cell, two source materials and a target. The cell walk tests each boxed cell
 * against the volume and leaves a sorted list without repeats, which the edit plan copies write by
 * write. A separate path works from the boxes alone and derives a sphere around them, reporting no
 * value when the coordinates do not fit.
 */
#include <quarn_sim/intent/replace_intent.hpp>

#include <quarn_core/expect.hpp>
#include <quarn_core/numeric.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <tuple>

namespace quarn_sim {
namespace {

// A zero byte counts as 1, so an unpacked box is at least one cell wide on each axis. Extents
// 0x00020005 give 5 at shift 0, 1 at shift 8 and 2 at shift 16.
std::uint8_t extent_byte(std::uint32_t extents, int shift) {
    const auto byte = static_cast<std::uint8_t>((extents >> shift) & 0xff);
    return byte == 0 ? 1 : byte;
}

// Rounds up so that the radius is not shorter than the root. The bound is checked before the cast
// because converting a double of 2^63 or more to int64 is undefined.
std::int64_t saturating_radius(double root) {
    if (std::isnan(root))
        return 0;
    const double up = std::ceil(root);
    if (up >= 9.223372036854775807e18)
        return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(up);
}

bool zyx_less(const quarn_voxel::GlobalCell& a, const quarn_voxel::GlobalCell& b) {
    return std::tie(a.z, a.y, a.x) < std::tie(b.z, b.y, b.x);
}

} // namespace

// The two source materials share one word: 0x00030002 gives from_a = 2 in the low half and from_b
// = 3 in the high half.
ReplaceIntent ReplaceIntent::new_box(quarn_voxel::GlobalCell base, std::uint32_t extents, std::uint32_t materials,
                                     quarn_voxel::MaterialId to) {
    ReplaceIntent intent;
    const ReplaceBox box{0, 0, 0, extent_byte(extents, 0), extent_byte(extents, 8), extent_byte(extents, 16)};
    intent.boxes.fill(box);
    intent.base = base;
    intent.from_a = static_cast<quarn_voxel::MaterialId>(materials & 0xffff);
    intent.from_b = static_cast<quarn_voxel::MaterialId>(materials >> 16);
    intent.to = to;
    intent.count = 1;
    return intent;
}

// Taking more elements than the array holds would be undefined, so the count is checked before the
// span is cut.
std::span<const ReplaceBox> ReplaceIntent::used_boxes() const {
    QUARN_EXPECT(count <= kMaxBoxes, "replace intent uses at most eight boxes");
    return std::span<const ReplaceBox>(boxes).first(count);
}

// For callers that already know the bounds fit; where they may not, fitting_bounding_brush reports
// it as an empty value instead.
Brush ReplaceIntent::bounding_brush() const {
    auto brush = fitting_bounding_brush();
    QUARN_EXPECT(brush.has_value(), "replace bounds fit the brush limit");
    return *brush;
}

std::optional<Brush> ReplaceIntent::fitting_bounding_brush() const {
    // This runs before used_boxes so that a count that is too large gives an empty result rather
    // than tripping the expectation there.
    if (count == 0 || count > kMaxBoxes)
        return std::nullopt;
    using quarn_core::checked_add;
    using quarn_core::checked_mul;
    const std::array<std::int64_t, 3> origin{base.x, base.y, base.z};
    std::array<std::int64_t, 3> lo{};
    std::array<std::int64_t, 3> hi{};
    bool first = true;
    for (const ReplaceBox& box : used_boxes()) {
        const std::array<std::int64_t, 3> offset{box.dx, box.dy, box.dz};
        const std::array<std::int64_t, 3> extent{box.ex, box.ey, box.ez};
        for (int a = 0; a < 3; ++a) {
            // The exclusive corner must fit too: the cell walk counts up to it.
            const auto min = checked_add(origin[a], offset[a]);
            const auto max = min ? checked_add(*min, extent[a]) : std::nullopt;
            if (!max)
                return std::nullopt;
            // The first box seeds both corners; starting from the zeros above would stretch the
            // bounds to the world origin.
            lo[a] = first ? *min : std::min(lo[a], *min);
            hi[a] = first ? *max : std::max(hi[a], *max);
        }
        first = false;
    }
    std::array<std::int64_t, 3> centre{};
    double squares = 0;
    for (int a = 0; a < 3; ++a) {
        // At most 510 cells apart, so the half size fits; the centre in 1/256 cell may not.
        const std::int64_t half = (hi[a] - lo[a]) * 128;
        // Centre and radius are in 1/256 cell, so half a cell is exact. With lo 10 and hi 13, half
        // is 3 * 128 = 384 and the centre 2560 + 384 = 2944, which is 11.5 cells.
        const auto scaled = checked_mul(lo[a], std::int64_t{256});
        const auto at = scaled ? checked_add(*scaled, half) : std::nullopt;
        if (!at)
            return std::nullopt;
        centre[a] = *at;
        squares += static_cast<double>(half) * static_cast<double>(half);
    }
    // The radius is half the diagonal, so the sphere reaches the corners. A single cell has three
    // halves of 128: the root of 49152 is about 221.7, rounded up to 222.
    auto brush = Brush::create(centre, saturating_radius(std::sqrt(squares)));
    if (!brush)
        return std::nullopt;
    return *brush;
}

std::vector<quarn_voxel::GlobalCell> ReplaceIntent::cells(const quarn_voxel::Volume& volume) const {
    std::vector<quarn_voxel::GlobalCell> kept;
    cells_into(volume, kept);
    return kept;
}

// Replaces whatever the caller's vector held, so one buffer can serve several calls.
void ReplaceIntent::cells_into(const quarn_voxel::Volume& volume, std::vector<quarn_voxel::GlobalCell>& kept) const {
    kept.clear();
    // Consecutive cells mostly share a brick: look its slot up once, as Volume::sample would.
    std::optional<quarn_voxel::BrickCoord> cached;
    const quarn_voxel::Brick* brick = nullptr;
    auto brick_of = [&](quarn_voxel::BrickCoord coord) -> const quarn_voxel::Brick* {
        if (cached && *cached == coord)
            return brick;
        // The coordinate is stored before the lookups that can fail, so a brick that is out of
        // bounds or missing is also remembered, as null, and not searched for again at each of its
        // cells.
        cached = coord;
        brick = nullptr;
        if (volume.bounds() && !volume.bounds()->contains(coord))
            return brick;
        if (const quarn_voxel::BrickSlot* slot = volume.find_slot(coord))
            brick = slot->brick();  // null when the brick failed to load
        return brick;
    };
    for (const ReplaceBox& box : used_boxes()) {
        const std::int64_t x0 = base.x + box.dx;
        const std::int64_t y0 = base.y + box.dy;
        const std::int64_t z0 = base.z + box.dz;
        // z outermost and x innermost is the order of zyx_less; changing one without the other
        // would make the sorted check below fail for a single box.
        for (std::int64_t z = 0; z < box.ez; ++z)
            for (std::int64_t y = 0; y < box.ey; ++y)
                for (std::int64_t x = 0; x < box.ex; ++x) {
                    const quarn_voxel::GlobalCell cell{x0 + x, y0 + y, z0 + z};
                    const quarn_voxel::SplitCell split = cell.split();
                    const quarn_voxel::Brick* holder = brick_of(split.brick);
                    // Cells of a missing brick are skipped even if air is a source material; only
                    // a loaded brick can supply matches.
                    if (holder == nullptr)
                        continue;
                    // Empty cells read as air (0), solid ones as their material.
                    const quarn_voxel::MaterialId material = holder->material(split.local);
                    // Cells that already hold the target are left out, so the plan has no writes
                    // without effect.
                    if ((material == from_a || material == from_b) && material != to)
                        kept.push_back(cell);
                }
    }
    // One box lists its cells in order already; overlapping boxes need the sort.
    if (!std::is_sorted(kept.begin(), kept.end(), zyx_less))
        std::sort(kept.begin(), kept.end(), zyx_less);
    // A cell covered by two boxes was pushed twice; unique only removes equal neighbours, so it
    // has to follow the sort.
    kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
}

quarn_voxel::EditPlan ReplaceIntent::edit_plan(const quarn_voxel::Volume& volume) const {
    quarn_voxel::EditPlan plan(volume.id());
    const auto listed = cells(volume);
    plan.writes.reserve(listed.size());
    for (const quarn_voxel::GlobalCell& cell : listed)
        plan.push(cell, to);
    return plan;
}

} // namespace quarn_sim
