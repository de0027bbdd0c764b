// The host's transfers: baselines and repair patches asked for by peers, built on workers within
// their budgets, cached for peers that ask for the same, and sent with the records held meanwhile.
#include <brimlet_server/host.hpp>

#include <algorithm>

#include <fmt/format.h>

#include <quarn_protocol/baseline.hpp>
#include <quarn_protocol/baseline_records.hpp>
#include <quarn_server/world_transfers.hpp>

namespace brimlet_server {

namespace {

namespace qp = quarn_protocol;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A baseline transfer whose id has this bit replaces the client's world mid-session.
constexpr std::uint64_t kWorldResetBit = std::uint64_t{1} << 62;
// The largest radius that regional_radius tries, itself included, so a capability for a wider
// region is not recognised as regional.
constexpr std::int64_t kMaxRegionalRadius = 16;
// Transfers of volumes as they were, kept for the next peer that asks for the same.
constexpr std::size_t kCachedTransfers = 4;
// A peer gets a baseline at most this often.
constexpr auto kBaselineInterval = 1s;


// The radius is found by comparing the digest with those of each radius from 0 up, and the plain
// and deferred forms give the same answer. No match means a baseline that is not limited to a
// region.
std::optional<std::int64_t> regional_radius(const qp::Digest32& capability) {
    for (std::int64_t r = 0; r <= kMaxRegionalRadius; ++r)
        if (capability == qp::regional_capability(r) || capability == qp::regional_deferred_capability(r))
            return r;
    return std::nullopt;
}

// A repair patch of `volumes`, each with the bricks named (all when none are).
struct PatchSource {
    // Held by value, so the job can still read the volume after the world has dropped its record.
    quarn_voxel::Volume volume;
    std::uint64_t owner = 0;
    // No set means the whole volume, while an empty set would leave the volume out of the patch.
    std::optional<std::set<quarn_voxel::BrickCoord>> bricks;
};

// Runs on a worker, so it may use only what it is given: the sources and the tick taken when the
// job was queued.
quarn_server::WorldTransfer build_patch(const std::vector<PatchSource>& sources, std::uint64_t tick) {
    qp::BaselineWorld patch;
    patch.tick = tick;
    for (const PatchSource& source : sources) {
        if (!source.bricks) {
            patch.volumes.push_back(quarn_server::baseline_volume(source.volume, source.owner));
            continue;
        }
        // An empty volume with the same id supplies the entry without bricks. Cell size and bounds
        // are then copied from the real volume, as the empty one does not have them.
        qp::BaselineVolume out =
            quarn_server::baseline_volume(quarn_voxel::Volume(source.volume.id()), source.owner);
        out.cell_size_code = source.volume.cell_size_code();
        if (source.volume.bounds())
            out.bounds = qp::BrickBounds{source.volume.bounds()->min, source.volume.bounds()->max};
        for (const auto& coord : *source.bricks)
            if (const quarn_voxel::BrickSlot* slot = source.volume.find_slot(coord); slot && slot->brick())
                out.bricks.push_back(quarn_server::baseline_brick(coord, *slot->brick()));
        // Named bricks that are no longer there are skipped above, and a volume left with none
        // adds no entry, so a patch can end up without volumes.
        if (!out.bricks.empty())
            patch.volumes.push_back(std::move(out));
    }
    return quarn_server::legacy_transfer(patch);
}

} // namespace

// A job that is not collected yet still holds its worker.
bool Host::worker_free() const { return m_building.size() < kTransferJobs; }

// A body still being built counts as a hit, so peers that ask for the same thing share one job. A
// body that is done without a transfer has failed and is passed over, which lets the next request
// build it again.
std::optional<std::shared_ptr<Host::Built>> Host::cached(const std::string& key) const {
    for (const CachedTransfer& entry : m_cache)
        if (entry.key == key && !(entry.body->done && !entry.body->transfer))
            return entry.body;
    return std::nullopt;
}

// Returns at once with a body that is not done; collect_built fills it in later. Nothing is
// returned when the workers do not take the job, and without a key the result is not cached.
std::optional<std::shared_ptr<Host::Built>> Host::build(std::optional<std::string> key,
                                                        std::function<quarn_server::WorldTransfer()> job) {
    quarn_jobs::JobRequest<Transfer> request;
    request.job_class = kTransferClass;
    request.body = [job = std::move(job)]() -> Transfer {
        // A build that fails (out of memory) fails its transfer only, and the worker goes on.
        try {
            return std::make_shared<const quarn_server::WorldTransfer>(job());
        } catch (const std::exception&) {
            return nullptr;
        }
    };
    const auto submitted = m_workers.submit(std::move(request));
    const auto* ticket = std::get_if<quarn_jobs::JobTicket>(&submitted);
    if (!ticket)
        return std::nullopt;
    ++m_counters.transfers_built;
    auto body = std::make_shared<Built>();
    // collect_built has to lock this entry, so it does not keep the body alive; the session and
    // the cache do. The entry itself stays until the job is collected, because worker_free counts
    // it.
    m_building.emplace(ticket->sequence, body);
    if (key) {
        m_cache.push_back(CachedTransfer{std::move(*key), body});
        // The oldest entry goes first, and a hit does not renew it. A session waiting on an
        // evicted body still shares ownership of it.
        while (m_cache.size() > kCachedTransfers)
            m_cache.pop_front();
    }
    return body;
}

// Hands results from the workers to the bodies given out by build. A session notices its result
// when finish_transfer next looks at done, so transfers only move on if this is called regularly.
void Host::collect_built() {
    for (auto& completed : m_workers.take_completed()) {
        if (completed.job_class != kTransferClass) {
            m_trimming = false;
            continue;
        }
        const auto building = m_building.find(completed.sequence);
        if (building == m_building.end())
            continue;
        // If no session or cache entry holds the body any more, the result is dropped, but the job
        // is still erased below to free its place.
        if (const auto body = building->second.lock()) {
            body->transfer = std::move(completed.output);
            body->done = true;
        }
        m_building.erase(building);
    }
}

// Only notes the wish; start_transfers begins the work. An accepted request sets the refusals back
// to zero, so only refusals in a row lead to the close.
void Host::ask_baseline(Session& session, const qp::Digest32& capability) {
    // One baseline on its way and read before the next, and none more often than the interval.
    const bool busy = session.baseline_wanted || (session.transfer && session.transfer->baseline) ||
                      session.peer->counters().bulk_backlog_bytes > 0 ||
                      (session.last_baseline && Clock::now() - *session.last_baseline < kBaselineInterval);
    if (!busy) {
        session.baseline_wanted = capability;
        // Kept apart from baseline_wanted, which is cleared once the transfer starts, because
        // start_reset needs the capability again for a later world reset.
        session.capability = capability;
        session.baseline_refusals = 0;
        return;
    }
    ++m_counters.baselines_refused;
    if (++session.baseline_refusals >= kBaselineRefusals)
        session.peer->close(1, "asked for baselines faster than it reads them");
}

// Only collects what to repair, for start_repair to take later. Requests for volumes the world
// does not have are ignored, and repeated ones merge in the sets.
void Host::ask_repair(Session& session, const qp::RepairRequest& request) {
    const quarn_sim::World& world = m_world->world();
    if (const auto* whole = std::get_if<qp::RepairTarget::Volume>(&request.target.value)) {
        if (!world.volume(whole->volume))
            return;
        session.repair_volumes.insert(whole->volume);
        // The whole volume covers its single bricks, so those are taken off the list. The count is
        // lowered with them, as it must equal the sizes of all the brick sets together.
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
        // A brick that is already waiting must not be counted twice, or the count would never
        // return to zero.
        if (session.repair_bricks[brick->volume].insert(brick->brick).second)
            ++session.repair_brick_count;
    }
}

// On false, with no free worker or a job not accepted, the session is unchanged and the caller can
// try again later. On true the transfer is only pending, and finish_transfer sends it once its
// body is done.
bool Host::start_baseline(Session& session, const qp::Digest32& capability, bool reset) {
    const quarn_sim::World& world = m_world->world();
    const auto radius = regional_radius(capability);
    // The volumes as they are now, by id and change stamp: a cached transfer of the same is this
    // tick's baseline too.
    std::string key = radius ? fmt::format("baseline {}", *radius) : std::string("baseline");
    // The generation keeps worlds apart even if ids and stamps repeat after a reset. Radius 2 in
    // generation 1, with terrain 7 at stamp 40 and a body's volume 9 at stamp 3, gives "baseline 2
    // world 1 7:40 9:3".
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
        // The views built in the job point into this vector, so the job shares ownership of it and
        // keeps it alive until the transfer is made.
        body = build(std::move(key), [volumes, region] {
            std::vector<quarn_server::TransferVolume> views;
            views.reserve(volumes->size());
            for (const auto& [volume, owner] : *volumes)
                views.push_back({&volume, owner});
            return quarn_server::streamed_transfer(views, region);
        });
        if (!body)
            return false;
    }
    PendingTransfer pending;
    pending.body = std::move(*body);
    pending.baseline = true;
    pending.reset = reset;
    pending.id = m_next_transfer++;
    if (reset)
        pending.id |= kWorldResetBit;
    // The current tick is right for a cached body too, since an equal key means that the volumes
    // have not changed since it was built.
    pending.tick = m_world->tick_count();
    pending.began = Clock::now();
    pending.version = 3;
    if (radius) {
        pending.version = 4;
        pending.regions = {baseline_region(*radius)};
    }
    session.transfer = std::move(pending);
    // Set when the transfer starts, not when it is sent, so a reset that comes in between already
    // marks this client for a fresh baseline.
    session.replicated = true;
    session.last_baseline = Clock::now();
    return true;
}

// The region reaches radius bricks from the spawn's brick in x and z, and covers the terrain's
// full height in y. With the spawn in brick x 10, radius 3 gives x from 7 to 13.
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

// Answers one whole volume per call, and turns to single bricks only when no whole volume waits.
// True means that a transfer is now pending.
bool Host::start_repair(Session& session) {
    const quarn_sim::World& world = m_world->world();
    std::optional<std::shared_ptr<Built>> body;
    if (!session.repair_volumes.empty()) {
        // A whole volume: the same patch for every peer that asks while the volume is unchanged.
        const quarn_core::VolumeId id = *session.repair_volumes.begin();
        const quarn_sim::BodyRecord* record = world.volume(id);
        // The volume can vanish between the request and this call. Its request is dropped, and the
        // next one waits for another call.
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
            if (!body)
                return false;
        }
        // Erased only once a body is in hand, so the early returns for a busy worker or an
        // unaccepted job keep the request.
        session.repair_volumes.erase(session.repair_volumes.begin());
    } else {
        if (!worker_free())
            return false;
        auto sources = std::make_shared<std::vector<PatchSource>>();
        std::size_t taken = 0;
        // One answer may span several volumes. With a limit of 10, and 6 and 7 bricks waiting in
        // two volumes, the first gives 6 and is erased, and the second gives 4 and keeps 3 for a
        // later answer.
        for (auto it = session.repair_bricks.begin(); it != session.repair_bricks.end() && taken < kRepairBricksPerAnswer;) {
            const quarn_sim::BodyRecord* record = world.volume(it->first);
            std::set<quarn_voxel::BrickCoord> coords;
            while (!it->second.empty() && taken < kRepairBricksPerAnswer) {
                coords.insert(it->second.extract(it->second.begin()));
                ++taken;
            }
            // Bricks of a volume that is gone have been taken off the list and count as taken, but
            // they add no source.
            if (record && !coords.empty())
                sources->push_back({record->volume, record->entity ? record->entity->value() : 0, std::move(coords)});
            it = it->second.empty() ? session.repair_bricks.erase(it) : std::next(it);
        }
        session.repair_brick_count -= taken;
        if (sources->empty())
            return false;
        // Built without a key, because the set of bricks is this peer's own and is not looked up
        // in the cache.
        body = build(std::nullopt, [sources, tick = m_world->tick_count()] { return build_patch(*sources, tick); });
        if (!body)
            return false;
    }
    PendingTransfer pending;
    pending.body = std::move(*body);
    pending.id = m_next_transfer++;
    pending.tick = m_world->tick_count();
    pending.began = Clock::now();
    session.transfer = std::move(pending);
    return true;
}

// A session has one transfer at a time. A reset comes before a baseline and a baseline before
// repairs, and one that cannot start yet holds back those after it.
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
    // Tokens grow with the time passed, up to one second's worth. At a rate of 4, a session with
    // 0.5 tokens has 1.5 after 0.25 s, enough for one answer, and a long pause still leaves no
    // more than 4.
    session.repair_tokens =
        std::min(kRepairAnswersPerSecond,
                 session.repair_tokens +
                     std::chrono::duration<double>(now - session.repair_refilled).count() * kRepairAnswersPerSecond);
    session.repair_refilled = now;
    if (session.repair_tokens < 1.0 || session.peer->counters().bulk_backlog_bytes > kTransferBytesInFlight)
        return;
    // A token is spent only on a repair that started, so a busy worker costs the peer nothing.
    if (start_repair(session))
        session.repair_tokens -= 1.0;
}

// False only while the body is still being built. True means that no transfer is pending, also
// when the build failed and the peer was closed.
bool Host::finish_transfer(Session& session) {
    if (!session.transfer)
        return true;
    // A copy, since its fields are still needed after session.transfer is cleared below.
    PendingTransfer pending = *session.transfer;
    if (!pending.body->done)
        return false;
    const Transfer transfer = pending.body->transfer;
    if (!transfer) {
        session.transfer.reset();
        session.peer->close(1, "its transfer could not be built");
        return true;
    }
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
    // Moved out first, so the loops below run over a list that nothing added to session.held can
    // disturb.
    std::vector<Held> held = std::move(session.held);
    session.held = {};
    if (session.reset_wanted) {
        // The world was reset while this transfer was on its way: what was held before the reset
        // goes out with it, the rest waits for the fresh world's baseline and its catch-up.
        const std::size_t before = std::min(session.held_before_reset, held.size());
        for (std::size_t i = 0; i < before; ++i)
            deliver(session, held[i].record);
        // With 5 records held and 2 of them from before the reset, the first 2 are delivered and
        // the other 3 go back to wait.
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

} // namespace brimlet_server
