/*
 * Replays recorded cell runs and ball brushes onto a map of volumes. Runs are collected into one
 * pending group per volume and reach it as a single edit plan when the group is flushed: by a run
 * for another volume, by a brush, or by the start of a child. A child group builds a new volume
 * just large enough for its runs and then enters it in the map. Since runs stay pending until a
 * flush, the last group needs one too.
 */
#include <quarn_voxel/cell_replay.hpp>

#include <algorithm>

#include <fmt/format.h>

#include <quarn_core/numeric.hpp>

namespace quarn_voxel {

namespace {

// Wraps one error alternative so that it converts to the result type of whichever method returns
// it.
std::unexpected<CellReplayError> fail(auto error) { return std::unexpected(CellReplayError{std::move(error)}); }

struct CellReplayErrorText {
    std::string operator()(const CellReplayError::RunOverflow&) const { return "cell run overflows i64"; }
    std::string operator()(const CellReplayError::TooManyCells&) const {
        return fmt::format("cell runs carry more than {} cells", CellReplay::kMaxCells);
    }
    std::string operator()(const CellReplayError::UnknownRunVolume& e) const {
        return fmt::format("cell run targets unknown volume {}", e.volume.value);
    }
    std::string operator()(const CellReplayError::RunEdit& e) const {
        return "cell run replay failed: " + e.error.message();
    }
    std::string operator()(const CellReplayError::UnknownBrushVolume& e) const {
        return fmt::format("brush targets unknown volume {}", e.volume.value);
    }
    std::string operator()(const CellReplayError::BrushEdit& e) const {
        return "brush replay failed: " + e.error.message();
    }
    std::string operator()(const CellReplayError::ChildWithoutCells&) const {
        return "split-off child received no cells";
    }
    std::string operator()(const CellReplayError::ChildBoundsInverted&) const {
        return "child brick bounds are inverted";
    }
    std::string operator()(const CellReplayError::ChildBoxTooLarge&) const {
        return fmt::format("child brick box holds more than {} bricks", CellReplay::kMaxChildBoxBricks);
    }
    std::string operator()(const CellReplayError::ChildBrickInsert& e) const {
        return "child brick insert failed: " + e.error.message();
    }
};

} // namespace

std::string CellReplayError::message() const { return std::visit(CellReplayErrorText{}, value); }

CellReplay::CellReplay(Volumes& volumes, std::uint8_t child_cell_size_code, Observer observer)
    : m_volumes(&volumes), m_cell_size_code(child_cell_size_code), m_observer(std::move(observer)) {}

// Queues the run without touching the volume, so an unknown volume or a refused edit is reported
// by the later flush, not here.
std::expected<void, CellReplayError> CellReplay::cell_run(VolumeId volume, GlobalCell start, std::uint32_t len,
                                                      MaterialId material) {
    std::int64_t last;
    // The zero test must come first, because len - 1 is meant to be the distance to the last cell:
    // start x 10 with len 4 ends at 13.
    if (len == 0 || __builtin_add_overflow(start.x, static_cast<std::int64_t>(len) - 1, &last))
        return fail(CellReplayError::RunOverflow{});
    // The total runs across groups and is not reset by a flush. Keeping m_cells at or below
    // kMaxCells is what stops this subtraction from wrapping.
    if (len > kMaxCells - m_cells)
        return fail(CellReplayError::TooManyCells{});
    if (!m_group || m_group->volume != volume) {
        if (auto flushed = flush(); !flushed)
            return flushed;
        m_group = Group{{}, 0, volume, 0};
    }
    m_group->runs.push_back({start, len, material});
    m_group->cells += len;
    m_cells += len;
    return {};
}

// Later runs for the same volume id join this group. A nonzero body marks it as a child; with body
// 0 it is flushed like ordinary runs into an existing volume.
std::expected<void, CellReplayError> CellReplay::begin_child(VolumeId child, std::uint64_t body) {
    if (auto flushed = flush(); !flushed)
        return flushed;
    m_group = Group{{}, 0, child, body};
    return {};
}

std::expected<void, CellReplayError> CellReplay::brush(VolumeId volume, FixedBall ball, MaterialId material) {
    // Pending runs came before the brush and must land first, or they would overwrite its cells.
    // This also puts a pending child in the map before the lookup below.
    if (auto flushed = flush(); !flushed)
        return flushed;
    const auto it = m_volumes->find(volume);
    if (it == m_volumes->end())
        return fail(CellReplayError::UnknownBrushVolume{volume});
    const auto plan = EditPlan::fill_ball(volume, ball, material);
    if (!plan)
        return fail(CellReplayError::BrushEdit{plan.error()});
    auto applied = it->second.apply_edit_plan(*plan);
    if (!applied)
        return fail(CellReplayError::BrushEdit{applied.error()});
    if (m_observer)
        m_observer(*applied);
    return {};
}

std::expected<void, CellReplayError> CellReplay::write_cells(Volume& volume, const Group& group) {
    EditPlan plan(group.volume);
    plan.writes.reserve(group.cells);
    for (const Run& run : group.runs)
        // Counted, not compared against the last x: a run may end on the largest x.
        for (std::uint32_t i = 0; i < run.len; ++i)
            plan.push(GlobalCell{run.start.x + static_cast<std::int64_t>(i), run.start.y, run.start.z}, run.material);
    auto applied = volume.apply_edit_plan(plan);
    if (!applied)
        return fail(CellReplayError::RunEdit{applied.error()});
    if (m_observer)
        m_observer(*applied);
    return {};
}

std::expected<void, CellReplayError> CellReplay::flush() {
    if (!m_group)
        return {};
    // Taken out before anything can fail, so a group that fails is dropped and the next flush does
    // not retry it.
    Group group = std::move(*m_group);
    m_group.reset();
    if (group.body == 0) {
        if (group.runs.empty())
            return {};
        const auto it = m_volumes->find(group.volume);
        if (it == m_volumes->end())
            return fail(CellReplayError::UnknownRunVolume{group.volume});
        return write_cells(it->second, group);
    }
    if (group.runs.empty())
        return fail(CellReplayError::ChildWithoutCells{});

    BrickCoord min = group.runs.front().start.split().brick;
    BrickCoord max = min;
    for (const Run& run : group.runs) {
        // A run lies along x: its first and last cells bound its bricks.
        const GlobalCell last{run.start.x + static_cast<std::int64_t>(run.len - 1), run.start.y, run.start.z};
        // With bricks 32 cells wide, a run from x 30 with len 5 ends at x 34 and so widens the box
        // to bricks 0 and 1.
        for (const BrickCoord b : {run.start.split().brick, last.split().brick}) {
            min = {std::min(min.x, b.x), std::min(min.y, b.y), std::min(min.z, b.z)};
            max = {std::max(max.x, b.x), std::max(max.y, b.y), std::max(max.z, b.z)};
        }
    }
    if (max.x < min.x || max.y < min.y || max.z < min.z)
        return fail(CellReplayError::ChildBoundsInverted{});
    // Counts bricks with both ends included, so 3 to 5 gives 3. Widening before the subtraction
    // keeps distant bounds from overflowing i64.
    const auto span = [](std::int64_t lo, std::int64_t hi) {
        return static_cast<quarn_core::u128>(static_cast<quarn_core::i128>(hi) - lo + 1);
    };
    const quarn_core::u128 box = span(min.x, max.x) * span(min.y, max.y) * span(min.z, max.z);
    if (box > kMaxChildBoxBricks)
        return fail(CellReplayError::ChildBoxTooLarge{});

    Volume child(group.volume, VolumeBounds{min, max}, m_cell_size_code);
    // Every brick of the box is inserted as air, including those that no run touches, so the child
    // has no gaps inside its bounds.
    for (std::int64_t z = min.z; z <= max.z; ++z)
        for (std::int64_t y = min.y; y <= max.y; ++y)
            for (std::int64_t x = min.x; x <= max.x; ++x)
                if (auto inserted = child.insert_brick({x, y, z}, Brick::uniform(kAir, Revision{1})); !inserted)
                    return fail(CellReplayError::ChildBrickInsert{inserted.error()});
    if (auto written = write_cells(child, group); !written)
        return written;
    // The child enters the map only after its cells are written, so a failure above leaves the map
    // as it was. The observer has already seen the child's outcome by now. A volume with the same
    // id is replaced.
    m_volumes->insert_or_assign(group.volume, std::move(child));
    return {};
}

} // namespace quarn_voxel
