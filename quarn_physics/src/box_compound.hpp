#pragma once
// A compound of boxes whose tree nodes sit in one block of its own.

#include <memory>
#include <span>

#include <btBulletCollisionCommon.h>

namespace quarn_physics {

/// A compound built once from its boxes and never changed. Its tree is the one Bullet's own child
/// inserts would build, node for node, so contacts come in the same order; only the nodes' memory
/// differs: one block instead of an allocation per node, freed at once instead of node by node.
/// Bullet's child updates and removals would hand the block's nodes to its allocator, so none are
/// made.
class BoxCompound final : public btCompoundShape {
public:
    /// Child n is boxes[n] at poses[n]; both spans have the same length, and the boxes outlive the
    /// compound.
    BoxCompound(std::span<const btTransform> poses, std::span<btBoxShape> boxes);
    ~BoxCompound() override;
    BoxCompound(const BoxCompound&) = delete;
    BoxCompound& operator=(const BoxCompound&) = delete;

private:
    btDbvt m_tree;
    std::unique_ptr<btDbvtNode[]> m_nodes;
};

} // namespace quarn_physics
