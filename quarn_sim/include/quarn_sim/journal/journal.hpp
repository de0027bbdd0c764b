#pragma once
// The world's journal of published commits, and the result one commit hands to the driver. The
// journal only grows: entries are never changed once appended and the high-water mark only rises.

#include <cstdint>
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

class Journal {
public:
    /// Stops the thread with "journal sequences must strictly increase: JournalSeq(N) after
    /// high-water M" when the mark is not 0 and the entry's sequence is not above it.
    void append(JournalEntry entry);

    const std::vector<JournalEntry>& entries() const { return m_entries; }
    /// The sequence of the last appended entry; 0 while the journal is empty.
    quarn_core::JournalSeq high_water() const { return m_high_water; }

private:
    std::vector<JournalEntry> m_entries;
    quarn_core::JournalSeq m_high_water;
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
