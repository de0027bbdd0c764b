/*
 * Runs one client session from the first connection to the final report. run_blocking drives the
 * run_session coroutine on its own thread pool, and run_session goes through fixed stages: join
 * the server, build the world, start the tasks, wait for the end, close, then measure and write
 * the results. The tasks share the replica, the counters and the lists through shared pointers,
 * with mutexes around the replica and lists, and they learn of the end through a shutdown watch.
 * Failures travel back as ClientError values, and process records are written along the way.
 */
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
#include <quarn_client/net/predictor_setup.hpp>
#include <quarn_client/net/profiles.hpp>
#include <quarn_client/net/session_prediction.hpp>
#include <quarn_client/net/shared_replica.hpp>
#include <quarn_replica/transaction_ops.hpp>
#include <quarn_core/log.hpp>
#include <quarn_core/time.hpp>
#include <quarn_net/async.hpp>
#include <quarn_net/connection.hpp>
#include <quarn_net/endpoint.hpp>
#include <quarn_physics/terrain_window.hpp>
#include <quarn_protocol/canonical.hpp>

#include "net/async_sleep.hpp"

namespace quarn_client::net {

namespace qp = quarn_protocol;
using quarn_core::log::kv;
using Clock = std::chrono::steady_clock;
using quarn_core::whole_ms;

std::string ClientError::message() const {
    // std::visit needs an overload for every alternative, so a new kind of error won't compile
    // until it has its text here.
    struct Visitor {
        std::string operator()(const ProcessRecord& e) const { return e.error.message(); }
        std::string operator()(const Transport& e) const { return "transport: " + e.error.message(); }
        std::string operator()(const Io& e) const {
            return "i/o: " + e.path.string() + ": " + std::strerror(e.error);
        }
        std::string operator()(const Runtime& e) const { return "async runtime failed to start: " + e.reason; }
        std::string operator()(const LateJoinBaseline& e) const {
            return "late-join baseline: " + e.error.message();
        }
        // Inside ClientError this name means the error alternative that carries a text, not the
        // settings struct the rest of the code takes.
        std::string operator()(const SessionSettings& e) const { return e.text; }
    };
    return std::visit(Visitor{}, value);
}

// Builds the client's proposal. Only the content hash varies between calls; the limits begin at
// their ceilings, and connect passes the result through negotiate_limits together with the network
// settings before using it.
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
// A deadline past the clock's end is taken this far from now instead (about 30 years).
constexpr auto kFarDeadline = std::chrono::seconds(946'080'000);

// Turns a timeout into a point in time without overflowing. A negative duration gives the present
// moment, so the wait is over at once.
Clock::time_point deadline_after(std::chrono::nanoseconds d) {
    const auto now = Clock::now();
    if (d.count() < 0)
        return now;
    // Compares against the room left on the clock, because adding first could overflow before the
    // check. A timeout of nanoseconds::max(), for example, would pass the clock's end and gets the
    // far deadline instead.
    if (d > Clock::time_point::max() - now)
        return now + kFarDeadline;
    return now + std::chrono::duration_cast<Clock::duration>(d);
}

std::string address_text(const asio::ip::udp::endpoint& endpoint) {
    std::ostringstream out;
    out << endpoint; // "[::1]:4433" for IPv6
    return out.str();
}

// The upper 32 bits are printed as the slot and the lower 32 as the generation: 0x0000000300000002
// gives "slot3#gen2".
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
    (void)co_await quarn_net::async::select_until(Clock::now() + kLivenessStopWait, liveness.ended());
}

// Returns a value so that the wait can be raced in select_until. The connection is taken by value,
// which keeps it alive in the coroutine's frame for as long as the wait lasts.
asio::awaitable<bool> wait_closed(std::shared_ptr<quarn_net::NetConnection> conn) {
    co_await conn->closed();
    co_return true;
}

// Errors: `Io` with the open's, the write's or the close's error number.
std::expected<void, ClientError> write_whole_file(const std::filesystem::path& path, const std::string& text) {
    const auto failed = [&](int error) { return std::unexpected(ClientError::io(path, error)); };
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return failed(errno);
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // Saved at once, because the fclose below may overwrite errno.
    const int write_errno = errno;
    // Closes on both paths so that the handle isn't leaked. The result counts, since buffered data
    // may first fail to reach the disk here; a write error still takes precedence when both fail.
    const bool closed = std::fclose(f) == 0;
    if (!ok)
        return failed(write_errno);
    if (!closed)
        return failed(errno);
    return {};
}

// The world the tasks share, built after the join.
struct World {
    // The two ends of one watch: sending true on this end is seen by the tasks that were given a
    // copy of `stop`.
    quarn_net::async::WatchSender<bool> shutdown;
    ShutdownReceiver stop;
    AbortableTask liveness;
    std::shared_ptr<SharedReplica> replica;
    std::shared_ptr<SessionCounters> counters;
    std::shared_ptr<ApplierLists> lists;
    std::shared_ptr<PendingCatalogueSlot> pending_catalogue;
};

// The prediction thread, stopped and joined when the session lets it go: it sees the flag within
// one of its sleeps, so it never outlives the session.
struct PhysicsThread {
    // Shared with the thread, which receives its own pointer to the flag.
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    std::thread thread;

    PhysicsThread() = default;
    // Moving is needed because start_tasks returns Tasks by value. Move assignment is deleted:
    // assigning over a std::thread that is still joinable would terminate the process.
    PhysicsThread(PhysicsThread&&) noexcept = default;
    PhysicsThread& operator=(PhysicsThread&&) = delete;
    ~PhysicsThread() { stop_and_join(); }
    // May be called more than once: close_session calls it, and the destructor then finds nothing
    // left to join. The flag has to be set before the join, or the join would wait on a thread
    // that was never told to end. A moved-from object has a null `stop`, hence the check.
    void stop_and_join() {
        if (stop)
            stop->store(true);
        if (thread.joinable())
            thread.join();
    }
};

// The session's running tasks and what they report into.
struct Tasks {
    // Null when the session has neither scripted moves nor a window; the code that uses it checks
    // for that.
    std::shared_ptr<SessionPrediction> prediction;
    // The thread runs only in a client-authoritative window session.
    PhysicsThread physics_thread;
    // Set by fail_run_on_exception when a wrapped task throws, and read by measure, where it turns
    // a "passed" verdict into "failed".
    std::shared_ptr<std::atomic<bool>> failed = std::make_shared<std::atomic<bool>>(false);
    AbortableTask watchdog;
    JoinHandle applier;
    AbortableTask request_sender;
    JoinHandle datagram_reader;
    AbortableTask mover;
    AbortableTask writer;
    AbortableTask admin;
};

// The connection and the link over it; the endpoint outlives the connection it carries.
struct Joined {
    asio::any_io_executor executor;
    // Declared before `conn` because members are destroyed in reverse order; swapping the two
    // would release the endpoint first.
    std::shared_ptr<quarn_net::ClientEndpoint> endpoint;
    std::shared_ptr<quarn_net::NetConnection> conn;
    std::shared_ptr<SessionLink> link;
};

// The handshake proposal, the endpoint, TLS and the join; any failure is the transport's.
asio::awaitable<std::expected<Joined, quarn_net::NetError>> connect(const SessionSettings& s,
                                                                    const quarn_core::Hash32& content) {
    auto handshake = quarn_net::negotiate_limits(client_handshake(content), s.net);
    if (!handshake)
        co_return std::unexpected(handshake.error());
    // The local socket must be of the same address family as the server's address. Port 0 below
    // lets the system choose a free one.
    const auto any = s.server_addr.address().is_v6() ? asio::ip::address(asio::ip::address_v6::any())
                                                     : asio::ip::address(asio::ip::address_v4::any());
    auto bound = quarn_net::bind_client_endpoint(co_await asio::this_coro::executor, {any, 0}, s.net.udp_receive_buffer);
    if (!bound)
        co_return std::unexpected(bound.error());
    auto crypto = quarn_net::client_crypto_config(s.fingerprint, s.net);
    if (!crypto)
        co_return std::unexpected(crypto.error());
    Joined joined;
    joined.executor = co_await asio::this_coro::executor;
    joined.endpoint = *bound;
    // Has to be set before the join, which connects through this endpoint.
    joined.endpoint->set_default_client_config(*crypto);
    auto conn = co_await quarn_net::join(*joined.endpoint, s.server_addr, s.join_token, *handshake, s.net);
    if (!conn)
        co_return std::unexpected(conn.error());
    joined.conn = std::move(*conn);
    co_return joined;
}

// Connect and join, the control reader, the "ready" record and the queued crafting requests.
asio::awaitable<std::expected<Joined, ClientError>> connect_and_join(
    const SessionSettings& s, const quarn_voxel::MaterialTable& materials,
    const std::optional<quarn_core::Hash32>& asset_digest, std::vector<qp::ProgressionRequest> crafting,
    Records& records) {
    // The content hash in the handshake covers the assets as well when a digest was given, and
    // only the materials otherwise.
    const auto content = asset_digest ? qp::content_with_assets_digest(materials, *asset_digest)
                                      : qp::manifest_digest(materials);
    auto joined = co_await connect(s, content);
    if (!joined) {
        // If the record itself can't be written, that error is returned in place of the
        // connection's. The same rule holds for the other records written on failure.
        if (auto w = records.write(quarn_core::ProcessEvent::Failed, "connect failed: " + joined.error().message()); !w)
            co_return std::unexpected(w.error());
        co_return std::unexpected(ClientError::transport(joined.error()));
    }
    if (s.interactive)
        s.interactive->session().set(SessionSlot{joined->conn->session_id(), joined->conn->opaque_id()});
    if (s.interactive)
        s.interactive->day_clock().set(joined->conn->day_clock());
    joined->link = start_control_reader(joined->executor, joined->conn);
    joined->link->set_baseline_budget(s.baseline_budget_bytes);
    // Written only once the join has succeeded. A session that takes a baseline writes a second
    // "ready" record later, when the baseline is installed.
    if (auto w = records.write(quarn_core::ProcessEvent::Ready, "session=" + session_text(joined->conn->session_id()));
        !w)
        co_return std::unexpected(w.error());
    // Sent one after another in the order given. The first that fails ends the session with a
    // transport error, and those after it aren't sent.
    for (auto& request : crafting) {
        auto sent = co_await joined->link->send_control_record(qp::ControlRecord{std::move(request)});
        if (!sent)
            co_return std::unexpected(ClientError::transport(sent.error()));
    }
    co_return std::move(*joined);
}

// Decides where the world comes from: true starts with an empty replica that the server's baseline
// fills, false builds the fixed scene locally. set_up_world relies on it both to create the
// replica and to decide whether to wait.
bool takes_baseline(const SessionSettings& s) { return s.late_join || !s.moves.empty() || s.interactive; }

// Chooses the kind of baseline to ask for from two settings. No catalogue mode, or no region
// streaming, means the streamed kind; otherwise a mode of true asks for the deferred regional kind
// and false for the plain regional one.
qp::Digest32 baseline_capability(const SessionSettings& s) {
    if (!s.catalogue_mode || !s.stream_regions)
        return qp::streamed_capability();
    // The check above has ruled out an empty mode, so this reads its value. The radius was checked
    // to lie within 1 to 16 at the start of run_session, under the same condition.
    return *s.catalogue_mode ? qp::regional_deferred_capability(s.residency.residency_radius_bricks)
                             : qp::regional_capability(s.residency.residency_radius_bricks);
}

// The baseline wait under the session's deadline; its failure as the session's error.
asio::awaitable<std::optional<ClientError>> receive_baseline(const SessionSettings& s, Clock::time_point start,
                                                             const Joined& joined, World& world) {
    // The inputs hold raw pointers, so `joined` and `world` must outlive the wait.
    BaselineWaitInputs wait;
    wait.start = start;
    wait.link = joined.link.get();
    wait.replica = world.replica.get();
    wait.counters = world.counters.get();
    wait.pending = world.pending_catalogue.get();
    wait.baseline_budget_bytes = s.baseline_budget_bytes;
    wait.capability_id = baseline_capability(s);
    // The timeout starts counting here, and run_until_over starts it afresh, so a whole session
    // can last longer than one timeout. The inputs go in as a parameter instead of a capture
    // because a coroutine keeps its parameters in its own frame, while captures live in the lambda
    // object.
    auto waited = co_await quarn_net::async::select_until(
        deadline_after(s.timeout), [](BaselineWaitInputs in) -> asio::awaitable<std::optional<ClientError>> {
            auto r = co_await wait_for_baseline(in);
            if (r)
                co_return std::nullopt;
            co_return std::move(r.error());
        }(wait));
    // Index 0 means the deadline came first. Index 1 carries the wait's own answer, where an empty
    // optional stands for success.
    if (waited.index() == 0)
        co_return ClientError::late_join_baseline({LateJoinError::DeadlineExceeded{}});
    co_return std::move(std::get<1>(waited));
}

// The shared state and the world: the fixed scene, or the server's baseline. A failed baseline
// ends the session here, after its record, a goodbye and the close.
asio::awaitable<std::expected<World, ClientError>> set_up_world(const SessionSettings& s, Clock::time_point start,
                                                                const Joined& joined, Records& records) {
    auto [shutdown, stop] = quarn_net::async::make_watch(false);
    World world{std::move(shutdown), std::move(stop), {}, {}, {}, {}, {}};
    // Started before the baseline wait so that heartbeats can go out while a long baseline is
    // still arriving.
    world.liveness = AbortableTask::spawn(joined.executor, joined.conn->run_liveness(world.stop));
    world.pending_catalogue = std::make_shared<PendingCatalogueSlot>();
    const quarn_replica::ReplicaSettings replica_settings{30, 0.1, 0.1, 60.0, 4096, 30, 4096};
    world.replica = std::make_shared<SharedReplica>(
        takes_baseline(s) ? quarn_replica::Replica::create(replica_settings)
                          : quarn_replica::Replica::from_fixture(scene_fixture(s.scene, quarn_core::VolumeId{1}), replica_settings));
    // The window shares the same block, so it needs no second call once the baseline has filled
    // the replica.
    if (s.interactive)
        s.interactive->replica().set(world.replica);
    world.counters = std::make_shared<SessionCounters>();
    std::set<std::uint64_t> ids;
    // The ids go into a set, so two cuts with the same request id are settled as one.
    for (const auto& cut : s.scripted_cuts)
        ids.insert(cut.request.request_id);
    world.counters->set_scripted_ids(std::move(ids));
    world.lists = std::make_shared<ApplierLists>();
    // The fixed scene is complete already, so there is nothing to wait for and no second "ready"
    // record.
    if (!takes_baseline(s))
        co_return world;

    if (auto failure = co_await receive_baseline(s, start, joined, world)) {
        if (auto w = records.write(quarn_core::ProcessEvent::Failed, "late join failed: " + failure->message()); !w)
            co_return std::unexpected(w.error());
        // The order matters: liveness is stopped first so that it can't close the connection under
        // the goodbye, the other holders of the watch are told next, and the goodbye is sent while
        // the connection is still open.
        co_await stop_liveness(world.liveness);
        world.shutdown.send(true);
        joined.link->note_closing();
        (void)co_await joined.conn->send_goodbye("late join failed");
        joined.conn->close("late join failed");
        co_return std::unexpected(*failure);
    }
    {
        // The lock is needed even at this early stage because a window may already hold the
        // replica.
        std::lock_guard lock(world.replica->mutex);
        world.replica->replica.warm_brick_caches();
    }
    if (auto w = records.write(quarn_core::ProcessEvent::Ready, fmt::format("late-join baseline installed: {} bricks",
                                                                            world.counters->baseline_bricks.load()));
        !w)
        co_return std::unexpected(w.error());
    co_return world;
}

// What the record applier needs.
ControlApplierInputs applier_inputs(const SessionSettings& s, const Joined& joined, const World& world,
                                    ActionRetrySender retry, std::shared_ptr<ControlHandlerSlot> watchdog_slot) {
    ControlApplierInputs in;
    in.link = joined.link;
    in.counters = world.counters;
    // Points inside the shared replica block and doesn't keep it alive; whoever runs the applier
    // has to hold world.replica for as long as it runs.
    in.replica_mutex = &world.replica->mutex;
    in.replica = &world.replica->replica;
    in.pending_catalogue = world.pending_catalogue;
    in.lists = world.lists;
    // The sending end of the retry queue moves into this callback, so it lives as long as the
    // applier's inputs. The other end goes to the request sender.
    in.retry_queue = [tx = std::move(retry)](std::uint64_t id, bool overloaded) { return tx.send({id, overloaded}); };
    in.watchdog_slot = std::move(watchdog_slot);
    in.baseline_budget_bytes = s.baseline_budget_bytes;
    in.receivers = network_transfer_receivers();
    if (s.interactive)
        in.window = interactive_applier_window(s.interactive);
    return in;
}

// The receiving side in its order: the watchdog, the record applier, the request sender and the
// datagram reader.
void start_receiving_tasks(const SessionSettings& s, const quarn_voxel::MaterialTable& materials,
                           const Joined& joined, const World& world, Tasks& tasks, ActionRetrySender retry,
                           ActionRetryReceiver retries, std::shared_ptr<InFlightRequests> in_flight,
                           std::shared_ptr<TerrainVolumeCache> terrain_cache) {
    const auto& executor = joined.executor;
    // One slot shared by two tasks: the applier gets it through its inputs, and the watchdog
    // watches it from before the applier starts.
    auto watchdog_slot = std::make_shared<ControlHandlerSlot>();
    tasks.watchdog = AbortableTask::spawn(executor, watch_control_handlers(watchdog_slot));
    // The applier holds raw pointers into the replica block: the task keeps the block alive.
    tasks.applier = JoinHandle::spawn(
        executor, fail_run_on_exception(
                      [](ControlApplierInputs in, std::shared_ptr<SharedReplica> keep) -> asio::awaitable<void> {
                          co_await apply_control_records(std::move(in));
                          (void)keep;
                      }(applier_inputs(s, joined, world, std::move(retry), std::move(watchdog_slot)), world.replica),
                      tasks.failed, "record applier"));
    // Takes the receiving end of the retry queue. The in-flight list is shared with the scripted
    // action writer, which starts later.
    tasks.request_sender = AbortableTask::spawn(
        executor, run_request_sender(std::move(retries), world.stop, std::move(in_flight), joined.link, world.counters));
    DatagramReaderInputs reader;
    reader.link = joined.link;
    reader.counters = world.counters;
    reader.replica = world.replica;
    reader.prediction = tasks.prediction;
    reader.terrain_cache = std::move(terrain_cache);
    reader.climbable = quarn_physics::climbable_material_ids(materials);
    reader.client_authoritative = s.client_authoritative;
    if (s.interactive) {
        reader.water = quarn_replica::WaterQuery(s.interactive->surface_table());
        // Checked once, when the reader starts; a journal opened later in the session would not be
        // picked up here.
        if (s.interactive->corrections_journal_open())
            reader.log_correction = [shared = s.interactive](const predict::ReconcileOutcome& outcome) {
                shared->log_correction(outcome);
            };
    }
    // Wrapped like the applier, so an exception ends this task and marks the run as failed. The
    // request pump is given both handles and can tell when the receiving side has ended.
    tasks.datagram_reader = JoinHandle::spawn(
        executor, fail_run_on_exception(run_datagram_reader(std::move(reader)), tasks.failed, "datagram reader"));
}

// A late join waits up to 5 s for the first motion snapshot when the baseline holds bodies.
asio::awaitable<void> await_late_join_readiness(Clock::time_point start, const World& world) {
    SessionCounters& counters = *world.counters;
    // With no motion expected there is nothing to wait for, so the loop is skipped and readiness
    // counts as confirmed.
    bool ready = counters.motion_expected.load() == 0;
    const auto until = Clock::now() + kReadinessWait;
    while (!ready) {
        // The snapshot is checked before the deadline, so one that arrives during the last sleep
        // still counts. At 10 ms a poll, the 5 s bound allows about 500 rounds.
        ready = counters.motion_snapshots.load() > 0;
        if (ready || Clock::now() >= until || world.shutdown.get())
            break;
        co_await sleep_for(kReadinessPoll);
    }
    // Measured from the start of the session, so it includes the connection and the baseline as
    // well as this wait. The session goes on either way; a confirmed value of 0 records that no
    // snapshot came in time.
    counters.late_join_ready_ms.store(whole_ms(Clock::now() - start));
    counters.late_join_ready_confirmed.store(ready ? 1 : 0);
}

// The prediction thread steps the player at 60 Hz when the client is authoritative; the session
// goes on without it when it cannot start.
void start_physics_thread(Tasks& tasks, std::shared_ptr<InteractiveShared> interactive) {
    // Starting a std::thread can throw std::system_error when the system has no resources for one.
    // The member then stays unjoinable, and stop_and_join has nothing to wait for.
    try {
        tasks.physics_thread.thread =
            predict::spawn_physics_thread({tasks.physics_thread.stop, std::move(interactive), tasks.prediction->shared});
    } catch (const std::system_error& e) {
        QUARN_LOG_WARN(kNetLogTarget, "prediction thread could not start", kv("error", std::string_view(e.what())));
    }
}

// The acting side in its order: the prediction thread and the mover loop (with a predictor), the
// scripted action writer and the scripted admin requests.
void start_acting_tasks(const SessionSettings& s, const Joined& joined, const World& world, Tasks& tasks,
                        std::shared_ptr<InFlightRequests> in_flight, std::shared_ptr<TerrainVolumeCache> terrain_cache) {
    const auto& executor = joined.executor;
    // Only a window session steps the player on the prediction thread; a headless run with
    // client authority steps it in the mover loop and leaves the server's poses unreconciled.
    const bool thread_steps = tasks.prediction && s.client_authoritative && s.interactive;
    if (thread_steps)
        start_physics_thread(tasks, s.interactive);
    if (tasks.prediction) {
        MoverLoopInputs mover;
        mover.moves = s.moves;
        mover.residency = s.residency;
        mover.stream_regions = s.stream_regions;
        mover.catalogue_mode = s.catalogue_mode;
        mover.shutdown = world.stop;
        mover.prediction = tasks.prediction;
        mover.counters = world.counters;
        mover.replica = world.replica;
        // The same terrain cache the datagram reader was given, so both work on one copy.
        mover.motion_slot = std::move(terrain_cache);
        mover.link = joined.link;
        mover.session_id = joined.conn->session_id();
        // Passes the combined condition and not the plain setting: a headless run with client
        // authority gives false here, which leaves the stepping to the mover loop.
        mover.client_authoritative = thread_steps;
        mover.interactive = s.interactive;
        tasks.mover = AbortableTask::spawn(executor, run_mover_loop(std::move(mover)));
    }
    // The start time is taken here, after any late-join wait, so that wait doesn't eat into the
    // script's timing.
    tasks.writer = AbortableTask::spawn(
        executor, run_scripted_action_writer(joined.link, world.counters, world.replica, std::move(in_flight),
                                             sort_scripted_cuts(s.scripted_cuts), Clock::now(), world.stop));
    auto admin = s.scripted_admin_requests;
    // A stable sort keeps requests for the same tick in the order they were given: ticks 30 (a),
    // 10 (b), 30 (c) run as b, a, c.
    std::stable_sort(admin.begin(), admin.end(),
                     [](const ScriptedAdminRequest& a, const ScriptedAdminRequest& b) { return a.tick < b.tick; });
    // run_scripted_admin_requests takes references, so the shared pointers are passed as
    // parameters and stay in this coroutine's frame until it ends.
    tasks.admin = AbortableTask::spawn(
        executor, [](std::vector<ScriptedAdminRequest> requests, std::shared_ptr<SessionCounters> c,
                     std::shared_ptr<SessionLink> l) -> asio::awaitable<void> {
            co_await run_scripted_admin_requests(std::move(requests), *c, *l);
        }(std::move(admin), world.counters, joined.link));
}

// The predictor, the session's tasks in their order and the late-join readiness between them.
asio::awaitable<Tasks> start_tasks(const SessionSettings& s, const quarn_voxel::MaterialTable& materials,
                                   Clock::time_point start, const Joined& joined, const World& world) {
    Tasks tasks;
    // Other sessions have no player to predict, so `prediction` stays null and no mover loop is
    // started.
    if (!s.moves.empty() || s.interactive) {
        tasks.prediction = new_predictor(player_entity_for(joined.conn->session_id()), s.client_authoritative);
        // The trace is recorded for scripted moves only, so a window session played by hand
        // doesn't collect one.
        if (!s.moves.empty())
            tasks.prediction->trace.emplace();
    }
    // These objects tie the two groups of tasks together: the terrain cache joins the datagram
    // reader and the mover, and the in-flight list joins the request sender and the action writer.
    // The retry queue stays within the receiving group, from the applier to the request sender.
    auto terrain_cache = std::make_shared<TerrainVolumeCache>();
    auto in_flight = std::make_shared<InFlightRequests>();
    auto [retry, retries] = make_action_retry_queue();
    // Must come before the readiness wait below, which looks for a counted motion snapshot; with
    // no receiver running it would use up its full bound. The acting tasks start last, once that
    // wait is over.
    start_receiving_tasks(s, materials, joined, world, tasks, std::move(retry), std::move(retries), in_flight,
                          terrain_cache);
    if (s.late_join)
        co_await await_late_join_readiness(start, world);
    start_acting_tasks(s, joined, world, tasks, std::move(in_flight), std::move(terrain_cache));
    co_return tasks;
}

// The run, under its deadline, until the request pump says it is over; true when the connection
// ended before the session closed it.
asio::awaitable<bool> run_until_over(const SessionSettings& s, const Joined& joined, const World& world,
                                     const Tasks& tasks) {
    RequestPumpInputs pump;
    pump.run_tick_limit = s.run_ticks;
    pump.interactive = s.interactive;
    // The pump gets the handles of the two receiving tasks, because their end also ends the run.
    pump.applier = tasks.applier;
    pump.datagram_reader = tasks.datagram_reader;
    auto ended = co_await quarn_net::async::select_until(deadline_after(s.timeout),
                                                         run_request_pump(std::move(pump), *joined.link, *world.counters));
    // Index 0 is the deadline. Reaching it isn't a lost connection in itself, so the result then
    // depends on whether the connection is still open.
    const bool receivers_ended = ended.index() == 1 && std::get<1>(ended) == RequestPumpEnd::TasksEnded;
    co_return receivers_ended || !joined.conn->is_open();
}

// Stops the tasks in order, says goodbye and closes, waiting a bounded time for the close.
asio::awaitable<void> close_session(const Joined& joined, World& world, Tasks& tasks) {
    // Has to come first, while the connection is still needed for the goodbye.
    co_await stop_liveness(world.liveness);
    world.shutdown.send(true);
    // Blocks this executor thread until the prediction thread has noticed its flag. After that
    // nothing steps the predictor from that thread, and measure can read its final state.
    tasks.physics_thread.stop_and_join();
    // The applier and the datagram reader aren't among the tasks aborted here; the connection they
    // read from is closed below.
    tasks.writer.abort();
    tasks.mover.abort();
    tasks.request_sender.abort();
    tasks.admin.abort();
    tasks.watchdog.abort();
    // The link is told before the goodbye, and the goodbye is sent before the close, since
    // afterwards there is no open connection to carry it.
    joined.link->note_closing();
    (void)co_await joined.conn->send_goodbye("client complete");
    joined.conn->close("client complete");
    (void)co_await quarn_net::async::select_until(Clock::now() + kCloseWait, wait_closed(joined.conn));
}

// The listing of the replica's logical bricks that `QUARN_DUMP_LOGICAL_BRICKS` asks for.
void dump_logical_bricks(const quarn_replica::Replica& replica) {
    const char* dump = std::getenv("QUARN_DUMP_LOGICAL_BRICKS");
    if (!dump)
        return;
    // The process id keeps several clients started with the same variable from writing over each
    // other: a value of "bricks" in process 4321 gives "bricks.4321.txt".
    const std::filesystem::path path = std::string(dump) + "." + std::to_string(::getpid()) + ".txt";
    // A failed listing is only logged and doesn't change the session's result. The replica must
    // stay locked by the caller meanwhile.
    if (auto w = replica.write_logical_bricks(path); !w)
        QUARN_LOG_ERROR(kNetLogTarget, "could not write the logical brick listing", kv("error", w.error().message()));
}

// The measurements of the predictor, then of the replica and the counters, and the verdict.
ClientRunReport measure(const SessionSettings& s, const World& world, const Tasks& tasks, bool connection_lost) {
    ClientRunReport report;
    if (tasks.prediction) {
        // Held for this block only and released before the replica's mutex is taken, so the two
        // are never held together here.
        std::lock_guard lock(tasks.prediction->shared->mutex);
        // The prediction block can exist without a predictor in it. The movement summary then
        // stays empty, and the verdict treats the run as one with no predictor.
        if (tasks.prediction->shared->state.predictor)
            report.movement = tasks.prediction->shared->state.predictor->summary();
        report.movement_trace = std::move(tasks.prediction->trace);
        // Moving from an optional leaves it holding a moved-from value, so it is emptied
        // explicitly.
        tasks.prediction->trace.reset();
    }
    const SessionCounters& counters = *world.counters;
    // Held until the function returns, so the hash, the cell count and the held queues all
    // describe the same state of the replica. The list and catalogue locks are taken inside it;
    // code that needs them together must keep that order to avoid a deadlock.
    std::lock_guard lock(world.replica->mutex);
    const quarn_replica::Replica& r = world.replica->replica;
    report.body_cut_committed = body_cut_committed(counters, r);
    dump_logical_bricks(r);
    report.take_counters(counters);
    ResultInputs verdict;
    verdict.predictor_present = report.movement.has_value();
    verdict.movement_ticks = report.movement ? report.movement->ticks : 0;
    verdict.hovered_after_floor_removal = report.movement && report.movement->hovered_after_floor_removal;
    verdict.transactions_applied = report.transactions_applied;
    verdict.late_join = s.late_join;
    verdict.goodbye_reason = counters.goodbye_reason();
    verdict.baseline_bricks = report.baseline_bricks;
    // result_word judges what was measured, and mended_result can then only lower a "passed". Both
    // return views, so the text is copied into the report.
    report.result = std::string(mended_result(
        result_word(verdict), {tasks.failed->load(), s.run_ticks, report.last_server_tick, connection_lost}));
    report.late_join = s.late_join;
    report.final_world_hash = quarn_core::hash_hex(r.world_hash());
    std::uint64_t solid = 0;
    for (const auto& [id, volume] : r.volumes())
        solid += quarn_replica::count_solid_cells(volume);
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
        std::lock_guard list_lock(world.lists->mutex);
        report.progression_responses = world.lists->progression_responses;
        report.admin_statuses = world.lists->admin_statuses;
    }
    std::lock_guard slot_lock(world.pending_catalogue->mutex);
    report.catalogue_pending_at_end = world.pending_catalogue->state.has_value();
    return report;
}

// The "stopped" record and the summary file.
std::expected<void, ClientError> report_out(const SessionSettings& s, Records& records, const ClientRunReport& report) {
    // Written before the summary file, so the record is there even if the file can't be written.
    if (auto w = records.write(quarn_core::ProcessEvent::Stopped,
                               fmt::format("applied={}, motion={}, hash={}", report.transactions_applied,
                                           report.motion_snapshots, report.final_world_hash));
        !w)
        return std::unexpected(w.error());
    if (!s.summary_json)
        return {};
    // An error from creating the directory is dropped because opening the file would then fail and
    // report the path with its error number.
    std::error_code ignored;
    if (s.summary_json->has_parent_path())
        std::filesystem::create_directories(s.summary_json->parent_path(), ignored);
    if (auto w = write_whole_file(*s.summary_json, report.to_json()); !w)
        return std::unexpected(std::move(w.error()));
    return {};
}

// The window-facing copies of the record applier, kept in the window's block.
class InteractiveApplierWindow final : public ApplierWindow {
public:
    explicit InteractiveApplierWindow(std::shared_ptr<InteractiveShared> shared) : m_shared(std::move(shared)) {}

    void set_progression_response(const qp::ProgressionResponse& response) override {
        m_shared->set_progression_response(response);
    }
    void set_admin_status(const qp::AdminStatus& status) override { m_shared->set_admin_status(status); }
    void set_vegetation_visual(std::shared_ptr<const quarn_ecology::living::VegetationVisual> visual) override {
        m_shared->set_vegetation_frame(std::move(visual));
    }
    void update_water_tile(std::int32_t tile_x, std::int32_t tile_z, std::uint8_t slice,
                           const std::vector<qp::ColumnWaterSpan>& spans, bool removed) override {
        // One time stamp for the whole update, taken before the surfaces are entered.
        const auto now = Clock::now();
        m_shared->with_surfaces([&](quarn_replica::ColumnSurfaces& surfaces) {
            // A removal drops the tile as a whole, so the slice and the spans are not used in that
            // case.
            if (removed)
                surfaces.remove_tile(tile_x, tile_z);
            else
                surfaces.apply_update(tile_x, tile_z, slice, spans, now);
        });
    }
    void push_game_event(std::uint32_t value, std::uint16_t kind) override { m_shared->push_game_event(value, kind); }
    void clear_for_world_reset() override {
        // The data is cleared before the epoch is raised, so that the new epoch is announced after
        // the old world's data has gone.
        m_shared->clear_for_world_reset();
        m_shared->raise_world_reset_epoch();
    }

private:
    std::shared_ptr<InteractiveShared> m_shared;
};

} // namespace

// Gives callers the interface only; the class itself stays private to this translation unit.
std::shared_ptr<ApplierWindow> interactive_applier_window(std::shared_ptr<InteractiveShared> shared) {
    return std::make_shared<InteractiveApplierWindow>(std::move(shared));
}

// Wraps a task so that its exception is logged and recorded in `failed` instead of escaping. To
// anyone waiting on it, the task then simply looks finished, which is why the flag is needed to
// tell the difference. `name` is a view kept in the coroutine's frame, so it must refer to text
// that outlives the task, such as the string literals passed above.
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

// Can only make a verdict worse: anything other than "passed" is returned unchanged, so
// "join-failed" keeps its more exact meaning.
std::string_view mended_result(std::string_view word, const RunEnd& end) {
    if (word != "passed")
        return word;
    if (end.task_failed)
        return "failed";
    // All three conditions are needed. With a limit of 600 ticks, a connection lost at tick 450
    // fails, but one lost at tick 600 has done its work and passes. A limit of 0 never fails here,
    // nor does a run that stopped short with its connection intact.
    if (end.run_ticks > 0 && end.last_server_tick < end.run_ticks && end.connection_lost)
        return "failed";
    return word;
}

// Takes its arguments by value because the coroutine keeps using them after the caller's own
// objects may be gone. Each stage returns at the first error, so later stages can rely on the
// earlier ones having succeeded.
asio::awaitable<std::expected<ClientRunReport, ClientError>> run_session(
    SessionSettings s, quarn_voxel::MaterialTable materials, std::optional<quarn_core::Hash32> asset_digest,
    std::vector<qp::ProgressionRequest> initial_progression_requests) {
    // The zero point for the baseline and readiness times in the report.
    const auto start = Clock::now();
    // Checked before anything is written.
    if (s.catalogue_mode && s.stream_regions &&
        (s.residency.residency_radius_bricks < 1 || s.residency.residency_radius_bricks > 16))
        co_return std::unexpected(ClientError::late_join_baseline({LateJoinError::RadiusOutOfRange{}}));
    auto sink = quarn_core::ProcessRecordSink::open(s.process_record_path);
    if (!sink)
        co_return std::unexpected(ClientError::process_record(sink.error()));
    Records records{std::move(*sink)};
    if (auto w = records.write(quarn_core::ProcessEvent::Started, "connect=" + address_text(s.server_addr)); !w)
        co_return std::unexpected(w.error());

    auto joined = co_await connect_and_join(s, materials, asset_digest, std::move(initial_progression_requests), records);
    if (!joined)
        co_return std::unexpected(joined.error());
    auto world = co_await set_up_world(s, start, *joined, records);
    if (!world)
        co_return std::unexpected(world.error());
    std::fputs("quarn-client: world ready\n", stderr);

    Tasks tasks = co_await start_tasks(s, materials, start, *joined, *world);
    const bool connection_lost = co_await run_until_over(s, *joined, *world, tasks);
    // Read before the session's own close, which would otherwise give the reason.
    const std::optional<std::string> lost_reason = joined->conn->close_reason_text();
    // Comes before measuring, so that the prediction thread has stopped and the abortable tasks
    // have been told to end when the results are read.
    co_await close_session(*joined, *world, tasks);
    const ClientRunReport report = measure(s, *world, tasks, connection_lost);
    if (auto out = report_out(s, records, report); !out)
        co_return std::unexpected(out.error());
    // The window has no summary to show a failed verdict in: a server that went away without its
    // goodbye (killed, unreachable, timed out) is the session's error there.
    if (s.interactive && connection_lost && !joined->conn->goodbye_reason())
        co_return std::unexpected(ClientError::transport(
            quarn_net::NetError::connection_lost(quarn_net::QuicError{
                quarn_net::QuicError::ConnectionClosed{lost_reason.value_or("the receiving tasks ended")}})));
    co_return report;
}

// The blocking entry point: starts a pool of threads, runs the session on it and waits on the
// calling thread for the outcome. Errors come back in the result, while an exception that escapes
// the session is thrown again after the pool has been taken down.
std::expected<ClientRunReport, ClientError> run_blocking(SessionSettings settings, quarn_voxel::MaterialTable materials,
                                                         std::optional<quarn_core::Hash32> asset_digest,
                                                         std::vector<qp::ProgressionRequest> initial) {
    // hardware_concurrency may return 0 when the number isn't known, so at least one worker is
    // used.
    const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
    asio::io_context io(static_cast<int>(workers));
    // The threads start before any work is queued; without this guard io.run() would find nothing
    // to do and return at once.
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    try {
        for (unsigned i = 0; i < workers; ++i)
            threads.emplace_back([&io] { io.run(); });
    } catch (const std::system_error& e) {
        // Some threads may already be running. They have to be stopped and joined here, because
        // destroying a joinable std::thread terminates the process.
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
        // Waits for the session to end and throws again whatever escaped it. The exception is held
        // back so that the threads below are joined first.
        outcome.emplace(result.get());
    } catch (...) {
        failure = std::current_exception();
    }
    // Stopping makes the workers return even if tasks are still pending, so the joins don't wait
    // for those tasks to finish.
    work.reset();
    io.stop();
    for (auto& t : threads)
        t.join();
    if (failure)
        std::rethrow_exception(failure);
    // With no failure caught, get() returned normally and `outcome` holds a value.
    return std::move(*outcome);
}

} // namespace quarn_client::net
