#pragma once
// The terrain window: a small fixed collider body cut from the voxel cells around a character,
// rebuilt only when the character moved more than 2.5 m on some axis, the terrain key changed or
// the cell size changed. Next to it, the cell probes the movement code runs against the volume
// directly: ladders, ground, surface grip and water depth.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include <quarn_physics/occupancy_grid.hpp>
#include <quarn_physics/character.hpp>
#include <quarn_physics/physics_region.hpp>

namespace quarn_physics {

struct WindowTimings {
    /// Occupancy extraction and rebase.
    std::chrono::nanoseconds extraction{0};
    /// Building or replacing the body's collider.
    std::chrono::nanoseconds collider{0};
    /// Flushing the region's collider changes.
    std::chrono::nanoseconds query_sync{0};
};

struct WindowUpdate {
    std::uint8_t has_body = 0;
    /// Meaningful when has_body is 1.
    BodyId body = 0;
    /// Absent when the window was reused.
    std::optional<WindowTimings> timings;
};

struct TerrainWindow {
    /// 1 while the window has a body with a collider.
    std::uint64_t present = 0;
    BodyId body = 0;
    std::array<double, 3> centre = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN(),
                                    std::numeric_limits<double>::quiet_NaN()};
    std::uint64_t key = ~std::uint64_t{0};
    float cell_size = 0;
    /// 1 while body names the window's body without a collider (after an empty window or a
    /// clear); the next window with terrain gives that body its collider again.
    std::uint8_t detached = 0;
    /// The extraction's grid, kept so that every rebuild reuses its arrays.
    OccupancyGrid grid;

    /// Rebuilds the window when needed, into the window's one body (its collider replaced, or
    /// detached while the box holds no solid cell). Errors: those of OccupancyGrid::extract, and
    /// OriginUnrepresentable; the window's body, centre, key and cell size are then unchanged.
    std::expected<WindowUpdate, OccupancyError> update_at(PhysicsRegion& region, const quarn_voxel::Volume& volume,
                                                          float s, const std::array<double, 3>& position,
                                                          std::uint64_t key, const std::array<double, 3>& physics_origin);
    /// update_at with the physics origin (0, 0, 0).
    std::expected<WindowUpdate, OccupancyError> update(PhysicsRegion& region, const quarn_voxel::Volume& volume, float s,
                                                       const std::array<double, 3>& position, std::uint64_t key);
    /// Detaches the window's collider and resets the window so that the next update rebuilds; the
    /// body stays for that rebuild. A window belongs to one region.
    void clear(PhysicsRegion& region);
};

/// The ids of the materials flagged climbable (bit 3), in table order.
std::vector<MaterialId> climbable_material_ids(const quarn_voxel::MaterialTable& table);

struct LadderHit {
    /// Unit horizontal (x, z) towards the nearest climbable column.
    std::array<float, 2> direction{};
    /// The upper face of the topmost climbable cell of the run found, metres.
    double top = 0;
};

/// The nearest column of climbable cells within radius + 0.2 around the capsule, looked for at
/// most 16 columns from the feet's column on each axis and in the 64 lowest cells of the height
/// range (the player's capsule needs half of that).
std::optional<LadderHit> ladder_probe(const quarn_voxel::Volume& volume, std::span<const MaterialId> climbable,
                                      const CharacterCapsule& capsule, const std::array<double, 3>& feet);

struct GroundCell {
    GlobalCell cell;
    MaterialId material = 0;
    friend bool operator==(const GroundCell&, const GroundCell&) = default;
};

/// The solid cell 0.05 m, else 0.3 m, below the position.
std::optional<GroundCell> ground_probe(const quarn_voxel::Volume& volume, const std::array<double, 3>& position);

/// 1 for word 0, else 1 - 0.4 min(1, (word >> 12) / 8), times 0.9 with `reduce`.
float surface_grip_factor(std::uint16_t cover_word, bool reduce);

/// A water lookup's answer at a point (also known to callers as GroundContact).
struct WaterSample {
    std::uint32_t present = 0;
    double surface_height = 0;
    /// The producer's own fields (flow or water kind).
    std::array<float, 3> flow{};
    std::uint32_t kind = 0;

    /// How deep `y` is below the surface, minus infinity when absent or not finite.
    float depth_at(double y) const;
    /// The depth is finite and at least 1.1 m.
    bool is_submerged(double y) const;
};

} // namespace quarn_physics
