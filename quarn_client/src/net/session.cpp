#include <quarn_client/net/session.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <unistd.h>

#include <quarn_client/net/abortable_task.hpp>
#include <quarn_client/net/baseline_receive.hpp>
#include <quarn_client/net/bulk_baseline.hpp>
#include <quarn_client/net/control_applier.hpp>
#include <quarn_client/net/control_reader.hpp>
#include <quarn_client/net/datagram_reader.hpp>
#include <quarn_client/net/profiles.hpp>
#include <quarn_client/net/session_prediction.hpp>
#include <quarn_client/net/shared_replica.hpp>
#include <quarn_client/replica/transaction_ops.hpp>
#include <quarn_core/log.hpp>
#include <quarn_net/async.hpp>
#include <quarn_physics/terrain_window.hpp>
#include <quarn_net/connection.hpp>
#include <quarn_net/endpoint.hpp>
#include <quarn_protocol/canonical.hpp>

namespace quarn_client::net {

namespace qp = quarn_protocol;
using quarn_core::log::kv;
using Clock = std::chrono::steady_clock;

std::string ClientError::message() const {
    struct Visitor {
        std::string operator()(const ProcessRecord& e) const { return e.error.message(); }
        std::string operator()(const Transport& e) const { return "transport: " + e.error.message(); }
        std::string operator()(const Io& e) const { return "i/o: " + e.text; }
        std::string operator()(const Runtime& e) const { return "async runtime failed to start: " + e.text; }
        std::string operator()(const LateJoinBaseline& e) const { return "late-join baseline: " + e.text; }
    };
    return std::visit(Visitor{}, value);
}

qp::Handshake client_handshake(const quarn_core::Hash32& content_hash) {
    qp::Handshake h;
    std::copy(content_hash.begin(), content_hash.end(), h.content_manifest_hash.begin());
    h.world_id = kWorldId;
    h.generator_version = 1;
    h.algorithm_versions = {1, 1, 1};
    h.protocol_version = 26;
    h.tick_hz = {60, 20};
    h.day_clock = {72000, 0};
    h.cell_size_codes = {0};
    h.session_id = 1;
    h.limits = qp::HandshakeLimits::ceilings();
    return h;
}

namespace {

constexpr auto kCloseWait = std::chrono::seconds(2);
constexpr auto kReadinessWait = std::chrono::seconds(5);
constexpr auto kReadinessPoll = std::chrono::milliseconds(10);
constexpr auto kLivenessStopWait = std::chrono::milliseconds(500);
constexpr auto kLivenessStopPoll = std::chrono::milliseconds(1);
// A deadline past the clock's end is taken this far from now instead (about 30 years).
constexpr auto kFarDeadline = std::chrono::seconds(946'080'000);

Clock::time_point deadline_after(std::chrono::nanoseconds d) {
    const auto now = Clock::now();
    if (d.count() < 0)
        return now;
    if (d > Clock::time_point::max() - now)
        return now + kFarDeadline;
    return now + std::chrono::duration_cast<Clock::duration>(d);
}

asio::awaitable<void> sleep_for(Clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

std::string address_text(const asio::ip::udp::endpoint& endpoint) {
    std::ostringstream out;
    out << endpoint; // "[::1]:4433" for IPv6
    return out.str();
}

std::string session_text(std::uint64_t session_id) {
    return fmt::format("slot{}#gen{}", session_id >> 32, session_id & 0xFFFF'FFFFull);
}

// Writes one record; its failure is the session's error.
struct Records {
    quarn_core::ProcessRecordFile file;
    std::expected<void, ClientError> write(quarn_core::ProcessEvent event, std::string detail) {
        auto record = quarn_core::ProcessRecord::create(event, quarn_core::ProcessRole::Client, std::move(detail));
        if (auto w = quarn_core::ProcessRecord::write_line(file, record); !w)
            return std::unexpected(ClientError::process_record(w.error()));
        return {};
    }
};

// The liveness task closes the connection when the stop signal finds it writing a heartbeat,
// which would cut off the goodbye that follows. Aborted first and awaited, it ends without
// closing; the bound keeps a task that does not answer from holding up the close.
asio::awaitable<void> stop_liveness(const AbortableTask& liveness) {
    liveness.abort();
    const auto until = Clock::now() + kLivenessStopWait;
    while (!liveness.finished() && Clock::now() < until)
        co_await sleep_for(kLivenessStopPoll);
}

asio::awaitable<bool> wait_closed(std::shared_ptr<quarn_net::NetConnection> conn) {
    co_await conn->closed();
    co_return true;
}

std::expected<void, std::string> write_whole_file(const std::filesystem::path& path, const std::string& text) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return std::unexpected(std::string(std::strerror(errno)));
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    const int write_errno = errno;
    const bool closed = std::fclose(f) == 0;
    if (!ok)
        return std::unexpected(std::string(std::strerror(write_errno)));
    if (!closed)
        return std::unexpected(std::string(std::strerror(errno)));
    return {};
}

} // namespace

asio::awaitable<void> fail_run_on_exception(asio::awaitable<void> task, std::shared_ptr<std::atomic<bool>> failed,
                                            std::string_view name) {
    try {
        co_await std::move(task);
    } catch (const std::exception& e) {
        QUARN_LOG_ERROR(kNetLogTarget, "session task failed", kv("task", name), kv("error", std::string_view(e.what())));
        failed->store(true);
    } catch (...) {
        QUARN_LOG_ERROR(kNetLogTarget, "session task failed", kv("task", name));
        failed->store(true);
    }
}

std::string_view mended_result(std::string_view word, const RunEnd& end) {
    if (word != "passed")
        return word;
    if (end.task_failed)
        return "failed";
    if (end.run_ticks > 0 && end.last_server_tick < end.run_ticks && end.connection_lost)
        return "failed";
    return word;
}

asio::awaitable<std::expected<ClientRunReport, ClientError>> run_session(
    SessionSettings s, quarn_voxel::MaterialTable materials, std::optional<quarn_core::Hash32> asset_digest,
    std::vector<qp::ProgressionRequest> initial_progression_requests) {
    const auto session_start = Clock::now();
    const auto executor = co_await asio::this_coro::executor;

    // Checks before anything is written.
    if (s.catalogue_mode && s.stream_regions &&
        (s.residency.residency_radius_bricks < 1 || s.residency.residency_radius_bricks > 16))
        co_return std::unexpected(ClientError::late_join_baseline("regional radius must be in 1..=16"));

    auto sink = quarn_core::ProcessRecordSink::open(s.process_record_path);
    if (!sink)
        co_return std::unexpected(ClientError::process_record(sink.error()));
    Records records{std::move(*sink)};
    if (auto w = records.write(quarn_core::ProcessEvent::Started, "connect=" + address_text(s.server_addr)); !w)
        co_return std::unexpected(w.error());

    // Connect and join.
    const auto content = asset_digest ? qp::content_with_assets_digest(materials, *asset_digest)
                                      : qp::manifest_digest(materials);
    std::shared_ptr<quarn_net::ClientEndpoint> endpoint;
    std::expected<std::shared_ptr<quarn_net::NetConnection>, quarn_net::NetError> joined =
        std::unexpected(quarn_net::NetError::quic("not started"));
    if (auto handshake = quarn_net::negotiate_limits(client_handshake(content), s.net); !handshake) {
        joined = std::unexpected(handshake.error());
    } else {
        const auto any = s.server_addr.address().is_v6() ? asio::ip::address(asio::ip::address_v6::any())
                                                         : asio::ip::address(asio::ip::address_v4::any());
        auto bound = quarn_net::bind_client_endpoint(executor, {any, 0}, s.net.udp_receive_buffer);
        if (!bound) {
            joined = std::unexpected(bound.error());
        } else if (auto crypto = quarn_net::client_crypto_config(s.fingerprint, s.net); !crypto) {
            joined = std::unexpected(crypto.error());
        } else {
            endpoint = *bound;
            endpoint->set_default_client_config(*crypto);
            joined = co_await quarn_net::join(*endpoint, s.server_addr, s.join_token, *handshake, s.net);
        }
    }
    if (!joined) {
        if (auto w = records.write(quarn_core::ProcessEvent::Failed, "connect failed: " + joined.error().message()); !w)
            co_return std::unexpected(w.error());
        co_return std::unexpected(ClientError::transport(joined.error()));
    }
    auto conn = *joined;
    const std::uint64_t session_id = conn->session_id();

    auto link = start_control_reader(executor, conn);
    link->set_baseline_budget(s.baseline_budget_bytes);
    if (auto w = records.write(quarn_core::ProcessEvent::Ready, "session=" + session_text(session_id)); !w)
        co_return std::unexpected(w.error());
    for (auto& request : initial_progression_requests) {
        auto sent = co_await link->send_control_record(qp::ControlRecord{std::move(request)});
        if (!sent)
            co_return std::unexpected(ClientError::transport(sent.error()));
    }

    // World set-up.
    auto [shutdown_tx, shutdown_rx] = quarn_net::async::make_watch(false);
    auto liveness = AbortableTask::spawn(executor, conn->run_liveness(shutdown_rx));
    const bool network_baseline = s.late_join || !s.moves.empty() || s.interactive;
    const ReplicaSettings replica_settings{30, 0.1, 0.1, 60.0, 4096, 30, 4096};
    auto replica = std::make_shared<SharedReplica>(
        network_baseline ? Replica::create(replica_settings)
                         : Replica::from_fixture(scene_fixture(s.scene, VolumeId{1}), replica_settings));
    auto counters = std::make_shared<SessionCounters>();
    {
        std::set<std::uint64_t> ids;
        for (const auto& cut : s.scripted_cuts)
            ids.insert(cut.request.request_id);
        counters->set_scripted_ids(std::move(ids));
    }
    auto lists = std::make_shared<ApplierLists>();
    auto pending_catalogue = std::make_shared<PendingCatalogueSlot>();

    if (network_baseline) {
        BaselineWaitInputs wait;
        wait.start = session_start;
        wait.link = link.get();
        wait.replica = replica.get();
        wait.counters = counters.get();
        wait.pending = pending_catalogue.get();
        wait.baseline_budget_bytes = s.baseline_budget_bytes;
        wait.capability_id = qp::streamed_capability();
        if (s.catalogue_mode && s.stream_regions)
            wait.capability_id = *s.catalogue_mode ? qp::regional_deferred_capability(s.residency.residency_radius_bricks)
                                                   : qp::regional_capability(s.residency.residency_radius_bricks);
        auto waited = co_await quarn_net::async::select_until(
            deadline_after(s.timeout), [](BaselineWaitInputs in) -> asio::awaitable<std::optional<BaselineWaitError>> {
                auto r = co_await wait_for_baseline(in);
                if (r)
                    co_return std::nullopt;
                co_return std::move(r.error());
            }(wait));
        std::optional<ClientError> failure;
        if (waited.index() == 0) {
            failure = ClientError::late_join_baseline("baseline deadline exceeded");
        } else if (auto& error = std::get<1>(waited)) {
            if (auto* t = std::get_if<BaselineWaitError::Transport>(&error->value))
                failure = ClientError::transport(t->error);
            else
                failure = ClientError::late_join_baseline(std::get<BaselineWaitError::LateJoinBaseline>(error->value).text);
        }
        if (failure) {
            if (auto w = records.write(quarn_core::ProcessEvent::Failed, "late join failed: " + failure->message()); !w)
                co_return std::unexpected(w.error());
            co_await stop_liveness(liveness);
            shutdown_tx.send(true);
            (void)co_await conn->send_goodbye("late join failed");
            conn->close("late join failed");
            co_return std::unexpected(*failure);
        }
        {
            std::lock_guard lock(replica->mutex);
            replica->replica.warm_brick_caches();
        }
        if (auto w = records.write(quarn_core::ProcessEvent::Ready,
                                   fmt::format("late-join baseline installed: {} bricks", counters->baseline_bricks.load()));
            !w)
            co_return std::unexpected(w.error());
    }

    std::fputs("quarn-client: world ready\n", stderr);

    std::shared_ptr<SessionPrediction> prediction;
    if (!s.moves.empty() || s.interactive) {
        auto shared = std::make_shared<predict::SharedPrediction>(false);
        shared->state.entity = player_entity_for(session_id);
        prediction = std::make_shared<SessionPrediction>(shared, Clock::now());
        if (!s.moves.empty())
            prediction->trace.emplace();
    }
    auto terrain_cache = std::make_shared<TerrainVolumeCache>();
    auto in_flight = std::make_shared<InFlightRequests>();
    auto [retry_tx, retry_rx] = make_action_retry_queue();
    auto watchdog_slot = std::make_shared<ControlHandlerSlot>();
    auto task_failed = std::make_shared<std::atomic<bool>>(false);

    // The tasks, in their order.
    auto watchdog = AbortableTask::spawn(executor, watch_control_handlers(watchdog_slot));
    ControlApplierInputs applier_inputs;
    applier_inputs.link = link;
    applier_inputs.counters = counters;
    applier_inputs.replica_mutex = &replica->mutex;
    applier_inputs.replica = &replica->replica;
    applier_inputs.pending_catalogue = pending_catalogue;
    applier_inputs.lists = lists;
    applier_inputs.retry_queue = [tx = retry_tx](std::uint64_t id, bool overloaded) {
        return tx.send({id, overloaded});
    };
    applier_inputs.watchdog_slot = watchdog_slot;
    applier_inputs.baseline_budget_bytes = s.baseline_budget_bytes;
    applier_inputs.receivers.body = [](SessionLink& l) { return receive_baseline_body(l); };
    // The bulk receive checks the end record against the begin and the chained hash itself; what
    // it hands on carries the matching values.
    applier_inputs.receivers.streamed = [](SessionLink& l, const qp::BaselineBegin& begin, std::uint64_t budget,
                                           std::uint64_t existing,
                                           VolumeMap) -> asio::awaitable<std::expected<StreamedBaseline, std::string>> {
        auto received = co_await receive_bulk_baseline(begin, l, budget, existing);
        if (!received)
            co_return std::unexpected(std::move(received.error()));
        StreamedBaseline out{std::move(*received), {}, {}};
        out.end.transfer_id = begin.transfer_id;
        out.end.end_stamp = begin.end_stamp;
        out.end.baseline_hash = out.chained_hash;
        co_return out;
    };
    // The applier holds raw pointers into the replica block: the task keeps the block alive.
    auto applier = JoinHandle::spawn(
        executor, fail_run_on_exception(
                      [](ControlApplierInputs in, std::shared_ptr<SharedReplica> keep) -> asio::awaitable<void> {
                          co_await apply_control_records(std::move(in));
                          (void)keep;
                      }(std::move(applier_inputs), replica),
                      task_failed, "record applier"));
    auto request_sender = AbortableTask::spawn(
        executor, run_request_sender(std::move(retry_rx), shutdown_rx, in_flight, link, counters));
    DatagramReaderInputs reader_inputs;
    reader_inputs.link = link;
    reader_inputs.counters = counters;
    reader_inputs.replica = replica;
    reader_inputs.prediction = prediction;
    reader_inputs.terrain_cache = terrain_cache;
    reader_inputs.climbable = quarn_physics::climbable_material_ids(materials);
    reader_inputs.client_authoritative = s.client_authoritative;
    auto datagram_reader =
        JoinHandle::spawn(executor, fail_run_on_exception(run_datagram_reader(std::move(reader_inputs)), task_failed,
                                                "datagram reader"));

    if (s.late_join) {
        bool ready = counters->motion_expected.load() == 0;
        if (!ready) {
            const auto until = Clock::now() + kReadinessWait;
            for (;;) {
                if (counters->motion_snapshots.load() > 0) {
                    ready = true;
                    break;
                }
                if (Clock::now() >= until || shutdown_tx.get())
                    break;
                co_await sleep_for(kReadinessPoll);
            }
        }
        counters->late_join_ready_ms.store(whole_ms(Clock::now() - session_start));
        counters->late_join_ready_confirmed.store(ready ? 1 : 0);
    }

    AbortableTask mover;
    if (prediction) {
        MoverLoopInputs mover_inputs;
        mover_inputs.moves = s.moves;
        mover_inputs.residency = s.residency;
        mover_inputs.stream_regions = s.stream_regions;
        mover_inputs.catalogue_mode = s.catalogue_mode;
        mover_inputs.shutdown = shutdown_rx;
        mover_inputs.prediction = prediction;
        mover_inputs.counters = counters;
        mover_inputs.replica = replica;
        mover_inputs.motion_slot = terrain_cache;
        mover_inputs.link = link;
        mover_inputs.session_id = session_id;
        mover_inputs.client_authoritative = s.client_authoritative;
        mover = AbortableTask::spawn(executor, run_mover_loop(std::move(mover_inputs)));
    }
    auto writer = AbortableTask::spawn(
        executor, run_scripted_action_writer(link, counters, replica, in_flight, sort_scripted_cuts(s.scripted_cuts),
                                             Clock::now(), shutdown_rx));

    auto admin = AbortableTask::spawn(
        executor, [](std::vector<ScriptedAdminRequest> requests, std::shared_ptr<SessionCounters> c,
                     std::shared_ptr<SessionLink> l) -> asio::awaitable<void> {
            std::stable_sort(requests.begin(), requests.end(),
                             [](const ScriptedAdminRequest& a, const ScriptedAdminRequest& b) { return a.tick < b.tick; });
            co_await run_scripted_admin_requests(std::move(requests), *c, *l);
        }(s.scripted_admin_requests, counters, link));

    // The end of the run: both receiving tasks ended, the tick limit, the window's stop, or the deadline.
    RequestPumpInputs pump;
    pump.run_tick_limit = s.run_ticks;
    pump.interactive = s.interactive;
    pump.applier = applier;
    pump.datagram_reader = datagram_reader;
    auto ended = co_await quarn_net::async::select_until(deadline_after(s.timeout),
                                                         run_request_pump(std::move(pump), *link, *counters));
    const bool receivers_ended =
        ended.index() == 1 && std::get<1>(ended) == RequestPumpEnd::TasksEnded;
    const bool lost_before_close = !conn->is_open();

    // Stop and close.
    co_await stop_liveness(liveness);
    shutdown_tx.send(true);
    writer.abort();
    mover.abort();
    request_sender.abort();
    admin.abort();
    watchdog.abort();
    (void)co_await conn->send_goodbye("client complete");
    conn->close("client complete");
    (void)co_await quarn_net::async::select_until(Clock::now() + kCloseWait, wait_closed(conn));

    // Measurements.
    ClientRunReport report;
    if (prediction) {
        std::lock_guard lock(prediction->shared->mutex);
        if (prediction->shared->state.predictor)
            report.movement = prediction->shared->state.predictor->summary();
        report.movement_trace = std::move(prediction->trace);
        prediction->trace.reset();
    }
    {
        std::lock_guard lock(replica->mutex);
        const auto& r = replica->replica;
        report.body_cut_committed = body_cut_committed(*counters, r);
        if (const char* dump = std::getenv("QUARN_DUMP_LOGICAL_BRICKS")) {
            const std::filesystem::path path = std::string(dump) + "." + std::to_string(::getpid()) + ".txt";
            if (auto w = r.write_logical_bricks(path); !w)
                QUARN_LOG_ERROR(kNetLogTarget, "could not write the logical brick listing",
                                kv("error", w.error().message()));
        }
        report.take_counters(*counters);
        ResultInputs verdict;
        verdict.predictor_present = report.movement.has_value();
        verdict.movement_ticks = report.movement ? report.movement->ticks : 0;
        verdict.hovered_after_floor_removal = report.movement && report.movement->hovered_after_floor_removal;
        verdict.transactions_applied = report.transactions_applied;
        verdict.late_join = s.late_join;
        verdict.goodbye_reason = counters->goodbye_reason();
        verdict.baseline_bricks = report.baseline_bricks;
        report.result = std::string(mended_result(
            result_word(verdict), {task_failed->load(), s.run_ticks, report.last_server_tick,
                                   receivers_ended || lost_before_close}));
        report.late_join = s.late_join;
        report.final_world_hash = quarn_core::hash_hex(r.world_hash());
        std::uint64_t solid = 0;
        for (const auto& [id, volume] : r.volumes())
            solid += count_solid_cells(volume);
        report.total_solid_cells = solid;
        report.body_count = r.motion().body_motion().size();
        report.creatures_replicated = r.creatures().states().size();
        report.creature_motion_entries = r.creatures().samples().size();
        report.creature_max_displacement_m = r.creatures().max_creature_displacement(Clock::now());
        report.max_body_displacement_m = r.max_body_displacement();
        report.held_repair_transactions_at_end = r.repair_held().size();
        report.held_bulk_split_transactions_at_end = r.bulk_held().size();
        report.held_catalogue_transactions_at_end = r.catalogue_queue().size();
        {
            std::lock_guard list_lock(lists->mutex);
            report.progression_responses = lists->progression_responses;
            report.admin_statuses = lists->admin_statuses;
        }
        std::lock_guard slot_lock(pending_catalogue->mutex);
        report.catalogue_pending_at_end = pending_catalogue->state.has_value();
    }

    if (auto w = records.write(quarn_core::ProcessEvent::Stopped,
                               fmt::format("applied={}, motion={}, hash={}", report.transactions_applied,
                                           report.motion_snapshots, report.final_world_hash));
        !w)
        co_return std::unexpected(w.error());
    if (s.summary_json) {
        std::error_code ignored;
        if (s.summary_json->has_parent_path())
            std::filesystem::create_directories(s.summary_json->parent_path(), ignored);
        if (auto w = write_whole_file(*s.summary_json, report.to_json()); !w)
            co_return std::unexpected(ClientError::io(w.error()));
    }
    co_return report;
}

std::expected<ClientRunReport, ClientError> run_blocking(SessionSettings settings, quarn_voxel::MaterialTable materials,
                                                         std::optional<quarn_core::Hash32> asset_digest,
                                                         std::vector<qp::ProgressionRequest> initial) {
    const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
    asio::io_context io(static_cast<int>(workers));
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    try {
        for (unsigned i = 0; i < workers; ++i)
            threads.emplace_back([&io] { io.run(); });
    } catch (const std::system_error& e) {
        work.reset();
        io.stop();
        for (auto& t : threads)
            t.join();
        return std::unexpected(ClientError::runtime(e.what()));
    }
    auto result = asio::co_spawn(io,
                                 run_session(std::move(settings), std::move(materials), asset_digest, std::move(initial)),
                                 asio::use_future);
    // The session's tasks still running are dropped with the runtime.
    std::exception_ptr failure;
    std::optional<std::expected<ClientRunReport, ClientError>> outcome;
    try {
        outcome.emplace(result.get());
    } catch (...) {
        failure = std::current_exception();
    }
    work.reset();
    io.stop();
    for (auto& t : threads)
        t.join();
    if (failure)
        std::rethrow_exception(failure);
    return std::move(*outcome);
}

} // namespace quarn_client::net
