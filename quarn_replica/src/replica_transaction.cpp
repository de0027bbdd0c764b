// Applying topology transactions: idempotency, the three stores of held transactions, repairs
// and the all-or-nothing commit of the operations' working copies.

#include <algorithm>

#include <fmt/format.h>

#include <quarn_core/expect.hpp>
#include <quarn_core/log.hpp>
#include <quarn_protocol/attachments.hpp>

#include "quarn_replica/replica.hpp"
#include "quarn_replica/transaction_ops.hpp"
#include "replica_retained.hpp"
#include "replica_trace.hpp"

namespace quarn_replica {

namespace {

using quarn_protocol::TopologyOp;
using quarn_protocol::TopologyTransaction;
using Outcome = TransactionOutcome;

Outcome rejected(std::string reason) { return {Outcome::Rejected{std::move(reason)}}; }

// Yields the transfer an operation draws its payload from; only the two bulk kinds have one.
std::optional<std::uint64_t> bulk_transfer_of(const TopologyOp& op) {
    if (const auto* s = std::get_if<TopologyOp::BulkSplitBaseline>(&op.value))
        return s->transfer;
    if (const auto* p = std::get_if<TopologyOp::BulkSourcePatch>(&op.value))
        return p->transfer;
    return std::nullopt;
}

// The first transfer in operation order decides both what the transaction waits for and which
// payload apply_now hands to the operations.
std::optional<std::uint64_t> first_bulk_transfer(const TopologyTransaction& transaction) {
    for (const TopologyOp& op : transaction.ops)
        if (const auto transfer = bulk_transfer_of(op))
            return transfer;
    return std::nullopt;
}

// A held transaction that can't be hashed counts as different, so the caller treats it as a
// conflict.
bool same_payload(const TopologyTransaction& held, const Digest32& replay) {
    const auto hash = quarn_protocol::replay_hash(held);
    return hash && *hash == replay;
}

// Sharing a result volume is what forces two transactions to be applied in ID order.
bool shares_result_volume(const TopologyTransaction& a, const TopologyTransaction& b) {
    for (const auto& x : a.result_hashes)
        for (const auto& y : b.result_hashes)
            if (x.volume == y.volume)
                return true;
    return false;
}

// Operations with a source touch two volumes, and either one counts. The compile-time test lets
// one visitor serve kinds that lack the field.
bool names_volume(const TopologyOp& op, VolumeId volume) {
    return std::visit(
        [&](const auto& o) {
            if constexpr (requires { o.source; })
                return o.source == volume || o.volume == volume;
            else
                return o.volume == volume;
        },
        op.value);
}

// A missing volume, a missing slot and an unloaded slot all give nullopt; callers then fall back
// on the retained digests.
std::optional<quarn_voxel::Revision> resident_revision(const VolumeMap& volumes, VolumeId volume, BrickCoord brick) {
    const auto it = volumes.find(volume);
    if (it == volumes.end())
        return std::nullopt;
    const quarn_voxel::BrickSlot* slot = it->second.find_slot(brick);
    if (!slot || !slot->is_loaded())
        return std::nullopt;
    return slot->brick()->revision();
}

} // namespace

// The result runs parallel to the input: element i answers requested[i], with nullopt for a brick
// that isn't resident.
std::vector<std::optional<quarn_voxel::Revision>>
requested_brick_revisions(const VolumeMap& volumes, std::span<const quarn_protocol::BrickRevision> requested) {
    std::vector<std::optional<quarn_voxel::Revision>> out;
    out.reserve(requested.size());
    for (const auto& entry : requested)
        out.push_back(resident_revision(volumes, entry.volume, entry.brick));
    return out;
}

// Stores the transaction until its bricks are repaired and returns the requests to send now. The
// bound applies only to new IDs: with a bound of 4 and 4 held, a fifth ID is rejected, while any
// of the four may be held again. allow_repair_request may filter out items, so Held with an empty
// list means the transaction is still waiting but nothing is to be asked for this time.
TransactionOutcome Replica::hold_for_repair(const TopologyTransaction& transaction, std::vector<RepairItem> items) {
    if (!m_repair_held.contains(transaction.id) && m_repair_held.size() >= m_settings.max_patch_waiting)
        return rejected(fmt::format("{} transactions are waiting for repair patches; the bound is {}",
                                    m_repair_held.size(), m_settings.max_patch_waiting));
    m_repair_held.insert_or_assign(transaction.id, transaction);
    std::vector<RepairItem> kept;
    kept.reserve(items.size());
    for (RepairItem& item : items)
        if (allow_repair_request(item))
            kept.push_back(std::move(item));
    return {Outcome::Held{std::move(kept)}};
}

// Decides whether a transaction is rejected, a duplicate, held or applied. Identity checks come
// first, then the catalogue queue, ordering behind held transactions, a missing bulk payload, and
// last the comparison of the before list with local bricks. Held transactions come back through
// this same method, so each step must tolerate meeting a transaction that is already in a store.
TransactionOutcome Replica::apply_transaction(const TopologyTransaction& transaction) {
    const auto replay = quarn_protocol::replay_hash(transaction);
    if (!replay)
        return rejected("invalid transaction: " + replay.error().message());
    const std::uint64_t id = transaction.id;

    // An ID stands for exactly one payload: the same hash again is a harmless replay, another hash
    // is an error.
    if (const auto applied = m_applied_transactions.find(id); applied != m_applied_transactions.end())
        return applied->second == *replay ? Outcome{Outcome::Duplicate{}}
                                          : rejected("transaction ID reused with different payload");

    // The same rule covers transactions not yet applied, so all three stores are searched before
    // anything is recorded.
    const auto conflicts = [&](const HeldTransaction& held) { return held.id == id && !same_payload(held, *replay); };
    bool held_conflict = std::any_of(m_catalogue_queue.begin(), m_catalogue_queue.end(), conflicts);
    if (const auto it = m_repair_held.find(id); it != m_repair_held.end())
        held_conflict = held_conflict || conflicts(it->second);
    for (const auto& [transfer, held] : m_bulk_held)
        held_conflict = held_conflict || conflicts(held);
    if (held_conflict)
        return rejected("held transaction ID reused with different payload");

    // A transfer belongs to one transaction ID. Without this check the insert into m_bulk_held
    // below would overwrite the transaction already waiting for it.
    for (const TopologyOp& op : transaction.ops)
        if (const auto transfer = bulk_transfer_of(op))
            if (const auto it = m_bulk_held.find(*transfer); it != m_bulk_held.end() && it->second.id != id)
                return rejected("bulk transfer is already bound to another transaction");

    // Both marks advance for held transactions too, but not for ones rejected or found to be
    // applied above. Taking the maximum keeps a late arrival from moving them back.
    m_latest_tick = std::max(m_latest_tick, transaction.tick);
    m_latest_sequence = m_latest_sequence ? std::max(*m_latest_sequence, transaction.seq) : transaction.seq;

    // While the catalogue is pending nothing is compared with local bricks; transactions queue in
    // order of arrival. A queued ID is a plain duplicate here, since differing payloads were
    // rejected above.
    if (m_catalogue_pending) {
        if (std::any_of(m_catalogue_queue.begin(), m_catalogue_queue.end(),
                        [&](const HeldTransaction& held) { return held.id == id; }))
            return {Outcome::Duplicate{}};
        if (m_catalogue_queue.size() >= m_settings.max_catalogue_held)
            return rejected(fmt::format("{} transactions are waiting for the terrain catalogue; the bound is {}",
                                        m_catalogue_queue.size(), m_settings.max_catalogue_held));
        m_catalogue_queue.push_back(transaction);
        return {Outcome::Held{}};
    }

    // With transaction 7 held and naming volume 3 in its results, an arriving 9 that also names
    // volume 3 must wait, as its hash builds on 7's outcome. The comparison is strict, so a held
    // transaction never blocks its own retry.
    const auto behind_held = [&](const HeldTransaction& held) {
        return held.id < id && shares_result_volume(held, transaction);
    };
    bool ordered_behind = std::any_of(m_repair_held.begin(), m_repair_held.end(),
                                      [&](const auto& entry) { return behind_held(entry.second); });
    ordered_behind = ordered_behind || std::any_of(m_bulk_held.begin(), m_bulk_held.end(),
                                                   [&](const auto& entry) { return behind_held(entry.second); });
    if (ordered_behind) {
        // Repairs can be requested while waiting, but only for evicted bricks whose retained
        // digest is no newer than the revision expected. Resident bricks are left out, even at an
        // older revision.
        std::vector<RepairItem> items;
        for (const auto& entry : transaction.before) {
            if (resident_revision(m_volumes, entry.volume, entry.brick))
                continue;
            const auto retained = m_retained_digests.find(entry.volume);
            if (retained == m_retained_digests.end())
                continue;
            if (const auto digest = retained->second.get(entry.brick); digest && digest->revision <= entry.revision)
                items.push_back(repair_item(entry.volume, entry.brick, entry.revision.value, digest->revision.value));
        }
        return hold_for_repair(transaction, std::move(items));
    }

    // The operations can't run without their payload, so the transaction is stored under its
    // transfer until accept_bulk_transfer delivers it.
    if (const auto transfer = first_bulk_transfer(transaction); transfer && !m_bulk_payloads.contains(*transfer)) {
        m_bulk_held.insert_or_assign(*transfer, transaction);
        while (m_bulk_held.size() > m_settings.max_patch_waiting) {
            const auto dropped = m_bulk_held.begin();
            QUARN_LOG_WARN(kLogTarget, "dropping a transaction held for a bulk transfer; the store is full",
                           quarn_core::log::kv("tx", dropped->second.id),
                           quarn_core::log::kv("transfer", dropped->first));
            m_bulk_held.erase(dropped);
        }
        return {Outcome::HeldForBulk{*transfer}};
    }

    if (quarn_core::log::enabled(quarn_core::log::Level::Debug, kTraceTarget))
        trace_transaction(*this, transaction);

    // Sorts the before list into bricks that match, need repair or are already newer. For an entry
    // at revision 5, a resident brick at 5 matches, one at 3 yields a repair item carrying 5 and
    // 3, and one at 6 is behind.
    std::vector<RepairItem> items;
    bool behind = false;
    std::size_t matches = 0;
    std::size_t behind_entries = 0;
    std::vector<RepairItem> match_items;
    for (const auto& entry : transaction.before) {
        if (const auto revision = resident_revision(m_volumes, entry.volume, entry.brick)) {
            if (*revision == entry.revision) {
                ++matches;
                match_items.push_back(repair_item(entry.volume, entry.brick, revision->value, revision->value));
            } else if (*revision < entry.revision) {
                items.push_back(repair_item(entry.volume, entry.brick, entry.revision.value, revision->value));
            } else {
                behind = true;
                ++behind_entries;
            }
            continue;
        }
        const auto retained = m_retained_digests.find(entry.volume);
        const auto digest = retained == m_retained_digests.end() ? std::nullopt : retained->second.get(entry.brick);
        // A retained digest holds no cells to edit, so even an equal revision needs a repair; only
        // a newer one counts as behind.
        if (digest) {
            if (digest->revision > entry.revision) {
                behind = true;
                ++behind_entries;
            } else {
                items.push_back(repair_item(entry.volume, entry.brick, entry.revision.value, digest->revision.value));
            }
        } else if (entry.revision.value != 0) {
            // Neither resident nor retained, yet the server had it; revision 0 is a new brick.
            items.push_back(repair_item(entry.volume, entry.brick, entry.revision.value, 0));
        }
    }

    bool split_only = false;
    // One brick in need of repair holds the whole transaction, whatever the other entries say.
    if (!items.empty())
        return hold_for_repair(transaction, std::move(items));
    // With three entries, three newer bricks mean the edit is already contained here. Two newer
    // and one matching mean a mixed state, so the matching brick is requested again. Two newer and
    // one new brick fall through to a normal apply.
    if (behind) {
        if (behind_entries == transaction.before.size()) {
            // Even when every brick is newer, a volume the transaction creates may be absent here;
            // then only the operations kept by split_only_ops run, instead of reporting a
            // duplicate.
            if (!creates_missing_volume(transaction.ops, m_volumes)) {
                m_applied_transactions.insert_or_assign(id, *replay);
                m_repair_held.erase(id);
                return {Outcome::Duplicate{}};
            }
            split_only = true;
        } else if (matches > 0) {
            return hold_for_repair(transaction, std::move(match_items));
        }
        // Only new bricks besides the newer ones: applied normally.
    }
    return apply_now(transaction, *replay, split_only);
}

// Runs the operations on copies and commits only after each checked result hash agrees. Every
// return before the commit leaves the volumes, retained digests and recent edits as they were; a
// hash mismatch may still add the transaction to the repair store.
TransactionOutcome Replica::apply_now(const TopologyTransaction& transaction, const Digest32& replay,
                                      bool split_only) {
    const auto terrain = m_volumes.find(m_terrain_volume_id);
    if (terrain == m_volumes.end())
        return rejected("replica has no terrain volume");

    VolumeMap working = m_volumes;
    CreatedPairs created;
    const auto transfer = first_bulk_transfer(transaction);
    const std::vector<quarn_protocol::BaselineVolume>* payload = nullptr;
    if (transfer)
        if (const auto it = m_bulk_payloads.find(*transfer); it != m_bulk_payloads.end())
            payload = &it->second;

    // Declared outside the branch because the span below points into it for the rest of the
    // method.
    std::vector<TopologyOp> filtered;
    std::span<const TopologyOp> ops = transaction.ops;
    if (split_only) {
        filtered = split_only_ops(transaction.ops);
        ops = filtered;
    }
    const OpsContext context{terrain->second.cell_size_code(), payload, split_only ? &m_retained_digests : nullptr,
                             m_terrain_volume_id, &m_volume_owners, &m_body_volumes, m_cell_scratch.get()};
    if (auto applied = apply_transaction_ops(ops, working, created, context); !applied)
        return rejected(applied.error().message());

    // Must run while m_volumes still holds the state from before the transaction; the result stays
    // in a copy until the commit.
    RecentCellEdits edits = m_recent_cell_edits;
    const TransactionCellChanges changed = edits.record_transaction(ops, m_volumes, m_terrain_volume_id);

    // The retained digests are brought in line with the working volumes before hashing, because
    // topology_digest reads both together.
    RetainedMap working_retained = m_retained_digests;
    for (auto& [id, digests] : working_retained)
        if (const auto volume = working.find(id); volume != working.end() && !digests.empty())
            digests.forget_volume(volume->second);

    // Bodies made by this transaction are registered only at commit, so until then their owner has
    // to be looked up here.
    const auto created_body = [&](VolumeId volume) -> std::optional<std::uint64_t> {
        for (const auto& [child, body] : created)
            if (child == volume)
                return body;
        return std::nullopt;
    };
    for (const auto& expected : transaction.result_hashes) {
        const VolumeId volume_id = expected.volume;
        // In this mode the existing bricks are newer than the transaction, so its hashes for
        // existing volumes no longer describe them; only the created volumes are checked.
        if (split_only && !created_body(volume_id))
            continue;
        std::optional<std::uint64_t> owner;
        if (const auto it = m_volume_owners.find(volume_id); it != m_volume_owners.end())
            owner = it->second;
        else
            owner = created_body(volume_id);
        if (!owner)
            return rejected(fmt::format("result hash names unknown volume {}", volume_id.value));
        const auto volume = working.find(volume_id);
        if (volume == working.end())
            return rejected(fmt::format("result hash names missing volume {}", volume_id.value));
        Digest32 digest;
        {
            // The lock spans the whole computation because the digest works on the cache entry
            // itself; the value is copied out before it is released.
            std::lock_guard lock(m_topology_digest_cache->mutex);
            auto computed = quarn_protocol::topology_digest(
                m_topology_digest_cache->volumes[volume_id], volume->second,
                digests_in(working_retained, volume_id), owner);
            QUARN_EXPECT(computed.has_value(), "logical volume: resident/evicted digest invariant holds");
            digest = *computed;
        }
        if (digest == expected.digest)
            continue;

        const auto committed_retained = m_retained_digests.find(volume_id);
        const std::string reason = fmt::format(
            "result hash mismatch for volume {} (tx {} tick {}: {} ops, {} before, {} evicted bricks in volume)",
            volume_id.value, transaction.id, transaction.tick, transaction.ops.size(), transaction.before.size(),
            committed_retained == m_retained_digests.end() ? 0 : committed_retained->second.total());
        // Repair needs bricks to ask for and a volume that existed before the transaction. A
        // mismatch in a newly created volume, or with an empty before list, is therefore rejected.
        if (transaction.before.empty() || !m_volumes.contains(volume_id))
            return rejected(reason);
        std::vector<RepairItem> items;
        items.reserve(transaction.before.size());
        // Revisions come from the committed volumes, not the working copy, so the requests state
        // what the replica really has. A brick that isn't resident is sent as 0.
        const auto known = requested_brick_revisions(m_volumes, transaction.before);
        for (std::size_t i = 0; i < transaction.before.size(); ++i) {
            const auto& entry = transaction.before[i];
            items.push_back(
                repair_item(entry.volume, entry.brick, entry.revision.value, known[i] ? known[i]->value : 0));
        }
        Outcome outcome = hold_for_repair(transaction, std::move(items));
        // The warning appears only when a repair actually goes out; a retry whose items were all
        // filtered stays quiet.
        if (const auto* held = outcome.get<Outcome::Held>(); held && !held->repairs.empty())
            QUARN_LOG_WARN(kLogTarget, "result hash mismatch; repairing the transaction's bricks instead of dropping it",
                           quarn_core::log::kv("reason", reason));
        return outcome;
    }

    bool terrain_named = false;
    for (const TopologyOp& op : ops)
        terrain_named = terrain_named || names_volume(op, m_terrain_volume_id);
    // The commit starts here, and no later step can reject. The volumes go in first, so the bodies
    // registered below already find theirs.
    m_volumes = std::move(working);
    m_retained_digests = std::move(working_retained);
    m_recent_cell_edits = std::move(edits);
    m_cell_changes.push(changed);
    for (const auto& [child, body] : created)
        register_body(body, child);
    // From now on a replay of this ID is answered by the lookup at the start of apply_transaction.
    m_applied_transactions.insert_or_assign(transaction.id, replay);
    if (terrain_named)
        raise_change_stamp();
    m_repair_held.erase(transaction.id);
    if (transfer) {
        m_bulk_held.erase(*transfer);
        m_bulk_payloads.erase(*transfer);
    }
    for (const auto& entry : transaction.before)
        m_repair_backoff.erase({entry.volume, entry.brick});

    // Bodies whose volume is gone or has no solid cell left are collected first, because
    // forget_body alters the motion records walked here.
    std::vector<std::uint64_t> removed;
    for (const auto& [body, ring] : m_motion.body_motion()) {
        const auto volume = m_volumes.find(ring.volume_id);
        if (volume == m_volumes.end() || count_solid_cells(volume->second) == 0)
            removed.push_back(body);
    }
    for (const std::uint64_t body : removed)
        forget_body(body);

    Outcome::Applied applied;
    applied.transaction_id = transaction.id;
    applied.removed_bodies = std::move(removed);
    for (const auto& [child, body] : created)
        applied.created_bodies.push_back(body);
    // Motion that arrived before its body existed can be taken up now that the body is registered.
    resume_deferred_motion(applied.created_bodies);
    return {std::move(applied)};
}

// The two maps are inverses of each other and must change together, along with the motion entry.
void Replica::register_body(std::uint64_t body, VolumeId volume) {
    m_volume_owners.insert_or_assign(volume, body);
    m_body_volumes.insert_or_assign(body, volume);
    m_motion.add_body(body, volume);
}

// Drops the volume, both mappings and the motion. The ID goes into m_removed_bodies even if the
// body was never registered, so body_status reports it as removed from then on.
void Replica::forget_body(std::uint64_t body) {
    const auto it = m_body_volumes.find(body);
    if (it != m_body_volumes.end()) {
        m_volumes.erase(it->second);
        m_volume_owners.erase(it->second);
        m_body_volumes.erase(it);
    }
    m_motion.remove_body(body);
    m_removed_bodies.insert(body);
}

// Removal outranks any mapping. A known body reports its last used revision: a next revision of 8
// gives 7, and 0 stays 0 instead of wrapping around.
BodyStatus Replica::body_status(std::uint64_t body) const {
    if (m_removed_bodies.contains(body))
        return BodyStatus::removed();
    const auto it = m_body_volumes.find(body);
    if (it == m_body_volumes.end())
        return BodyStatus::unknown();
    const auto volume = m_volumes.find(it->second);
    if (volume == m_volumes.end())
        return BodyStatus::known(0);
    const std::uint64_t next = volume->second.next_revision();
    return BodyStatus::known(next == 0 ? 0 : next - 1);
}

// Ages are measured against m_latest_tick, which apply_transaction has already advanced. Pruning
// runs even when no body was created.
void Replica::resume_deferred_motion(std::span<const std::uint64_t> created_bodies) {
    const std::uint64_t max_age = m_settings.deferred_motion_max_age_ticks;
    for (const std::uint64_t body : created_bodies)
        if (const auto entry = m_motion.take_deferred(body, m_latest_tick, max_age))
            record_body_motion(*entry);
    prune_deferred_motion();
}

// Offers each repair-held transaction to apply_transaction once and reports every outcome. The IDs
// are collected beforehand because applying adds and removes entries of m_repair_held.
TransactionResults Replica::drain_held_transactions() {
    std::vector<std::uint64_t> ids;
    ids.reserve(m_repair_held.size());
    for (const auto& [id, held] : m_repair_held)
        ids.push_back(id);
    TransactionResults results;
    for (const std::uint64_t id : ids) {
        const auto it = m_repair_held.find(id);
        if (it == m_repair_held.end())
            continue;
        // A copy is needed: apply_now erases the held entry and goes on reading the transaction
        // afterwards.
        const HeldTransaction copy = it->second;
        Outcome outcome = apply_transaction(copy);
        // Any outcome but Held ends the wait in this store, including a rejection or a move to the
        // bulk store.
        if (!outcome.is<Outcome::Held>())
            m_repair_held.erase(id);
        results.emplace_back(id, std::move(outcome));
    }
    return results;
}

// Stores the payload first, so that the retry of a waiting transaction gets past the
// missing-payload check. If nothing is waiting yet, the payload stays until a transaction naming
// it is applied.
TransactionResults Replica::accept_bulk_transfer(std::uint64_t transfer_id,
                                                 std::vector<quarn_protocol::BaselineVolume> payload) {
    m_bulk_payloads.insert_or_assign(transfer_id, std::move(payload));
    TransactionResults results;
    const auto it = m_bulk_held.find(transfer_id);
    if (it == m_bulk_held.end())
        return results;
    const HeldTransaction copy = it->second;
    Outcome outcome = apply_transaction(copy);
    // A result of Held also leaves this store, since hold_for_repair has put the transaction into
    // m_repair_held; its payload is kept for that later retry.
    if (!outcome.is<Outcome::HeldForBulk>())
        m_bulk_held.erase(transfer_id);
    // Only these outcomes settle the transaction, so only then can those ordered behind it move
    // on: if 7 waited for the transfer and 9 shares its volume, 9 is retried right after 7.
    const bool drain = outcome.is<Outcome::Applied>() || outcome.is<Outcome::Duplicate>();
    results.emplace_back(copy.id, std::move(outcome));
    if (drain)
        for (auto& result : drain_held_transactions())
            results.push_back(std::move(result));
    return results;
}

} // namespace quarn_replica
