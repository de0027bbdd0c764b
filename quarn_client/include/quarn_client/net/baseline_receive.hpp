#pragma once
// The session's first baseline: asked for, awaited, received on the legacy body path (world
// version 1) or as a transfer stream (2 to 5), installed under the replica lock and acknowledged;
// and the scripted admin requests of a headless run.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <asio.hpp>

#include <quarn_core/blake3.hpp>
#include <quarn_net/net_error.hpp>
#include <quarn_protocol/admin_records.hpp>
#include <quarn_protocol/baseline_world.hpp>

#include <quarn_client/net/bulk_baseline.hpp>
#include <quarn_client/net/client_error.hpp>
#include <quarn_replica/replica_error.hpp>
#include <quarn_client/net/run_report.hpp>
#include <quarn_client/net/session_helpers.hpp>
#include <quarn_client/net/session_link.hpp>
#include <quarn_client/net/shared_replica.hpp>

namespace quarn_client::net {

/// What one wait needs, all captured when it starts.
struct BaselineWaitInputs {
    std::chrono::steady_clock::time_point start;
    SessionLink* link = nullptr;
    SharedReplica* replica = nullptr;
    SessionCounters* counters = nullptr;
    quarn_core::Hash32 capability_id{};
    PendingCatalogueSlot* pending = nullptr;
    /// The client's baseline memory budget; it also caps the records held meanwhile.
    std::uint64_t baseline_budget_bytes = 0;
};

/// Asks for the baseline (an ack of the capability id with zero ids), waits for its
/// `BaselineBegin` (holding water updates, dropping the rest), receives it on the path its world
/// version names, installs it under the replica lock, fills the counters and acknowledges it
/// (the baseline digest with the begin's ids). Errors: Transport when an ack cannot be sent;
/// LateJoinBaseline with any of its cases.
asio::awaitable<std::expected<void, ClientError>> wait_for_baseline(BaselineWaitInputs inputs);

/// The legacy body: the parts of the next bulk stream the server opens, joined and decoded, then
/// checked against the `BaselineEnd` that follows on the control channel (records meanwhile are
/// held for the applier, a second begin dropped). Decoded within half of `budget_bytes` and
/// refused when its install would pass it, as the first baseline is. Nothing on any failure.
asio::awaitable<std::optional<quarn_protocol::BaselineWorld>> receive_baseline_body(SessionLink& link,
                                                                                   std::uint64_t budget_bytes);

/// The "slow baseline body" times (accept_ms, collect_ms) of a receive whose accept took
/// `accept` and whole receive `total`; none unless `total` is above 5 s.
std::optional<std::pair<std::uint64_t, std::uint64_t>> slow_baseline_body_times(std::chrono::nanoseconds accept,
                                                                                std::chrono::nanoseconds total);

/// One scripted admin request: due once the server has reached `tick`.
struct ScriptedAdminRequest {
    std::uint64_t tick = 0;
    quarn_protocol::AdminCommand command{};
};

/// Sends each request (sorted by tick) once `last_server_tick` reaches its tick, polling every
/// 10 ms, with request ids 1, 2, ... in list order, logging "scripted admin request sent"; ends
/// after the last one or at the first failed send.
asio::awaitable<void> run_scripted_admin_requests(std::vector<ScriptedAdminRequest> requests,
                                                  SessionCounters& counters, SessionLink& link);

} // namespace quarn_client::net
