// The tile side of the snow state: the refresh queue, the known tiles and the cohorts of each
// snow surface.

#include <quarn_sim/snow/snow.hpp>

#include <algorithm>
#include <cstring>
#include <limits>

#include <quarn_core/expect.hpp>
#include <quarn_core/numeric.hpp>

#include "../cell_range.hpp"
#include "snow_walk.hpp"

namespace quarn_sim {

namespace {

using quarn_core::saturating_add;

void put_le(std::uint8_t* out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

} // namespace

// Fixed little-endian layout of x, z, y and generation, the same on any host. Negative coordinates
// wrap to unsigned, so -1 becomes four 0xff bytes.
std::array<std::uint8_t, 16> SnowCohortIdentity::bytes() const {
    std::array<std::uint8_t, 16> out{};
    put_le(out.data(), static_cast<std::uint32_t>(tile_x));
    put_le(out.data() + 4, static_cast<std::uint32_t>(tile_z));
    put_le(out.data() + 8, static_cast<std::uint32_t>(y));
    put_le(out.data() + 12, generation);
    return out;
}

// This is byte order, not numeric order: the low byte comes first, so generation 256 (00 01 00 00)
// sorts before generation 1 (01 00 00 00).
bool snow_identity_less(const SnowCohortIdentity& a, const SnowCohortIdentity& b) {
    return a.bytes() < b.bytes();
}

const std::vector<SnowCohort>* SnowState::cohorts_of(const SnowKey& key) const {
    const auto it = m_cohorts.find(key);
    return it == m_cohorts.end() ? nullptr : &it->second;
}

// Keeps a count per nonzero first tick in the queue; 0 means the entry has none. A count that
// reaches zero is erased, so the map's keys are exactly the ticks in use.
void SnowState::count_first_tick(std::uint64_t first_tick, bool add) {
    if (first_tick == 0)
        return;
    if (add) {
        ++m_queue_first_ticks[first_tick];
        return;
    }
    const auto count = m_queue_first_ticks.find(first_tick);
    QUARN_EXPECT(count != m_queue_first_ticks.end(), "queued snow first tick is counted");
    if (--count->second == 0)
        m_queue_first_ticks.erase(count);
}

// Inserts or replaces a tile's entry, passing the stored one, or nullopt, to the callback. The
// first tick counts are moved along with it, and a new entry ends the tile's time in the pending
// set.
template <typename Update>
void SnowState::upsert_entry(SnowTile tile, const Update& update) {
    auto it = m_queue.lower_bound(tile);
    if (it == m_queue.end() || it->first != tile) {
        const SnowRefreshEntry entry = update(std::nullopt);
        m_queue.emplace_hint(it, tile, entry);
        count_first_tick(entry.first_tick, true);
        m_pending.erase(tile);
    } else {
        const SnowRefreshEntry entry = update(it->second);
        if (entry.first_tick != it->second.first_tick) {
            count_first_tick(it->second.first_tick, false);
            count_first_tick(entry.first_tick, true);
        }
        it->second = entry;
    }
    m_dirty = true;
}

void SnowState::erase_entry(std::map<SnowTile, SnowRefreshEntry>::iterator it) {
    count_first_tick(it->second.first_tick, false);
    m_queue.erase(it);
}

// Used for retries: both ticks only move later, so a stored first tick of 7 survives a call with
// 0. The due tick saturates instead of wrapping round to an early one.
void SnowState::queue_refresh(SnowTile tile, std::uint64_t first_tick, std::uint64_t now) {
    const std::uint64_t due = saturating_add(now, kSnowRetryTicks);
    upsert_entry(tile, [&](std::optional<SnowRefreshEntry> stored) {
        return stored ? SnowRefreshEntry{std::max(stored->first_tick, first_tick), std::max(stored->due_tick, due)}
                      : SnowRefreshEntry{first_tick, due};
    });
}

// A due tick of 0 is due at any time. The first tick is at least 1, since 0 would read as none.
void SnowState::queue_now(SnowTile tile, std::uint64_t now) {
    const std::uint64_t first = std::max<std::uint64_t>(now, 1);
    upsert_entry(tile, [&](std::optional<SnowRefreshEntry> stored) {
        return SnowRefreshEntry{stored ? std::max(stored->first_tick, first) : first, 0};
    });
}

// With first tick 0 a known tile is ignored and a stored retry time is respected: {0, 50} stays
// {0, 50}. A nonzero first tick makes even a known tile due at once, so 8 turns it into {8, 0}.
void SnowState::queue_tile(SnowTile tile, std::uint64_t first_tick) {
    if (first_tick == 0 && m_known.contains(tile))
        return;
    upsert_entry(tile, [&](std::optional<SnowRefreshEntry> stored) {
        if (!stored)
            return SnowRefreshEntry{first_tick, 0};
        return SnowRefreshEntry{std::max(stored->first_tick, first_tick), first_tick != 0 ? 0 : stored->due_tick};
    });
}

// The binary search needs the columns sorted, as queue_unscanned_tiles leaves them.
bool SnowState::covered_by_last_bricks(SnowTile tile) const {
    const std::pair<std::int64_t, std::int64_t> column{tile.x >> 1, tile.z >> 1};
    return std::ranges::binary_search(m_last_columns, column);
}

void SnowState::queue_unscanned_tiles(std::span<const quarn_voxel::BrickCoord> bricks) {
    if (m_disabled)
        return;
    bool touched = false;
    // Goes round upsert_entry because a first tick of 0 needs no counting and the caller already
    // has the position.
    const auto queue_if_unseen = [&](std::map<SnowTile, SnowRefreshEntry>::iterator hint, SnowTile tile) {
        m_queue.emplace_hint(hint, tile, SnowRefreshEntry{0, 0});
        m_pending.erase(tile);
        touched = true;
    };
    // Entries leave the queue only for the known set or through take_due_tiles, which notes the
    // tiles it takes until they are known or queued again. So with the brick list of the last
    // call, only those noted tiles can lack an entry.
    if (m_have_last_bricks && std::ranges::equal(bricks, m_last_bricks)) {
        for (auto it = m_pending.begin(); it != m_pending.end();) {
            // Copies the tile and steps on first, because queueing it erases this element from the
            // pending set.
            const SnowTile tile = *it++;
            if (!covered_by_last_bricks(tile) || m_known.contains(tile))
                continue;
            const auto at = m_queue.lower_bound(tile);
            if (at == m_queue.end() || at->first != tile)
                queue_if_unseen(at, tile);
        }
        if (touched)
            m_dirty = true;
        return;
    }

    // Tiles depend only on the brick column: each column is visited once.
    m_last_columns.clear();
    m_last_columns.reserve(bricks.size());
    for (const quarn_voxel::BrickCoord& b : bricks)
        m_last_columns.emplace_back(b.x, b.z);
    std::ranges::sort(m_last_columns);
    m_last_columns.erase(std::unique(m_last_columns.begin(), m_last_columns.end()), m_last_columns.end());
    // Columns sorted by (bx, bz) give their tiles sorted by (x, z) when each run of one bx yields
    // its even x before its odd x.
    std::vector<SnowTile> tiles;
    tiles.reserve(4 * m_last_columns.size());
    for (auto run = m_last_columns.begin(); run != m_last_columns.end();) {
        const auto run_end = std::find_if(run, m_last_columns.end(), [&](const auto& c) { return c.first != run->first; });
        // For columns (0, 0) and (0, 1) this gives (0, 0) to (0, 3) and then (1, 0) to (1, 3).
        // Swapping the loops would break the order that the merge below needs.
        for (std::int64_t i = 0; i < 2; ++i)
            for (auto it = run; it != run_end; ++it) {
                const auto [bx, bz] = *it;
                // Checked before doubling, which could overflow 64 bits.
                if (bx > INT32_MAX || bx < INT32_MIN || bz > INT32_MAX || bz < INT32_MIN)
                    continue;
                for (std::int64_t j = 0; j < 2; ++j)
                    if (fits_i32(2 * bx + i) && fits_i32(2 * bz + j))
                        tiles.push_back({static_cast<std::int32_t>(2 * bx + i), static_cast<std::int32_t>(2 * bz + j)});
            }
        run = run_end;
    }
    // Sorted tiles walk the known set and the queue once each.
    auto known = m_known.begin();
    // Inserting into a map leaves this iterator valid. The new entry lands just before it, and
    // later tiles are larger, so nothing is passed over.
    auto queued = m_queue.begin();
    for (const SnowTile& tile : tiles) {
        while (known != m_known.end() && *known < tile)
            ++known;
        if (known != m_known.end() && *known == tile)
            continue;
        while (queued != m_queue.end() && queued->first < tile)
            ++queued;
        if (queued == m_queue.end() || queued->first != tile)
            queue_if_unseen(queued, tile);
    }
    if (touched)
        m_dirty = true;
    m_last_bricks.assign(bricks.begin(), bricks.end());
    m_have_last_bricks = true;
}

// Candidates go first, in the caller's order; the walk from the cursor then fills the rest of the
// limit with other due tiles, so those far from players get a turn.
std::vector<SnowDueTile> SnowState::take_due_tiles(std::span<const SnowTile> candidates, std::size_t limit,
                                                   std::uint64_t now) {
    std::vector<SnowDueTile> taken;
    const auto take = [&](std::map<SnowTile, SnowRefreshEntry>::iterator it) {
        taken.push_back({it->first, it->second.first_tick});
        // The tile is now neither queued nor known, so it is noted here for queue_unscanned_tiles
        // to find if no scan settles it.
        if (!m_known.contains(it->first))
            m_pending.insert(it->first);
        erase_entry(it);
    };
    for (const SnowTile& tile : candidates) {
        if (taken.size() >= limit)
            break;
        const auto it = m_queue.find(tile);
        if (it != m_queue.end() && it->second.due_tick <= now)
            take(it);
    }
    if (taken.size() < limit && !m_queue.empty()) {
        // The callback erases the entry it visits, so the walk must not use that iterator
        // afterwards.
        walk_after_cursor(m_queue, m_take_cursor, [&](std::map<SnowTile, SnowRefreshEntry>::iterator it) {
            if (it->second.due_tick <= now)
                take(it);
            return taken.size() < limit;
        });
    }
    if (!taken.empty())
        m_take_cursor = taken.back().tile;
    return taken;
}

void SnowState::mark_known(SnowTile tile) {
    m_known.insert(tile);
    m_pending.erase(tile);
    if (const auto it = m_queue.find(tile); it != m_queue.end()) {
        erase_entry(it);
        m_dirty = true;
    }
}

// For ground seen for the first time: it gets the depth that the history gives, as of the
// history's last tick. A key that already has cohorts is left untouched.
void SnowState::open_cohort(const SnowKey& key, std::uint64_t source_revision, const SnowColumnMask& columns) {
    if (snow_mask_empty(columns) || m_cohorts.contains(key))
        return;
    SnowCohort cohort;
    cohort.columns = columns;
    cohort.identity = {key.tile_x, key.tile_z, key.y, 1};
    cohort.depth = m_history.fresh_depth();
    cohort.known_tick = m_history.last_tick;
    cohort.source_revision = source_revision;
    cohort.generation = 1;
    m_cohorts.emplace(key, std::vector<SnowCohort>{cohort});
    // Each stored cohort holds a reference on its known tick, which update_cohort releases when it
    // drops the cohort.
    add_reference(cohort.known_tick);
    m_changed.insert(key);
    m_dirty = true;
}

// Shares the scanned columns out among the old cohorts and gives the rest to a new, bare one. If a
// cohort held columns 0 to 2 and the scan finds 1 to 3, it keeps 1 and 2 and the new cohort gets
// 3.
void SnowState::update_cohort(const SnowKey& key, std::uint64_t source_revision, const SnowColumnMask& columns,
                              std::uint64_t first_tick, std::uint64_t now) {
    // Has to run while the cohorts are still in the map, before they are moved out below.
    advance_cohorts(key);
    std::vector<SnowCohort> old;
    if (const auto it = m_cohorts.find(key); it != m_cohorts.end()) {
        old = std::move(it->second);
        m_cohorts.erase(it);
    }
    SnowColumnMask remaining = columns;
    std::uint32_t largest_generation = 0;
    std::vector<SnowCohort> kept;
    kept.reserve(old.size() + 1);
    for (SnowCohort& cohort : old) {
        // Dropped cohorts count as well: with generations 1 and 3, the new cohort gets 4 even if 3
        // has just lost its last column.
        largest_generation = std::max(largest_generation, cohort.identity.generation);
        SnowColumnMask mine{};
        for (std::size_t w = 0; w < 4; ++w) {
            // Claimed columns are taken out of the remainder, so no column ends up in two cohorts.
            mine[w] = cohort.columns[w] & remaining[w];
            remaining[w] &= ~mine[w];
        }
        if (snow_mask_empty(mine)) {
            release_reference(cohort.known_tick);
            continue;
        }
        cohort.columns = mine;
        cohort.source_revision = source_revision;
        kept.push_back(cohort);
    }
    if (!snow_mask_empty(remaining)) {
        const std::uint32_t generation = largest_generation == UINT32_MAX ? UINT32_MAX : largest_generation + 1;
        SnowCohort fresh;
        fresh.columns = remaining;
        fresh.identity = {key.tile_x, key.tile_z, key.y, generation};
        fresh.depth = 0;
        fresh.known_tick = first_tick;
        fresh.source_revision = source_revision;
        fresh.generation = generation;
        kept.push_back(fresh);
        add_reference(first_tick);
    }
    std::ranges::sort(kept, [](const SnowCohort& a, const SnowCohort& b) {
        return snow_identity_less(a.identity, b.identity);
    });
    // A key without cohorts is not stored, so open_cohort can later start it afresh.
    if (!kept.empty())
        m_cohorts.emplace(key, std::move(kept));
    filter_marks(key, now);
    m_changed.insert(key);
    m_dirty = true;
}

} // namespace quarn_sim
