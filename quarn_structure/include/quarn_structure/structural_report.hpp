#pragma once
// The connected components of a whole volume and whether each rests on the ground.

#include <cstdint>
#include <variant>
#include <vector>

#include <quarn_structure/component_node.hpp>

namespace quarn_structure {

/// One connected component of the volume, from the last finished scan.
struct StructuralComponent {
    /// Ascending key order.
    std::vector<NodeKey> nodes;
    /// Union of the nodes' open bricks, (z, y, x) order, unique.
    std::vector<BrickCoord> open;
    std::uint64_t cells = 0;
    /// Its position in the component list; components are numbered by their smallest node key.
    std::uint32_t id = 0;
    bool grounded = false;

    friend bool operator==(const StructuralComponent&, const StructuralComponent&) = default;
};

struct Grounded {
    friend bool operator==(const Grounded&, const Grounded&) = default;
};
struct Floating {
    friend bool operator==(const Floating&, const Floating&) = default;
};
/// Not grounded, and borders bricks whose contents are unknown.
struct Unresolved {
    std::vector<BrickCoord> open;
    friend bool operator==(const Unresolved&, const Unresolved&) = default;
};
using Support = std::variant<Grounded, Floating, Unresolved>;

struct ComponentSupport {
    Support support;
    std::uint64_t cells = 0;
    std::uint32_t component = 0;

    friend bool operator==(const ComponentSupport&, const ComponentSupport&) = default;
};

struct StructuralReport {
    /// One per component, in id order.
    std::vector<ComponentSupport> entries;
    std::uint64_t total_cells = 0;
    std::uint64_t grounded_cells = 0;
    std::uint64_t floating_cells = 0;
    std::uint64_t unresolved_cells = 0;

    friend bool operator==(const StructuralReport&, const StructuralReport&) = default;
};

} // namespace quarn_structure
