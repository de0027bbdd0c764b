#pragma once
// Read-only questions gameplay asks of a volume: one cell, the first solid cell along a ray, and
// doors built into the terrain. Coordinates are in cells unless a name says metres.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include <quarn_voxel/cell.hpp>
#include <quarn_voxel/edit_plan.hpp>
#include <quarn_voxel/volume.hpp>

namespace quarn_voxel::query {

struct CellQuery {
    enum class Kind : std::uint8_t { Unavailable, Empty, Solid };
    Kind kind = Kind::Empty;
    /// Unavailable only: the brick slot exists but failed to load.
    bool failed = false;
    /// Solid only.
    MaterialId material = kAir;

    static constexpr CellQuery unavailable(bool failed) { return {Kind::Unavailable, failed, kAir}; }
    static constexpr CellQuery empty() { return {Kind::Empty, false, kAir}; }
    static constexpr CellQuery solid(MaterialId material) { return {Kind::Solid, false, material}; }
    friend constexpr bool operator==(const CellQuery&, const CellQuery&) = default;
};

/// A cell outside the volume's bounds is Empty.
CellQuery sample_cell(const Volume& volume, GlobalCell cell);

struct Ray {
    std::array<double, 3> origin{};
    /// Any non-zero length; only the direction matters.
    std::array<double, 3> direction{};
};

/// Faces of the hit cell by outward normal: 0 +x, 1 -x, 2 +y, 3 -y, 4 +z, 5 -z.
GlobalCell face_normal(std::uint8_t face);

struct RayHit {
    /// The first solid cell met; `adjacent` is the last cell passed through (cell + face normal).
    struct Hit {
        GlobalCell cell;
        GlobalCell adjacent;
        /// Cells along the ray from the origin to the entry point.
        double distance = 0;
        /// Cells stepped into, the hit cell included.
        std::uint32_t steps = 0;
        MaterialId material = kAir;
        std::uint8_t face = 0;
        friend bool operator==(const Hit&, const Hit&) = default;
    };
    /// The origin's own cell is solid: adjacent = cell, distance 0, steps 0.
    struct StartsInside {
        GlobalCell cell;
        GlobalCell adjacent;
        double distance = 0;
        std::uint32_t steps = 0;
        MaterialId material = kAir;
        friend bool operator==(const StartsInside&, const StartsInside&) = default;
    };
    /// Nothing solid within the distance, the budget ran out, or a coordinate would leave 64 bits.
    struct Miss {
        std::uint32_t steps = 0;
        bool budget_exhausted = false;
        friend bool operator==(const Miss&, const Miss&) = default;
    };
    /// The ray reached a cell whose brick is absent (failed false) or failed to load.
    struct Unavailable {
        GlobalCell cell;
        std::uint32_t steps = 0;
        bool failed = false;
        friend bool operator==(const Unavailable&, const Unavailable&) = default;
    };
    enum class InvalidReason : std::uint8_t { NoDirection, NotFinite, BadDistance, OriginOutOfRange };
    struct Invalid {
        InvalidReason reason = InvalidReason::NoDirection;
        friend bool operator==(const Invalid&, const Invalid&) = default;
    };

    std::variant<Hit, StartsInside, Miss, Unavailable, Invalid> outcome;
    friend bool operator==(const RayHit&, const RayHit&) = default;
};

/// ceil(2 * max(distance, 0)) + 8, saturating, at most 2^32 - 1; NaN counts as 0.
std::uint32_t ray_step_budget(double distance);

/// Walks the cells along the ray up to `max_distance` cells or `budget` steps. Cells outside the
/// volume's bounds are empty. Bad input is reported as Invalid.
RayHit raycast(const Volume& volume, const Ray& ray, double max_distance, std::uint32_t budget);

/// A kind of door from the content.
struct DoorSpec {
    /// Cells along the panel and up.
    std::int64_t width = 0;
    std::int64_t height = 0;
    /// The hinge cell's material tells whether the door is closed or open.
    MaterialId closed_material = kAir;
    MaterialId open_material = kAir;
    MaterialId panel_material = kAir;
    friend constexpr bool operator==(const DoorSpec&, const DoorSpec&) = default;
};

enum class DoorState : std::uint8_t { Closed, Open };

/// A door found in a volume: closed, the panel runs from the hinge along +x and up; open, along
/// +z and up.
struct DoorPanel {
    GlobalCell hinge;
    DoorSpec spec;
    DoorState state = DoorState::Closed;
    friend constexpr bool operator==(const DoorPanel&, const DoorPanel&) = default;
};

enum class DoorSwingError : std::uint8_t { Changed, Obstructed, Blocked };

/// "door changed", "door panel obstructed or unavailable", "door swing is blocked".
std::string to_string(DoorSwingError error);

/// The door hinged at `hinge` when that cell holds the closed (checked first) or open material.
std::optional<DoorPanel> door_panel_at(const Volume& volume, GlobalCell hinge, const DoorSpec& spec);

/// The plan that turns the door a quarter about its hinge column and swaps the hinge material.
/// Errors: Changed, Obstructed, Blocked.
std::expected<EditPlan, DoorSwingError> door_swing(const DoorPanel& panel, const Volume& volume);

/// The nearest door of `spec`'s kind within `reach_m` of the eye that the eye can see.
std::optional<DoorPanel> door_in_reach(const Volume& volume, std::array<double, 3> eye_m, const DoorSpec& spec,
                                       double reach_m);

} // namespace quarn_voxel::query
