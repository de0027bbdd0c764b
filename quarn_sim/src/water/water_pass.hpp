#pragma once
// The pieces of a worker pass that setup, the prewarm and the restore share with the worker.

#include <cstdint>
#include <vector>

#include <quarn_sim/water/column_water.hpp>

namespace quarn_sim::column_water::detail {

/// One step of the model's time.
inline constexpr double kStepSeconds = 1.0 / 60.0;
/// Pending time within this of a whole step counts as a whole step.
inline constexpr double kStepSlack = 1e-9;

/// One model step of 1/60 s and what follows it: the simulated time, the per-step exchange and,
/// every third step, the source and sink exchange (in the span "water.exchange" when `spans`).
WaterStepReport run_one_step(const ColumnWaterShared& shared, WaterState& state, bool spans);

/// The water tile of a terrain cell's column at `column_width` (0 serves as 1).
WaterTileKey cell_tile(const GlobalCell& cell, std::uint32_t column_width);

/// The tiles of every source, gated source, sink and spring cell, sorted, each once.
std::vector<WaterTileKey> exchange_tiles(const ColumnWaterSetup& setup, std::uint32_t column_width);

/// The model's parameters from a set-up's: the column width given, the idle and sleep counts
/// three times over (saturating), since the driver steps every tick while those count passes.
WaterColumnsConfig model_config(WaterColumnsConfig params, std::uint32_t column_width);

/// Installs `frame` as the latest frame under the report lock.
void install_frame(ColumnWaterShared& shared, std::shared_ptr<const WaterFrame> frame);

/// Folds `newer`, the update after `into`, into it: the union of the tiles over the newer
/// snapshot (the older fine handle only where the newer has none).
void fold_terrain_update(TerrainUpdate& into, TerrainUpdate&& newer);

/// An integral double as i64: NaN gives 0, values beyond the range saturate.
std::int64_t saturating_i64(double integral);

/// Adds two durations; an overflow is a broken invariant.
std::chrono::nanoseconds add_durations(std::chrono::nanoseconds a, std::chrono::nanoseconds b);

} // namespace quarn_sim::column_water::detail
