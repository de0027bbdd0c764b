/*
 * Finds the loaded bricks around the viewer and decides whether a cached mesh still matches the
 * terrain. A mesh carries a read set, the tokens of the bricks it was built from, and is current
 * while those tokens agree with the volume. Checking them one by one is the slow way: an equal
 * change stamp answers at once, and BrickChangeLog lists the bricks that moved between two volume
 * states, so an entry verified at the earlier state needs a check of just those.
 */
#include <quarn_client/window/bridge/terrain_view.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

#include <quarn_client/window/bridge/bridge_shared.hpp>
#include <quarn_core/numeric.hpp>

namespace quarn_client::window {

std::array<double, 3> brick_centre_m(const BrickCoord& b) {
    // Brick 0 covers 0 to 8 m on each axis, so its centre is at 4 m and that of brick -1 at -4 m.
    return {(static_cast<double>(b.x) + 0.5) * 8.0, (static_cast<double>(b.y) + 0.5) * 8.0,
            (static_cast<double>(b.z) + 0.5) * 8.0};
}

namespace {

// Compares what the mesher saw of a brick with what the volume holds now. A resident brick must
// have the same revision, while absent and failed ones carry no revision to compare.
bool token_current(const quarn_jobs::AccessToken& t, const Volume& volume) {
    using quarn_voxel::BrickState;
    const auto state = volume.brick_state(BrickCoord{t.x, t.y, t.z});
    switch (static_cast<quarn_jobs::TokenKind>(t.kind)) {
    case quarn_jobs::TokenKind::Resident:
        return state && state->kind == BrickState::Kind::Resident && state->revision.value == t.revision;
    case quarn_jobs::TokenKind::Absent:
        // A brick the volume has no state for counts as absent too.
        return !state || state->kind == BrickState::Kind::Absent;
    case quarn_jobs::TokenKind::Failed:
        return state && state->kind == BrickState::Kind::Failed;
    default:
        // A token of an unknown kind counts as out of date, which leads to a rebuild rather than
        // to a stale mesh.
        return false;
    }
}

} // namespace

bool read_set_current(const quarn_jobs::TokenSet& read_set, const Volume& volume) {
    for (const quarn_jobs::AccessToken& t : read_set.tokens())
        if (!token_current(t, volume))
            return false;
    return true;
}

bool entry_current(const ChunkMeshEntry& entry, const Volume& volume) {
    // Stamp 0 means not verified, so it must not match even a volume whose own stamp is 0. An
    // empty read set counts as current.
    return (entry.verified_stamp != 0 && entry.verified_stamp == volume.change_stamp()) ||
           read_set_current(entry.mesh.read_set, volume);
}

namespace {

quarn_voxel::BrickState slot_state(const quarn_voxel::BrickSlot& slot) {
    if (const quarn_voxel::Brick* brick = slot.brick())
        return quarn_voxel::BrickState::resident(brick->revision(), brick->modified_air());
    // A slot without a brick is recorded as failed, so that losing or gaining the brick shows up
    // as a change of state.
    return quarn_voxel::BrickState::failed();
}

bool inside(const BrickCoord& b, const BrickCoord& lo, const BrickCoord& hi) {
    return b.x >= lo.x && b.x <= hi.x && b.y >= lo.y && b.y <= hi.y && b.z >= lo.z && b.z <= hi.z;
}

// Both corners belong to the box. It has to start from a real brick; a default one would stretch
// the box to the origin.
void widen(BrickCoord& lo, BrickCoord& hi, const BrickCoord& b) {
    lo = {std::min(lo.x, b.x), std::min(lo.y, b.y), std::min(lo.z, b.z)};
    hi = {std::max(hi.x, b.x), std::max(hi.y, b.y), std::max(hi.z, b.z)};
}

} // namespace

// Returns the bricks that differ between the volume of the last call and this one, and remembers
// this one for the next call. The result's stamp names the earlier state, from which the changes
// count, and the reference is overwritten by the next call.
const BrickChanges& BrickChangeLog::advance(const Volume& volume) {
    if (m_stamp != 0 && m_stamp == volume.change_stamp()) {
        m_changes = {m_stamp, {}, {}, {}};
        return m_changes;
    }
    // The first call has nothing to compare with, so each brick would look new. Its list is
    // emptied at the end, and its stamp 0 sends the entry check back to whole read sets.
    const bool first = m_stamp == 0;
    m_changes.stamp = m_stamp;
    m_changes.bricks.clear();
    std::vector<BrickCoord>& out = m_changes.bricks;
    const auto record = [](const quarn_voxel::Chunk& chunk) {
        ChunkRecord r{chunk.change_stamp, {}};
        r.slots.reserve(chunk.bricks.size());
        for (const auto& [b, slot] : chunk.bricks)
            r.slots.emplace_back(b, slot_state(slot));
        return r;
    };
    // Both maps are in chunk order and each chunk's slots in brick order: merges find what moved.
    auto old_it = m_chunks.begin();
    for (const auto& [coord, chunk] : volume.chunks()) {
        // Recorded chunks that sort before the current one are gone from the volume, so their
        // bricks all count as changed.
        while (old_it != m_chunks.end() && old_it->first < coord) {
            for (const auto& slot : old_it->second.slots)
                out.push_back(slot.first);
            old_it = m_chunks.erase(old_it);
        }
        if (old_it == m_chunks.end() || coord < old_it->first) {
            ChunkRecord r = record(*chunk);
            for (const auto& slot : r.slots)
                out.push_back(slot.first);
            // Steps past the new record, back to the old one that is still waiting to be compared.
            old_it = std::next(m_chunks.emplace_hint(old_it, coord, std::move(r)));
            continue;
        }
        // An equal chunk stamp skips the chunk without a look at its bricks.
        if (old_it->second.stamp != chunk->change_stamp) {
            ChunkRecord r = record(*chunk);
            const auto& before = old_it->second.slots;
            auto a = before.begin();
            auto b = r.slots.begin();
            while (a != before.end() || b != r.slots.end()) {
                // Merges two sorted lists: with A, B, D before and B, C, D now, it reports A as
                // gone and C as new, and B or D just where their states differ.
                if (b == r.slots.end() || (a != before.end() && a->first < b->first)) {
                    out.push_back((a++)->first);
                } else if (a == before.end() || b->first < a->first) {
                    out.push_back((b++)->first);
                } else {
                    if (!(a->second == b->second))
                        out.push_back(a->first);
                    ++a;
                    ++b;
                }
            }
            // Replaced after the merge, because `before` and its iterators point into the old
            // record.
            old_it->second = std::move(r);
        }
        ++old_it;
    }
    for (; old_it != m_chunks.end(); old_it = m_chunks.erase(old_it))
        for (const auto& slot : old_it->second.slots)
            out.push_back(slot.first);
    if (first)
        out.clear();
    // entry_current searches this list by halves, so it must be sorted as a whole, across chunks.
    std::sort(out.begin(), out.end());
    // With no changes, lo and hi may hold leftovers of an earlier call, so readers must test
    // `bricks` for emptiness before they use the box.
    if (!out.empty()) {
        m_changes.lo = m_changes.hi = out.front();
        for (const BrickCoord& b : out)
            widen(m_changes.lo, m_changes.hi, b);
    }
    m_stamp = volume.change_stamp();
    return m_changes;
}

// Gives the smallest box around the bricks of a read set, corners included, or nullopt for an
// empty set, which has no box.
std::optional<std::array<BrickCoord, 2>> read_set_box(const quarn_jobs::TokenSet& read_set) {
    const auto& tokens = read_set.tokens();
    if (tokens.empty())
        return std::nullopt;
    std::array<BrickCoord, 2> box{BrickCoord{tokens[0].x, tokens[0].y, tokens[0].z},
                                  BrickCoord{tokens[0].x, tokens[0].y, tokens[0].z}};
    for (const quarn_jobs::AccessToken& t : tokens)
        widen(box[0], box[1], {t.x, t.y, t.z});
    return box;
}

bool entry_current(const ChunkMeshEntry& entry, const Volume& volume, const BrickChanges& since) {
    // The list holds changes from `since.stamp` on. An entry verified at another state may have
    // missed earlier ones, so its whole read set is checked.
    if (entry.verified_stamp == 0 || entry.verified_stamp != since.stamp)
        return entry_current(entry, volume);
    if (since.bricks.empty())
        return true;
    if (const auto& box = entry.read_box) {
        // A read set wholly outside the changed box reads nothing that changed.
        const auto& [lo, hi] = *box;
        // Being apart on one axis is enough: with changes at x 4 to 6 and reads at x 7 to 9, lo.x
        // = 7 exceeds 6. Boxes that share a face layer of bricks are not apart, as both ends
        // count.
        if (hi.x < since.lo.x || lo.x > since.hi.x || hi.y < since.lo.y || lo.y > since.hi.y || hi.z < since.lo.z ||
            lo.z > since.hi.z)
            return true;
    }
    for (const quarn_jobs::AccessToken& t : entry.mesh.read_set.tokens()) {
        const BrickCoord b{t.x, t.y, t.z};
        // Tokens of bricks not in the list held at `since.stamp` and still hold, so the volume is
        // asked just about the listed ones. The box test comes first because it is cheaper than
        // the search.
        if (inside(b, since.lo, since.hi) && std::binary_search(since.bricks.begin(), since.bricks.end(), b) &&
            !token_current(t, volume))
            return false;
    }
    return true;
}

std::vector<BrickCoord> bricks_within_view(const Volume& volume, const std::array<double, 3>& viewer) {
    return bricks_within_view(volume, viewer, view_distance());
}

std::vector<BrickCoord> bricks_within_view(const Volume& volume, const std::array<double, 3>& viewer,
                                           float view_distance_m) {
    using quarn_core::saturating_cast;
    // Cells are a quarter of a metre wide. floor keeps negative positions in the right cell: -0.1
    // m gives floor(-0.4) = -1, where truncation would give 0.
    const std::int64_t cx = saturating_cast<std::int64_t>(std::floor(4.0 * viewer[0]));
    const std::int64_t cy = saturating_cast<std::int64_t>(std::floor(4.0 * viewer[1]));
    const std::int64_t cz = saturating_cast<std::int64_t>(std::floor(4.0 * viewer[2]));
    const std::int64_t r = saturating_cast<std::int64_t>(std::ceil(4.0f * view_distance_m));
    // Adds and stops at the end of the range on overflow; the sign of b tells which end was
    // passed.
    const auto add = [](std::int64_t a, std::int64_t b) {
        std::int64_t out = 0;
        if (__builtin_add_overflow(a, b, &out))
            return b < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
        return out;
    };
    const auto sub = [&](std::int64_t a, std::int64_t b) { return add(a, -b); };
    // The region is a box, not a ball: the view distance applies to x and z, while y reaches 384
    // cells (96 m) down and 128 cells (32 m) up.
    const quarn_voxel::GlobalCell lo{sub(cx, r), sub(cy, 384), sub(cz, r)};
    const quarn_voxel::GlobalCell hi{add(cx, r), add(cy, 128), add(cz, r)};
    const BrickCoord bl = lo.split().brick;
    const BrickCoord bh = hi.split().brick;
    std::vector<BrickCoord> out;
    // Unsigned arithmetic keeps a wide span from overflowing. An inverted axis gives 0 or a huge
    // number (5 to 4 gives 0), which the test below sends to the plain loops, where it yields no
    // bricks.
    const auto extent = [](std::int64_t a, std::int64_t b) {
        return static_cast<std::uint64_t>(b) - static_cast<std::uint64_t>(a) + 1;
    };
    const std::uint64_t nx = extent(bl.x, bh.x), ny = extent(bl.y, bh.y), nz = extent(bl.z, bh.z);
    // With each axis held to 4096 first, the product is at most 2^36 and cannot overflow before it
    // is compared with 2^24.
    constexpr std::uint64_t kAxisCap = 1u << 12;
    if (nx == 0 || ny == 0 || nz == 0 || nx > kAxisCap || ny > kAxisCap || nz > kAxisCap || nx * ny * nz > (1u << 24)) {
        // A box this wide only comes from an absurd view distance: brick by brick.
        for (std::int64_t z = bl.z; z <= bh.z; ++z)
            for (std::int64_t y = bl.y; y <= bh.y; ++y)
                for (std::int64_t x = bl.x; x <= bh.x; ++x) {
                    const auto state = volume.brick_state({x, y, z});
                    if (state && state->kind == quarn_voxel::BrickState::Kind::Resident)
                        out.push_back({x, y, z});
                }
        return out;
    }
    // The box spans a few dozen bricks per axis: mark the loaded bricks chunk by chunk, then list
    // them in the box's z, y, x order, instead of one chunk-map search per brick of the box.
    const auto& bounds = volume.bounds();
    thread_local std::vector<std::uint8_t> loaded;
    loaded.assign(nx * ny * nz, 0);
    std::size_t count = 0;
    const quarn_voxel::ChunkCoord cl = bl.chunk(), ch = bh.chunk();
    for (std::int64_t x = cl.x; x <= ch.x; ++x)
        for (std::int64_t y = cl.y; y <= ch.y; ++y)
            for (std::int64_t z = cl.z; z <= ch.z; ++z)
                for (const quarn_voxel::ChunkSlot& slot : volume.chunk_bricks({x, y, z})) {
                    const BrickCoord& b = slot.first;
                    // Chunks at the edge of the box also hold bricks outside it, whose index would
                    // fall outside `loaded` or onto another brick.
                    if (b.x < bl.x || b.x > bh.x || b.y < bl.y || b.y > bh.y || b.z < bl.z || b.z > bh.z ||
                        !slot.second.is_loaded() || (bounds && !bounds->contains(b)))
                        continue;
                    loaded[static_cast<std::size_t>(b.x - bl.x) +
                           nx * (static_cast<std::size_t>(b.y - bl.y) + ny * static_cast<std::size_t>(b.z - bl.z))] = 1;
                    ++count;
                }
    out.reserve(count);
    // `i` simply counts up, so these loops must nest in the order of the index above, with x
    // fastest and z slowest.
    std::size_t i = 0;
    for (std::int64_t z = bl.z; z <= bh.z; ++z)
        for (std::int64_t y = bl.y; y <= bh.y; ++y)
            for (std::int64_t x = bl.x; x <= bh.x; ++x)
                if (loaded[i++] != 0)
                    out.push_back({x, y, z});
    return out;
}

// Same mask as PlanGrid::mismatch_mask, but read from a map. A neighbour missing from the plan
// reads as 0xFF, the value of PlanGrid::kNone, so the two must change together.
std::uint8_t neighbour_mismatch_mask(const BrickCoord& b, std::uint8_t level, const LevelPlan& plan) {
    if (plan.empty())
        return 0;
    return neighbour_mismatch_mask_by(b, level, [&](const BrickCoord& n) -> std::uint8_t {
        const auto it = plan.find(n);
        return it == plan.end() ? 0xFF : it->second;
    });
}

} // namespace quarn_client::window
