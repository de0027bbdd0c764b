// The tile side of the snow state: the refresh queue, the known tiles and the cohorts of each
// snow surface.

#include <quarn_sim/snow.hpp>

#include <algorithm>
#include <cstring>
#include <limits>

#include <quarn_core/expect.hpp>

namespace quarn_sim {

namespace {

// The test subtracts instead of adding, so the check itself can't overflow. Clamping keeps a due
// tick near the top of the range in the far future. A wrapped sum would be a small number and so
// due at once.
constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

constexpr bool fits_i32(std::int64_t v) {
    return v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max();
}

// Writes the lowest byte first whatever the host's byte order: 0x01020304 becomes 04 03 02 01. The
// caller must have four bytes of room at out.
void put_le(std::uint8_t* out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

} // namespace

// Packs tile x, tile z, y and generation as four bytes each, in that order. Negative coordinates
// go through their two's complement form, so -1 becomes ff ff ff ff.
std::array<std::uint8_t, 16> SnowCohortIdentity::bytes() const {
    std::array<std::uint8_t, 16> out{};
    put_le(out.data(), static_cast<std::uint32_t>(tile_x));
    put_le(out.data() + 4, static_cast<std::uint32_t>(tile_z));
    put_le(out.data() + 8, static_cast<std::uint32_t>(y));
    put_le(out.data() + 12, generation);
    return out;
}

// The order is that of the packed bytes, not of the numbers. On the same surface, generation 256
// (00 01 00 00) sorts before generation 1 (01 00 00 00).
bool snow_identity_less(const SnowCohortIdentity& a, const SnowCohortIdentity& b) {
    return a.bytes() < b.bytes();
}

// The pointer refers into m_cohorts and is null for a surface without cohorts. update_cohort
// erases and rebuilds the entry, so a pointer for that key must not be held across it.
const std::vector<SnowCohort>* SnowState::cohorts_of(const SnowKey& key) const {
    const auto it = m_cohorts.find(key);
    return it == m_cohorts.end() ? nullptr : &it->second;
}

// Keeps m_queue_first_ticks equal to the number of queued tiles per non-zero first tick. A first
// tick of 0 is left uncounted. When the first tick is unchanged, the count already fits and just
// the due tick is replaced.
void SnowState::put_entry(SnowTile tile, SnowRefreshEntry entry) {
    const auto [it, inserted] = m_queue.try_emplace(tile, entry);
    if (!inserted) {
        if (it->second.first_tick == entry.first_tick) {
            it->second.due_tick = entry.due_tick;
            m_dirty = true;
            return;
        }
        // The replaced entry gives up its count before the new first tick is counted below. Ticks
        // that reach zero are removed, so the map holds just the first ticks still queued.
        if (it->second.first_tick != 0) {
            const auto count = m_queue_first_ticks.find(it->second.first_tick);
            if (--count->second == 0)
                m_queue_first_ticks.erase(count);
        }
        it->second = entry;
    }
    if (entry.first_tick != 0)
        ++m_queue_first_ticks[entry.first_tick];
    m_dirty = true;
}

// Removes the entry together with its count. The iterator is invalid afterwards, so callers copy
// what they need and step past it beforehand.
void SnowState::erase_entry(std::map<SnowTile, SnowRefreshEntry>::iterator it) {
    if (it->second.first_tick != 0) {
        const auto count = m_queue_first_ticks.find(it->second.first_tick);
        QUARN_EXPECT(count != m_queue_first_ticks.end(), "queued snow first tick is counted");
        if (--count->second == 0)
            m_queue_first_ticks.erase(count);
    }
    m_queue.erase(it);
}

// Merging moves both ticks later, never earlier. A tile due at 500 stays at 500 if this call works
// out 400, while a tile that was due at once is put back to the retry tick.
void SnowState::queue_refresh(SnowTile tile, std::uint64_t first_tick, std::uint64_t now) {
    const std::uint64_t due = saturating_add(now, kSnowRetryTicks);
    const auto it = m_queue.find(tile);
    if (it == m_queue.end())
        put_entry(tile, {first_tick, due});
    else
        put_entry(tile, {std::max(it->second.first_tick, first_tick), std::max(it->second.due_tick, due)});
}

// A due tick of 0 passes the test in take_due_tiles at any tick. The first tick is raised to at
// least 1 because 0 is the uncounted value.
void SnowState::queue_now(SnowTile tile, std::uint64_t now) {
    const std::uint64_t first = std::max<std::uint64_t>(now, 1);
    const auto it = m_queue.find(tile);
    put_entry(tile, {it == m_queue.end() ? first : std::max(it->second.first_tick, first), 0});
}

// With a first tick of 0, a known tile is ignored and a queued one keeps its due tick. A non-zero
// first tick queues even a known tile and makes it due at once.
void SnowState::queue_tile(SnowTile tile, std::uint64_t first_tick) {
    if (first_tick == 0 && m_known.contains(tile))
        return;
    const auto it = m_queue.find(tile);
    if (it == m_queue.end()) {
        put_entry(tile, {first_tick, 0});
        return;
    }
    put_entry(tile, {std::max(it->second.first_tick, first_tick), first_tick != 0 ? 0 : it->second.due_tick});
}

void SnowState::queue_unscanned_tiles(std::span<const quarn_voxel::BrickCoord> bricks) {
    if (m_disabled)
        return;
    // Known tiles stay known, so a list whose every tile was known last time has nothing to queue.
    if (m_last_bricks_settled && std::ranges::equal(bricks, m_last_bricks))
        return;
    // Tiles depend only on the brick column: each column is visited once.
    std::vector<std::pair<std::int64_t, std::int64_t>> columns;
    columns.reserve(bricks.size());
    for (const quarn_voxel::BrickCoord& b : bricks)
        columns.emplace_back(b.x, b.z);
    std::ranges::sort(columns);
    columns.erase(std::unique(columns.begin(), columns.end()), columns.end());
    bool settled = true;
    bool touched = false;
    for (const auto& [bx, bz] : columns) {
        // A brick column covers two by two tiles, starting at twice its coordinate: brick 3 gives
        // tiles 6 and 7, brick -1 gives -2 and -1. Columns whose doubled coordinate overflows are
        // skipped.
        const std::optional<std::int64_t> tx = quarn_core::checked_add<std::int64_t>(bx, bx);
        const std::optional<std::int64_t> tz = quarn_core::checked_add<std::int64_t>(bz, bz);
        if (!tx || !tz)
            continue;
        for (std::int64_t j = 0; j < 2; ++j)
            for (std::int64_t i = 0; i < 2; ++i) {
                if (!fits_i32(*tx + i) || !fits_i32(*tz + j))
                    continue;
                const SnowTile tile{static_cast<std::int32_t>(*tx + i), static_cast<std::int32_t>(*tz + j)};
                if (m_known.contains(tile))
                    continue;
                // A tile that is queued but not yet known also clears the flag, so the same brick
                // list is checked again until mark_known has covered its tiles.
                settled = false;
                // Inserting directly is enough here: a first tick of 0 needs no count, and
                // try_emplace leaves an entry that is already queued as it was.
                if (m_queue.try_emplace(tile, SnowRefreshEntry{0, 0}).second)
                    touched = true;
            }
    }
    if (touched)
        m_dirty = true;
    m_last_bricks.assign(bricks.begin(), bricks.end());
    m_last_bricks_settled = settled;
}

// Serves due candidates in the given order, then fills up to the limit by walking the queue round
// from the cursor. With A, B and C queued and the cursor at B, the walk goes C, A, B, so low keys
// can't starve the later ones.
std::vector<SnowDueTile> SnowState::take_due_tiles(std::span<const SnowTile> candidates, std::size_t limit,
                                                   std::uint64_t now) {
    std::vector<SnowDueTile> taken;
    const auto take = [&](std::map<SnowTile, SnowRefreshEntry>::iterator it) {
        taken.push_back({it->first, it->second.first_tick});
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
        const std::optional<SnowTile> cursor = m_take_cursor;
        // After the cursor to the end, then from the first key up to and including the cursor.
        auto it = cursor ? m_queue.upper_bound(*cursor) : m_queue.begin();
        bool wrapped = !cursor;
        while (taken.size() < limit) {
            if (it == m_queue.end()) {
                if (wrapped)
                    break;
                wrapped = true;
                it = m_queue.begin();
                continue;
            }
            if (wrapped && cursor && *cursor < it->first)
                break;
            // The next position is fetched first because take erases the current entry. Erasing
            // from a std::map leaves its other iterators valid.
            const auto next = std::next(it);
            if (it->second.due_tick <= now)
                take(it);
            it = next;
        }
    }
    if (!taken.empty())
        m_take_cursor = taken.back().tile;
    return taken;
}

void SnowState::mark_known(SnowTile tile) {
    m_known.insert(tile);
    if (const auto it = m_queue.find(tile); it != m_queue.end()) {
        erase_entry(it);
        m_dirty = true;
    }
}

// Starts a surface that has no cohorts yet with the history's fresh depth, as of its last tick. An
// empty mask or a surface that already has cohorts is left alone.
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
    add_reference(cohort.known_tick);
    m_changed.insert(key);
    m_dirty = true;
}

// Shares the new column mask out among the old cohorts, which keep their depth. Columns that none
// of them held form a new cohort with depth 0, known from first_tick.
void SnowState::update_cohort(const SnowKey& key, std::uint64_t source_revision, const SnowColumnMask& columns,
                              std::uint64_t first_tick, std::uint64_t now) {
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
        largest_generation = std::max(largest_generation, cohort.identity.generation);
        SnowColumnMask mine{};
        // Each column goes to the first cohort that claims it, so the masks end up disjoint. For a
        // new mask 0111 and cohorts 0011 and 0110, the first keeps 0011 and the second 0100.
        for (std::size_t w = 0; w < 4; ++w) {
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
        // The maximum includes cohorts dropped above, so a new cohort doesn't take over the
        // identity of one that has just gone. Generations 1 and 3 give 4, and no old cohorts give
        // 1.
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
    // An empty list is not stored, so cohorts_of returns null for a bare surface and open_cohort
    // can start it again.
    if (!kept.empty())
        m_cohorts.emplace(key, std::move(kept));
    filter_marks(key, now);
    m_changed.insert(key);
    m_dirty = true;
}

} // namespace quarn_sim
