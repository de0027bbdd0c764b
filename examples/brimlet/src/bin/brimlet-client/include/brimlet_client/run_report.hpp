#pragma once
// What a headless session hands back to the entry: the few fields of the session's run report
// that the entry prints, so the entry's tests need no network session.

#include <cstdint>
#include <string>
#include <vector>

#include <quarn_protocol/progression_records.hpp>

namespace brimlet_client {

struct ClientRunReport {
    std::string result; ///< "passed", "failed" or "join-failed"
    std::uint64_t transactions_applied = 0;
    std::uint64_t repair_requests_sent = 0;
    std::uint64_t motion_snapshots = 0;
    double max_body_displacement_m = 0.0;
    bool body_cut_committed = false;
    std::string final_world_hash;
    std::vector<quarn_protocol::ProgressionResponse> progression_responses; ///< arrival order
};

} // namespace brimlet_client
