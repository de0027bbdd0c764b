#pragma once
// The world's journal of published commits, and the result one commit hands to the driver.
// Entries are never changed once appended and the high-water mark only rises. The journal holds
// the newest commits only: no peer asks for a commit again (a repair is answered from the world's
// bricks, a late joiner from a baseline of the world as it is), so a world that is played for a
// week keeps a journal of the same size as one played for an hour.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <quarn_core/ids.hpp>
#include <quarn_protocol/attachments.hpp>
#include <quarn_protocol/baseline_world.hpp>
#include <quarn_protocol/input_records.hpp>
#include <quarn_protocol/topology_transaction.hpp>
#include <quarn_voxel/cell.hpp>

namespace quarn_sim {

struct JournalEntry {
    quarn_protocol::TopologyTransaction transaction;
    std::vector<quarn_protocol::MotionSnapshot> motion_snapshots;
    /// Present only after a bulk split.
    std::optional<quarn_protocol::AttachmentSet> attachments;
    quarn_core::JournalSeq journal_seq;
};

/// How many of the newest commits a world's journal holds: at the players' rate of a busy world
/// (some 25 commits a second) about the last forty seconds.
inline constexpr std::size_t kJournalKept = 1024;

class Journal {
public:
    /// A journal that holds the newest `kept` entries (at least one).
    explicit Journal(std::size_t kept = kJournalKept);

    /// Stops the thread with "journal sequences must strictly increase: JournalSeq(N) after
    /// high-water M" when the mark is not 0 and the entry's sequence is not above it. Past the
    /// journal's size the oldest entry goes.
    void append(JournalEntry entry);

    /// The newest entries, oldest first.
    const std::deque<JournalEntry>& entries() const { return m_entries; }
    /// The sequence of the last appended entry; 0 while nothing was appended.
    quarn_core::JournalSeq high_water() const { return m_high_water; }
    std::size_t kept() const { return m_kept; }

private:
    std::deque<JournalEntry> m_entries;
    quarn_core::JournalSeq m_high_water;
    std::size_t m_kept;
};

/// What one successful commit gives its driver.
struct CommittedEdit {
    std::uint64_t tick = 0;
    std::uint64_t commit_counter = 0;
    quarn_protocol::TopologyTransaction transaction;
    /// The child bodies, in the order of the children and of their split ops.
    std::vector<quarn_core::EntityId> children;
    std::uint64_t transaction_id = 0;
    quarn_core::JournalSeq journal_seq;
    /// The baseline of a bulk split, kept apart so that the result moves cheaply.
    std::unique_ptr<quarn_protocol::BaselineWorld> split_baseline;
    /// The cells of each material a carve turned to air, and the open cells a fill made solid,
    /// both as the commit found them.
    std::map<quarn_voxel::MaterialId, std::uint64_t> removed_materials;
    std::uint64_t filled_cells = 0;
    bool detached_any = false;
};

} // namespace quarn_sim
