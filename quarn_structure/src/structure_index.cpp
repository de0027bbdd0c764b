/*
 * Keeps the tables behind the structure index: labels and revisions per brick, graph nodes in
 * reusable slots, edges between nodes, and the list of tokens for the bricks the result depends
 * on. Relabelling comes first, because node creation reads the labels of neighbouring bricks; then
 * the old nodes are removed, new ones created and edges linked. Each step that may alter a brick's
 * token records the brick in m_token_changes, and the token list is later patched from those
 * records or built anew from the tables.
 */
#include <quarn_structure/structure_index.hpp>

#include <algorithm>

#include <fmt/format.h>

#include <quarn_core/expect.hpp>
#include <quarn_core/numeric.hpp>

namespace quarn_structure {

namespace {

constexpr char kLive[] = "an indexed node is live";
constexpr char kNoEntry[] = "no entry found for key";

using quarn_voxel::BrickState;

// The brick one step along `axis` (0 x, 1 y, 2 z) in direction `step`; none past the i64 range.
std::optional<BrickCoord> step_along(BrickCoord b, int axis, std::int64_t step) {
    std::int64_t& c = axis == 0 ? b.x : axis == 1 ? b.y : b.z;
    auto moved = quarn_core::checked_add(c, step);
    if (!moved)
        return std::nullopt;
    c = *moved;
    return b;
}

// The labelling every all-solid brick shares when no cache provides one; immutable.
const SharedBrickLabels& uncached_all_solid() {
    // The static is initialised once, on first use, even if several threads arrive together.
    static const SharedBrickLabels labels = [] {
        return std::make_shared<const BrickLabels>(label_brick(quarn_voxel::Brick::uniform(1, Revision{0})));
    }();
    return labels;
}

} // namespace

std::string to_string(const NodeKey& key) {
    return fmt::format("NodeKey {{ x: {}, y: {}, z: {}, label: {} }}", key.x, key.y, key.z, key.label);
}

StructureIndex::StructureIndex(VolumeId volume, std::int64_t support_row, bool absent_is_open, Stamps stamps)
    : m_volume(volume), m_support_row(support_row), m_absent_is_open(absent_is_open), m_stamps(stamps) {}

// Brings the labels and revision of one brick in line with the volume. Nodes and edges stay as
// they were, so rebuild_nodes has to follow for this brick and its neighbours. A brick that is not
// resident loses both entries; a resident one without solid cells keeps its revision but has no
// labels, so it still yields a token while making no nodes.
void StructureIndex::relabel_brick(const Volume& volume, BrickCoord coord, SharedLabels* cache) {
    auto state = volume.brick_state(coord);
    if (!state || state->kind != BrickState::Kind::Resident) {
        m_labels.erase(coord);
        m_revisions.erase(coord);
        m_token_changes.push_back(coord);
        return;
    }
    const Revision revision = state->revision;
    // The lookup hits only for this exact revision, so labels of an earlier state of the brick are
    // not picked up.
    SharedBrickLabels labels = cache ? cache->get(volume.id(), coord, revision) : nullptr;
    if (!labels) {
        auto brick = volume.brick(coord);
        if (!brick)
            quarn_core::invariant_failed(std::string("bounds checked by brick_state: ") + brick.error().debug());
        QUARN_EXPECT(brick->has_value(), "resident per brick_state");
        BrickLabels made = label_brick(**brick);
        // The cache may return a handle it already holds for an all-air or all-solid brick, hence
        // the returned one is used.
        if (cache)
            labels = cache->insert(volume.id(), coord, revision, std::move(made));
        else if (made.kind() == BrickLabels::Kind::AllSolid)
            labels = uncached_all_solid();
        else if (made.component_count > 0)
            labels = std::make_shared<const BrickLabels>(std::move(made));
    }
    // The handle is null when an uncached brick has no components. A cached one comes back as a
    // real handle with a count of 0, so both tests are needed.
    if (!labels || labels->component_count == 0)
        m_labels.erase(coord);
    else
        m_labels.insert_or_assign(coord, std::move(labels));
    m_revisions.insert_or_assign(coord, revision);
    m_token_changes.push_back(coord);
}

std::uint32_t StructureIndex::slot_of(const NodeKey& key) const {
    auto it = m_node_index.find(key);
    QUARN_EXPECT(it != m_node_index.end(), kNoEntry);
    return it->second;
}

// Takes the brick's nodes out of the graph with everything that points at them: back edges,
// reference counts and index entries. Their slots go to the free list, and the tables do not
// shrink.
void StructureIndex::remove_brick_nodes(BrickCoord brick) {
    // A count says how many nodes border that absent or failed brick. When the last one goes, the
    // brick's token may go too, so the change is recorded.
    auto release = [this](RefMap& refs, const std::vector<BrickCoord>& bricks) {
        for (const BrickCoord& b : bricks) {
            std::uint32_t* count = refs.find_writable(b);
            QUARN_EXPECT(count != nullptr && *count > 0, "neighbour reference counts cover every node");
            if (--*count == 0) {
                refs.erase(b);
                m_token_changes.push_back(b);
            }
        }
    };
    // Gathered first: erasing from the index while walking it would leave the walk's shard.
    std::vector<std::pair<NodeKey, std::uint32_t>> gone;
    for (auto it = m_node_index.lower_bound(NodeKey::of(brick, 0));
         it != m_node_index.end() && it->first.brick() == brick; ++it)
        gone.push_back(*it);
    for (const auto& [key, s] : gone) {
        // The list is moved out before its far ends are edited. If both ends of an edge are being
        // removed, the first removal also takes the edge from the other list, so the second no
        // longer meets it. The slot is left with an empty list, ready for reuse.
        NeighbourList edges = std::move(m_neighbours.writable(s));
        m_neighbours.writable(s) = NeighbourList();
        for (std::uint32_t t : edges.entries())
            m_neighbours.writable(t).remove_first(s);
        QUARN_EXPECT(m_nodes[s].has_value(), kLive);
        ComponentNode node = std::move(*m_nodes.writable(s));
        m_nodes.writable(s).reset();
        release(m_absent_refs, node.absent_neighbours);
        release(m_failed_refs, node.failed_neighbours);
        m_node_index.erase(key);
        m_free_slots.push_back(s);
    }
}

// Makes one node per component of the brick. Earlier nodes of the brick must be gone, since a new
// index entry would otherwise strand the old slot, and the labels of neighbouring bricks must be
// current.
void StructureIndex::create_brick_nodes(const Volume& volume, BrickCoord b, const BrickLabels& labels) {
    // The row d of this brick that is the support row, if any.
    std::optional<std::int64_t> support_layer;
    // For support row 70, brick y 2 starts at 64 and gets layer 6, while brick y 1 starts at 32
    // and gets 38, which is outside its 32 rows.
    if (auto base = quarn_core::checked_mul<std::int64_t>(b.y, 32))
        if (auto d = quarn_core::checked_sub(m_support_row, *base); d && *d >= 0 && *d < 32)
            support_layer = *d;

    for (std::uint32_t label = 1; label <= labels.component_count; ++label) {
        const BrickComponent& c = labels.components[label - 1];
        ComponentNode node;
        node.key = NodeKey::of(b, static_cast<std::uint16_t>(label));
        node.cells = c.cells;
        node.grounded = support_layer && ((c.layers >> *support_layer) & 1) != 0;
        // Faces come in pairs per axis, the negative side first: face 3 is axis 1 with step +1.
        // Faces the component does not touch are skipped, so bricks that cannot matter to it add
        // no dependency.
        for (std::size_t f = 0; f < kFaceCount; ++f) {
            if (c.faces[f] == 0)
                continue;
            auto n = step_along(b, static_cast<int>(f / 2), f % 2 == 0 ? -1 : 1);
            // A labelled neighbour is handled by link_bricks, which makes edges instead of open
            // bricks.
            if (!n || m_labels.contains(*n))
                continue;
            auto state = volume.brick_state(*n);
            if (!state)
                continue;
            // A resident neighbour without labels has nothing to connect to and leaves nothing
            // open. A failed one is always open. An absent one is open only if the index was told
            // so, but it is noted either way, because the result depends on it staying absent.
            switch (state->kind) {
            case BrickState::Kind::Resident:
                break;
            case BrickState::Kind::Failed:
                node.failed_neighbours.push_back(*n);
                node.open.push_back(*n);
                break;
            case BrickState::Kind::Absent:
                node.absent_neighbours.push_back(*n);
                if (m_absent_is_open)
                    node.open.push_back(*n);
                break;
            }
        }
        std::sort(node.open.begin(), node.open.end(), quarn_voxel::CanonicalLess{});
        node.open.erase(std::unique(node.open.begin(), node.open.end()), node.open.end());
        // The count is per node, so two components bordering the same absent brick bring it to 2.
        // Only the step to 1 can add a token, so only that step is recorded.
        for (const BrickCoord& n : node.absent_neighbours)
            if (++m_absent_refs[n] == 1)
                m_token_changes.push_back(n);
        for (const BrickCoord& n : node.failed_neighbours)
            if (++m_failed_refs[n] == 1)
                m_token_changes.push_back(n);

        std::uint32_t slot;
        // m_nodes and m_neighbours share slot numbers and must grow together. A reused slot has
        // had its neighbour list emptied when its node was removed.
        if (!m_free_slots.empty()) {
            slot = m_free_slots.back();
            m_free_slots.pop_back();
        } else {
            slot = static_cast<std::uint32_t>(m_nodes.size());
            m_nodes.emplace_back();
            m_neighbours.emplace_back();
        }
        m_node_index.insert_or_assign(node.key, slot);
        m_nodes.writable(slot) = std::move(node);
    }
}

// Replaces the nodes of the listed bricks and all their edges. Removal runs over the whole list
// before anything is created, and creation before linking, because a link needs the nodes of both
// bricks. A partial rebuild needs the bricks sorted and free of duplicates; a full build needs
// every labelled brick in the list.
void StructureIndex::rebuild_nodes(const Volume& volume, std::span<const BrickCoord> bricks, bool full_build) {
    m_scan_current = false;
    if (!m_node_index.empty())
        for (const BrickCoord& b : bricks)
            remove_brick_nodes(b);

    for (const BrickCoord& b : bricks)
        if (auto it = m_labels.find(b); it != m_labels.end())
            create_brick_nodes(volume, b, *it->second);

    for (const BrickCoord& b : bricks) {
        if (!m_labels.contains(b))
            continue;
        // Each touching pair must be linked exactly once. If the bricks at x 4 and 5 are both
        // listed, 4 links upwards and 5 skips its lower side; if only 5 is listed, it makes the
        // link to 4 itself.
        for (int axis = 0; axis < 3; ++axis) {
            if (auto n = step_along(b, axis, 1); n && m_labels.contains(*n))
                link_bricks(b, *n, axis);
            // A listed lower brick makes this link from its own step above.
            if (full_build)
                continue;
            if (auto m = step_along(b, axis, -1);
                m && m_labels.contains(*m) && !std::binary_search(bricks.begin(), bricks.end(), *m))
                link_bricks(*m, b, axis);
        }
    }
}

// Adds an edge for each pair of components that touch across the shared face. The upper brick must
// lie one step above the lower one along the axis, and both need labels and live nodes.
void StructureIndex::link_bricks(BrickCoord lower, BrickCoord upper, int axis) {
    m_scan_current = false;
    auto lower_it = m_labels.find(lower);
    auto upper_it = m_labels.find(upper);
    QUARN_EXPECT(lower_it != m_labels.end() && upper_it != m_labels.end(), kNoEntry);
    const BrickLabels& lo = *lower_it->second;
    const BrickLabels& up = *upper_it->second;
    // Entry 2 * axis + 1 is the face on the positive side and 2 * axis the one on the negative
    // side. The same row and bit in both name two cells that face each other, so the AND of the
    // rows leaves the places where both are solid.
    const auto& lower_face = lo.face_bits[2 * axis + 1];
    const auto& upper_face = up.face_bits[2 * axis];

    m_link_pairs.value.clear();
    // With one component on each side both labels can only be 1, so the label lookups are skipped
    // and any shared bit is enough.
    if (lo.component_count == 1 && up.component_count == 1) {
        std::uint32_t any = 0;
        for (std::uint32_t r = 0; r < 32; ++r)
            any |= lower_face[r] & upper_face[r];
        if (any != 0)
            m_link_pairs.value.emplace_back(1, 1);
    } else {
        // Offsets of the face cell (row r, bit p) in the upper brick, and of its partner in the
        // lower brick, by axis.
        static constexpr std::uint32_t kRowStride[3] = {1024, 1024, 32};
        static constexpr std::uint32_t kBitStride[3] = {32, 1, 1};
        static constexpr std::uint32_t kLowerOffset[3] = {31, 992, 31744};
        for (std::uint32_t r = 0; r < 32; ++r) {
            // Each round takes the lowest set bit and then clears it, so the loop runs once per
            // touching cell pair.
            for (std::uint32_t bits = lower_face[r] & upper_face[r]; bits != 0; bits &= bits - 1) {
                const auto p = static_cast<std::uint32_t>(std::countr_zero(bits));
                // Cells are indexed x + 32 * y + 1024 * z. On axis 1 with row 2 and bit 5 the
                // upper cell is 2048 + 5 = 2053, at y 0, and its partner is 2053 + 992 = 3045, at
                // y 31.
                const std::uint32_t i = kRowStride[axis] * r + kBitStride[axis] * p;
                m_link_pairs.value.emplace_back(lo.label_at(i + kLowerOffset[axis]), up.label_at(i));
            }
        }
        // Two components often meet in many cells but get a single edge.
        std::sort(m_link_pairs.value.begin(), m_link_pairs.value.end());
        m_link_pairs.value.erase(std::unique(m_link_pairs.value.begin(), m_link_pairs.value.end()), m_link_pairs.value.end());
    }
    for (const auto& [k, m] : m_link_pairs.value) {
        const std::uint32_t a = slot_of(NodeKey::of(lower, k));
        const std::uint32_t u = slot_of(NodeKey::of(upper, m));
        // Edges are stored at both ends; remove_brick_nodes relies on that to find and drop the
        // back edges.
        m_neighbours.writable(a).push(u);
        m_neighbours.writable(u).push(a);
    }
}

IndexReadToken StructureIndex::read_token() const {
    return IndexReadToken{quarn_jobs::TokenSet(quarn_jobs::TokenSet::Tag{}, read_token_list()), m_stamps};
}

std::vector<quarn_jobs::AccessToken> StructureIndex::read_token_list() const {
    const auto ordered = [](const std::vector<BrickCoord>& changes) {
        // Looks for a neighbouring pair that is not strictly ascending, so duplicates fail the
        // test as well as wrong order.
        return std::adjacent_find(changes.begin(), changes.end(), [](const BrickCoord& a, const BrickCoord& b) {
                   return !quarn_voxel::CanonicalLess{}(a, b);
               }) == changes.end();
    };
    // The steps called one by one leave their changes unsorted: then the tables decide.
    if (!m_token_list || !ordered(m_token_changes))
        return token_list_from_tables();
    // One pass over the kept list: the changed bricks' tokens are taken from the tables.
    const std::vector<quarn_jobs::AccessToken>& kept = *m_token_list;
    std::vector<quarn_jobs::AccessToken> tokens;
    tokens.reserve(kept.size() + m_token_changes.size());
    auto from = kept.begin();
    for (const BrickCoord& coord : m_token_changes) {
        // The probe's kind and revision are fillers: the search goes by brick, so it finds the old
        // token whatever its kind.
        const quarn_jobs::AccessToken probe{0, 0, m_volume, coord.x, coord.y, coord.z};
        const auto at = std::lower_bound(from, kept.end(), probe, quarn_jobs::token_key_less);
        tokens.insert(tokens.end(), from, at);
        // The old token of a changed brick is stepped over, and the current one, if any, takes its
        // place. With kept bricks 1, 3, 5 and changes 3 (gone) and 4 (new), the output is 1, 4, 5.
        from = at != kept.end() && quarn_jobs::token_key_equal(*at, probe) ? at + 1 : at;
        if (const auto token = token_of_brick(coord))
            tokens.push_back(*token);
    }
    tokens.insert(tokens.end(), from, kept.end());
    return tokens;
}

// Hands out the kept list itself if it is folded. Otherwise it makes a merged copy and leaves the
// recorded changes in place.
std::shared_ptr<const std::vector<quarn_jobs::AccessToken>> StructureIndex::shared_read_token_list() const {
    if (token_list_folded())
        return m_token_list;
    return std::make_shared<const std::vector<quarn_jobs::AccessToken>>(read_token_list());
}

void StructureIndex::fold_token_changes() {
    if (token_list_folded())
        return;
    // The merge reads m_token_changes, so they are cleared only afterwards. Holders of the former
    // list keep it unchanged, as a new one is put in its place.
    m_token_list = std::make_shared<const std::vector<quarn_jobs::AccessToken>>(read_token_list());
    m_token_changes.clear();
}

// The order of the tests, resident before absent before failed, must match token_list_from_tables,
// or a patched list would differ from a rebuilt one.
std::optional<quarn_jobs::AccessToken> StructureIndex::token_of_brick(const BrickCoord& coord) const {
    using quarn_jobs::TokenKind;
    const auto token = [&](TokenKind kind, std::uint64_t revision) {
        return quarn_jobs::AccessToken{static_cast<std::uint64_t>(kind), revision, m_volume, coord.x, coord.y, coord.z};
    };
    if (const auto it = m_revisions.find(coord); it != m_revisions.end())
        return token(TokenKind::Resident, it->second.value);
    if (m_absent_refs.contains(coord))
        return token(TokenKind::Absent, 0);
    if (m_failed_refs.contains(coord))
        return token(TokenKind::Failed, 0);
    return std::nullopt;
}

void StructureIndex::refresh_token_list() {
    std::vector<BrickCoord>& changes = m_token_changes;
    // read_token_list patches the kept list only if the changes are sorted and unique; otherwise
    // it falls back to the tables.
    std::sort(changes.begin(), changes.end(), quarn_voxel::CanonicalLess{});
    changes.erase(std::unique(changes.begin(), changes.end()), changes.end());
    // The changes wait for the next read, which applies them while it copies the list; once
    // they are more than a few per hundred tokens the list is made again.
    if (!m_token_list || (changes.size() > 16 && changes.size() > m_token_list->size() / 32)) {
        // With 3200 kept tokens 100 changes still wait and 101 cause a rebuild. For short lists
        // the floor of 16 decides: 320 tokens are rebuilt at 17 changes, not at 11.
        m_token_list = std::make_shared<const std::vector<quarn_jobs::AccessToken>>(token_list_from_tables());
        changes.clear();
    }
}

std::vector<quarn_jobs::AccessToken> StructureIndex::token_list_from_tables() const {
    using quarn_jobs::AccessToken;
    using quarn_jobs::TokenKind;
    // The three tables keep the token order, so merges list each brick once; of the tokens of one
    // brick the resident one wins, then the absent one.
    const auto token_of = [&](TokenKind kind, const BrickCoord& coord, std::uint64_t revision) {
        return AccessToken{static_cast<std::uint64_t>(kind), revision, m_volume, coord.x, coord.y, coord.z};
    };
    // Merges two sorted lists; where both hold the same brick, the token of the first is kept and
    // that of the second skipped.
    const auto merge_first_wins = [](const std::vector<AccessToken>& first, const std::vector<AccessToken>& second,
                                     std::vector<AccessToken>& out) {
        out.reserve(first.size() + second.size());
        auto a = first.begin();
        auto b = second.begin();
        while (a != first.end() && b != second.end()) {
            if (quarn_jobs::token_key_less(*b, *a)) {
                out.push_back(*b++);
            } else {
                if (quarn_jobs::token_key_equal(*a, *b))
                    ++b;
                out.push_back(*a++);
            }
        }
        out.insert(out.end(), a, first.end());
        out.insert(out.end(), b, second.end());
    };
    std::vector<AccessToken> resident;
    resident.reserve(m_revisions.size());
    m_revisions.for_each([&](const BrickCoord& coord, Revision revision) {
        resident.push_back(token_of(TokenKind::Resident, coord, revision.value));
    });
    if (m_absent_refs.empty() && m_failed_refs.empty())
        return resident;
    std::vector<AccessToken> absent;
    absent.reserve(m_absent_refs.size());
    m_absent_refs.for_each(
        [&](const BrickCoord& coord, std::uint32_t) { absent.push_back(token_of(TokenKind::Absent, coord, 0)); });
    std::vector<AccessToken> missing;
    if (m_failed_refs.empty()) {
        missing = std::move(absent);
    } else {
        std::vector<AccessToken> failed;
        failed.reserve(m_failed_refs.size());
        m_failed_refs.for_each(
            [&](const BrickCoord& coord, std::uint32_t) { failed.push_back(token_of(TokenKind::Failed, coord, 0)); });
        // The order of the merges sets the priority: absent goes before failed here, and resident
        // before both in the last merge.
        merge_first_wins(absent, failed, missing);
    }
    std::vector<AccessToken> tokens;
    merge_first_wins(resident, missing, tokens);
    return tokens;
}

} // namespace quarn_structure
