#pragma once
// The client's network session from its first process record to its run report: settings checks,
// connect and join, the world (a fixed scene or the server's baseline), the session's tasks in
// their order, the end of the run, the orderly close, the verdict, the report and the summary JSON.

#include <chrono>
#include <atomic>
#include <cstdint>
#include <string_view>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include <asio.hpp>

#include <quarn_client/net/baseline_receive.hpp>
#include <quarn_client/net/client_error.hpp>
#include <quarn_client/net/mover_loop.hpp>
#include <quarn_client/net/request_pump.hpp>
#include <quarn_client/net/request_sender.hpp>
#include <quarn_client/net/run_report.hpp>
#include <quarn_client/net/session_helpers.hpp>
#include <quarn_replica/replica_residency.hpp>
#include <quarn_core/blake3.hpp>
#include <quarn_net/config.hpp>
#include <quarn_net/tls.hpp>
#include <quarn_protocol/handshake.hpp>
#include <quarn_protocol/progression_records.hpp>
#include <quarn_voxel/material_table.hpp>

namespace quarn_client::net {

/// The world identifier this client and its server share.
inline constexpr quarn_core::u128 kWorldId = (static_cast<quarn_core::u128>(0x7175'6172'6e00'0001ull) << 64) | 1u;

/// What one session is given.
struct SessionSettings {
    quarn_net::NetConfig net;
    std::vector<ScriptedCut> scripted_cuts;
    std::vector<MoveLeg> moves;
    std::filesystem::path process_record_path = ".local/runs/client.jsonl";
    std::vector<ScriptedAdminRequest> scripted_admin_requests;
    std::optional<std::filesystem::path> summary_json;
    /// Bounds the baseline wait and, separately, the run.
    std::chrono::nanoseconds timeout = std::chrono::seconds(30);
    asio::ip::udp::endpoint server_addr;
    quarn_replica::ResidencySettings residency;
    bool stream_regions = false;
    /// Present when residency or streaming is on; true asks for the catalogue deferred.
    std::optional<bool> catalogue_mode;
    quarn_net::Fingerprint fingerprint;
    quarn_net::JoinToken join_token;
    /// 0: the run ends only on a close or the time-out.
    std::uint64_t run_ticks = 0;
    std::uint64_t baseline_budget_bytes = 256ull << 20;
    /// The window's block; null in the headless client.
    std::shared_ptr<InteractiveShared> interactive;
    bool late_join = false;
    /// The server's poses of the player are not reconciled. With `interactive` the prediction
    /// thread steps the player from the window's input; without, the mover loop steps it.
    bool client_authoritative = false;
    Scene scene{};
};

class ApplierWindow;

/// The record applier's window-facing copies kept in `shared`; a world reset clears the surfaces
/// and the climate field, then raises the reset epoch.
std::shared_ptr<ApplierWindow> interactive_applier_window(std::shared_ptr<InteractiveShared> shared);

/// The client's join proposal for a content hash.
quarn_protocol::Handshake client_handshake(const quarn_core::Hash32& content_hash);

/// Runs `task`; an exception it lets out is logged and sets `failed`, so the run fails instead of
/// taking it for the task's normal end.
asio::awaitable<void> fail_run_on_exception(asio::awaitable<void> task, std::shared_ptr<std::atomic<bool>> failed,
                                            std::string_view name);

/// How the run ended, beside what the verdict reads from the counters.
struct RunEnd {
    bool task_failed = false;
    std::uint64_t run_ticks = 0;
    std::uint64_t last_server_tick = 0;
    /// The connection ended (both receiving tasks done, or closed) before the session closed it.
    bool connection_lost = false;
};

/// The verdict word after the run's own failures: a "passed" run whose applier or datagram reader
/// died, or whose connection was lost before the observed tick reached a tick limit, failed.
std::string_view mended_result(std::string_view word, const RunEnd& end);

/// The session on the calling coroutine's runtime. Errors: ProcessRecord (a record that cannot be
/// written), Transport (connect, join, or a queued progression request that cannot be sent), Io
/// (the summary file), LateJoinBaseline (the regional radius outside 1..=16, or the baseline).
asio::awaitable<std::expected<ClientRunReport, ClientError>> run_session(
    SessionSettings settings, quarn_voxel::MaterialTable materials, std::optional<quarn_core::Hash32> asset_digest,
    std::vector<quarn_protocol::ProgressionRequest> initial_progression_requests);

/// Builds a multi-threaded runtime (one worker per processor) and blocks on `run_session`; the
/// runtime ends with it. Errors: those of run_session, and Runtime when the runtime cannot start.
std::expected<ClientRunReport, ClientError> run_blocking(
    SessionSettings settings, quarn_voxel::MaterialTable materials, std::optional<quarn_core::Hash32> asset_digest,
    std::vector<quarn_protocol::ProgressionRequest> initial_progression_requests);

} // namespace quarn_client::net
