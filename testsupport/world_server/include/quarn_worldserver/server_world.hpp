#pragma once
// The world server's own copy of the world: a terrain volume built from a fixture scene and the
// bodies that cuts split off it. Cuts are computed here with the voxel core and the structure
// analysis and come out as the topology transactions a client replays cell for cell, so the
// operations are applied to this copy exactly as a replica applies them.

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <quarn_protocol/action_records.hpp>
#include <quarn_protocol/baseline_world.hpp>
#include <quarn_protocol/canonical.hpp>
#include <quarn_protocol/terrain_sync_records.hpp>
#include <quarn_protocol/topology_transaction.hpp>
#include <quarn_server/world_transfers.hpp>
#include <quarn_structure/scan_stop.hpp>
#include <quarn_voxel/cell_replay.hpp>
#include <quarn_voxel/volume.hpp>

namespace quarn_worldserver {

using quarn_voxel::Volume;
using quarn_voxel::VolumeId;

/// One body split off the terrain.
struct ServerBody {
    std::uint64_t id = 0;
    VolumeId volume;
};

/// Why a cut was not made.
struct CutError {
    /// The request is not a Use.
    struct NotACut {
        friend bool operator==(const NotACut&, const NotACut&) = default;
    };
    struct UnknownBody {
        std::uint64_t entity = 0;
        friend bool operator==(const UnknownBody&, const UnknownBody&) = default;
    };
    /// A cut without a centre whose aim reaches no solid terrain cell.
    struct AimMissesTerrain {
        friend bool operator==(const AimMissesTerrain&, const AimMissesTerrain&) = default;
    };
    /// The voxel core refused an operation of the cut.
    struct Replay {
        quarn_voxel::CellReplayError error;
        friend bool operator==(const Replay&, const Replay&) = default;
    };
    struct SplitBaselineNotBuilt {
        VolumeId volume;
        friend bool operator==(const SplitBaselineNotBuilt&, const SplitBaselineNotBuilt&) = default;
    };
    /// An operation kind (its variant index) that cuts never make.
    struct OperationNotProduced {
        std::size_t index = 0;
        friend bool operator==(const OperationNotProduced&, const OperationNotProduced&) = default;
    };
    /// The structure analysis of the cut terrain stopped early.
    struct Structure {
        quarn_structure::ScanStop stop{};
        friend bool operator==(const Structure&, const Structure&) = default;
    };
    /// A split-off body whose baseline blob is larger than one transaction carries.
    struct SplitTooLarge {
        std::uint64_t body = 0;
        std::size_t bytes = 0;
        std::size_t cap = 0;
        friend bool operator==(const SplitTooLarge&, const SplitTooLarge&) = default;
    };
    struct TransactionTooLarge {
        std::size_t budget = 0;
        friend bool operator==(const TransactionTooLarge&, const TransactionTooLarge&) = default;
    };

    std::variant<NotACut, UnknownBody, AimMissesTerrain, Replay, SplitBaselineNotBuilt, OperationNotProduced,
                 Structure, SplitTooLarge, TransactionTooLarge>
        value;

    template <typename T>
    bool is() const {
        return std::holds_alternative<T>(value);
    }
    /// "only cuts are supported", "unknown body 99", "the aim meets no terrain", the voxel core's
    /// text, "the cut does not fit one transaction of 60000 bytes" and alike.
    std::string message() const;
    friend bool operator==(const CutError&, const CutError&) = default;
};

class ServerWorld {
public:
    /// The terrain volume's id, as the client's fixed scenes use it.
    static constexpr VolumeId kTerrainVolume{1};
    /// Body ids start here; player ids have their top 16 bits set, bodies never do.
    static constexpr std::uint64_t kFirstBody = 1001;

    /// The fixture scene of that canonical name ("bridge-cut", ...); none for an unknown name.
    static std::optional<ServerWorld> from_scene(std::string_view scene);
    /// Cells at or below the lowest solid row of `terrain` count as the ground.
    explicit ServerWorld(Volume terrain);

    /// Computes one cut (a ball of air at the request's brush; a body target cuts that body),
    /// applies it here and returns the transaction that repeats it on a replica: the brush, then
    /// per detached part of the terrain its removal, the split and its cells (inline as a split
    /// baseline when the cell runs would not fit one record). Errors: NotACut, UnknownBody,
    /// AimMissesTerrain, Replay, Structure, SplitTooLarge, TransactionTooLarge, and
    /// SplitBaselineNotBuilt or OperationNotProduced for operations this world never makes.
    std::expected<quarn_protocol::TopologyTransaction, CutError> cut(const quarn_protocol::ActionRequest& request,
                                                                     std::uint64_t tick);

    /// The canonical topology hash over every volume with its owner.
    quarn_protocol::Digest32 world_hash() const;
    /// The topology digest of one volume (zero digest when it does not exist).
    quarn_protocol::Digest32 volume_hash(VolumeId volume) const;

    /// Every volume, terrain first (ids ascending), with uniform or dense bricks.
    quarn_protocol::BaselineWorld baseline(std::uint64_t tick) const;
    /// The bricks that repair requests name, as a geometry patch; bricks or volumes this world does
    /// not hold are left out; none when nothing is left.
    std::optional<quarn_protocol::BaselineWorld> repair_patch(std::span<const quarn_protocol::RepairRequest> requests,
                                                              std::uint64_t tick) const;

    const std::map<VolumeId, Volume>& volumes() const { return m_volumes; }
    const std::vector<ServerBody>& bodies() const { return m_bodies; }
    /// The body owning a volume; 0 for the terrain (and unknown volumes).
    std::uint64_t owner(VolumeId volume) const;
    /// The latest brick revision of a volume (next revision - 1), 0 when absent.
    std::uint64_t latest_revision(VolumeId volume) const;
    std::int64_t support_row() const { return m_support_row; }

private:
    std::map<VolumeId, Volume> m_volumes;
    std::map<VolumeId, std::uint64_t> m_owners;
    std::vector<ServerBody> m_bodies;
    std::int64_t m_support_row = 0;
    std::uint64_t m_next_transaction = 1;
    std::uint64_t m_next_body = kFirstBody;
    std::uint64_t m_next_volume = 2;
};

using quarn_server::baseline_brick;
using quarn_server::baseline_volume;

} // namespace quarn_worldserver
