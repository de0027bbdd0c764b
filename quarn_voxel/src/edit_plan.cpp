/*
 * Builds edit plans for boxes and balls and applies plans to a volume. A plan is a flat list of
 * cell writes; applying it groups the writes by brick, checks each touched brick, and only then
 * edits the bricks one at a time, giving each its own new revision. Because the checks all come
 * before the first change, a returned error leaves the volume untouched. The outcome holds one
 * entry per touched brick, in canonical order, whatever order the writes came in.
 */
#include <quarn_voxel/edit_plan.hpp>

#include <algorithm>
#include <map>

#include <quarn_core/numeric.hpp>

#include <quarn_voxel/volume.hpp>

namespace quarn_voxel {

namespace {

using quarn_core::i128;

// Floor and ceiling of a / 256 for any sign of a.
i128 floor_div256(i128 a) { return a >= 0 ? a / 256 : -((-a + 255) / 256); }
// Rounds up by negating twice: 300 gives 2 and -300 gives -1, where the floor gives 1 and -2.
i128 ceil_div256(i128 a) { return -floor_div256(-a); }

// The cells of a shape whose extents per axis are given, saturated just past the limit, so
// that no extent of the whole i64 range can overflow the product.
std::uint64_t shape_cells(i128 ex, i128 ey, i128 ez) {
    constexpr i128 kPast = i128{EditPlan::kMaxShapeCells} + 1;
    i128 product = 1;
    for (i128 e : {ex, ey, ez}) {
        if (e <= 0)
            return 0;
        // Clamping both the factor and the product keeps each step small enough for i128. A result
        // of kPast means only that the limit is exceeded, not the real count.
        product = std::min(product * std::min(e, kPast), kPast);
    }
    return static_cast<std::uint64_t>(product);
}

} // namespace

std::expected<EditPlan, EditPlanError> EditPlan::fill_box(VolumeId volume, GlobalCell a, GlobalCell b,
                                                          MaterialId material) {
    // The corners may come in any order and both belong to the box, so equal corners give one
    // cell.
    const GlobalCell lo{std::min(a.x, b.x), std::min(a.y, b.y), std::min(a.z, b.z)};
    const GlobalCell hi{std::max(a.x, b.x), std::max(a.y, b.y), std::max(a.z, b.z)};
    const std::uint64_t count =
        shape_cells(i128{hi.x} - lo.x + 1, i128{hi.y} - lo.y + 1, i128{hi.z} - lo.z + 1);
    if (count > kMaxShapeCells)
        return std::unexpected(EditPlanError::too_large());
    EditPlan plan(volume);
    plan.writes.reserve(static_cast<std::size_t>(count));
    for (std::int64_t z = lo.z;; ++z) {
        for (std::int64_t y = lo.y;; ++y) {
            for (std::int64_t x = lo.x;; ++x) {
                plan.writes.push_back({{x, y, z}, material});
                // Leaving on equality rather than testing x <= hi.x lets the box end on the
                // largest i64 without the increment overflowing. The y and z loops do the same.
                if (x == hi.x)
                    break;
            }
            if (y == hi.y)
                break;
        }
        if (z == hi.z)
            break;
    }
    return plan;
}

// Selects the cells whose centre lies within the radius, boundary included. Ball units are 1/256
// of a cell, so cell i has its centre at 256 * i + 128.
std::expected<EditPlan, EditPlanError> EditPlan::fill_ball(VolumeId volume, FixedBall ball, MaterialId material) {
    const i128 r = ball.radius;
    const i128 r2 = r * r;
    // The range is one cell wider than needed on each side, and the exact test in the loops
    // decides. For centre 128 and radius 256 it is -2 to 2 per axis, a cube of 125 cells of which
    // 7 are written. The size limit applies to this wider cube, not to the ball.
    auto first = [&](std::int64_t c) { return ceil_div256(i128{c} - r - 128) - 1; };
    auto last = [&](std::int64_t c) { return floor_div256(i128{c} + r - 128) + 1; };
    const i128 x0 = first(ball.x), x1 = last(ball.x);
    const i128 y0 = first(ball.y), y1 = last(ball.y);
    const i128 z0 = first(ball.z), z1 = last(ball.z);
    const std::uint64_t cube = shape_cells(x1 - x0 + 1, y1 - y0 + 1, z1 - z0 + 1);
    if (cube > kMaxShapeCells)
        return std::unexpected(EditPlanError::too_large());
    EditPlan plan(volume);
    // The ball covers about pi/6 of its bounding cube.
    plan.writes.reserve(static_cast<std::size_t>(cube / 2 + 1));
    for (i128 k = z0; k <= z1; ++k) {
        const i128 dz = 256 * k + 128 - ball.z;
        const i128 dz2 = dz * dz;
        // A layer whose centre plane is already too far away cannot hold a match, so its rows are
        // skipped; the same test on dyz2 skips single rows.
        if (dz2 > r2)
            continue;
        for (i128 j = y0; j <= y1; ++j) {
            const i128 dy = 256 * j + 128 - ball.y;
            const i128 dyz2 = dy * dy + dz2;
            if (dyz2 > r2)
                continue;
            for (i128 i = x0; i <= x1; ++i) {
                const i128 dx = 256 * i + 128 - ball.x;
                if (dx * dx + dyz2 <= r2)
                    plan.writes.push_back({{static_cast<std::int64_t>(i), static_cast<std::int64_t>(j),
                                            static_cast<std::int64_t>(k)},
                                           material});
            }
        }
    }
    return plan;
}

namespace {

struct EditPlanText {
    std::string operator()(const EditPlanError::WrongVolume& e) const {
        return fmt::format("edit plan targets volume {} but was applied to volume {}", e.plan, e.target);
    }
    std::string operator()(const EditPlanError::OutOfBounds& e) const {
        return fmt::format("edit touches brick {} which is outside the volume bounds", e.coord);
    }
    std::string operator()(const EditPlanError::TouchesFailedBrick& e) const {
        return fmt::format("edit touches brick {} whose data failed to load", e.coord);
    }
    std::string operator()(const EditPlanError::RevisionExhausted&) const {
        return "volume revision counter is exhausted";
    }
    std::string operator()(const EditPlanError::TooLarge&) const {
        return fmt::format("edit plan covers more than {} cells", EditPlan::kMaxShapeCells);
    }
};

// Names the alternative and its fields for debug(), while EditPlanText above gives the sentence
// for message(). A new error alternative needs a case in both.
struct EditPlanDebug {
    std::string operator()(const EditPlanError::WrongVolume& e) const {
        return fmt::format("WrongVolume {{ plan: {}, target: {} }}", e.plan, e.target);
    }
    std::string operator()(const EditPlanError::OutOfBounds& e) const {
        return fmt::format("OutOfBounds {{ coord: {} }}", e.coord);
    }
    std::string operator()(const EditPlanError::TouchesFailedBrick& e) const {
        return fmt::format("TouchesFailedBrick {{ coord: {} }}", e.coord);
    }
    std::string operator()(const EditPlanError::RevisionExhausted&) const { return "RevisionExhausted"; }
    std::string operator()(const EditPlanError::TooLarge&) const { return "TooLarge"; }
};

} // namespace

std::string EditPlanError::message() const { return std::visit(EditPlanText{}, value); }

std::string EditPlanError::debug() const { return std::visit(EditPlanDebug{}, value); }

std::expected<EditOutcome, EditPlanError> Volume::apply_edit_plan(const EditPlan& plan) {
    return apply_edit_plan(plan, EditHashes::OldAndNew);
}

std::expected<EditOutcome, EditPlanError> Volume::apply_edit_plan(const EditPlan& plan, EditHashes hashes) {
    if (plan.volume != m_id)
        return std::unexpected(EditPlanError::wrong_volume(plan.volume, m_id));
    EditOutcome outcome{{}, m_id};
    // An empty plan succeeds with no entries and uses up no revision.
    if (plan.writes.empty())
        return outcome;

    // Group the writes by brick; the map keeps the groups in (x, y, z) order for validation.
    struct Group {
        BrickCoord coord;
        std::uint32_t count = 0;
        std::uint32_t next = 0;
    };
    std::vector<Group> groups;
    std::map<BrickCoord, std::uint32_t> group_index;
    // Remembers the group of each write, so the layout pass below needs no second map lookup.
    std::vector<std::uint32_t> group_of(plan.writes.size());
    std::uint32_t last_group = 0;
    for (std::size_t w = 0; w < plan.writes.size(); ++w) {
        const BrickCoord brick = plan.writes[w].cell.split().brick;
        // Plans are mostly runs of writes into one brick.
        if (groups.empty() || groups[last_group].coord != brick) {
            auto [it, inserted] = group_index.try_emplace(brick, static_cast<std::uint32_t>(groups.size()));
            if (inserted)
                groups.push_back({brick});
            last_group = it->second;
        }
        ++groups[last_group].count;
        group_of[w] = last_group;
    }

    // Walking the map instead of the groups makes the reported brick independent of write order.
    // For one brick, bounds are checked before a failed load.
    for (const auto& [coord, index] : group_index) {
        if (m_bounds && !m_bounds->contains(coord))
            return std::unexpected(EditPlanError::out_of_bounds(coord));
        const BrickSlot* slot = find_slot(coord);
        if (slot && slot->is_failed())
            return std::unexpected(EditPlanError::touches_failed_brick(coord));
    }
    // Each touched brick takes one revision, so the whole batch must fit before any brick changes.
    // Three bricks starting at revision 7 get 7, 8 and 9, and the counter ends at 10.
    if (!quarn_core::checked_add<std::uint64_t>(m_next_revision, groups.size()))
        return std::unexpected(EditPlanError::revision_exhausted());

    // Lay the writes out group by group, each group in plan order.
    using LocalWrite = Brick::IndexWrite;
    std::uint32_t offset = 0;
    for (Group& group : groups) {
        // next starts at the first position of the group and moves forward as writes are placed,
        // so it ends one past the last. With counts 3 and 2 it goes from 0 and 3 to 3 and 5, and
        // next - count later recovers each start.
        group.next = offset;
        offset += group.count;
    }
    std::vector<LocalWrite> local(plan.writes.size());
    for (std::size_t w = 0; w < plan.writes.size(); ++w) {
        Group& group = groups[group_of[w]];
        local[group.next++] = {plan.writes[w].cell.split().local.index(), plan.writes[w].material};
    }

    std::vector<std::uint32_t> order(groups.size());
    for (std::uint32_t g = 0; g < order.size(); ++g)
        order[g] = g;
    // This order decides which brick gets which revision and the order of the outcome entries, so
    // it must not depend on how the plan lists its writes.
    std::sort(order.begin(), order.end(),
              [&](std::uint32_t a, std::uint32_t b) { return canonical_less(groups[a].coord, groups[b].coord); });

    outcome.entries.reserve(groups.size());
    for (std::uint32_t g : order) {
        const Group& group = groups[g];
        const BrickCoord coord = group.coord;

        // The brick leaves its slot while it is edited; it is moved, not copied, so an unshared
        // cell array is written in place.
        m_change_stamp = take_change_stamp();
        Brick* slot_brick = nullptr;
        Chunk* slot_chunk = nullptr;
        if (find_slot(coord)) {
            slot_chunk = &chunk_for_write(coord.chunk());
            // Looked up again in the chunk returned for writing, so that the edit goes through
            // that chunk and not through the earlier find_slot result.
            slot_brick = slot_chunk->find(coord)->brick();
            slot_chunk->change_stamp = take_change_stamp();
        }
        BrickEdit edit;
        edit.coord = coord;
        edit.existed = slot_brick != nullptr;
        // A brick that does not exist yet starts as air with revision 0, so the cells that the
        // plan leaves out read as air.
        Brick brick = slot_brick ? std::move(*slot_brick) : Brick::uniform(kAir, Revision{0});
        edit.old_revision = brick.revision();
        // Must be taken before set_cells, which changes the content being hashed.
        if (hashes == EditHashes::OldAndNew)
            edit.old_hash = brick.content_hash();

        edit.changed_cells = brick.set_cells(std::span(local).subspan(group.next - group.count, group.count));

        brick.set_modified_air(true);
        m_change_stamp = take_change_stamp();
        // Advances for every touched brick, even when the writes leave all its cells as they were.
        brick.set_revision(Revision{m_next_revision});
        ++m_next_revision;
        // Hashed and counted before re-packing: the dense array hashes in place, and the cache
        // survives the re-pack because the cells stay the same.
        if (hashes != EditHashes::None)
            edit.new_hash = brick.content_hash();
        edit.now_empty = brick.is_all_air();
        brick.repack();

        m_change_stamp = take_change_stamp();
        if (slot_brick) {
            *slot_brick = std::move(brick);
            slot_chunk->change_stamp = take_change_stamp();
        } else {
            put_slot(coord, BrickSlot::loaded(std::move(brick)));
        }
        // The counter has already moved on, so the revision just given is one less.
        edit.new_revision = Revision{m_next_revision - 1};
        outcome.entries.push_back(edit);
    }
    return outcome;
}

} // namespace quarn_voxel
