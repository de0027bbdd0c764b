#pragma once
// What one call of the per-tick edit schedule reports to the tick.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <quarn_core/ids.hpp>
#include <quarn_sim/intent/intent_request.hpp>
#include <quarn_sim/journal/journal.hpp>
#include <quarn_voxel/cell.hpp>

namespace quarn_sim {

struct PipelineReport {
    /// In commit order.
    std::vector<std::pair<quarn_core::RequestId, CommittedEdit>> commits;
    /// Put back after a stale commit attempt or after their evicted bricks were reloaded.
    std::vector<quarn_core::RequestId> restaged;
    /// With the same text as the recorded outcome.
    std::vector<std::pair<quarn_core::RequestId, std::string>> rejections;
    /// Whose staging result failed the check before the commit.
    std::vector<quarn_core::RequestId> rechecked;
    /// Targets that became contended during the call; the tick's list of contended bricks.
    std::vector<TargetKey> newly_contended;
    /// Bricks reloaded from the evicted-geometry source; the tick's brick updates.
    std::vector<std::pair<quarn_core::VolumeId, quarn_voxel::BrickCoord>> reloaded_bricks;
    std::uint64_t pending_after = 0;
};

} // namespace quarn_sim
