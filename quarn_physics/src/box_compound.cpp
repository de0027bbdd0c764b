#include "box_compound.hpp"

#include <quarn_core/expect.hpp>

namespace quarn_physics {

namespace {

// Bullet's leaf insertion, step for step: walk down to the leaf nearer by Select, pair it with
// the new leaf under `node`, then widen the ancestors until one already holds the pair.
void insert_leaf(btDbvt& tree, btDbvtNode* leaf, btDbvtNode* node) {
    ++tree.m_leaves;
    if (tree.m_root == nullptr) {
        tree.m_root = leaf;
        leaf->parent = nullptr;
        return;
    }
    btDbvtNode* root = tree.m_root;
    while (!root->isleaf())
        root = root->childs[Select(leaf->volume, root->childs[0]->volume, root->childs[1]->volume)];
    btDbvtNode* prev = root->parent;
    node->parent = prev;
    node->data = nullptr;
    node->childs[1] = nullptr;
    Merge(leaf->volume, root->volume, node->volume);
    if (prev == nullptr) {
        node->childs[0] = root;
        root->parent = node;
        node->childs[1] = leaf;
        leaf->parent = node;
        tree.m_root = node;
        return;
    }
    prev->childs[prev->childs[1] == root ? 1 : 0] = node;
    node->childs[0] = root;
    root->parent = node;
    node->childs[1] = leaf;
    leaf->parent = node;
    do {
        if (prev->volume.Contain(node->volume))
            break;
        Merge(prev->childs[0]->volume, prev->childs[1]->volume, prev->volume);
        node = prev;
    } while ((prev = node->parent) != nullptr);
}

} // namespace

BoxCompound::BoxCompound(std::span<const btTransform> poses, std::span<btBoxShape> boxes)
    : btCompoundShape(false, static_cast<int>(boxes.size())) {
    QUARN_EXPECT(poses.size() == boxes.size(), "a pose per box");
    for (std::size_t n = 0; n < boxes.size(); ++n)
        addChildShape(poses[n], &boxes[n]);
    m_dynamicAabbTree = &m_tree;
    if (boxes.empty())
        return;
    // A leaf per box and a branch per box after the first, zeroed as Bullet's own nodes are.
    m_nodes.reset(new btDbvtNode[2 * boxes.size() - 1]());
    btDbvtNode* next = m_nodes.get();
    for (std::size_t n = 0; n < boxes.size(); ++n) {
        btVector3 lo, hi;
        boxes[n].getAabb(poses[n], lo, hi);
        btDbvtNode* leaf = next++;
        leaf->volume = btDbvtVolume::FromMM(lo, hi);
        leaf->parent = nullptr;
        leaf->data = reinterpret_cast<void*>(n);
        leaf->childs[1] = nullptr;
        insert_leaf(m_tree, leaf, n == 0 ? nullptr : next++);
        m_children[static_cast<int>(n)].m_node = leaf;
    }
}

BoxCompound::~BoxCompound() {
    // The nodes go with the block; the tree and the base class must not free them one by one.
    m_tree.m_root = nullptr;
    m_tree.m_free = nullptr;
    m_dynamicAabbTree = nullptr;
}

} // namespace quarn_physics
