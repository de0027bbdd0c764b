#pragma once
// A snapshot that tells whether a region and some of its bodies are exactly as they were when
// work was prepared against them on another thread. Captured and checked on the region's thread.

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <quarn_physics/physics_region.hpp>

namespace quarn_physics {

/// "body fence names an unknown or duplicated body".
struct BodyFenceError {
    std::string message() const { return "body fence names an unknown or duplicated body"; }
    friend bool operator==(const BodyFenceError&, const BodyFenceError&) = default;
};

struct BodyFenceCollider {
    EngineHandle handle;
    std::shared_ptr<const ColliderShape> shape;
    std::array<float, 3> position{};
    std::array<std::uint32_t, 2> collision_groups{};
    std::array<std::uint32_t, 2> solver_groups{};
    std::uint32_t flags = 0;
    float friction = 0;
    float restitution = 0;
    std::uint8_t restitution_max = 0;
};

struct BodyFenceEntry {
    BodyId id = 0;
    // From the table entry.
    EngineHandle body_handle, collider_handle;
    std::uint8_t removed = 0, suspended = 0, contact_response_off = 0;
    ColliderMode collider_mode = 0;
    float density = 0;
    std::optional<MassOverride> mass_override;
    // From the engine body.
    std::uint8_t kind = 0;
    std::array<float, 4> rotation{};
    std::array<float, 3> translation{};
    std::array<float, 3> linear_velocity{}, angular_velocity{};
    float mass = 0;
    std::array<float, 3> centre_of_mass{};
    /// None when the body had no collider.
    std::optional<BodyFenceCollider> collider;
};

struct BodyFence {
    std::vector<BodyFenceEntry> entries;
    std::shared_ptr<const int> identity;
    std::uint64_t step_counter = 0;
    std::size_t table_length = 0;
    std::size_t engine_body_count = 0;

    /// Fails with BodyFenceError for a repeated id, another region's id, a slot beyond the table or
    /// a body without an engine body (removed or suspended).
    static std::expected<BodyFence, BodyFenceError> capture(const PhysicsRegion& region, std::span<const BodyId> ids);
    /// True while the region and every fenced body are bit for bit as captured.
    bool holds(const PhysicsRegion& region) const;
};

} // namespace quarn_physics
