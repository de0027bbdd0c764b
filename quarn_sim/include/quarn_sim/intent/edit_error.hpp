#pragma once
// Why an edit of the local world did not happen: EditError while staging, CommitError while
// committing. Each message is the rejection text of the intent's outcome.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <quarn_core/ids.hpp>
#include <quarn_protocol/attachments.hpp>
#include <quarn_protocol/wire.hpp>
#include <quarn_sim/world/commit_fence_error.hpp>
#include <quarn_sim/world/world_error.hpp>
#include <quarn_structure/scan_stop.hpp>
#include <quarn_voxel/cell.hpp>
#include <quarn_voxel/edit_plan.hpp>

namespace quarn_sim {

/// The occupied cells, greedy boxes and cell budget of a body with no exact collider.
using ColliderBudgetReport = ActiveColliderError;

/// Staging refused an edit. The variant index is the order of the variants below.
struct EditError {
    struct NoCoveredCell {
        friend bool operator==(const NoCoveredCell&, const NoCoveredCell&) = default;
    };
    /// The door check's text: "missing hinge" or a refusal of the swing.
    struct Door {
        std::string reason;
        friend bool operator==(const Door&, const Door&) = default;
    };
    struct BrickOutsideBounds {
        quarn_voxel::BrickCoord coord;
        friend bool operator==(const BrickOutsideBounds&, const BrickOutsideBounds&) = default;
    };
    struct StructureInterrupted {
        quarn_structure::ScanStop stop;
        friend bool operator==(const StructureInterrupted&, const StructureInterrupted&) = default;
    };
    struct DryRun {
        quarn_voxel::EditPlanError error;
        friend bool operator==(const DryRun&, const DryRun&) = default;
    };
    struct NeedsEvictedGeometry {
        std::vector<quarn_voxel::BrickCoord> bricks;
        friend bool operator==(const NeedsEvictedGeometry&, const NeedsEvictedGeometry&) = default;
    };

    using Value = std::variant<NoCoveredCell, Door, BrickOutsideBounds, StructureInterrupted, DryRun,
                               NeedsEvictedGeometry>;
    Value value;

    std::size_t index() const { return value.index(); }
    template <typename T>
    bool is() const {
        return std::holds_alternative<T>(value);
    }
    /// "brush covers no cell in the target volume", "door cannot turn: missing hinge" and alike.
    std::string message() const;
    friend bool operator==(const EditError&, const EditError&) = default;
};

/// Why a commit's split geometry cannot be replicated. Volume ids print as plain numbers.
struct SplitGeometryError {
    struct TooLarge {
        std::uint64_t bytes = 0;
        std::uint64_t volume = 0;
        std::uint64_t cap = 0;
        friend bool operator==(const TooLarge&, const TooLarge&) = default;
    };
    struct InvalidBlob {
        std::uint64_t volume = 0;
        std::string reason;
        friend bool operator==(const InvalidBlob&, const InvalidBlob&) = default;
    };

    std::variant<TooLarge, InvalidBlob> value;

    /// "split geometry is too large to replicate: ..." or "split baseline op blob for volume N is
    /// invalid: ...".
    std::string message() const;
    friend bool operator==(const SplitGeometryError&, const SplitGeometryError&) = default;
};

/// A commit failed; also what a failed tick reports.
struct CommitError {
    struct TargetMissing {
        quarn_core::VolumeId volume;
        friend bool operator==(const TargetMissing&, const TargetMissing&) = default;
    };
    struct ApplyLive {
        quarn_voxel::EditPlanError error;
        friend bool operator==(const ApplyLive&, const ApplyLive&) = default;
    };
    /// The world's own case and text.
    using Occupancy = WorldError::Occupancy;
    /// The world's error, unchanged.
    struct WorldCollider {
        WorldError error;
        friend bool operator==(const WorldCollider&, const WorldCollider&) = default;
    };
    struct NoExactCollider {
        ColliderBudgetReport report;
        friend bool operator==(const NoExactCollider&, const NoExactCollider&) = default;
    };
    /// The world's own case and text.
    using Ids = WorldError::Ids;
    struct InvalidTransaction {
        quarn_protocol::RecordValidationError error;
        friend bool operator==(const InvalidTransaction&, const InvalidTransaction&) = default;
    };
    struct Unencodable {
        SplitGeometryError error;
        friend bool operator==(const Unencodable&, const Unencodable&) = default;
    };
    struct StateChanged {
        friend bool operator==(const StateChanged&, const StateChanged&) = default;
    };
    struct DoorSwingOccupied {
        friend bool operator==(const DoorSwingOccupied&, const DoorSwingOccupied&) = default;
    };
    struct FenceCapture {
        CommitFenceError error;
        friend bool operator==(const FenceCapture&, const FenceCapture&) = default;
    };
    struct BulkSplitNeedsTransferId {
        friend bool operator==(const BulkSplitNeedsTransferId&, const BulkSplitNeedsTransferId&) = default;
    };
    struct Attachments {
        quarn_protocol::AttachmentError error;
        friend bool operator==(const Attachments&, const Attachments&) = default;
    };
    struct InvalidTickTransferIds {
        friend bool operator==(const InvalidTickTransferIds&, const InvalidTickTransferIds&) = default;
    };
    struct NeedsEvictedGeometry {
        quarn_core::VolumeId volume;
        std::vector<quarn_voxel::BrickCoord> bricks;
        friend bool operator==(const NeedsEvictedGeometry&, const NeedsEvictedGeometry&) = default;
    };
    /// The edit would cut `loose` bodies free where the world already holds `bodies` of at
    /// most `cap`.
    struct TooManyBodies {
        std::uint64_t loose = 0;
        std::uint64_t bodies = 0;
        std::uint64_t cap = 0;
        friend bool operator==(const TooManyBodies&, const TooManyBodies&) = default;
    };

    using Value = std::variant<TargetMissing, ApplyLive, Occupancy, WorldCollider, NoExactCollider, Ids,
                               InvalidTransaction, Unencodable, StateChanged, DoorSwingOccupied, FenceCapture,
                               BulkSplitNeedsTransferId, Attachments, InvalidTickTransferIds, NeedsEvictedGeometry,
                               TooManyBodies>;
    Value value;

    CommitError(Value v) : value(std::move(v)) {}
    /// A world error becomes WorldCollider without loss.
    CommitError(WorldError error) : value(WorldCollider{std::move(error)}) {}

    std::size_t index() const { return value.index(); }
    template <typename T>
    bool is() const {
        return std::holds_alternative<T>(value);
    }
    /// "commit targets volume VolumeId(7) which does not exist" and alike.
    std::string message() const;
    friend bool operator==(const CommitError&, const CommitError&) = default;
};

inline std::string to_string(const EditError& error) { return error.message(); }
inline std::string to_string(const CommitError& error) { return error.message(); }
inline std::string to_string(const SplitGeometryError& error) { return error.message(); }

/// The failed rotation packing's debug form in invariant texts.
struct ZeroQuaternion {
    /// "ZeroQuaternion".
    std::string debug() const { return "ZeroQuaternion"; }
    friend constexpr bool operator==(ZeroQuaternion, ZeroQuaternion) = default;
};

/// "JournalSeq(5)".
std::string debug(quarn_core::JournalSeq seq);

} // namespace quarn_sim
