#pragma once
// Terrain residency: a Chebyshev box of bricks around the player stays resident, bricks that stay
// outside it are traded for their retained digests, and evicted bricks that come back into the box
// are asked for again, nearest first, within a brick budget and a dense-byte budget.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include <quarn_replica/replica.hpp>

namespace quarn_replica {

struct ResidencySettings {
    /// 0 keeps the replica fully resident.
    std::uint64_t residency_budget_bricks = 0;
    std::int64_t residency_radius_bricks = 0;
    std::uint64_t residency_budget_dense_bytes = std::numeric_limits<std::uint64_t>::max();
};

struct ResidencyState {
    static constexpr std::uint32_t kCooldownPasses = 120;
    static constexpr std::uint32_t kStallPasses = 120;
    static constexpr std::uint32_t kEvictAfterPasses = 8;
    static constexpr std::size_t kRequestsPerPass = 4;

    explicit ResidencyState(const ResidencySettings& settings);

    std::optional<std::uint64_t> last_completed_serial;
    std::int64_t radius = 0;
    std::uint64_t budget_bricks = 0;
    std::uint64_t budget_dense_bytes = 0;
    std::map<BrickCoord, std::uint32_t> outside_passes;
    std::map<BrickCoord, std::uint32_t> cooldown;
    std::map<BrickCoord, std::uint64_t> in_flight;
    std::uint64_t max_in_flight = 256;
    std::uint64_t next_serial = 0;
    std::uint64_t evictions = 0;
    std::uint64_t reloads_requested = 0;
    std::uint64_t reloads_completed = 0;
    std::uint64_t budget_miss_steps = 0;
    std::uint64_t admission_deferred_total = 0;
    std::uint32_t passes_since_completion = 0;
};

/// One pass around the predicted player position (metres); the reload requests to send, at most 4.
std::vector<RepairItem> residency_pass(ResidencyState& state, Replica& replica, std::array<double, 3> position);

} // namespace quarn_replica
