#pragma once
// A compound of boxes whose child records and tree nodes sit in one block of its own.

#include <cstddef>
#include <span>
#include <vector>

#include <btBulletCollisionCommon.h>

namespace quarn_physics {

/// A compound built once from its boxes and never changed. Its tree is the one Bullet's own child
/// inserts would build, node for node, so contacts come in the same order; only the memory of the
/// nodes and child records differs: one block instead of an allocation per node. A freed
/// compound's block is kept by the thread that frees it for its next compound, as a replaced brick
/// collider is followed by one of about its size. Bullet's child updates and removals would hand
/// the block's nodes to its allocator and grow the child records out of it, so none are made.
class BoxCompound final : public btCompoundShape {
public:
    /// Child n is boxes[n] at poses[n]; both spans have the same length, and the boxes outlive the
    /// compound.
    BoxCompound(std::span<const btTransform> poses, std::span<btBoxShape> boxes);
    ~BoxCompound() override;
    /// Empty storage with room for `boxes` boxes, that of a compound this thread freed when it
    /// kept one.
    static std::vector<btBoxShape> box_storage(std::size_t boxes);
    /// Destroys the boxes of a freed compound and keeps their storage for this thread.
    static void keep_box_storage(std::vector<btBoxShape> boxes);
    BoxCompound(const BoxCompound&) = delete;
    BoxCompound& operator=(const BoxCompound&) = delete;

private:
    btDbvt m_tree;
    /// The child records, then the nodes; room for `m_room` boxes.
    std::byte* m_block = nullptr;
    std::size_t m_room = 0;
};

} // namespace quarn_physics
