#pragma once
// The failures of the local world's operations, and the small error values that travel in them.

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include <fmt/format.h>

#include <quarn_core/ids.hpp>
#include <quarn_core/numeric.hpp>
#include <quarn_ecology/living/vegetation_state.hpp>
#include <quarn_physics/occupancy_grid.hpp>
#include <quarn_voxel/cell.hpp>
#include <quarn_voxel/edit_plan.hpp>
#include <quarn_voxel/residency_error.hpp>
#include <quarn_worldgen/columns/worldgen_error.hpp>

#include <quarn_sim/water/column_water_error.hpp>

namespace quarn_sim {

/// The exact-collider cell budget of a body grid whose greedy boxes are too many: 131072 cells.
inline constexpr std::uint64_t kExactColliderCellBudget = 0x20000;

/// No exact collider may be built for a body: too many boxes and too many cells.
struct ActiveColliderError {
    /// The product of the grid's three dimensions.
    quarn_core::u128 cells = 0;
    quarn_core::u128 budget = kExactColliderCellBudget;
    /// Greedy boxes the grid would need.
    std::uint64_t boxes = 0;

    /// "fragmented body occupancy is N cells (B greedy boxes), over the 131072-cell exact
    /// native-collider budget and with no coarse fallback for active bodies".
    std::string message() const;
    friend bool operator==(const ActiveColliderError&, const ActiveColliderError&) = default;
};

/// A u64 counter of the world cannot advance further.
struct CounterExhausted {
    /// "CounterExhausted".
    std::string debug() const { return "CounterExhausted"; }
    friend constexpr bool operator==(CounterExhausted, CounterExhausted) = default;
};

struct WorldError {
    struct UnknownBody {
        quarn_core::EntityId id;
        friend bool operator==(const UnknownBody&, const UnknownBody&) = default;
    };
    struct UnknownVolume {
        quarn_core::VolumeId id;
        friend bool operator==(const UnknownVolume&, const UnknownVolume&) = default;
    };
    struct TerrainWithoutSolid {
        friend bool operator==(const TerrainWithoutSolid&, const TerrainWithoutSolid&) = default;
    };
    struct SpawnWithoutSolid {
        friend bool operator==(const SpawnWithoutSolid&, const SpawnWithoutSolid&) = default;
    };
    struct OriginUnrepresentable {
        friend bool operator==(const OriginUnrepresentable&, const OriginUnrepresentable&) = default;
    };
    struct Ids {
        quarn_core::IdError error;
        friend bool operator==(const Ids&, const Ids&) = default;
    };
    struct Occupancy {
        quarn_physics::OccupancyError error;
        friend bool operator==(const Occupancy&, const Occupancy&) = default;
    };
    struct NoActiveCollider {
        ActiveColliderError error;
        friend bool operator==(const NoActiveCollider&, const NoActiveCollider&) = default;
    };
    struct BrickRange {
        quarn_voxel::BrickCoord coord;
        friend bool operator==(const BrickRange&, const BrickRange&) = default;
    };
    struct ReplayEdit {
        quarn_voxel::EditPlanError error;
        friend bool operator==(const ReplayEdit&, const ReplayEdit&) = default;
    };
    struct ReplayPrecondition {
        std::string text;
        friend bool operator==(const ReplayPrecondition&, const ReplayPrecondition&) = default;
    };
    struct ReplayHash {
        std::string text;
        friend bool operator==(const ReplayHash&, const ReplayHash&) = default;
    };
    /// The column water could not be set up or its workers not started.
    struct Water {
        column_water::ColumnWaterError error;
        friend bool operator==(const Water&, const Water&) = default;
    };
    /// A vegetation state failed its check or its arena could not be generated.
    struct Vegetation {
        std::variant<quarn_ecology::living::VegetationStateError, quarn_worldgen::columns::WorldgenError> error;
        friend bool operator==(const Vegetation&, const Vegetation&) = default;
    };
    /// The variant index is the error's number (0 UnknownBody .. 13 Vegetation).
    using Value = std::variant<UnknownBody, UnknownVolume, TerrainWithoutSolid, SpawnWithoutSolid,
                               OriginUnrepresentable, Ids, Occupancy, NoActiveCollider, BrickRange, ReplayEdit,
                               ReplayPrecondition, ReplayHash, Water, Vegetation>;
    Value value;

    std::size_t index() const { return value.index(); }
    template <typename T>
    bool is() const {
        return std::holds_alternative<T>(value);
    }

    /// "body EntityId(4) does not exist", "terrain fixture has no solid cell to build a collider
    /// from", "brick coordinate BrickCoord { x: 1, y: -2, z: 3 } cannot be represented as a cell
    /// range" and alike.
    std::string message() const;
    /// The residency error the evicted-geometry reload reports for it: ColliderBuild with this
    /// error's text.
    quarn_voxel::ResidencyError to_residency_error() const;
    friend bool operator==(const WorldError&, const WorldError&) = default;
};

inline std::string to_string(const WorldError& error) { return error.message(); }
inline std::string to_string(const ActiveColliderError& error) { return error.message(); }

} // namespace quarn_sim

template <>
struct fmt::formatter<quarn_sim::WorldError> : fmt::formatter<std::string> {
    auto format(const quarn_sim::WorldError& error, fmt::format_context& ctx) const {
        return fmt::formatter<std::string>::format(error.message(), ctx);
    }
};
