/*
 * Turns column spans into waves of box-shaped replace intents that freeze empty cells.
 * plan_freeze_waves gathers candidate cells, keeps those linked face to face with a solid cell,
 * covers them with greedy boxes and sorts the boxes into waves. A box enters a wave once it
 * touches solid or a cell of an earlier wave, so the waves have to be applied in order. One
 * caching reader serves the whole plan, so the volume must not change during the call.
 */
#include <quarn_sim/ice/freeze_plan.hpp>

#include <algorithm>
#include <array>
#include <tuple>
#include <unordered_set>

#include <quarn_core/expect.hpp>
#include <quarn_core/splitmix.hpp>

#include "cell_reader.hpp"

namespace quarn_sim {
namespace {

using quarn_voxel::GlobalCell;

// Faces only: cells that meet along an edge or at a corner do not count as touching.
constexpr std::array<std::array<std::int64_t, 3>, 6> kFaceSteps{
    {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}}};

// Each box limit must stay below 256, because greedy_boxes packs the extents into 8-bit fields.
constexpr std::int64_t kMaxBoxX = 32;
constexpr std::int64_t kMaxBoxZ = 32;
constexpr std::int64_t kMaxBoxY = 8;
// Limits the union of boxes merged into one intent, and so keeps their offsets within a signed
// byte.
constexpr std::int64_t kMergeSpan = 64;

GlobalCell step(const GlobalCell& c, const std::array<std::int64_t, 3>& d) {
    return {c.x + d[0], c.y + d[1], c.z + d[2]};
}

// Only x is multiplied before the xor, which keeps columns such as (1, 2) and (2, 1) apart.
struct ColumnHash {
    std::size_t operator()(const std::pair<std::int64_t, std::int64_t>& c) const noexcept {
        return quarn_core::mix64(static_cast<std::uint64_t>(c.first) * quarn_core::kSplitMixGamma ^
                                 static_cast<std::uint64_t>(c.second));
    }
};

using ice_detail::CellReader;

bool reader_touches_solid(CellReader& reader, const GlobalCell& cell) {
    for (const auto& d : kFaceSteps)
        if (reader.solid(step(cell, d)))
            return true;
    return false;
}

// Answers whether a box may grow. It holds a reference to the covered set, so cells that
// greedy_boxes marks between boxes are seen here at once.
class BoxGrower {
public:
    BoxGrower(CellReader& reader, const FreezeCellSet& frozen, const FreezeCellSet& covered)
        : m_reader(reader), m_frozen(frozen), m_covered(covered) {}

    // A frozen cell can be used until a box has covered it. A solid cell can be used by several
    // boxes, as it is never marked covered. An empty cell outside the frozen set stops growth.
    bool usable(const GlobalCell& c) const {
        if (m_frozen.contains(c))
            return !m_covered.contains(c);
        return m_reader.solid(c);
    }

    bool row_usable(std::int64_t x0, std::int64_t y, std::int64_t z, std::int64_t ex) const {
        for (std::int64_t i = 0; i < ex; ++i)
            if (!usable({x0 + i, y, z}))
                return false;
        return true;
    }

    // Also demands at least one frozen cell. Without that, a box beside rock would keep climbing
    // through layers where nothing freezes.
    bool layer_usable(std::int64_t x0, std::int64_t y, std::int64_t z0, std::int64_t ex, std::int64_t ez) const {
        bool holds_frozen = false;
        for (std::int64_t k = 0; k < ez; ++k)
            for (std::int64_t i = 0; i < ex; ++i) {
                const GlobalCell c{x0 + i, y, z0 + k};
                if (!usable(c))
                    return false;
                holds_frozen = holds_frozen || m_frozen.contains(c);
            }
        return holds_frozen;
    }

private:
    CellReader& m_reader;
    const FreezeCellSet& m_frozen;
    const FreezeCellSet& m_covered;
};

// Puts each frozen cell into exactly one box; boxes may overlap only in solid cells.
std::vector<FreezeBox> greedy_boxes(CellReader& reader, const FreezeCellSet& frozen,
                                    quarn_voxel::MaterialId ice_material) {
    std::vector<GlobalCell> order(frozen.begin(), frozen.end());
    // Hash set order is unspecified, so sorting by layer, row and x makes the boxes repeatable and
    // starts each one at its lowest uncovered cell.
    std::sort(order.begin(), order.end(),
              [](const GlobalCell& a, const GlobalCell& b) {
                  return std::tie(a.y, a.z, a.x) < std::tie(b.y, b.z, b.x);
              });
    FreezeCellSet covered;
    covered.reserve(frozen.size());
    const BoxGrower grower(reader, frozen, covered);
    std::vector<FreezeBox> boxes;
    for (const GlobalCell& start : order) {
        if (covered.contains(start))
            continue;
        // Grows along x, then z, then y, each step testing the full row or layer. A lone 3 by 2
        // sheet with open air above ends as ex = 3, ez = 2, ey = 1.
        std::int64_t ex = 1;
        while (ex < kMaxBoxX && grower.usable({start.x + ex, start.y, start.z}))
            ++ex;
        std::int64_t ez = 1;
        while (ez < kMaxBoxZ && grower.row_usable(start.x, start.y, start.z + ez, ex))
            ++ez;
        std::int64_t ey = 1;
        while (ey < kMaxBoxY && grower.layer_usable(start.x, start.y + ey, start.z, ex, ez))
            ++ey;
        FreezeBox box;
        for (std::int64_t y = 0; y < ey; ++y)
            for (std::int64_t z = 0; z < ez; ++z)
                for (std::int64_t x = 0; x < ex; ++x) {
                    const GlobalCell c{start.x + x, start.y + y, start.z + z};
                    // Growth admitted only frozen or solid cells, so whatever is not frozen here
                    // is solid and marks the box as mixed.
                    if (frozen.contains(c)) {
                        covered.insert(c);
                        box.cells.push_back(c);
                    } else {
                        box.mixed = 1;
                    }
                }
        // Packed in the order x, y, z, not in growth order: 3, 1 and 2 give 3 + 256 + 131072 =
        // 131331.
        const auto extents = static_cast<std::uint32_t>(ex | (ey << 8) | (ez << 16));
        box.intent = ReplaceIntent::new_box(start, extents, 0, ice_material);
        boxes.push_back(std::move(box));
    }
    return boxes;
}

struct Bounds {
    std::array<std::int64_t, 3> lo;
    std::array<std::int64_t, 3> hi;
};

// Inclusive world bounds over the used boxes; with none, just the base cell. A base x of 10 with
// dx = -2 and ex = 4 covers 8 to 11.
Bounds intent_bounds(const ReplaceIntent& intent) {
    Bounds b{{intent.base.x, intent.base.y, intent.base.z}, {intent.base.x, intent.base.y, intent.base.z}};
    bool first = true;
    for (const ReplaceBox& box : intent.used_boxes()) {
        const std::array<std::int64_t, 3> lo{intent.base.x + box.dx, intent.base.y + box.dy, intent.base.z + box.dz};
        const std::array<std::int64_t, 3> hi{lo[0] + box.ex - 1, lo[1] + box.ey - 1, lo[2] + box.ez - 1};
        for (int a = 0; a < 3; ++a) {
            b.lo[a] = first ? lo[a] : std::min(b.lo[a], lo[a]);
            b.hi[a] = first ? hi[a] : std::max(b.hi[a], hi[a]);
        }
        first = false;
    }
    return b;
}

// Appends the one box of `single` to `last` when the materials match, a slot is free and the union
// stays within the merge span on every axis.
bool try_merge(ReplaceIntent& last, const ReplaceIntent& single) {
    // Every refusal happens before the first write, so a false result leaves the last intent as it
    // was.
    if (last.from_a != single.from_a || last.from_b != single.from_b || last.to != single.to ||
        last.count >= ReplaceIntent::kMaxBoxes)
        return false;
    const Bounds a = intent_bounds(last);
    const Bounds b = intent_bounds(single);
    // Spans 0 to 31 and 40 to 63 join to exactly 64 cells and pass; one cell more is refused.
    for (int axis = 0; axis < 3; ++axis)
        if (std::max(a.hi[axis], b.hi[axis]) - std::min(a.lo[axis], b.lo[axis]) + 1 > kMergeSpan)
            return false;
    std::array<std::int64_t, 3> offset{};
    const std::array<std::int64_t, 3> base{last.base.x, last.base.y, last.base.z};
    for (int axis = 0; axis < 3; ++axis) {
        // Measured from the existing base, which stays put so that earlier boxes keep their
        // offsets; the result may be negative. With the base inside the bounds, the merge span
        // holds it to -63 to 63.
        offset[axis] = b.lo[axis] - base[axis];
        QUARN_EXPECT(offset[axis] >= -128 && offset[axis] <= 127, "bounds keep offsets small");
    }
    const ReplaceBox& box = single.used_boxes()[0];
    last.boxes[last.count] = ReplaceBox{static_cast<std::int8_t>(offset[0]), static_cast<std::int8_t>(offset[1]),
                                        static_cast<std::int8_t>(offset[2]), box.ex, box.ey, box.ez};
    ++last.count;
    return true;
}

// Does not add to the placed set, so boxes of the same wave never support one another. Both lists
// keep the incoming order.
SupportSplit reader_split_supported(std::vector<FreezeBox> boxes, const FreezeCellSet& placed, CellReader& reader) {
    SupportSplit split;
    for (FreezeBox& box : boxes) {
        // A mixed box holds solid and frozen cells side by side, so it needs no scan of its
        // neighbours.
        bool supported = box.mixed != 0;
        for (std::size_t i = 0; !supported && i < box.cells.size(); ++i)
            for (const auto& d : kFaceSteps) {
                const GlobalCell n = step(box.cells[i], d);
                if (placed.contains(n) || reader.solid(n)) {
                    supported = true;
                    break;
                }
            }
        (supported ? split.supported : split.deferred).push_back(std::move(box));
    }
    return split;
}

} // namespace

std::size_t FreezeCellHash::operator()(const GlobalCell& c) const noexcept {
    // Cells of one call lie close together; odd multipliers per axis and one fold spread them
    // well enough at a fraction of a full mix.
    const std::uint64_t h = static_cast<std::uint64_t>(c.x) * quarn_core::kSplitMixGamma ^
                            static_cast<std::uint64_t>(c.y) * 0xC2B2AE3D27D4EB4Full ^
                            static_cast<std::uint64_t>(c.z) * 0x165667B19E3779F9ull;
    return static_cast<std::size_t>(h ^ (h >> 29));
}

// A sample without a value is neither empty nor solid, so this is not the opposite of
// cell_is_solid.
bool cell_is_empty(const quarn_voxel::Volume& volume, const GlobalCell& cell) {
    const auto sample = volume.sample(cell);
    return sample && sample->is_empty();
}

bool cell_is_solid(const quarn_voxel::Volume& volume, const GlobalCell& cell) {
    const auto sample = volume.sample(cell);
    return sample && sample->is_solid();
}

// The reader lives for one call, so a volume edited between calls is read afresh.
bool touches_solid(const quarn_voxel::Volume& volume, const GlobalCell& cell) {
    CellReader reader(volume);
    return reader_touches_solid(reader, cell);
}

SupportSplit split_supported(std::vector<FreezeBox> boxes, const FreezeCellSet& placed,
                             const quarn_voxel::Volume& volume) {
    CellReader reader(volume);
    return reader_split_supported(std::move(boxes), placed, reader);
}

// Returns the waves in the order they must be applied; the list is empty when no candidate touches
// solid.
std::vector<std::vector<ReplaceIntent>> plan_freeze_waves(const quarn_voxel::Volume& volume,
                                                          const std::vector<FreezeSpan>& spans, const ColumnRect& rect,
                                                          quarn_voxel::MaterialId ice_material) {
    CellReader reader(volume);
    // Filled before the shore pass, so a column with its own span is never treated as shore,
    // wherever its span stands in the list.
    std::unordered_set<std::pair<std::int64_t, std::int64_t>, ColumnHash> span_columns;
    for (const FreezeSpan& s : spans)
        span_columns.insert({s.x, s.z});

    FreezeCellSet candidates;
    // Counts upwards from y0: y0 = 5 with 3 layers tries 5, 6 and 7. Cells that are not empty,
    // including unavailable ones, are passed over.
    for (const FreezeSpan& s : spans)
        for (std::int64_t y = s.y0; y < s.y0 + s.layers; ++y)
            if (reader.empty({s.x, y, s.z}))
                candidates.insert({s.x, y, s.z});
    constexpr std::array<std::array<std::int64_t, 2>, 4> kShoreSteps{{{1, 0}, {-1, 0}, {0, 1}, {0, -1}}};
    for (const FreezeSpan& s : spans)
        for (const auto& d : kShoreSteps) {
            const std::int64_t x = s.x + d[0];
            const std::int64_t z = s.z + d[1];
            // The rectangle includes its edges. Spans themselves are not clipped to it, only the
            // shore cells added beside them.
            if (x < rect.min_x || x > rect.max_x || z < rect.min_z || z > rect.max_z || span_columns.contains({x, z}))
                continue;
            // A shore cell needs solid ground directly below, so the ice edge does not hang out
            // over a drop.
            if (reader.empty({x, s.y0, z}) && reader.solid({x, s.y0 - 1, z}))
                candidates.insert({x, s.y0, z});
        }

    std::vector<GlobalCell> stack;
    // The flood starts from candidates that touch solid, so a patch with no face link to any solid
    // cell is left out.
    for (const GlobalCell& c : candidates)
        if (reader_touches_solid(reader, c))
            stack.push_back(c);
    FreezeCellSet frozen;
    frozen.reserve(candidates.size());
    while (!stack.empty()) {
        const GlobalCell c = stack.back();
        stack.pop_back();
        // Several neighbours may push the same cell before it is popped; the insert lets only the
        // first through.
        if (!frozen.insert(c).second)
            continue;
        for (const auto& d : kFaceSteps) {
            const GlobalCell n = step(c, d);
            if (candidates.contains(n) && !frozen.contains(n))
                stack.push_back(n);
        }
    }

    std::vector<FreezeBox> remaining = greedy_boxes(reader, frozen, ice_material);
    std::vector<std::vector<ReplaceIntent>> waves;
    FreezeCellSet placed;
    placed.reserve(frozen.size());
    while (!remaining.empty()) {
        SupportSplit split = reader_split_supported(std::move(remaining), placed, reader);
        // Each frozen cell has a path to solid, so some box should qualify in every round. The
        // break makes sure the loop ends even if none does.
        if (split.supported.empty())
            break;
        std::vector<ReplaceIntent> wave;
        for (FreezeBox& box : split.supported) {
            // Marked only after the split, so these cells support the next wave and not their own.
            placed.insert(box.cells.begin(), box.cells.end());
            // Only the newest intent is tried; a box that does not fit opens another, and earlier
            // ones are not revisited.
            if (wave.empty() || !try_merge(wave.back(), box.intent))
                wave.push_back(box.intent);
        }
        waves.push_back(std::move(wave));
        remaining = std::move(split.deferred);
    }
    return waves;
}

} // namespace quarn_sim
