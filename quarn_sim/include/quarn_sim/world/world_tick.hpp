#pragma once
// What one world tick reports, and how it fails.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <quarn_sim/intent/edit_error.hpp>
#include <quarn_sim/physics_phase/buoyancy.hpp>
#include <quarn_sim/pipeline_report.hpp>
#include <quarn_sim/snow/snow.hpp>
#include <quarn_sim/water/column_water.hpp>

namespace quarn_sim {

struct TickReport {
    /// Only with column water.
    std::optional<BuoyancyReport> buoyancy;
    /// Only with column water.
    std::optional<column_water::ColumnWaterTickReport> water;
    /// The pipeline's commits, in commit order.
    std::vector<std::pair<quarn_core::RequestId, CommittedEdit>> committed;
    /// Put back after a stale commit attempt or an evicted-geometry reload.
    std::vector<quarn_core::RequestId> restaged;
    std::vector<std::pair<quarn_core::RequestId, std::string>> rejected;
    /// Whose staging result failed the check before the commit.
    std::vector<quarn_core::RequestId> rechecked;
    /// Targets that became contended during the tick.
    std::vector<TargetKey> contended;
    /// Bricks reloaded from the evicted-geometry source.
    std::vector<std::pair<quarn_core::VolumeId, quarn_voxel::BrickCoord>> brick_updates;
    /// Measured around the physics step alone.
    std::chrono::nanoseconds physics_time{0};
    /// Intents still pending after the tick.
    std::uint64_t pending = 0;

    /// The report of the pipeline phase: its lists, the later phases' fields empty.
    static TickReport of_pipeline(PipelineReport pipeline);

    /// The bricks of the terrain in the before and after lists of every commit, in report order,
    /// repeats kept: the bricks whose contents this tick's edits may have changed.
    std::vector<quarn_voxel::BrickCoord> changed_terrain_bricks() const;
    /// The terrain entries of brick_updates.
    std::vector<quarn_voxel::BrickCoord> terrain_brick_updates() const;
};

struct TickError {
    struct CounterExhausted {
        friend constexpr bool operator==(const CounterExhausted&, const CounterExhausted&) = default;
    };
    struct Water {
        column_water::ColumnWaterError error;
        friend bool operator==(const Water&, const Water&) = default;
    };
    struct Snow {
        SnowTickError error;
        friend bool operator==(const Snow&, const Snow&) = default;
    };
    /// A failed commit of the pipeline phase; the inline pipeline never fails, so no tick gives it yet.
    std::variant<CommitError, CounterExhausted, Water, Snow> value;

    /// The commit's own text, "tick counter exhausted", "authoritative water tick failed: " or
    /// "authoritative snow tick failed: " followed by the wrapped error's text.
    std::string message() const;
};

/// The tick clock's weather time: tick × 1000 / 60 ms, the product saturated first.
std::uint64_t tick_clock_ms(std::uint64_t tick);

/// "[1.0, 2.5, -3.25]": each number in its shortest round-trip form, integral ones with ".0".
std::string debug_vector(const std::array<double, 3>& v);
std::string debug_vector(const std::array<float, 3>& v);

} // namespace quarn_sim
