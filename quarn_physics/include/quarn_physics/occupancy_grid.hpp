#pragma once
// The dense, physics-ready copy of one box of voxel cells: one solid byte and one material per
// cell, with the box's minimum cell as origin. Every collider and region body is built from one,
// and the mass, inertia and buoyancy sample points of a detached body are folded from it.
//
// Local cell (i, j, k) has the linear index i + dx * (j + dy * k) and stands for the world cell
// origin + (i, j, k). The grid frame is metres from the grid's minimum corner: cell (i, j, k) has
// its centre at ((i + 0.5) s, (j + 0.5) s, (k + 0.5) s).

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <quarn_core/numeric.hpp>
#include <quarn_physics/grid_collider.hpp>
#include <quarn_voxel/cell.hpp>
#include <quarn_voxel/material_table.hpp>
#include <quarn_voxel/volume.hpp>

namespace quarn_physics::merge {
struct MergedBox;
}

namespace quarn_physics {

using quarn_voxel::GlobalCell;
using quarn_voxel::MaterialId;

/// The cell budget of one grid: 8,388,608 cells (for example 256 x 256 x 128).
inline constexpr std::uint64_t kOccupancyCellBudget = 0x800000;

/// The error of every grid operation.
struct OccupancyError {
    /// An empty or unrepresentable box; also the shape mismatch of from_parts.
    struct EmptyExtent {
        std::array<std::int64_t, 3> extent;
        friend bool operator==(const EmptyExtent&, const EmptyExtent&) = default;
    };
    struct CellBudget {
        quarn_core::u128 cells;
        quarn_core::u128 budget;
        friend bool operator==(const CellBudget&, const CellBudget&) = default;
    };
    struct NotResident {
        GlobalCell cell;
        friend bool operator==(const NotResident&, const NotResident&) = default;
    };
    struct OriginUnrepresentable {
        friend bool operator==(const OriginUnrepresentable&, const OriginUnrepresentable&) = default;
    };

    std::variant<EmptyExtent, CellBudget, NotResident, OriginUnrepresentable> value;

    /// "occupancy region has empty extent [0, 1, 1]", "occupancy region 8454144 cells exceeds the
    /// 8388608 cell budget", "cell [1, 2, 3] is not resident", "physics origin cannot be
    /// represented in this occupancy grid's cell frame".
    std::string message() const;
    friend bool operator==(const OccupancyError&, const OccupancyError&) = default;
};

/// A local cell (i, j, k) of a grid.
using LocalCell = std::array<std::uint32_t, 3>;

/// A 3x3 tensor stored column by column.
using Tensor3 = std::array<double, 9>;

struct OccupancyGrid {
    /// 1 = solid, 0 = empty; dx * dy * dz entries.
    std::vector<std::uint8_t> solid;
    /// 0 for an empty cell; dx * dy * dz entries.
    std::vector<MaterialId> materials;
    /// The world cell at local (0, 0, 0).
    GlobalCell origin;
    std::array<std::uint32_t, 3> dims{};

    std::uint64_t cell_count() const {
        return std::uint64_t{dims[0]} * std::uint64_t{dims[1]} * std::uint64_t{dims[2]};
    }
    std::uint64_t index(std::uint32_t i, std::uint32_t j, std::uint32_t k) const {
        return i + std::uint64_t{dims[0]} * (j + std::uint64_t{dims[1]} * k);
    }

    /// The cells of the inclusive box [min, max] of `volume`. Errors: EmptyExtent (max below min
    /// on an axis, or an extent beyond i64), CellBudget (more than 0x800000 cells), NotResident (the first
    /// cell in linear order outside the bounds, in an absent brick or a failed one).
    static std::expected<OccupancyGrid, OccupancyError> extract(const quarn_voxel::Volume& volume, GlobalCell min,
                                                                GlobalCell max);
    /// extract into `out`, reusing its arrays' capacity (a caller that extracts every step keeps
    /// one grid and touches no fresh memory). On an error `out` holds no cells.
    static std::expected<void, OccupancyError> extract_into(const quarn_voxel::Volume& volume, GlobalCell min,
                                                            GlobalCell max, OccupancyGrid& out);
    /// extract_into for a caller that reads only the solid flags: `out.materials` is left empty.
    static std::expected<void, OccupancyError> extract_solid_into(const quarn_voxel::Volume& volume, GlobalCell min,
                                                                  GlobalCell max, OccupancyGrid& out);
    /// The grid over the tight box of all solid cells of the resident bricks; none when there is
    /// no solid cell. Errors: those of extract (NotResident for a hole inside the box).
    static std::optional<std::expected<OccupancyGrid, OccupancyError>> extract_solid_bounds(
        const quarn_voxel::Volume& volume);
    /// A grid from its parts, unchecked contents. Errors: EmptyExtent (a zero dimension, or the
    /// array lengths and cell count when an array is not the cell count long), CellBudget.
    static std::expected<OccupancyGrid, OccupancyError> from_parts(GlobalCell origin, std::array<std::uint32_t, 3> dims,
                                                                   std::vector<std::uint8_t> solid,
                                                                   std::vector<MaterialId> materials);

    /// The sum of all solid bytes.
    std::uint64_t solid_count() const;
    /// Every cell whose solid byte is not 0, in linear-index order.
    std::vector<LocalCell> solid_cells() const;
    /// Calls visit(i, j, k, material) for every cell whose solid byte is 1, in linear order.
    template <typename F>
    void for_each_solid(F&& visit) const {
        std::uint64_t n = 0;
        for (std::uint32_t k = 0; k < dims[2]; ++k)
            for (std::uint32_t j = 0; j < dims[1]; ++j)
                for (std::uint32_t i = 0; i < dims[0]; ++i, ++n)
                    if (solid[n] == 1)
                        visit(i, j, k, materials[n]);
    }

    // Folds over the solid cells into caller-owned, zeroed accumulators. V is the cell volume,
    // s the cell edge in metres; densities come from the table (0 for a missing id) or are 2000.
    void material_mass_moment(const quarn_voxel::MaterialTable& table, double V, double s, double& mass,
                              std::array<double, 3>& moment) const;
    void material_inertia(const quarn_voxel::MaterialTable& table, double V, double s,
                          const std::array<double, 3>& centre, Tensor3& inertia) const;
    void uniform_mass_moment(double V, double s, double& mass, std::array<double, 3>& moment) const;
    void uniform_inertia(double V, double s, const std::array<double, 3>& centre, Tensor3& inertia) const;
    /// Appends (f32(offset + cell) + 0.5) for every visited cell whose number counter mod stride
    /// is 0 (stride 0: only while counter is 0); counter counts every visited cell.
    void sample_points(std::uint64_t& counter, std::uint64_t stride, const std::array<std::int64_t, 3>& offset,
                       std::vector<std::array<float, 3>>& points) const;

    /// The grid with its origin in the cell frame of `physics_origin` (metres), plus the physics
    /// origin's cell corner minus the physics origin (each component in (-s, 0]); none when s is
    /// not finite and positive or the origin cannot be represented.
    struct Rebased;
    static std::optional<Rebased> rebase_to_origin(OccupancyGrid grid, const std::array<double, 3>& physics_origin,
                                                   double s);

    /// The collider of `mode` in the grid's local frame, position zero.
    GridCollider collider_shape(float s, ColliderMode mode) const;
    /// The merged-boxes collider of `boxes`, which must be the grid's greedy boxes: a caller that
    /// counted them to choose the mode spares the shape a second count.
    GridCollider merged_boxes_collider(float s, std::span<const merge::MergedBox> boxes) const;
    /// The voxel-mode collider (also the hull mode's fall-back).
    GridCollider voxel_collider(float s) const;
    /// The grid's minimum corner in metres, where its collider goes: origin cell * s, each
    /// coordinate converted to f32 first.
    std::array<float, 3> min_corner(float s) const;
    /// collider_shape with position = min_corner(s).
    GridCollider build_collider(float s, ColliderMode mode) const;
};

struct OccupancyGrid::Rebased {
    OccupancyGrid grid;
    std::array<float, 3> cell_offset;
};

} // namespace quarn_physics
