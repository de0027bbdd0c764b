#include <brimlet_server/host.hpp>

#include <fcntl.h>
#include <linux/magic.h>
#include <malloc.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include <quarn_net/connection.hpp>
#include <quarn_protocol/wire.hpp>

namespace brimlet_server {

namespace {

namespace qp = quarn_protocol;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uint64_t kPlayerBit = std::uint64_t{1} << 48;
// A host that fell this many ticks behind starts its schedule again from now.
constexpr std::uint64_t kMaxTicksBehind = 8;
// Freed memory goes back to the system this long after the last drop.
constexpr auto kTrimDelay = 1s;

// The player entity of a session, as the client derives it from its session id.
std::uint64_t player_of(std::uint64_t session_id) { return kPlayerBit | (session_id >> 32); }

// Opens the hash log without blocking (a FIFO with no reader would hold the start) and refuses
// what is no regular file: a FIFO, a device, or a kernel file that takes no lines.
std::expected<int, HostError> open_hash_log(const std::filesystem::path& path) {
    std::error_code ec;
    if (path.has_parent_path())
        std::filesystem::create_directories(path.parent_path(), ec);
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        return std::unexpected(HostError{HostError::HashLogNotRegular{path}});
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0644);
    if (fd < 0) {
        const int error = errno;
        // A FIFO made meanwhile, with no reader.
        if (error == ENXIO)
            return std::unexpected(HostError{HostError::HashLogNotRegular{path}});
        return std::unexpected(HostError{HostError::HashLogWrite{path, error}});
    }
    struct statfs fs {};
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::fstatfs(fd, &fs) == 0 &&
                         fs.f_type != PROC_SUPER_MAGIC && fs.f_type != SYSFS_MAGIC;
    if (!regular) {
        ::close(fd);
        return std::unexpected(HostError{HostError::HashLogNotRegular{path}});
    }
    return fd;
}

// Writes all of `text`; the error number when it could not.
std::optional<int> write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n < 0 ? errno : EIO;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return std::nullopt;
}

} // namespace

std::string HostError::message() const {
    struct Text {
        std::string operator()(const World& e) const { return e.error.message(); }
        std::string operator()(const Endpoint& e) const { return e.error.message(); }
        std::string operator()(const RunFiles& e) const { return e.error.message(); }
        std::string operator()(const HashLogNotRegular& e) const {
            return fmt::format("hash log {} is not a regular file", e.path.string());
        }
        std::string operator()(const HashLogWrite& e) const {
            return fmt::format("could not write hash log {}: {}", e.path.string(), std::strerror(e.error));
        }
        std::string operator()(const MaxPlayers& e) const {
            return fmt::format("a cap of {} players is outside 1..={}", e.value, kMaxPlayers);
        }
    };
    return std::visit(Text{}, value);
}

std::expected<std::unique_ptr<Host>, HostError> Host::start(HostOptions options,
                                                            std::function<void(std::string_view)> log) {
    // The endpoint's cap is the one count of who may join; the world's own never refuses below it.
    if (options.max_peers < 1 || options.max_peers > kMaxPlayers)
        return std::unexpected(HostError{HostError::MaxPlayers{options.max_peers}});
    std::unique_ptr<Host> host(new Host());
    host->m_log = std::move(log);
    if (options.hash_log) {
        auto fd = open_hash_log(*options.hash_log);
        if (!fd)
            return std::unexpected(fd.error());
        host->m_hash_fd = *fd;
        host->m_hash_path = *options.hash_log;
    }
    auto world = ServedWorld::start(options.arena);
    if (!world)
        return std::unexpected(HostError{HostError::World{std::move(world.error())}});
    host->m_world = std::make_unique<ServedWorld>(std::move(*world));
    host->m_world->allow_admin(options.admin);

    quarn_server::ServerOptions server;
    server.ipv6 = options.ipv6;
    server.max_peers = options.max_peers;
    server.peer.heartbeat_interval = 500ms;
    server.day_clock = client_day_clock(options.arena.day_seconds);
    auto endpoint = quarn_server::ServerEndpoint::start(std::move(server));
    if (!endpoint)
        return std::unexpected(HostError{HostError::Endpoint{std::move(endpoint.error())}});
    host->m_endpoint = std::move(*endpoint);
    if (auto written = quarn_server::write_run_files(options.files, host->m_endpoint->fingerprint(),
                                                     host->m_endpoint->join_token(), host->m_endpoint->address());
        !written)
        return std::unexpected(HostError{HostError::RunFiles{std::move(written.error())}});
    // A log that takes no first line (a full disk, a kernel file) is refused before anyone joins.
    if (host->m_hash_fd >= 0)
        if (const auto error = write_all(host->m_hash_fd, fmt::format("{} {}\n", host->m_world->tick_count(),
                                                                      qp::digest32_hex(host->m_world->world_hash()))))
            return std::unexpected(HostError{HostError::HashLogWrite{host->m_hash_path, *error}});
    return host;
}

Host::~Host() {
    if (m_endpoint)
        m_endpoint->stop("server stopped");
    // Workers still building hold copies of the volumes only; the pool's shutdown waits for them.
    if (m_reset_build)
        m_reset_build->wait();
    if (m_hash_fd >= 0)
        ::close(m_hash_fd);
}

void Host::log_hash() {
    if (m_hash_fd < 0 || m_hash_log_failed)
        return;
    const auto line = fmt::format("{} {}\n", m_world->tick_count(), qp::digest32_hex(m_world->world_hash()));
    if (const auto error = write_all(m_hash_fd, line)) {
        // Said once: every later hash is missing too, and the exit code says so.
        m_hash_log_failed = true;
        m_log(fmt::format("hash log {} could not be written from tick {}: {}; it is incomplete",
                          m_hash_path.string(), m_world->tick_count(), std::strerror(*error)));
    }
}

void Host::sweep_closed() {
    for (auto it = m_sessions.begin(); it != m_sessions.end();) {
        if (it->second.peer->closed()) {
            const auto reason = it->second.peer->close_reason().value_or("closed");
            drop(it++, reason);
        } else {
            ++it;
        }
    }
}

void Host::admit() {
    while (auto peer = m_endpoint->next_peer(0ms)) {
        const std::uint64_t player = player_of(peer->session_id());
        auto joined = m_world->join(player);
        if (!joined && joined.error() == JoinRefusal::Full) {
            // The endpoint freed the place of a connection that ended since this tick's sweep;
            // the world frees it now, so both count the same players.
            sweep_closed();
            joined = m_world->join(player);
        }
        if (!joined) {
            m_log(fmt::format("refused a join: {}", message(joined.error())));
            peer->goodbye(message(joined.error()));
            ++m_counters.refusals;
            continue;
        }
        ++m_counters.joins;
        m_log(fmt::format("player {:#x} joined from {}:{}", player, peer->remote().address().to_string(),
                          peer->remote().port()));
        Session session;
        session.peer = std::move(peer);
        session.player = player;
        session.joined = Clock::now();
        session.repair_refilled = Clock::now();
        m_sessions.emplace(player, std::move(session));
    }
    for (const auto& refusal : m_endpoint->take_refusals()) {
        ++m_counters.refusals;
        m_log(fmt::format("refused a join from {}: {}", refusal.from.address().to_string(), refusal.reason));
    }
}

void Host::drop(Sessions::iterator session, const std::string& reason) {
    m_log(fmt::format("player {:#x} left: {}", session->first, reason));
    (void)m_world->leave(session->first);
    ++m_counters.leaves;
    m_sessions.erase(session);
    m_trim_after = Clock::now() + kTrimDelay;
}

void Host::release_memory() {
    if (!m_trim_after || Clock::now() < *m_trim_after || m_trimming)
        return;
    // A dropped peer's backlog was freed in blocks glibc keeps; give them back off the tick.
    quarn_jobs::JobRequest<Transfer> trim;
    trim.job_class = kTrimClass;
    trim.body = []() -> Transfer {
        (void)::malloc_trim(0);
        return nullptr;
    };
    if (std::holds_alternative<quarn_jobs::JobTicket>(m_workers.submit(std::move(trim)))) {
        m_trim_after.reset();
        m_trimming = true;
    }
}

void Host::send(Session& session, const qp::ControlRecord& record, std::span<const std::uint8_t> encoded,
                bool shared) {
    // A client waiting for its baseline applies nothing before it, so answers to what it asked at
    // its join (its pack, say) wait with the rest until the baseline has gone out.
    if (session.transfer || !session.replicated || session.reset_wanted) {
        // Water deltas build on windows a client without a baseline does not hold yet; its
        // catch-up brings the windows as every other client holds them.
        if ((!session.transfer || session.transfer->baseline || session.reset_wanted) &&
            std::holds_alternative<qp::ColumnWaterUpdate>(record))
            return;
        if (session.held.size() < kHeldRecords)
            session.held.push_back({record, shared});
        else
            session.peer->close(1, "transfer backlog over " + std::to_string(kHeldRecords) + " records");
        return;
    }
    deliver(session, record, encoded);
}

void Host::deliver(Session& session, const qp::ControlRecord& record, std::span<const std::uint8_t> encoded) {
    // A refused send means the peer is closing; the next pass drops it with its reason.
    if (!encoded.empty())
        (void)session.peer->send_encoded_record(encoded);
    else
        (void)session.peer->send_record(record);
}

void Host::on_record(Session& session, const qp::ControlRecord& record) {
    if (const auto* action = std::get_if<qp::ActionRequest>(&record)) {
        if (auto answered = m_world->action(session.player, *action)) {
            if (std::holds_alternative<qp::ActionOutcome::Rejected>(answered->outcome.value))
                ++m_counters.actions_refused;
            send(session, *answered);
        }
    } else if (const auto* progression = std::get_if<qp::ProgressionRequest>(&record)) {
        if (auto response = m_world->progression(session.player, *progression)) {
            // The open pack asks twice a second: a revision is said once, the first time it goes out.
            if (session.pack_revision_logged != response->inventory_revision) {
                session.pack_revision_logged = response->inventory_revision;
                std::string stacks;
                for (const auto& stack : response->inventory)
                    stacks += fmt::format(" {}x{}", stack.item_id, stack.count);
                m_log(fmt::format("player {:#x} pack revision {}:{}", session.player, response->inventory_revision,
                                  stacks.empty() ? std::string(" empty") : stacks));
            }
            send(session, *response);
        }
    } else if (const auto* admin = std::get_if<qp::AdminRequest>(&record)) {
        const qp::AdminStatus status = m_world->admin(session.player, *admin);
        if (status.accepted && std::holds_alternative<qp::AdminCommand::ResetWorld>(admin->command.value)) {
            // Its status goes out once the fresh world is in place.
            m_log(fmt::format("player {:#x} admin: a world reset, the fresh world is being built", session.player));
            begin_reset();
            return;
        }
        // Only what was carried out: refusals are the asker's to read, not the log's to fill.
        if (status.accepted)
            m_log(fmt::format("player {:#x} admin: {}", session.player, status.message));
        send(session, status);
    } else if (const auto* ack = std::get_if<qp::BaselineAck>(&record)) {
        // Transfer 0 asks for a baseline; other acknowledgements confirm one.
        if (ack->transfer_id == 0)
            ask_baseline(session, ack->baseline_hash);
    } else if (const auto* repair = std::get_if<qp::RepairRequest>(&record)) {
        ask_repair(session, *repair);
    }
}

void Host::read(Session& session) {
    for (std::size_t n = 0; n < kEnvelopesPerTick; ++n) {
        auto envelope = session.peer->next_envelope(0ms);
        if (!envelope)
            break;
        if (const auto* inner = std::get_if<quarn_net::ControlEnvelope::InnerRecord>(&envelope->value))
            on_record(session, inner->record);
        else if (std::holds_alternative<quarn_net::ControlEnvelope::Goodbye>(envelope->value))
            session.peer->close(0, "client goodbye");
    }
    // An action that did not decode (an aim that is not finite) is refused by its id.
    for (std::size_t n = 0; n < kEnvelopesPerTick; ++n) {
        auto undecoded = session.peer->next_undecoded_action();
        if (!undecoded)
            break;
        ++m_counters.actions_refused;
        std::string reason = "rejected: undecodable action: " + undecoded->reason;
        if (reason.size() > qp::ActionOutcome::kMaxReasonBytes)
            reason.resize(qp::ActionOutcome::kMaxReasonBytes);
        const qp::ActionStatus refusal{undecoded->request_id, {qp::ActionOutcome::Rejected{std::move(reason)}}};
        // No client encodes such an action: its sender reads records raw, so it is answered at
        // once unless a transfer must go out first.
        if (session.transfer)
            send(session, refusal);
        else
            (void)session.peer->send_record(refusal);
    }
    for (std::size_t n = 0; n < kDatagramsPerTick; ++n) {
        auto datagram = session.peer->next_datagram(0ms);
        if (!datagram)
            break;
        if (datagram->size() <= 8) {
            ++m_counters.datagrams_undecodable;
            continue;
        }
        auto decoded = quarn_net::decode_datagram(std::span<const std::uint8_t>(*datagram).subspan(8));
        if (!decoded) {
            ++m_counters.datagrams_undecodable;
            continue;
        }
        if (const auto* frame = std::get_if<qp::InputFrame>(&*decoded))
            m_world->input(session.player, *frame);
    }
}

void Host::send_motion(std::span<const qp::MotionSnapshot> motion) {
    // Each snapshot encoded once, back to back, into one batch every peer shares; the transport
    // puts each peer's own 8-byte sequence before each.
    auto batch = std::make_shared<quarn_net::DatagramBatch>();
    std::vector<std::uint8_t>& one = m_datagram_buffer;
    for (const qp::MotionSnapshot& snapshot : motion) {
        if (!qp::encode_record_into(snapshot, qp::kDatagramCap, "datagram", one))
            continue;
        batch->bytes.insert(batch->bytes.end(), one.begin(), one.end());
        batch->sizes.push_back(static_cast<std::uint32_t>(one.size()));
    }
    if (batch->sizes.empty())
        return;
    for (auto& [player, session] : m_sessions)
        if (auto queued = session.peer->send_sequenced_datagrams(batch, session.datagram_seq + 1))
            session.datagram_seq += *queued;
}

std::expected<void, HostError> Host::step() {
    sweep_closed();
    admit();
    collect_built();
    (void)install_reset();
    for (auto& [player, session] : m_sessions) {
        read(session);
        if (!session.replicated && !session.baseline_wanted && !session.dismissed &&
            Clock::now() - session.joined > kBaselineGrace) {
            session.dismissed = true;
            session.peer->goodbye(std::string(kNoBaselineReason));
            m_log(fmt::format("player {:#x} never asked for the baseline: {}", player, kNoBaselineReason));
        }
        (void)finish_transfer(session);
        start_transfers(session);
        (void)finish_transfer(session);
    }
    settle_reset();
    auto out = m_world->tick();
    if (!out)
        return std::unexpected(HostError{HostError::World{std::move(out.error())}});
    ++m_counters.ticks;
    m_counters.commits += out->commits;
    for (const Outbound& outbound : out->records) {
        if (outbound.to) {
            if (const auto session = m_sessions.find(*outbound.to); session != m_sessions.end())
                send(session->second, outbound.record);
            continue;
        }
        // Encoded once for every peer; a record that does not encode goes to nobody.
        if (!qp::encode_control_record_into(outbound.record, m_record_buffer))
            continue;
        for (auto& [player, session] : m_sessions)
            if (session.replicated)
                send(session, outbound.record, m_record_buffer, true);
    }
    send_motion(out->motion);
    if (out->hash_changed)
        log_hash();
    for (const auto& [player, feet] : out->respawned)
        m_log(fmt::format("player {:#x} fell out of the world or died: back on the ground at {:.2f}, {:.2f}, {:.2f}",
                          player, feet[0], feet[1], feet[2]));
    release_memory();
    return {};
}

std::expected<void, HostError> Host::run(const std::atomic<bool>& stop) {
    auto next = Clock::now();
    while (!stop.load()) {
        if (auto stepped = step(); !stepped)
            return stepped;
        next += kTickPeriod;
        const auto now = Clock::now();
        if (now > next + kTickPeriod * kMaxTicksBehind) {
            ++m_counters.late_ticks;
            next = now;
        } else if (now > next + kTickPeriod) {
            ++m_counters.late_ticks;
        }
        std::this_thread::sleep_until(next);
    }
    for (auto& [player, session] : m_sessions)
        session.peer->goodbye("server stopped");
    // The goodbyes go out while the clients close; none waits longer than its grace.
    const auto deadline = Clock::now() + 1s;
    for (auto& [player, session] : m_sessions)
        (void)session.peer->wait_closed(std::chrono::duration_cast<std::chrono::milliseconds>(
            std::max(Clock::duration::zero(), deadline - Clock::now())));
    return {};
}

} // namespace brimlet_server