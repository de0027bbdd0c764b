#pragma once
// The failures of the column water: its set-up, a terrain refresh, a restore and a worker pass.

#include <string>
#include <variant>

namespace quarn_sim::column_water {

struct ColumnWaterError {
    /// The setup (or a saved state's setup) no model can run with; the reason names the first offender.
    struct SetupInvalid {
        std::string reason;
        friend bool operator==(const SetupInvalid&, const SetupInvalid&) = default;
    };
    struct TerrainRefreshFailed {
        std::string reason;
        friend bool operator==(const TerrainRefreshFailed&, const TerrainRefreshFailed&) = default;
    };
    /// A saved state that is not canonical or does not fit the recovered terrain.
    struct RestoreFailed {
        std::string reason;
        friend bool operator==(const RestoreFailed&, const RestoreFailed&) = default;
    };
    /// A worker pass threw; the reason is its text, kept for every later tick.
    struct WorkerFailed {
        std::string reason;
        friend bool operator==(const WorkerFailed&, const WorkerFailed&) = default;
    };
    std::variant<SetupInvalid, TerrainRefreshFailed, RestoreFailed, WorkerFailed> value;

    /// The case's prefix ("column water setup is invalid: ", "column water terrain refresh
    /// failed: ", "column water restore failed: ", "column water worker failed: ") and the reason.
    std::string message() const;

    friend bool operator==(const ColumnWaterError&, const ColumnWaterError&) = default;
};

} // namespace quarn_sim::column_water
