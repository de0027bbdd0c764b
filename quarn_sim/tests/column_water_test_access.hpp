#pragma once
// The column water's shared state as the driver, its worker and its jobs see it, for tests that set
// up or inspect what a pass reads and leaves (the model under its lock, waiting terrain updates,
// the clock, the report) and hold or break a pass.

#include <functional>
#include <memory>

#include <quarn_sim/water/column_water.hpp>

namespace quarn_sim::column_water {

struct ColumnWaterTestAccess {
    static const std::shared_ptr<ColumnWaterShared>& shared(const ColumnWater& water) { return water.m_shared; }
    /// Runs at the start of every pass, holding the water lock.
    static std::function<void()>& pass_hook(ColumnWaterShared& shared) { return shared.m_pass_hook; }
};

} // namespace quarn_sim::column_water
