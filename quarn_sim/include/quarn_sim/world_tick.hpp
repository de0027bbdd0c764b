#pragma once
// What one world tick reports, and how it fails.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <quarn_sim/buoyancy.hpp>
#include <quarn_sim/column_water.hpp>
#include <quarn_sim/edit_error.hpp>

namespace quarn_sim {

struct TickReport {
    /// Only with column water.
    std::optional<BuoyancyReport> buoyancy;
    /// Only with column water.
    std::optional<column_water::ColumnWaterTickReport> water;
    /// Measured around the physics step alone.
    std::chrono::nanoseconds physics_time{0};
    /// Intents still pending after the tick.
    std::uint64_t pending = 0;
};

struct TickError {
    struct CounterExhausted {
        friend constexpr bool operator==(const CounterExhausted&, const CounterExhausted&) = default;
    };
    struct Water {
        std::string text;
        friend bool operator==(const Water&, const Water&) = default;
    };
    struct Snow {
        std::string text;
        friend bool operator==(const Snow&, const Snow&) = default;
    };
    std::variant<CommitError, CounterExhausted, Water, Snow> value;

    /// The commit's own text, "tick counter exhausted", "authoritative water tick failed: …",
    /// "authoritative snow tick failed: …".
    std::string message() const;
};

/// The tick clock's weather time: tick × 1000 / 60 ms, the product saturated first.
std::uint64_t tick_clock_ms(std::uint64_t tick);

/// "[1.0, 2.5, -3.25]": each number in its shortest round-trip form, integral ones with ".0".
std::string debug_vector(const std::array<double, 3>& v);
std::string debug_vector(const std::array<float, 3>& v);

} // namespace quarn_sim
