#include "box_compound.hpp"

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

#include <quarn_core/expect.hpp>

namespace quarn_physics {

namespace {

using Centre = std::array<float, 3>;

// Twice a volume's centre, summed as Bullet's distance test sums it.
Centre centre_of(const btDbvtVolume& v) {
    const btVector3 c = v.Mins() + v.Maxs();
    return {c.x(), c.y(), c.z()};
}

// Bullet's Merge of `a` and `b` into `r`, and twice the centre of `r`. The vector form makes the
// choices of Bullet's scalar one lane for lane (a tie or a NaN takes `b`'s value; the fourth lanes
// are zero throughout) and stores each corner whole, so that the centre taken at once comes from
// registers instead of waiting for six single-float stores to land.
Centre merge(const btDbvtVolume& a, const btDbvtVolume& b, btDbvtVolume& r) {
#if defined(__SSE__)
    const __m128 mi = _mm_min_ps(_mm_loadu_ps(a.Mins().m_floats), _mm_loadu_ps(b.Mins().m_floats));
    const __m128 mx = _mm_max_ps(_mm_loadu_ps(a.Maxs().m_floats), _mm_loadu_ps(b.Maxs().m_floats));
    _mm_storeu_ps(r.tMins().m_floats, mi);
    _mm_storeu_ps(r.tMaxs().m_floats, mx);
    alignas(16) std::array<float, 4> c;
    _mm_store_ps(c.data(), _mm_add_ps(mi, mx));
    return {c[0], c[1], c[2]};
#else
    Merge(a, b, r);
    return centre_of(r);
#endif
}

// Bullet's distance between two volumes, from their centres: the same sums in the same order.
float proximity(const Centre& a, const Centre& b) {
    return std::fabs(a[0] - b[0]) + std::fabs(a[1] - b[1]) + std::fabs(a[2] - b[2]);
}

constexpr std::uint32_t kLeafBit = 0x8000'0000u;

// What the walk down reads of a branch, in one line: its children's centres and indices (a leaf's
// index carries kLeafBit). Bullet's nodes would take three lines and two additions per child.
struct Branch {
    std::array<Centre, 2> centre;
    std::array<std::uint32_t, 2> child;
};

// Bullet's leaf insertion, step for step: walk down to the leaf nearer by Bullet's Select, pair it
// with the new leaf under `node`, then widen the ancestors until one already holds the pair. The
// branches' summaries follow every change of a child.
class TreeBuilder {
public:
    TreeBuilder(btDbvt& tree, btDbvtNode* nodes, Branch* branches)
        : m_tree(tree), m_nodes(nodes), m_branches(branches) {}

    void insert(btDbvtNode* leaf, btDbvtNode* node) {
        ++m_tree.m_leaves;
        if (m_tree.m_root == nullptr) {
            m_tree.m_root = leaf;
            leaf->parent = nullptr;
            return;
        }
        btDbvtNode* root = m_tree.m_root;
        if (!root->isleaf())
            root = m_nodes + walk_down(centre_of(leaf->volume), index_of(root));
        btDbvtNode* prev = root->parent;
        node->parent = prev;
        node->data = nullptr;
        node->childs[1] = nullptr;
        const Centre node_centre = merge(leaf->volume, root->volume, node->volume);
        node->childs[0] = root;
        root->parent = node;
        node->childs[1] = leaf;
        leaf->parent = node;
        m_branches[index_of(node)] = {{centre_of(root->volume), centre_of(leaf->volume)}, {tag(root), tag(leaf)}};
        if (prev == nullptr) {
            m_tree.m_root = node;
            return;
        }
        set_child(prev, prev->childs[1] == root ? 1 : 0, node, node_centre);
        do {
            if (prev->volume.Contain(node->volume))
                break;
            // The merge of its children, as Bullet takes it: the grown child only ever widens
            // the volume, so the merge with it alone gives the same bounds without reading the
            // other child.
            const Centre grown = merge(prev->volume, node->volume, prev->volume);
            if (btDbvtNode* up = prev->parent)
                m_branches[index_of(up)].centre[up->childs[1] == prev ? 1 : 0] = grown;
            node = prev;
        } while ((prev = node->parent) != nullptr);
    }

private:
    // The leaf the walk down from branch `index` ends at. Two levels a step: the grandchildren's
    // distances are worked out while the child is still being chosen, so the step waits on one
    // chain of additions instead of two; a leaf's stand-in branch is read and ignored.
    std::uint32_t walk_down(const Centre& at, std::uint32_t index) const {
        static constexpr Branch kNone{};
        const auto branch = [&](std::uint32_t tag) { return (tag & kLeafBit) != 0 ? &kNone : m_branches + tag; };
        const Branch* b = m_branches + index;
        for (;;) {
            const Branch* g0 = branch(b->child[0]);
            const Branch* g1 = branch(b->child[1]);
            const bool first = proximity(at, b->centre[0]) < proximity(at, b->centre[1]);
            const bool first_of_0 = proximity(at, g0->centre[0]) < proximity(at, g0->centre[1]);
            const bool first_of_1 = proximity(at, g1->centre[0]) < proximity(at, g1->centre[1]);
            const std::uint32_t child = b->child[first ? 0 : 1];
            if ((child & kLeafBit) != 0)
                return child & ~kLeafBit;
            const Branch* g = first ? g0 : g1;
            const std::uint32_t grandchild = g->child[(first ? first_of_0 : first_of_1) ? 0 : 1];
            if ((grandchild & kLeafBit) != 0)
                return grandchild & ~kLeafBit;
            b = m_branches + grandchild;
        }
    }

    std::uint32_t index_of(const btDbvtNode* node) const { return static_cast<std::uint32_t>(node - m_nodes); }
    std::uint32_t tag(const btDbvtNode* node) const { return index_of(node) | (node->isleaf() ? kLeafBit : 0); }

    void set_child(btDbvtNode* parent, int slot, btDbvtNode* child, const Centre& centre) {
        parent->childs[slot] = child;
        Branch& b = m_branches[index_of(parent)];
        b.centre[static_cast<std::size_t>(slot)] = centre;
        b.child[static_cast<std::size_t>(slot)] = tag(child);
    }

    btDbvt& m_tree;
    btDbvtNode* m_nodes;
    Branch* m_branches;
};

// Room for the branches of 1,024 boxes, beyond any brick's merged boxes.
constexpr std::size_t kKeptBranches = 2047;

// A block: the child records, then the nodes, 16-byte aligned as Bullet aligns its allocations.
constexpr std::align_val_t kBlockAlign{16};

std::size_t nodes_offset(std::size_t room) {
    constexpr std::size_t align = alignof(btDbvtNode);
    return (room * sizeof(btCompoundShapeChild) + align - 1) / align * align;
}

std::size_t block_bytes(std::size_t room) { return nodes_offset(room) + (2 * room - 1) * sizeof(btDbvtNode); }

// A block of a compound, with room for this many boxes.
struct SpareBlock {
    std::byte* data = nullptr;
    std::size_t room = 0;
};

// A block's room, and a box vector's.
std::size_t room_of(const SpareBlock& block) { return block.room; }
std::size_t room_of(const std::vector<btBoxShape>& boxes) { return boxes.capacity(); }

// A few spares of one kind, each serving a compound of about its room.
template <class T>
class KeptSpares {
public:
    static constexpr std::size_t kKept = 4;

    /// The smallest kept spare with room for `boxes`.
    std::optional<T> take(std::size_t boxes) {
        std::size_t best = m_items.size();
        for (std::size_t n = 0; n < m_items.size(); ++n) {
            const std::size_t room = room_of(m_items[n]);
            if (fits(room, boxes) && (best == m_items.size() || room < room_of(m_items[best])))
                best = n;
        }
        if (best == m_items.size())
            return std::nullopt;
        T out = std::move(m_items[best]);
        m_items[best] = std::move(m_items.back());
        m_items.pop_back();
        return out;
    }

    /// Keeps `item` in place of the smallest spare when the room is full; gives back what is
    /// not kept.
    std::optional<T> keep(T item) {
        if (m_items.size() < kKept) {
            m_items.push_back(std::move(item));
            return std::nullopt;
        }
        std::size_t smallest = 0;
        for (std::size_t n = 1; n < m_items.size(); ++n)
            if (room_of(m_items[n]) < room_of(m_items[smallest]))
                smallest = n;
        if (room_of(m_items[smallest]) < room_of(item))
            std::swap(m_items[smallest], item);
        return item;
    }

    std::vector<T>& items() { return m_items; }

private:
    // A kept spare serves a compound of about its size only, so that a small one does not take
    // the spare that the next brick collider needs.
    static bool fits(std::size_t room, std::size_t boxes) { return room >= boxes && room <= 2 * boxes + 16; }

    std::vector<T> m_items;
};

// What the compounds this thread freed leave for its next ones: the largest few blocks, and the
// storage of their boxes. Room for more boxes than a brick has is not kept.
class SpareBlocks {
public:
    using Block = SpareBlock;

    ~SpareBlocks() {
        for (const Block& block : m_blocks.items())
            release(block);
        t_gone = true;
    }

    /// The smallest kept block with room for `boxes`, or a new one with a little to spare.
    static Block take(std::size_t boxes) {
        if (!t_gone)
            if (auto block = t_spare.m_blocks.take(boxes))
                return *block;
        const std::size_t room = with_spare_room(boxes);
        return {static_cast<std::byte*>(::operator new(block_bytes(room), kBlockAlign)), room};
    }

    static void give_back(Block block) {
        if (t_gone || block.room > kMaxKeptRoom) {
            release(block);
            return;
        }
        if (const auto dropped = t_spare.m_blocks.keep(block))
            release(*dropped);
    }

    static std::vector<btBoxShape> take_boxes(std::size_t boxes) {
        if (!t_gone)
            if (auto kept = t_spare.m_boxes.take(boxes))
                return std::move(*kept);
        std::vector<btBoxShape> out;
        out.reserve(with_spare_room(boxes));
        return out;
    }

    static void give_back_boxes(std::vector<btBoxShape> boxes) {
        boxes.clear();
        if (t_gone || boxes.capacity() > kMaxKeptRoom)
            return;
        (void)t_spare.m_boxes.keep(std::move(boxes));
    }

private:
    static constexpr std::size_t kMaxKeptRoom = 1024;

    // An eighth more, so that the next compound of a brick, a few boxes more or less, still fits;
    // a small compound (a child body's, which lives on) gets no more than it needs.
    static std::size_t with_spare_room(std::size_t boxes) { return boxes + boxes / 8; }
    static void release(Block block) { ::operator delete(block.data, kBlockAlign); }

    KeptSpares<Block> m_blocks;
    KeptSpares<std::vector<btBoxShape>> m_boxes;

    static thread_local SpareBlocks t_spare;
    // Set when the thread's spares are gone, so that a compound freed later frees its own.
    static thread_local bool t_gone;
};

thread_local SpareBlocks SpareBlocks::t_spare;
thread_local bool SpareBlocks::t_gone = false;

} // namespace

BoxCompound::BoxCompound(std::span<const btTransform> poses, std::span<btBoxShape> boxes)
    : btCompoundShape(false, 0) {
    QUARN_EXPECT(poses.size() == boxes.size(), "a pose per box");
    QUARN_EXPECT(boxes.size() < kLeafBit / 2, "a compound's nodes are counted in 31 bits");
    if (boxes.empty()) {
        m_dynamicAabbTree = &m_tree;
        return;
    }
    const SpareBlocks::Block block = SpareBlocks::take(boxes.size());
    m_block = block.data;
    m_room = block.room;
    m_children.initializeFromBuffer(m_block, 0, static_cast<int>(m_room));
    for (std::size_t n = 0; n < boxes.size(); ++n)
        addChildShape(poses[n], &boxes[n]);
    m_dynamicAabbTree = &m_tree;
    // A leaf per box and a branch per box after the first. The inserts write every field of a
    // node, volume, parent and both child words, so the block is not cleared first.
    const std::size_t count = 2 * boxes.size() - 1;
    auto* nodes = reinterpret_cast<btDbvtNode*>(m_block + nodes_offset(m_room));
    for (std::size_t n = 0; n < count; ++n)
        new (nodes + n) btDbvtNode;
    // The branches are needed only while building; a thread keeps room for a brick's worth.
    thread_local std::vector<Branch> kept;
    std::vector<Branch> own;
    std::vector<Branch>& branches = count <= kKeptBranches ? kept : own;
    if (branches.size() < count)
        branches.resize(count);
    TreeBuilder builder(m_tree, nodes, branches.data());
    btDbvtNode* next = nodes;
    for (std::size_t n = 0; n < boxes.size(); ++n) {
        btVector3 lo, hi;
        boxes[n].getAabb(poses[n], lo, hi);
        btDbvtNode* leaf = next++;
        leaf->volume = btDbvtVolume::FromMM(lo, hi);
        leaf->parent = nullptr;
        leaf->data = reinterpret_cast<void*>(n);
        leaf->childs[1] = nullptr;
        builder.insert(leaf, n == 0 ? nullptr : next++);
        m_children[static_cast<int>(n)].m_node = leaf;
    }
}

std::vector<btBoxShape> BoxCompound::box_storage(std::size_t boxes) { return SpareBlocks::take_boxes(boxes); }

void BoxCompound::keep_box_storage(std::vector<btBoxShape> boxes) { SpareBlocks::give_back_boxes(std::move(boxes)); }

BoxCompound::~BoxCompound() {
    // The nodes go with the block; the tree and the base class must not free them one by one.
    m_tree.m_root = nullptr;
    m_tree.m_free = nullptr;
    m_dynamicAabbTree = nullptr;
    if (m_block == nullptr)
        return;
    // The child records are let go while the block is still theirs.
    m_children.initializeFromBuffer(nullptr, 0, 0);
    SpareBlocks::give_back({m_block, m_room});
}

} // namespace quarn_physics
