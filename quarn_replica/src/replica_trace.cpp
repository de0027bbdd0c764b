/*
 * Renders a topology transaction as one debug log entry, setting each brick the server expected
 * beside what the replica holds for it. trace_transaction builds the list of operation names and
 * the list of brick lines as text and logs both with the transaction's id and tick. Nothing in the
 * replica is changed.
 */
#include "replica_trace.hpp"

#include <string>

#include <fmt/format.h>

#include <quarn_core/log.hpp>

#include "quarn_replica/transaction_ops.hpp"

namespace quarn_replica {

// Loaded content takes precedence; the retained digest is looked up only when the volume, the slot
// or its content is missing, and "absent" remains when neither is found.
std::string logical_brick_line(const Replica& replica, const quarn_protocol::BrickRevision& entry) {
    std::string local = "absent";
    const auto volume = replica.volumes().find(entry.volume);
    const quarn_voxel::BrickSlot* slot =
        volume == replica.volumes().end() ? nullptr : volume->second.find_slot(entry.brick);
    if (slot && slot->is_loaded())
        local = fmt::format("resident {}", slot->brick()->revision());
    else if (const auto digest = replica.volume_digests(entry.volume).get(entry.brick))
        local = fmt::format("digest {}", *digest);
    return fmt::format("{}@{} local={}", entry.brick, entry.revision, local);
}

std::vector<std::string> logical_brick_lines(const Replica& replica,
                                             std::span<const quarn_protocol::BrickRevision> entries) {
    std::vector<std::string> lines;
    lines.reserve(entries.size());
    for (const auto& entry : entries)
        lines.push_back(logical_brick_line(replica, entry));
    return lines;
}

// Both lists are formatted before the log macro is reached, which is why the level is checked by
// the caller.
void trace_transaction(const Replica& replica, const quarn_protocol::TopologyTransaction& transaction) {
    std::string ops = "[";
    for (std::size_t i = 0; i < transaction.ops.size(); ++i)
        ops += fmt::format("{}\"{}\"", i == 0 ? "" : ", ", op_kind_name(transaction.ops[i]));
    ops += "]";

    std::string before = "[";
    const std::vector<std::string> lines = logical_brick_lines(replica, transaction.before);
    for (std::size_t i = 0; i < lines.size(); ++i)
        before += fmt::format("{}\"{}\"", i == 0 ? "" : ", ", lines[i]);
    before += "]";

    QUARN_LOG_DEBUG(kTraceTarget, "applying topology transaction", quarn_core::log::kv("tx", transaction.id),
                    quarn_core::log::kv("tick", transaction.tick), quarn_core::log::kv("ops", ops),
                    quarn_core::log::kv("before", before));
}

} // namespace quarn_replica
