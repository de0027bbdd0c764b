#pragma once
// Edit plans: every terrain edit reaches a volume as a list of cell writes, validated as a whole
// and applied brick by brick.

#include <cstdint>
#include <expected>
#include <string>
#include <variant>
#include <vector>

#include <quarn_core/ids.hpp>

#include <quarn_voxel/brick_digest.hpp>
#include <quarn_voxel/cell.hpp>

namespace quarn_voxel {

using quarn_core::VolumeId;

struct CellWrite {
    GlobalCell cell;
    MaterialId material = kAir;
    friend constexpr bool operator==(const CellWrite&, const CellWrite&) = default;
};

/// A ball in fixed point, 1/256 of a cell per unit; the radius is non-negative.
struct FixedBall {
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::int64_t z = 0;
    std::int64_t radius = 0;
};

struct EditPlanError;

struct EditPlan {
    /// In the order they were added.
    std::vector<CellWrite> writes;
    /// The volume the plan is meant for.
    VolumeId volume;

    EditPlan() = default;
    explicit EditPlan(VolumeId target) : volume(target) {}

    void push(CellWrite write) { writes.push_back(write); }
    void push(GlobalCell cell, MaterialId material) { writes.push_back({cell, material}); }

    /// The most cells a filled shape may cover (128 bricks' worth; its writes take 128 MiB).
    static constexpr std::uint64_t kMaxShapeCells = std::uint64_t{1} << 22;

    /// Every cell of the inclusive box spanned by the corners, z outermost, then y, x fastest.
    /// Errors: TooLarge when the box holds more than kMaxShapeCells cells.
    static std::expected<EditPlan, EditPlanError> fill_box(VolumeId volume, GlobalCell corner_a,
                                                                  GlobalCell corner_b, MaterialId material);
    /// Every cell whose centre (256i + 128 per axis) lies inside or on the ball, in the same order.
    /// Errors: TooLarge when the ball's candidate cube holds more than kMaxShapeCells cells.
    static std::expected<EditPlan, EditPlanError> fill_ball(VolumeId volume, FixedBall ball,
                                                                   MaterialId material);
};

/// The content hashes that an applied plan records for each touched brick.
enum class EditHashes : std::uint8_t { OldAndNew, NewOnly, None };

/// One touched brick of an applied plan.
struct BrickEdit {
    /// Of the all-air starting brick when the brick did not exist.
    BrickHash old_hash;
    BrickHash new_hash;
    BrickCoord coord;
    /// 0 when the brick did not exist.
    Revision old_revision;
    Revision new_revision;
    /// Writes that changed a cell (a cell written twice may count twice).
    std::uint32_t changed_cells = 0;
    /// The brick was loaded before the edit.
    bool existed = false;
    /// Every cell is air after the edit.
    bool now_empty = false;
    friend constexpr bool operator==(const BrickEdit&, const BrickEdit&) = default;
};

struct EditOutcome {
    /// One per touched brick, in the order applied: ascending z, then y, then x.
    std::vector<BrickEdit> entries;
    VolumeId volume;
};

/// Why a plan was refused; the volume is then unchanged.
struct EditPlanError {
    struct WrongVolume {
        VolumeId plan;   ///< the plan's volume
        VolumeId target; ///< the volume it was applied to
        friend constexpr bool operator==(const WrongVolume&, const WrongVolume&) = default;
    };
    struct OutOfBounds {
        BrickCoord coord;
        friend constexpr bool operator==(const OutOfBounds&, const OutOfBounds&) = default;
    };
    struct TouchesFailedBrick {
        BrickCoord coord;
        friend constexpr bool operator==(const TouchesFailedBrick&, const TouchesFailedBrick&) = default;
    };
    struct RevisionExhausted {
        friend constexpr bool operator==(const RevisionExhausted&, const RevisionExhausted&) = default;
    };
    /// Refused while building a filled shape, before any write is listed.
    struct TooLarge {
        friend constexpr bool operator==(const TooLarge&, const TooLarge&) = default;
    };

    std::variant<WrongVolume, OutOfBounds, TouchesFailedBrick, RevisionExhausted, TooLarge> value =
        RevisionExhausted{};

    static EditPlanError wrong_volume(VolumeId plan, VolumeId target) { return {WrongVolume{plan, target}}; }
    static EditPlanError out_of_bounds(BrickCoord coord) { return {OutOfBounds{coord}}; }
    static EditPlanError touches_failed_brick(BrickCoord coord) { return {TouchesFailedBrick{coord}}; }
    static EditPlanError revision_exhausted() { return {RevisionExhausted{}}; }
    static EditPlanError too_large() { return {TooLarge{}}; }

    template <typename T>
    constexpr bool is() const {
        return std::holds_alternative<T>(value);
    }
    /// "edit plan targets volume VolumeId(7) but was applied to volume VolumeId(9)" and alike.
    std::string message() const;
    /// "WrongVolume { plan: VolumeId(7), target: VolumeId(9) }", "OutOfBounds { coord: ... }", ...
    std::string debug() const;
    friend constexpr bool operator==(const EditPlanError&, const EditPlanError&) = default;
};

inline std::string to_string(const EditPlanError& error) { return error.message(); }

} // namespace quarn_voxel

QUARN_VOXEL_TO_STRING_FORMATTER(quarn_voxel::EditPlanError);
