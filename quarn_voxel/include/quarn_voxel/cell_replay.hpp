#pragma once
// The cell edits of a topology change replayed onto a set of volumes. Every copy of the world
// (the server's and each replica's) replays them this way, so bricks and revisions agree: cell
// runs that follow one another into one volume are one edit plan, and a split-off child is built
// as a box of air bricks (revision 1) spanning its cells' bricks before its cells are written.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <quarn_voxel/edit_plan.hpp>
#include <quarn_voxel/volume.hpp>

namespace quarn_voxel {

/// Why a replay refused a step.
struct CellReplayError {
    /// A run of no cells, or one whose last cell overflows i64.
    struct RunOverflow {
        friend bool operator==(const RunOverflow&, const RunOverflow&) = default;
    };
    /// The runs of one replay carry more than CellReplay::kMaxCells cells.
    struct TooManyCells {
        friend bool operator==(const TooManyCells&, const TooManyCells&) = default;
    };
    struct UnknownRunVolume {
        VolumeId volume;
        friend bool operator==(const UnknownRunVolume&, const UnknownRunVolume&) = default;
    };
    struct RunEdit {
        EditPlanError error;
        friend bool operator==(const RunEdit&, const RunEdit&) = default;
    };
    struct UnknownBrushVolume {
        VolumeId volume;
        friend bool operator==(const UnknownBrushVolume&, const UnknownBrushVolume&) = default;
    };
    struct BrushEdit {
        EditPlanError error;
        friend bool operator==(const BrushEdit&, const BrushEdit&) = default;
    };
    struct ChildWithoutCells {
        friend bool operator==(const ChildWithoutCells&, const ChildWithoutCells&) = default;
    };
    struct ChildBoundsInverted {
        friend bool operator==(const ChildBoundsInverted&, const ChildBoundsInverted&) = default;
    };
    /// The child's brick box holds more than CellReplay::kMaxChildBoxBricks bricks.
    struct ChildBoxTooLarge {
        friend bool operator==(const ChildBoxTooLarge&, const ChildBoxTooLarge&) = default;
    };
    struct ChildBrickInsert {
        VolumeError error;
        friend bool operator==(const ChildBrickInsert&, const ChildBrickInsert&) = default;
    };

    std::variant<RunOverflow, TooManyCells, UnknownRunVolume, RunEdit, UnknownBrushVolume, BrushEdit,
                 ChildWithoutCells, ChildBoundsInverted, ChildBoxTooLarge, ChildBrickInsert>
        value;

    template <typename T>
    bool is() const {
        return std::holds_alternative<T>(value);
    }
    /// "cell run overflows i64", "cell runs carry more than 4194304 cells", "cell run targets
    /// unknown volume N", "cell run replay failed: <edit plan error>", "brush targets unknown
    /// volume N", "brush replay failed: <edit plan error>", "split-off child received no cells",
    /// "child brick bounds are inverted", "child brick box holds more than 262144 bricks", "child
    /// brick insert failed: <volume error>".
    std::string message() const;
    friend bool operator==(const CellReplayError&, const CellReplayError&) = default;
};

class CellReplay {
public:
    using Volumes = std::map<VolumeId, Volume>;
    /// Sees the outcome of every edit plan applied (terrain, bodies and new children alike).
    using Observer = std::function<void(const EditOutcome&)>;

    /// A child's box is filled with air bricks before its cells are written; cells scattered
    /// across the world would otherwise make that box unbounded.
    static constexpr std::uint64_t kMaxChildBoxBricks = 262'144;
    /// The most cells the cell runs of one replay may carry, as many as a filled shape: a run is
    /// a few bytes on the wire but its cells become edit plan writes.
    static constexpr std::uint64_t kMaxCells = EditPlan::kMaxShapeCells;

    /// New children get `child_cell_size_code`. The volumes must outlive the replay.
    explicit CellReplay(Volumes& volumes, std::uint8_t child_cell_size_code, Observer observer = {});

    /// Appends `len` cells along +x from `start`; a run into another volume than the pending
    /// group's writes that group first. Errors: RunOverflow (also for `len` 0), TooManyCells
    /// (before anything is stored), and those of `flush`.
    std::expected<void, CellReplayError> cell_run(VolumeId volume, GlobalCell start, std::uint32_t len,
                                              MaterialId material);

    /// Writes the pending group, then gathers the cell runs into `child` that follow as the new
    /// child volume of `body` (non-zero). Errors: those of `flush`.
    std::expected<void, CellReplayError> begin_child(VolumeId child, std::uint64_t body);

    /// Writes the pending group, then fills the ball. Errors: those of `flush`,
    /// UnknownBrushVolume, BrushEdit.
    std::expected<void, CellReplayError> brush(VolumeId volume, FixedBall ball, MaterialId material);

    /// Writes the pending group. Errors: UnknownRunVolume, RunEdit, ChildWithoutCells,
    /// ChildBoundsInverted, ChildBoxTooLarge, ChildBrickInsert. After an error the volumes may be
    /// part-edited: callers replay onto a copy.
    std::expected<void, CellReplayError> flush();

private:
    struct Run {
        GlobalCell start;
        std::uint32_t len = 0;
        MaterialId material = 0;
    };
    // Runs, not cells, until the group is written: the cells exist only in its edit plan.
    struct Group {
        std::vector<Run> runs;
        std::uint64_t cells = 0;
        VolumeId volume;
        std::uint64_t body = 0;
    };

    std::expected<void, CellReplayError> write_cells(Volume& volume, const Group& group);

    Volumes* m_volumes;
    std::uint8_t m_cell_size_code;
    Observer m_observer;
    std::optional<Group> m_group;
    std::uint64_t m_cells = 0;
};

} // namespace quarn_voxel
