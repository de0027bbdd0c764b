#include <brimlet_server/host.hpp>

#include <algorithm>
#include <set>
#include <thread>

#include <fmt/format.h>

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
// A host that fell this many ticks behind starts its schedule again from now.
constexpr std::uint64_t kMaxTicksBehind = 8;
constexpr std::int64_t kMaxRegionalRadius = 16;

// The player entity of a session, as the client derives it from its session id.
std::uint64_t player_of(std::uint64_t session_id) { return kPlayerBit | (session_id >> 32); }

std::optional<std::int64_t> regional_radius(const qp::Digest32& capability) {
    for (std::int64_t r = 0; r <= kMaxRegionalRadius; ++r)
        if (capability == qp::regional_capability(r) || capability == qp::regional_deferred_capability(r))
            return r;
    return std::nullopt;
}

std::vector<std::uint8_t> motion_datagram(std::uint64_t seq, std::span<const std::uint8_t> record) {
    std::vector<std::uint8_t> datagram(8 + record.size());
    for (std::size_t i = 0; i < 8; ++i)
        datagram[i] = static_cast<std::uint8_t>(seq >> (8 * i));
    std::copy(record.begin(), record.end(), datagram.begin() + 8);
    return datagram;
}

} // namespace

std::expected<std::unique_ptr<Host>, HostError> Host::start(HostOptions options,
                                                            std::function<void(std::string_view)> log) {
    std::unique_ptr<Host> host(new Host());
    host->m_log = std::move(log);
    auto world = ServedWorld::start(options.arena);
    if (!world)
        return std::unexpected(HostError{world.error().message()});
    host->m_world = std::make_unique<ServedWorld>(std::move(*world));
    host->m_world->allow_admin(options.admin);

    quarn_server::ServerOptions server;
    server.ipv6 = options.ipv6;
    server.max_peers = std::min(options.max_peers, kMaxPlayers);
    server.peer.heartbeat_interval = 500ms;
    server.day_clock = client_day_clock(options.arena.day_seconds);
    auto endpoint = quarn_server::ServerEndpoint::start(std::move(server));
    if (!endpoint)
        return std::unexpected(HostError{endpoint.error().message()});
    host->m_endpoint = std::move(*endpoint);
    if (auto written = quarn_server::write_run_files(options.files, host->m_endpoint->fingerprint(),
                                                     host->m_endpoint->join_token(), host->m_endpoint->address());
        !written)
        return std::unexpected(HostError{written.error().message()});
    if (options.hash_log) {
        std::error_code ec;
        if (options.hash_log->has_parent_path())
            std::filesystem::create_directories(options.hash_log->parent_path(), ec);
        host->m_hash_log.open(*options.hash_log, std::ios::trunc);
        if (!host->m_hash_log)
            return std::unexpected(HostError{fmt::format("could not write {}", options.hash_log->string())});
    }
    host->log_hash();
    return host;
}

Host::~Host() {
    if (m_endpoint)
        m_endpoint->stop("server stopped");
}

void Host::log_hash() {
    if (!m_hash_log.is_open())
        return;
    m_hash_log << m_world->tick_count() << ' ' << qp::digest32_hex(m_world->world_hash()) << '\n';
    m_hash_log.flush();
}

void Host::admit() {
    while (auto peer = m_endpoint->next_peer(0ms)) {
        const std::uint64_t player = player_of(peer->session_id());
        if (auto joined = m_world->join(player); !joined) {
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
        m_sessions.emplace(player, std::move(session));
    }
    for (const auto& refusal : m_endpoint->take_refusals()) {
        ++m_counters.refusals;
        m_log(fmt::format("refused a join from {}: {}", refusal.from.address().to_string(), refusal.reason));
    }
}

void Host::drop(std::map<std::uint64_t, Session>::iterator session, const std::string& reason) {
    m_log(fmt::format("player {:#x} left: {}", session->first, reason));
    (void)m_world->leave(session->first);
    ++m_counters.leaves;
    m_sessions.erase(session);
}

void Host::send(Session& session, const qp::ControlRecord& record) {
    // A client waiting for its baseline applies nothing before it, so answers to what it asked at
    // its join (its pack, say) wait with the rest until the baseline has gone out.
    if (session.baseline || !session.replicated) {
        // Water deltas build on windows this client does not hold yet; its catch-up brings the
        // windows as every other client holds them.
        if (std::holds_alternative<qp::ColumnWaterUpdate>(record))
            return;
        if (session.held.size() < kHeldRecords)
            session.held.push_back(record);
        else
            session.peer->close(1, "baseline backlog over " + std::to_string(kHeldRecords) + " records");
        return;
    }
    // A refused send means the peer is closing; the next pass drops it with its reason.
    (void)session.peer->send_record(record);
}

void Host::start_baseline(Session& session, const qp::Digest32& capability) {
    if (session.baseline)
        return;
    const quarn_sim::World& world = m_world->world();
    // Copies share their bricks with the world, which copies a brick before it changes one, so
    // the worker reads the volumes as they are at this tick while the world goes on.
    auto volumes = std::make_shared<std::vector<std::pair<quarn_voxel::Volume, std::uint64_t>>>();
    volumes->emplace_back(world.terrain().volume, 0);
    for (const auto& [entity, record] : world.bodies())
        volumes->emplace_back(record.volume, entity.value());
    PendingBaseline pending;
    pending.id = m_next_transfer++;
    pending.tick = m_world->tick_count();
    pending.began = Clock::now();
    std::optional<qp::BaselineRegion> region;
    if (const auto radius = regional_radius(capability)) {
        const auto& terrain = world.terrain();
        const auto centre = m_world->spawn_ground().split().brick;
        const auto low = terrain.cell_bounds.min.split().brick;
        const auto high = terrain.cell_bounds.max.split().brick;
        region.emplace();
        region->volume_id = quarn_sim::kTerrainVolumeId.value;
        region->min = {centre.x - *radius, low.y, centre.z - *radius};
        region->max = {centre.x + *radius, high.y, centre.z + *radius};
        pending.version = 4;
        pending.regions = {*region};
    }
    pending.transfer = std::async(std::launch::async, [volumes, region] {
        std::vector<quarn_server::TransferVolume> views;
        views.reserve(volumes->size());
        for (const auto& [volume, owner] : *volumes)
            views.push_back({&volume, owner});
        return quarn_server::streamed_transfer(views, region);
    });
    session.baseline = std::move(pending);
    session.replicated = true;
}

bool Host::finish_baseline(Session& session, bool wait) {
    if (!session.baseline)
        return true;
    PendingBaseline& pending = *session.baseline;
    if (!wait && pending.transfer.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        return false;
    const quarn_server::WorldTransfer transfer = pending.transfer.get();
    (void)quarn_server::send_transfer(
        *session.peer, transfer,
        quarn_server::transfer_begin(transfer, pending.id, pending.tick, pending.id, pending.version, pending.regions));
    ++m_counters.baselines;
    m_log(fmt::format("sent player {:#x} a baseline of {} bricks in {} volumes at tick {}: {} bytes in {} ms",
                      session.player, transfer.bricks, transfer.volumes, pending.tick, transfer.total_bytes,
                      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - pending.began).count()));
    session.baseline.reset();
    // Every commit since the baseline's tick, in order, then the living world as it is now.
    for (const auto& record : session.held)
        send(session, record);
    session.held.clear();
    session.held.shrink_to_fit();
    for (const auto& record : m_world->catch_up(session.player))
        send(session, record);
    return true;
}

void Host::answer_repairs(Session& session, std::span<const qp::RepairRequest> requests) {
    const quarn_sim::World& world = m_world->world();
    std::map<quarn_core::VolumeId, std::set<quarn_voxel::BrickCoord>> wanted;
    for (const qp::RepairRequest& request : requests) {
        if (const auto* brick = std::get_if<qp::RepairTarget::Brick>(&request.target.value)) {
            wanted[brick->volume].insert(brick->brick);
        } else if (const auto* whole = std::get_if<qp::RepairTarget::Volume>(&request.target.value)) {
            if (const auto* record = world.volume(whole->volume))
                for (const auto& coord : record->volume.brick_coords())
                    wanted[whole->volume].insert(coord);
        }
    }
    qp::BaselineWorld patch;
    patch.tick = m_world->tick_count();
    for (const auto& [id, coords] : wanted) {
        const quarn_sim::BodyRecord* record = world.volume(id);
        if (!record)
            continue;
        const quarn_voxel::Volume& volume = record->volume;
        qp::BaselineVolume out = quarn_server::baseline_volume(quarn_voxel::Volume(id), record->entity ? record->entity->value() : 0);
        out.cell_size_code = volume.cell_size_code();
        if (volume.bounds())
            out.bounds = qp::BrickBounds{volume.bounds()->min, volume.bounds()->max};
        for (const auto& coord : coords)
            if (const quarn_voxel::BrickSlot* slot = volume.find_slot(coord); slot && slot->brick())
                out.bricks.push_back(quarn_server::baseline_brick(coord, *slot->brick()));
        if (!out.bricks.empty())
            patch.volumes.push_back(std::move(out));
    }
    if (patch.volumes.empty())
        return;
    const std::uint64_t id = m_next_transfer++;
    const auto transfer = quarn_server::legacy_transfer(patch);
    (void)quarn_server::send_transfer(*session.peer, transfer,
                                      quarn_server::transfer_begin(transfer, id, patch.tick, id, 1));
    ++m_counters.repairs;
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
        // Only what was carried out: refusals are the asker's to read, not the log's to fill.
        if (status.accepted)
            m_log(fmt::format("player {:#x} admin: {}", session.player, status.message));
        send(session, status);
    } else if (const auto* ack = std::get_if<qp::BaselineAck>(&record)) {
        // Transfer 0 asks for a baseline; other acknowledgements confirm one.
        if (ack->transfer_id == 0)
            start_baseline(session, ack->baseline_hash);
    } else if (const auto* repair = std::get_if<qp::RepairRequest>(&record)) {
        if (session.repairs.size() < kEnvelopesPerTick)
            session.repairs.push_back(*repair);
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

std::expected<void, HostError> Host::step() {
    admit();
    for (auto it = m_sessions.begin(); it != m_sessions.end();) {
        if (it->second.peer->closed()) {
            const auto reason = it->second.peer->close_reason().value_or("closed");
            drop(it++, reason);
            continue;
        }
        read(it->second);
        if (!it->second.replicated && !it->second.dismissed &&
            Clock::now() - it->second.joined > kBaselineGrace) {
            it->second.dismissed = true;
            it->second.peer->goodbye(std::string(kNoBaselineReason));
            m_log(fmt::format("player {:#x} never asked for the baseline: {}", it->first, kNoBaselineReason));
        }
        if (!it->second.repairs.empty() && !it->second.baseline) {
            answer_repairs(it->second, it->second.repairs);
            it->second.repairs.clear();
        }
        (void)finish_baseline(it->second, false);
        ++it;
    }
    auto out = m_world->tick();
    if (!out)
        return std::unexpected(HostError{out.error().message()});
    ++m_counters.ticks;
    m_counters.commits += out->commits;
    for (const Outbound& outbound : out->records) {
        if (outbound.to) {
            if (const auto session = m_sessions.find(*outbound.to); session != m_sessions.end())
                send(session->second, outbound.record);
            continue;
        }
        for (auto& [player, session] : m_sessions)
            if (session.replicated)
                send(session, outbound.record);
    }
    for (const qp::MotionSnapshot& snapshot : out->motion) {
        auto record = qp::encode_record(snapshot, qp::kDatagramCap, "datagram");
        if (!record)
            continue;
        for (auto& [player, session] : m_sessions) {
            const auto max = session.peer->max_datagram_size();
            if (!max || record->size() + 8 > *max)
                continue;
            (void)session.peer->send_datagram(motion_datagram(++session.datagram_seq, *record));
        }
    }
    if (out->hash_changed)
        log_hash();
    for (const auto& [player, feet] : out->respawned)
        m_log(fmt::format("player {:#x} fell out of the world or died: back on the ground at {:.2f}, {:.2f}, {:.2f}",
                          player, feet[0], feet[1], feet[2]));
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
