#pragma once
// What the world keeps for the edit pipeline's commit: its identity, the counters commits hand
// out, the fence a prepared commit checks before publication, the per-volume topology digest
// memos and the one cached warm structure index.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <quarn_core/ids.hpp>
#include <quarn_physics/body_fence.hpp>
#include <quarn_protocol/canonical.hpp>
#include <quarn_structure/structure_index.hpp>
#include <quarn_voxel/cell.hpp>
#include <quarn_voxel/edit_plan.hpp>

#include <quarn_sim/body_record.hpp>

namespace quarn_sim {

/// Made once per world; two fences belong to the same world exactly when they hold the same one.
struct WorldIdentity {};

/// The next identifiers that commits hand out. Entities and transactions start at 1 (0 is
/// reserved), volumes at 2 (1 is the terrain's), journal sequences at 1.
struct IdCounters {
    std::uint64_t next_entity_id = 1;
    std::uint64_t next_volume_id = 2;
    std::uint64_t next_transaction_id = 1;
    std::uint64_t next_journal_seq = 1;
    friend constexpr bool operator==(const IdCounters&, const IdCounters&) = default;
};

/// One listed terrain brick as a fence saw it.
struct FenceBrick {
    enum class State : std::uint8_t { NoCollider = 0, Collider = 1, NoEntry = 2 };
    quarn_voxel::BrickCoord coord;
    /// Meaningless for NoEntry.
    BodyId body = 0;
    /// Meaningless for NoEntry.
    std::uint64_t revision = 0;
    State state = State::NoEntry;
    friend constexpr bool operator==(const FenceBrick&, const FenceBrick&) = default;
};

/// The world state a prepared commit depends on.
struct CommitFence {
    quarn_physics::BodyFence bodies;
    std::vector<FenceBrick> bricks;
    quarn_core::VolumeId volume;
    std::optional<quarn_core::EntityId> entity;
    BodyId body = 0;
    std::uint64_t change_stamp = 0;
    std::uint8_t fenced = 0;
    std::uint64_t collider_revision = 0;
    std::shared_ptr<const WorldIdentity> token;
    IdCounters ids;
    std::uint64_t topology_epoch = 0;
    std::array<double, 3> origin{};
    std::uint64_t stamp = 0;
    /// Whether the terrain had per-brick colliders.
    bool per_brick = false;
};

/// The cached warm structure index and the key it is valid for.
struct WarmStructureIndex {
    /// The edit outcome that the index has not seen yet.
    std::optional<quarn_voxel::EditOutcome> pending;
    quarn_core::VolumeId volume;
    std::uint64_t change_stamp = 0;
    std::shared_ptr<const quarn_structure::StructureIndex> index;
    std::uint64_t topology_epoch = 0;
    std::uint64_t structure_scan_param = 0;
};

/// The per-volume topology digest memos behind their own mutex, so that a digest can be taken
/// through a shared reference to the world. Moving is for the owning thread only: the moved-to
/// cache gets a fresh mutex.
class TopologyCache {
public:
    TopologyCache() = default;
    TopologyCache(TopologyCache&& other) noexcept : m_memos(std::move(other.m_memos)) {}
    TopologyCache& operator=(TopologyCache&& other) noexcept {
        m_memos = std::move(other.m_memos);
        return *this;
    }
    TopologyCache(const TopologyCache&) = delete;
    TopologyCache& operator=(const TopologyCache&) = delete;

    /// Runs `use` on the memo of `volume` (created empty) with the mutex held.
    template <typename F>
    decltype(auto) with_memo(quarn_core::VolumeId volume, F&& use) const {
        const std::lock_guard lock(m_mutex);
        return std::forward<F>(use)(m_memos[volume]);
    }

    /// Forgets the memo of a volume that left the world.
    void drop(quarn_core::VolumeId volume) {
        const std::lock_guard lock(m_mutex);
        m_memos.erase(volume);
    }
    /// Whether a memo of `volume` is kept.
    bool holds(quarn_core::VolumeId volume) const {
        const std::lock_guard lock(m_mutex);
        return m_memos.contains(volume);
    }

private:
    mutable std::mutex m_mutex;
    mutable std::map<quarn_core::VolumeId, quarn_protocol::ChunkDigestMemo> m_memos;
};

} // namespace quarn_sim
