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

#include <quarn_core/expect.hpp>
#include <quarn_net/connection.hpp>
#include <quarn_protocol/baseline.hpp>
#include <quarn_protocol/baseline_records.hpp>
#include <quarn_protocol/wire.hpp>
#include <quarn_server/world_transfers.hpp>

namespace brimlet_server {

namespace {

namespace qp = quarn_protocol;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uint64_t kPlayerBit = std::uint64_t{1} << 48;
// A baseline transfer whose id has this bit replaces the client's world mid-session.
constexpr std::uint64_t kWorldResetBit = std::uint64_t{1} << 62;
// A host that fell this many ticks behind starts its schedule again from now.
constexpr std::uint64_t kMaxTicksBehind = 8;
constexpr std::int64_t kMaxRegionalRadius = 16;
// Transfers of volumes as they were, kept for the next peer that asks for the same.
constexpr std::size_t kCachedTransfers = 4;
// A peer gets a baseline at most this often.
constexpr auto kBaselineInterval = 1s;
// Freed memory goes back to the system this long after the last drop.
constexpr auto kTrimDelay = 1s;

// The player entity of a session, as the client derives it from its session id.
std::uint64_t player_of(std::uint64_t session_id) { return kPlayerBit | (session_id >> 32); }

std::optional<std::int64_t> regional_radius(const qp::Digest32& capability) {
    for (std::int64_t r = 0; r <= kMaxRegionalRadius; ++r)
        if (capability == qp::regional_capability(r) || capability == qp::regional_deferred_capability(r))
            return r;
    return std::nullopt;
}

// A repair patch of `volumes`, each with the bricks named (all when none are).
struct PatchSource {
    quarn_voxel::Volume volume;
    std::uint64_t owner = 0;
    std::optional<std::set<quarn_voxel::BrickCoord>> bricks;
};

quarn_server::WorldTransfer build_patch(const std::vector<PatchSource>& sources, std::uint64_t tick) {
    qp::BaselineWorld patch;
    patch.tick = tick;
    for (const PatchSource& source : sources) {
        if (!source.bricks) {
            patch.volumes.push_back(quarn_server::baseline_volume(source.volume, source.owner));
            continue;
        }
        qp::BaselineVolume out =
            quarn_server::baseline_volume(quarn_voxel::Volume(source.volume.id()), source.owner);
        out.cell_size_code = source.volume.cell_size_code();
        if (source.volume.bounds())
            out.bounds = qp::BrickBounds{source.volume.bounds()->min, source.volume.bounds()->max};
        for (const auto& coord : *source.bricks)
            if (const quarn_voxel::BrickSlot* slot = source.volume.find_slot(coord); slot && slot->brick())
                out.bricks.push_back(quarn_server::baseline_brick(coord, *slot->brick()));
        if (!out.bricks.empty())
            patch.volumes.push_back(std::move(out));
    }
    return quarn_server::legacy_transfer(patch);
}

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
    // Workers still building hold copies of the volumes only; they finish on their own.
    for (auto& [player, session] : m_sessions)
        if (session.transfer)
            session.transfer->body.wait();
    for (auto& cached : m_cache)
        cached.body.wait();
    for (auto& body : m_orphans)
        body.wait();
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
    if (session->second.transfer)
        let_go(std::move(session->second.transfer->body));
    m_sessions.erase(session);
    m_trim_after = Clock::now() + kTrimDelay;
}

void Host::let_go(std::shared_future<Transfer> body) {
    if (body.valid() && body.wait_for(0s) != std::future_status::ready)
        m_orphans.push_back(std::move(body));
}

void Host::release_memory() {
    std::erase_if(m_orphans, [](const auto& body) { return body.wait_for(0s) == std::future_status::ready; });
    if (!m_trim_after || Clock::now() < *m_trim_after)
        return;
    m_trim_after.reset();
    // A dropped peer's backlog was freed in blocks glibc keeps; give them back off the tick.
    std::thread([] { (void)::malloc_trim(0); }).detach();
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

bool Host::worker_free() const { return m_jobs->load() < kTransferJobs; }

std::optional<std::shared_future<Host::Transfer>> Host::cached(const std::string& key) const {
    for (const CachedTransfer& entry : m_cache)
        if (entry.key == key)
            return entry.body;
    return std::nullopt;
}

std::shared_future<Host::Transfer> Host::build(std::optional<std::string> key,
                                               std::function<quarn_server::WorldTransfer()> job) {
    ++m_counters.transfers_built;
    m_jobs->fetch_add(1);
    std::shared_future<Transfer> body =
        std::async(std::launch::async, [jobs = m_jobs, job = std::move(job)]() -> Transfer {
            struct Done {
                std::atomic<std::size_t>& jobs;
                ~Done() { jobs.fetch_sub(1); }
            } done{*jobs};
            return std::make_shared<const quarn_server::WorldTransfer>(job());
        }).share();
    if (key) {
        m_cache.push_back(CachedTransfer{std::move(*key), body});
        while (m_cache.size() > kCachedTransfers) {
            let_go(std::move(m_cache.front().body));
            m_cache.pop_front();
        }
    }
    return body;
}

void Host::ask_baseline(Session& session, const qp::Digest32& capability) {
    // One baseline on its way and read before the next, and none more often than the interval.
    const bool busy = session.baseline_wanted || (session.transfer && session.transfer->baseline) ||
                      session.peer->counters().bulk_backlog_bytes > 0 ||
                      (session.last_baseline && Clock::now() - *session.last_baseline < kBaselineInterval);
    if (!busy) {
        session.baseline_wanted = capability;
        session.capability = capability;
        session.baseline_refusals = 0;
        return;
    }
    ++m_counters.baselines_refused;
    if (++session.baseline_refusals >= kBaselineRefusals)
        session.peer->close(1, "asked for baselines faster than it reads them");
}

void Host::ask_repair(Session& session, const qp::RepairRequest& request) {
    const quarn_sim::World& world = m_world->world();
    if (const auto* whole = std::get_if<qp::RepairTarget::Volume>(&request.target.value)) {
        if (!world.volume(whole->volume))
            return;
        session.repair_volumes.insert(whole->volume);
        if (const auto bricks = session.repair_bricks.find(whole->volume); bricks != session.repair_bricks.end()) {
            session.repair_brick_count -= bricks->second.size();
            session.repair_bricks.erase(bricks);
        }
    } else if (const auto* brick = std::get_if<qp::RepairTarget::Brick>(&request.target.value)) {
        if (session.repair_volumes.contains(brick->volume) || !world.volume(brick->volume))
            return;
        if (session.repair_brick_count >= kRepairBricksWaiting) {
            ++m_counters.repair_bricks_dropped;
            return;
        }
        if (session.repair_bricks[brick->volume].insert(brick->brick).second)
            ++session.repair_brick_count;
    }
}

bool Host::start_baseline(Session& session, const qp::Digest32& capability, bool reset) {
    const quarn_sim::World& world = m_world->world();
    const auto radius = regional_radius(capability);
    // The volumes as they are now, by id and change stamp: a cached transfer of the same is this
    // tick's baseline too.
    std::string key = radius ? fmt::format("baseline {}", *radius) : std::string("baseline");
    key += fmt::format(" world {}", m_world_generation);
    key += fmt::format(" {}:{}", world.terrain().volume.id().value, world.terrain().volume.change_stamp());
    for (const auto& [entity, record] : world.bodies())
        key += fmt::format(" {}:{}", record.volume.id().value, record.volume.change_stamp());
    auto body = cached(key);
    if (!body) {
        if (!worker_free())
            return false;
        // Copies share their bricks with the world, which copies a brick before it changes one, so
        // the worker reads the volumes as they are at this tick while the world goes on.
        auto volumes = std::make_shared<std::vector<std::pair<quarn_voxel::Volume, std::uint64_t>>>();
        volumes->emplace_back(world.terrain().volume, 0);
        for (const auto& [entity, record] : world.bodies())
            volumes->emplace_back(record.volume, entity.value());
        std::optional<qp::BaselineRegion> region;
        if (radius)
            region = baseline_region(*radius);
        body = build(std::move(key), [volumes, region] {
            std::vector<quarn_server::TransferVolume> views;
            views.reserve(volumes->size());
            for (const auto& [volume, owner] : *volumes)
                views.push_back({&volume, owner});
            return quarn_server::streamed_transfer(views, region);
        });
    }
    PendingTransfer pending;
    pending.body = std::move(*body);
    pending.baseline = true;
    pending.reset = reset;
    pending.id = m_next_transfer++;
    if (reset)
        pending.id |= kWorldResetBit;
    pending.tick = m_world->tick_count();
    pending.began = Clock::now();
    pending.version = 3;
    if (radius) {
        pending.version = 4;
        pending.regions = {baseline_region(*radius)};
    }
    session.transfer = std::move(pending);
    session.replicated = true;
    session.last_baseline = Clock::now();
    return true;
}

qp::BaselineRegion Host::baseline_region(std::int64_t radius) const {
    const auto& terrain = m_world->world().terrain();
    const auto centre = m_world->spawn_ground().split().brick;
    const auto low = terrain.cell_bounds.min.split().brick;
    const auto high = terrain.cell_bounds.max.split().brick;
    qp::BaselineRegion region;
    region.volume_id = quarn_sim::kTerrainVolumeId.value;
    region.min = {centre.x - radius, low.y, centre.z - radius};
    region.max = {centre.x + radius, high.y, centre.z + radius};
    return region;
}

bool Host::start_repair(Session& session) {
    const quarn_sim::World& world = m_world->world();
    std::optional<std::shared_future<Transfer>> body;
    if (!session.repair_volumes.empty()) {
        // A whole volume: the same patch for every peer that asks while the volume is unchanged.
        const quarn_core::VolumeId id = *session.repair_volumes.begin();
        const quarn_sim::BodyRecord* record = world.volume(id);
        if (!record) {
            session.repair_volumes.erase(session.repair_volumes.begin());
            return false;
        }
        std::string key = fmt::format("volume {}:{}", id.value, record->volume.change_stamp());
        body = cached(key);
        if (!body) {
            if (!worker_free())
                return false;
            auto sources = std::make_shared<std::vector<PatchSource>>();
            sources->push_back({record->volume, record->entity ? record->entity->value() : 0, std::nullopt});
            body = build(std::move(key),
                         [sources, tick = m_world->tick_count()] { return build_patch(*sources, tick); });
        }
        session.repair_volumes.erase(session.repair_volumes.begin());
    } else {
        if (!worker_free())
            return false;
        auto sources = std::make_shared<std::vector<PatchSource>>();
        std::size_t taken = 0;
        for (auto it = session.repair_bricks.begin(); it != session.repair_bricks.end() && taken < kRepairBricksPerAnswer;) {
            const quarn_sim::BodyRecord* record = world.volume(it->first);
            std::set<quarn_voxel::BrickCoord> coords;
            while (!it->second.empty() && taken < kRepairBricksPerAnswer) {
                coords.insert(it->second.extract(it->second.begin()));
                ++taken;
            }
            if (record && !coords.empty())
                sources->push_back({record->volume, record->entity ? record->entity->value() : 0, std::move(coords)});
            it = it->second.empty() ? session.repair_bricks.erase(it) : std::next(it);
        }
        session.repair_brick_count -= taken;
        if (sources->empty())
            return false;
        body = build(std::nullopt, [sources, tick = m_world->tick_count()] { return build_patch(*sources, tick); });
    }
    PendingTransfer pending;
    pending.body = std::move(*body);
    pending.id = m_next_transfer++;
    pending.tick = m_world->tick_count();
    pending.began = Clock::now();
    session.transfer = std::move(pending);
    return true;
}

bool Host::start_reset(Session& session) {
    if (!start_baseline(session, session.capability.value_or(qp::Digest32{}), true))
        return false;
    std::erase_if(session.held, [](const Held& held) { return held.shared; });
    session.reset_wanted = false;
    session.held_before_reset = 0;
    return true;
}

void Host::start_transfers(Session& session) {
    if (session.transfer)
        return;
    if (session.reset_wanted) {
        (void)start_reset(session);
        return;
    }
    if (session.baseline_wanted) {
        if (start_baseline(session, *session.baseline_wanted))
            session.baseline_wanted.reset();
        return;
    }
    if (session.repair_volumes.empty() && session.repair_bricks.empty())
        return;
    const auto now = Clock::now();
    session.repair_tokens =
        std::min(kRepairAnswersPerSecond,
                 session.repair_tokens +
                     std::chrono::duration<double>(now - session.repair_refilled).count() * kRepairAnswersPerSecond);
    session.repair_refilled = now;
    if (session.repair_tokens < 1.0 || session.peer->counters().bulk_backlog_bytes > kTransferBytesInFlight)
        return;
    if (start_repair(session))
        session.repair_tokens -= 1.0;
}

bool Host::finish_transfer(Session& session, bool wait) {
    if (!session.transfer)
        return true;
    PendingTransfer pending = *session.transfer;
    if (!wait && pending.body.wait_for(0s) != std::future_status::ready)
        return false;
    const Transfer transfer = pending.body.get();
    (void)quarn_server::send_transfer(
        *session.peer, *transfer,
        quarn_server::transfer_begin(*transfer, pending.id, pending.tick, pending.id, pending.version, pending.regions));
    if (pending.baseline) {
        ++m_counters.baselines;
        m_log(fmt::format("sent player {:#x} a {} of {} bricks in {} volumes at tick {}: {} bytes in {} ms",
                          session.player, pending.reset ? "world reset baseline" : "baseline", transfer->bricks,
                          transfer->volumes, pending.tick, transfer->total_bytes,
                          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - pending.began).count()));
    } else {
        ++m_counters.repairs;
    }
    session.transfer.reset();
    std::vector<Held> held = std::move(session.held);
    session.held = {};
    if (session.reset_wanted) {
        // The world was reset while this transfer was on its way: what was held before the reset
        // goes out with it, the rest waits for the fresh world's baseline and its catch-up.
        const std::size_t before = std::min(session.held_before_reset, held.size());
        for (std::size_t i = 0; i < before; ++i)
            deliver(session, held[i].record);
        session.held.assign(std::make_move_iterator(held.begin() + static_cast<std::ptrdiff_t>(before)),
                            std::make_move_iterator(held.end()));
        session.held_before_reset = 0;
        return true;
    }
    // Every record since the transfer's tick, in order, then (after a baseline) the living world
    // as it is now.
    for (const auto& h : held)
        send(session, h.record);
    if (pending.baseline)
        for (const auto& record : m_world->catch_up(session.player))
            send(session, record);
    return true;
}

void Host::on_record(Session& session, const qp::ControlRecord& record) {
    if (const auto* action = std::get_if<qp::ActionRequest>(&record)) {
        if (auto answered = m_world->action(session.player, *action)) {
            if (std::holds_alternative<qp::ActionOutcome::Rejected>(answered->outcome.value))
                ++m_counters.actions_refused;
            send(session, *answered);
        }
    } else if (const auto* progression = std::get_if<qp::ProgressionRequest>(&record)) {
        if (auto response = m_world->progression(session.player, *progression))
            send(session, *response);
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

void Host::begin_reset() {
    // The generator and the world's start run beside the tick thread on their own data; the old
    // world goes on until the fresh one is ready.
    m_reset_build = std::async(std::launch::async, [options = m_world->options()] { return ServedWorld::start(options); });
}

bool Host::install_reset() {
    if (!m_reset_build || m_reset_build->wait_for(0s) != std::future_status::ready)
        return false;
    auto fresh = m_reset_build->get();
    m_reset_build.reset();
    const auto ask = m_world->reset_asked();
    QUARN_EXPECT(ask.has_value(), "a fresh world is built only for an asked reset");
    const auto asker = m_sessions.find(ask->player);
    if (!fresh) {
        m_world->end_reset();
        m_log(fmt::format("the world could not be reset: {}", fresh.error().message()));
        if (asker != m_sessions.end()) {
            qp::AdminStatus refused = ask->status;
            refused.accepted = false;
            refused.message = "the world could not be reset: " + fresh.error().message();
            send(asker->second, refused);
        }
        return true;
    }
    const std::vector<Outbound> answers = m_world->reset(std::move(*fresh));
    ++m_world_generation;
    ++m_counters.world_resets;
    // Transfers of the old world answer nobody now.
    for (auto& cachedTransfer : m_cache)
        let_go(std::move(cachedTransfer.body));
    m_cache.clear();
    for (auto& [player, session] : m_sessions) {
        // Repairs asked for name bricks of the old world; the fresh baseline mends everything.
        session.repair_volumes.clear();
        session.repair_bricks.clear();
        session.repair_brick_count = 0;
        // A client that has not had a baseline yet gets the fresh world's as its first.
        if (!session.replicated)
            continue;
        session.baseline_wanted.reset();
        if (!session.reset_wanted)
            session.held_before_reset = session.transfer ? session.held.size() : 0;
        session.reset_wanted = true;
    }
    for (const Outbound& answer : answers)
        if (const auto session = m_sessions.find(*answer.to); session != m_sessions.end())
            send(session->second, answer.record);
    if (asker != m_sessions.end())
        send(asker->second, ask->status);
    m_reset_delivering = true;
    m_log(fmt::format("the world is reset to its start (asked by player {:#x}); {} players by the spawn", ask->player,
                      m_world->player_count()));
    log_hash();
    return true;
}

void Host::settle_reset() {
    if (!m_reset_delivering)
        return;
    for (const auto& [player, session] : m_sessions)
        if (session.reset_wanted || (session.transfer && session.transfer->reset))
            return;
    m_reset_delivering = false;
    m_world->end_reset();
}

std::expected<void, HostError> Host::step() {
    sweep_closed();
    admit();
    (void)install_reset();
    for (auto& [player, session] : m_sessions) {
        read(session);
        if (!session.replicated && !session.baseline_wanted && !session.dismissed &&
            Clock::now() - session.joined > kBaselineGrace) {
            session.dismissed = true;
            session.peer->goodbye(std::string(kNoBaselineReason));
            m_log(fmt::format("player {:#x} never asked for the baseline: {}", player, kNoBaselineReason));
        }
        (void)finish_transfer(session, false);
        start_transfers(session);
        (void)finish_transfer(session, false);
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
