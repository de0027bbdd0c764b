/*
 * Rebuilds a running water simulation from a saved state and the current terrain. The saved fields
 * become a set-up that passes the usual validation, a fresh model is built over the terrain, and
 * the saved volumes are written into its spans. The totals and the sequence number are then
 * carried over and a first frame is published under the saved sequence. A failure on the way
 * returns an error and drops the partly filled model.
 */
#include <quarn_sim/water/column_water.hpp>

#include <algorithm>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "water_pass.hpp"

namespace quarn_sim::column_water {

namespace {

// Saved volumes, rates and times carry 32 fractional bits: 6442450944 stands for 1.5.
constexpr double kFraction32 = 1.0 / 4294967296.0;
// Spring discharges carry 16 fractional bits: 163840 stands for 2.5.
constexpr double kFraction16 = 1.0 / 65536.0;

ColumnWaterError restore_failed(std::string reason) { return {ColumnWaterError::RestoreFailed{std::move(reason)}}; }

std::vector<GlobalCell> saved_cells(const std::vector<quarn_protocol::SavedCell>& cells) {
    std::vector<GlobalCell> out;
    out.reserve(cells.size());
    for (const auto& c : cells)
        out.push_back({c.x, c.y, c.z});
    return out;
}

} // namespace

std::expected<ColumnWater, ColumnWaterError> ColumnWater::restore(const quarn_voxel::Volume& terrain,
                                                                  const quarn_protocol::ColumnWaterState& state,
                                                                  const WaterColumnsConfig& params) {
    // Checked before any field is read, as the steps below take the state's form for granted.
    if (auto canonical = state.check_canonical(); !canonical)
        return std::unexpected(restore_failed(message(canonical.error())));

    ColumnWaterSetup setup;
    if (state.outlet_level)
        setup.outlet_level = double(*state.outlet_level);
    setup.sources = saved_cells(state.sources);
    for (std::size_t k = 0; k < 3; ++k)
        setup.gated_sources[k] = saved_cells(state.gated_sources[k]);
    setup.sinks = saved_cells(state.sinks);
    for (const auto& spring : state.springs)
        setup.springs.push_back({{spring.cell.x, spring.cell.y, spring.cell.z}, double(spring.discharge) * kFraction16});
    setup.model_params = params;
    // The caller's parameters apply except for the column width. Saved spans are numbered by
    // columns of the saved width, so this line must follow the copy above.
    setup.model_params.column_width = state.column_width;
    setup.evaporation_rate = double(state.evaporation_rate) * kFraction32;
    setup.evaporation_level = double(state.evaporation_level);
    setup.bottom = state.height_min;
    setup.top = state.height_max;
    // Fails with a set-up error, not a restore error, when the saved values break the set-up
    // rules.
    if (auto valid = setup.validate(); !valid)
        return std::unexpected(std::move(valid.error()));

    const std::uint32_t width = std::max<std::uint32_t>(setup.model_params.column_width, 1);
    auto pair = quarn_fluid::columns::build_water_terrain(terrain, {setup.bottom, setup.top, width});
    WaterColumns model = WaterColumns::create(pair.terrain, detail::model_config(setup.model_params, width));

    std::vector<WaterTileKey> tiles;
    for (const auto& region : state.regions)
        tiles.push_back({region.x, region.z});
    const auto exchange = detail::exchange_tiles(setup, width);
    tiles.insert(tiles.end(), exchange.begin(), exchange.end());
    // Tiles must be in the model before spans can be restored into them, and the call returns
    // those it could not provide.
    const std::vector<WaterTileKey> missing = model.ensure_tiles(tiles);
    if (!missing.empty())
        return std::unexpected(restore_failed(fmt::format(
            "saved region ({}, {}) is not resident in the recovered terrain", missing.front().x, missing.front().z)));

    // One span without a match in the terrain ends the whole restore, so saved water is not
    // dropped silently.
    for (const auto& region : state.regions)
        for (const auto& span : region.spans)
            if (!model.restore_span(region.x, region.z, span.column, span.floor, double(span.volume) * kFraction32))
                return std::unexpected(restore_failed(fmt::format("saved span at region ({}, {}) column {} y {} has no terrain span",
                                                                  region.x, region.z, span.column, span.floor)));
    // A saved balance is an unsigned fixed-point number: always an amount the model takes.
    (void)model.add_unplaced_water(double(state.unplaced_volume) * kFraction32);
    // Comes after the last span and the unplaced balance have been put back.
    model.reset_after_restore();

    // The initial volume and the unplaced count are 0 because nothing was placed from an initial
    // set-up.
    ColumnWater water = assemble(std::move(model), std::move(setup), std::move(pair.fine), 0.0, 0);
    ColumnWaterShared& shared = *water.m_shared;
    {
        std::lock_guard lock(shared.water_lock);
        shared.water.sequence = state.sequence;
        shared.water.simulated_seconds = double(state.simulated_seconds) * kFraction32;
        shared.water.added_volume = double(state.added_volume) * kFraction32;
        shared.water.removed_volume = double(state.removed_volume) * kFraction32;
    }
    shared.spring_level = std::min<std::uint8_t>(state.rate, 3);
    std::shared_ptr<const WaterFrame> frame;
    {
        std::lock_guard lock(shared.water_lock);
        frame = publish_frame(shared, shared.water, *shared.report.latest, std::nullopt).first;
        // The sequence is written again after publishing, so numbering goes on from the saved
        // value whatever the publishing did to it. The list of changed tiles is taken and
        // discarded, so the restored tiles do not count as changes in the next pass.
        shared.water.sequence = state.sequence;
        shared.water.model.take_changed_tiles();
    }
    std::unique_lock report(shared.report_lock);
    // Published frames are constant, so a copy takes the saved sequence. Without a new frame the
    // empty one is copied instead.
    auto copy = std::make_shared<WaterFrame>(frame ? *frame : *shared.report.latest);
    copy->sequence = state.sequence;
    shared.report.latest = std::move(copy);
    return water;
}

} // namespace quarn_sim::column_water
