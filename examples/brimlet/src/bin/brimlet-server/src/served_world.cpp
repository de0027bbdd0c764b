/*
 * Owns the running simulation world and the players in it, and turns its state into records for
 * clients. start builds the world, players join, leave and send input, and tick advances it one
 * step: it settles queued actions, refreshes the topology hash, brings back fallen players and
 * then replicates. Motion goes out with each tick, while the slower streams run on their own
 * periods and are compared with what was last sent. Those sent caches are shared with catch_up,
 * which gives a newcomer the state that later deltas build on, so a change to one path has to keep
 * the caches true for the other.
 */
#include <brimlet_server/served_world.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include <quarn_core/expect.hpp>
#include <quarn_core/motion_pose.hpp>
#include <quarn_sim/intent/intent_payload.hpp>
#include <quarn_sim/snow/snow_frame.hpp>
#include <quarn_sim/water/column_water_wire.hpp>
#include <quarn_sim/world_items/world_items.hpp>
#include <quarn_voxel/query.hpp>

#include <brimlet_server/vegetation_frame.hpp>

#include "served_detail.hpp"

namespace brimlet_server {

namespace {

namespace qp = quarn_protocol;
namespace cw = quarn_sim::column_water;
using quarn_voxel::GlobalCell;

// A rotation of no turn: three zero components and the largest 16-bit value for one. Players are
// sent with it as they stand, and a body falls back to it when its own rotation can't be packed.
constexpr quarn_core::PackedRotation kIdentity{0, 0, 0, 32767};
// Snow is drawn from a sixty-fourth of a cell on, and sent again when a depth moved by a
// thirty-second, in the frames' 1/65536 cell.
constexpr int kSnowVisibleDepth = 1024;
constexpr int kSnowDepthStep = 2048;

// Splits the button bits lowest byte first, whatever the byte order of the machine: 0x00000102
// becomes {2, 1, 0, 0}.
std::array<std::uint8_t, 4> button_bytes(std::uint32_t buttons) {
    return {static_cast<std::uint8_t>(buttons), static_cast<std::uint8_t>(buttons >> 8),
            static_cast<std::uint8_t>(buttons >> 16), static_cast<std::uint8_t>(buttons >> 24)};
}

// Maps 0..1 onto 0..255, rounding halves up: 0.5 gives 127.5 and so 128. Values outside the range
// are clamped, but NaN and both infinities become 0 before that, because clamp lets NaN through
// and lround has no defined result for it.
std::uint8_t unit_byte(float v) {
    if (!std::isfinite(v))
        return 0;
    return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f));
}

bool finite3(const std::array<double, 3>& p) {
    return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]);
}

// Brings the memo's chunk digests up to date with the volume, then copies them into a hash entry.
// The memo lives on between calls, so the caller has to pass the one kept for this same volume.
// Chunks without a digest are left out of the entry. The owner is empty for the terrain and the
// entity id for a body.
qp::TopologyVolumeEntry volume_entry(qp::ChunkDigestMemo& memo, const quarn_voxel::Volume& volume,
                                     const quarn_voxel::RetainedDigests& retained, std::optional<std::uint64_t> owner) {
    const auto refreshed = qp::topology_digest_chunks(memo, volume, retained);
    QUARN_EXPECT(refreshed.has_value(), "a served volume's resident and retained digests agree");
    qp::TopologyVolumeEntry entry{volume.id(), volume.cell_size_code(), owner, {}};
    entry.chunks.reserve(memo.entries().size());
    for (const auto& [coord, chunk] : memo.entries())
        if (chunk.digest)
            entry.chunks.emplace_back(coord, *chunk.digest);
    return entry;
}

// A dry column 2 m to 3 m from the spawn whose ground lies within a metre of the spawn's: the top
// of its ground, metres.
std::optional<std::array<double, 3>> camp_site(const quarn_worldgen::columns::ArenaColumns& columns,
                                               const quarn_voxel::GlobalCell& spawn) {
    // Offsets in cells of 0.25 m, tried in this order, so the first fitting column wins. {8, 0} is
    // 2 m away, and {10, 6} is the root of 136, about 11.7 cells or 2.9 m.
    constexpr std::array<std::array<std::int64_t, 2>, 8> kOffsets{
        {{8, 0}, {0, 8}, {-8, 0}, {0, -8}, {10, 6}, {-6, 10}, {-10, -6}, {6, -10}}};
    const auto side = static_cast<std::int64_t>(columns.side);
    for (const auto& [dx, dz] : kOffsets) {
        const std::int64_t x = spawn.x + dx, z = spawn.z + dz;
        // The bounds are tested first, so the water lookups run only on columns inside the arena.
        if (x < 0 || z < 0 || x >= side || z >= side || columns.is_submerged(x, z) || columns.water_level_at(x, z) != 0)
            continue;
        const std::int64_t height = columns.heights[columns.clamped_index(x, z)];
        // The spawn cell's top face is at y + 1, which is what the column height is measured
        // against. With spawn.y at 20 the top is 21, and heights from 17 to 25 pass: four cells
        // are one metre.
        if (std::abs(height - (spawn.y + 1)) > 4)
            continue;
        // Half a cell is added to x and z to reach the column's middle: column 10 gives 10.5 *
        // 0.25 = 2.625 m. The height needs no such shift, as it already is the top of the ground.
        return std::array<double, 3>{(static_cast<double>(x) + 0.5) * 0.25, static_cast<double>(height) * 0.25,
                                     (static_cast<double>(z) + 0.5) * 0.25};
    }
    return std::nullopt;
}

} // namespace

std::string message(JoinRefusal refusal) {
    switch (refusal) {
    case JoinRefusal::Full: return fmt::format("the world is full ({} players)", kMaxPlayers);
    case JoinRefusal::Taken: return "player entity is already in the world";
    }
    return "player entity is already in the world";
}

std::string ServeError::message() const {
    return std::visit(
        [](const auto& e) -> std::string {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, Arena>)
                return e.error.message();
            else if constexpr (std::is_same_v<T, Start>)
                return "world start failed: " + e.error.message();
            else if constexpr (std::is_same_v<T, Ice>)
                return "ice settings refused: " + std::string(quarn_sim::message(e.error));
            else
                return "world tick failed: " + e.error.message();
        },
        value);
}

// The second value is an eighth of the day, divided in whole seconds before scaling.
// client_day_clock divides in the same order, so both clocks agree: a day of 601 s has an eighth
// of 75 s, which is 4500 here and 75000 there. Scaling first would give 4507 and 75125, which are
// no longer the same length of time.
quarn_sim::DayClock world_day_clock(std::uint32_t day_seconds) {
    QUARN_EXPECT(day_seconds >= kShortestDaySeconds && day_seconds <= kLongestDaySeconds, "a day the client can draw");
    return {day_seconds * 60, day_seconds / 8 * 60};
}

quarn_core::DayClock client_day_clock(std::uint32_t day_seconds) {
    QUARN_EXPECT(day_seconds >= kShortestDaySeconds && day_seconds <= kLongestDaySeconds, "a day the client can draw");
    return {day_seconds * 1000, day_seconds / 8 * 1000};
}

// Builds a complete world or returns the first error, dropping what was built so far. The herd
// reads the vegetation columns here and again in tick, so the arena's setup has to supply
// vegetation. The hash is computed last, so that a served world has a valid one before its first
// tick.
std::expected<ServedWorld, ServeError> ServedWorld::start(const ArenaOptions& options) {
    auto arena = build_arena(options);
    if (!arena)
        return std::unexpected(ServeError{ServeError::Arena{arena.error()}});
    ServedWorld served;
    served.m_options = options;
    served.m_spawn = arena->spawn;
    served.m_spawn_ground = arena->spawn_ground;
    served.m_planted = arena->planted;
    auto world = quarn_sim::World::start(std::move(arena->setup));
    if (!world)
        return std::unexpected(ServeError{ServeError::Start{std::move(world.error())}});
    served.m_world = std::make_unique<quarn_sim::World>(std::move(*world));
    if (auto ice = served.m_world->install_ice(ice_settings()); !ice)
        return std::unexpected(ServeError{ServeError::Ice{ice.error()}});
    served.m_world->set_day_clock(world_day_clock(options.day_seconds));
    served.m_camp_fire = camp_site(arena->columns, arena->spawn_ground);
    served.light_camp_fire();
    served.m_herd = CreatureHerd(options.seed);
    (void)served.m_herd.fill(served.m_world->vegetation()->columns, served.m_world->terrain().volume);
    served.m_hash = served.compute_hash();
    return served;
}

// Swaps in a world made by start while the joined players stay. The returned records are the
// refusals for actions that were still queued, and the caller has to deliver them. Refunds are
// made first, while the pending entries still say who queued what.
std::vector<Outbound> ServedWorld::reset(ServedWorld fresh) {
    std::vector<Outbound> out;
    // Actions of the old world never commit now: their actors hear so, and a block laid from the
    // pack comes back to it.
    for (const auto& [id, pending] : m_pending) {
        const auto player = m_players.find(pending.player);
        if (player == m_players.end())
            continue;
        settle_refused(player->second.pack, pending);
        out.push_back(
            {pending.player, qp::ControlRecord{rejected_status(pending.request_id, std::string(kResetRejected))}});
    }
    m_pending.clear();

    // Clients keep what they order by across the reset (player motion rings, the weather epoch
    // floor, the run's last tick): the fresh world counts on from the old one's tick, epoch and ids.
    fresh.m_world->continue_after(*m_world);
    // The old world's workers are joined when it goes, after the fresh one has taken its place.
    std::unique_ptr<quarn_sim::World> old = std::exchange(m_world, std::move(fresh.m_world));
    m_spawn = fresh.m_spawn;
    m_spawn_ground = fresh.m_spawn_ground;
    m_planted = fresh.m_planted;
    m_camp_fire = fresh.m_camp_fire;
    m_herd = std::move(fresh.m_herd);
    m_hash = fresh.m_hash;
    m_digest_memos = std::move(fresh.m_digest_memos);
    // The caches describe the old world. Once they are empty, the next water pass sends whole
    // windows instead of deltas against water that is gone, and the next catch_up or vegetation
    // pass builds a new keyframe.
    m_water_sent.clear();
    m_snow_sent.clear();
    m_vegetation_sent.clear();
    m_items_sent.clear();
    m_burnt_torches.clear();
    // Stamps, sequences, request and torch ids go on rising: clients order by them.
    for (auto& [key, player] : m_players) {
        // tick takes a differing death count for a new death, so a count of 2 kept against a new
        // player's 0 would respawn that player at once. Pending goes to 0 because m_pending was
        // emptied, and an unset health_sent makes the next health pass send again.
        player.deaths = 0;
        player.pending = 0;
        player.health_sent.reset();
        QUARN_EXPECT(m_world->add_player(key, quarn_sim::player_at(free_spawn())), "a fresh world has no players");
    }
    old.reset();
    return out;
}

// Places the fire under a fixed id with full fuel, or does nothing if no camp site was found. tick
// calls it again once the fuel is spent, and the fixed id lets it find the fire among the items.
void ServedWorld::light_camp_fire() {
    if (!m_camp_fire)
        return;
    quarn_sim::WorldItemRecord fire;
    fire.fire_state = 1;
    fire.fuel = kCampFireFuelS;
    fire.id = kCampFireId;
    fire.position = *m_camp_fire;
    fire.item = items::kFirePit;
    QUARN_EXPECT(m_world->place_item(fire).has_value(), "the camp fire is a finite lit fire");
}

// Hashes the terrain and the bodies together, one entry per volume. Digest memos are kept by
// volume id between calls, so the work already done for a chunk can be used again. Memos of
// volumes that have left the world's index are erased, or the map would grow with each body that
// came and went.
qp::Digest32 ServedWorld::compute_hash() {
    const quarn_sim::World& w = *m_world;
    std::vector<qp::TopologyVolumeEntry> entries;
    entries.reserve(1 + w.bodies().size());
    const auto& terrain = w.terrain().volume;
    entries.push_back(volume_entry(m_digest_memos[terrain.id()], terrain, w.retained_digests(terrain.id()), std::nullopt));
    for (const auto& [entity, record] : w.bodies())
        entries.push_back(volume_entry(m_digest_memos[record.volume.id()], record.volume,
                                       w.retained_digests(record.volume.id()), entity.value()));
    std::erase_if(m_digest_memos, [&](const auto& memo) {
        return memo.first != terrain.id() && !w.volume_index().contains(memo.first);
    });
    return qp::canonical_topology_hash(entries);
}

// A player already present hears Taken even when the world is full, since that test comes first.
// The simulation has to accept the player before it is recorded here, so a refusal there leaves
// nothing behind and also reads as Taken.
std::expected<void, JoinRefusal> ServedWorld::join(std::uint64_t player) {
    if (m_players.contains(player))
        return std::unexpected(JoinRefusal::Taken);
    if (m_players.size() >= kMaxPlayers)
        return std::unexpected(JoinRefusal::Full);
    if (!m_world->add_player(player, quarn_sim::player_at(free_spawn())))
        return std::unexpected(JoinRefusal::Taken);
    m_players.emplace(player, Player{});
    return {};
}

// Returns false for an unknown player. Pending actions get player 0, which settle reads as nobody
// to tell. If they kept the id, someone joining again under it would get statuses for requests of
// the earlier stay, and the new pending count would be lowered for them.
bool ServedWorld::leave(std::uint64_t player) {
    if (m_players.erase(player) == 0)
        return false;
    (void)m_world->remove_player(player);
    // Its queued actions still commit; nobody is told.
    for (auto& [id, pending] : m_pending)
        if (pending.player == player)
            pending.player = 0;
    return true;
}

// Drops a frame without an answer if the player is unknown, the frame names another entity, or it
// fails validation. Sequences must rise strictly: after 7, another 7 or a late 5 is dropped and 8
// is taken. has_input lets the first frame through whatever its number. The newest sequence goes
// back to clients as acked in the motion snapshots.
void ServedWorld::input(std::uint64_t player, const qp::InputFrame& frame) {
    const auto found = m_players.find(player);
    if (found == m_players.end() || frame.entity != player || !frame.validate())
        return;
    Player& p = found->second;
    if (p.has_input && frame.seq <= p.newest_input)
        return;
    p.newest_input = frame.seq;
    p.has_input = true;
    (void)m_world->set_player_input(player, quarn_core::PlayerInput::create(frame.movement, frame.view_dir,
                                                                            button_bytes(frame.buttons)));
}

// Runs one simulation step and gathers what has to be sent. A failed step returns its error before
// any action is settled. Respawns come before replication, so the motion of this same tick already
// shows players at their new place.
std::expected<TickOutput, ServeError> ServedWorld::tick() {
    auto report = m_world->tick();
    if (!report)
        return std::unexpected(ServeError{ServeError::Tick{std::move(report.error())}});
    TickOutput out;
    out.tick = m_world->tick_count();
    // Takes an action out of m_pending and lowers its player's count, so an id settles only once.
    // It returns the action only if there is a player to tell: an id that was not queued here, or
    // one whose player left, gives nothing. The action is copied before the erase, which destroys
    // the entry.
    const auto settle = [&](std::uint64_t id) -> std::optional<PendingAction> {
        const auto found = m_pending.find(id);
        if (found == m_pending.end())
            return std::nullopt;
        PendingAction action = found->second;
        m_pending.erase(found);
        if (auto player = m_players.find(action.player); player != m_players.end() && player->second.pending > 0)
            --player->second.pending;
        if (action.player == 0)
            return std::nullopt;
        return action;
    };
    // The transaction goes to everyone, including edits that no player asked for. Only the one who
    // queued the action also gets a status with its request id.
    for (const auto& [id, edit] : report->committed) {
        out.records.push_back({std::nullopt, qp::ControlRecord{edit.transaction}});
        ++out.commits;
        if (const auto action = settle(id.value)) {
            settle_commit(*action, edit);
            qp::ActionStatus committed;
            committed.request_id = action->request_id;
            // The id is raised to at least 1, so a transaction numbered 0 is reported as 1 and a
            // committed outcome carries no zero.
            committed.outcome.value = qp::ActionOutcome::Committed{std::max<std::uint64_t>(edit.transaction.id, 1)};
            out.records.push_back({action->player, qp::ControlRecord{committed}});
        }
    }
    for (const auto& [id, text] : report->rejected) {
        // settle() forgets the player of one that left; its refund goes with its pack.
        const auto pending = m_pending.find(id.value);
        // The refund has to come before settle, which erases the entry it reads.
        if (pending != m_pending.end())
            if (auto player = m_players.find(pending->second.player); player != m_players.end())
                settle_refused(player->second.pack, pending->second);
        if (const auto action = settle(id.value))
            out.records.push_back({action->player, qp::ControlRecord{rejected_status(action->request_id, "rejected: " + text)}});
    }
    // The topology is hashed again only after a commit. hash_changed compares values, so commits
    // that leave the same topology do not set it.
    if (out.commits > 0) {
        const qp::Digest32 before = m_hash;
        m_hash = compute_hash();
        out.hash_changed = m_hash != before;
    }
    out.hash = m_hash;

    // Players who fell out of the world, or died of the cold, come back on free ground by the
    // spawn (never into a hole dug at it, so no one falls and returns there for ever).
    std::vector<std::uint64_t> fallen;
    // Keys are collected first and respawned afterwards, so the players are not altered while this
    // loop walks them. The finite test is needed beside the floor test, because a NaN height
    // compares false with the floor and would not count as fallen.
    for (const auto& [key, player] : m_world->players()) {
        const auto served = m_players.find(key);
        const bool died = served != m_players.end() && player.deaths != served->second.deaths;
        if (served != m_players.end())
            served->second.deaths = player.deaths;
        if (died || !finite3(player.motor.position) || player.motor.position[1] < kFallFloorM)
            fallen.push_back(key);
    }
    for (const std::uint64_t key : fallen) {
        // The saved motor position is moved along with the respawn, so it does not go on holding
        // the place the player fell or died at.
        const auto feet = free_spawn(key);
        (void)m_world->respawn_player(key, feet, kTickDt);
        (void)m_world->update_player(key, [&](quarn_sim::WorldPlayer& p) { p.saved_motor.position = feet; });
        out.respawned.emplace_back(key, feet);
    }

    if (out.tick % kItemsPeriod == 0) {
        // Relights the fire only while its item still exists; one that was removed stays gone. The
        // fuel test is written as not greater than zero, so NaN counts as burnt out too.
        if (const auto fire = m_world->items().records.find(kCampFireId);
            m_camp_fire && fire != m_world->items().records.end() && !(fire->second.fuel > 0.0f))
            light_camp_fire();
        for (const std::uint64_t id : m_burnt_torches.sweep(m_world->items().records, out.tick))
            (void)m_world->remove_item(id);
    }

    for (auto& record : m_herd.step(m_world->vegetation()->columns, m_world->terrain().volume))
        out.records.push_back({std::nullopt, std::move(record)});
    replicate_motion(out);
    replicate_environment(out);
    return out;
}

// Sends the players each tick, and the bodies that are awake. One stamp counter serves both kinds
// and rises for each snapshot built, including a body's snapshot that then fails validation, so
// stamps rise but may have gaps.
void ServedWorld::replicate_motion(TickOutput& out) {
    const std::uint64_t tick = m_world->tick_count();
    for (const auto& [key, player] : m_world->players()) {
        qp::MotionSnapshot m;
        m.server_tick = tick;
        m.stamp = ++m_motion_stamp;
        m.entity = key;
        if (const auto p = m_players.find(key); p != m_players.end())
            m.acked = p->second.newest_input;
        m.pose.translation = player.motor.position;
        m.pose.rotation = kIdentity;
        m.linear_velocity = player.motor.velocity;
        m.grounded = player.motor.grounded != 0;
        m.endurance = player.motor.endurance;
        m.exhausted = player.motor.exhausted != 0;
        out.motion.push_back(m);
    }
    // Sleeping and suspended bodies are skipped except on sweep ticks. catch_up carries no motion,
    // so the sweep is how a client that joined while a body slept hears where it lies.
    const bool sweep = tick % kBodySweepPeriod == 0;
    for (const auto& [entity, record] : m_world->bodies()) {
        if (!sweep && (record.sleeping != 0 || record.suspended != 0))
            continue;
        qp::MotionSnapshot m;
        m.server_tick = tick;
        m.stamp = ++m_motion_stamp;
        m.entity = entity.value();
        // The current revision is one below the next: 5 gives 4. A next revision of 0 stays 0
        // instead of wrapping round.
        m.revision = record.volume.next_revision() == 0 ? 0 : record.volume.next_revision() - 1;
        m.pose.translation = record.position;
        m.pose.rotation = quarn_core::pack_rotation_i16x4(static_cast<float>(record.rotation[0]),
                                                          static_cast<float>(record.rotation[1]),
                                                          static_cast<float>(record.rotation[2]),
                                                          static_cast<float>(record.rotation[3]))
                              .value_or(kIdentity);
        for (std::size_t i = 0; i < 3; ++i) {
            m.linear_velocity[i] = static_cast<float>(record.linear_velocity[i]);
            m.angular_velocity[i] = static_cast<float>(record.angular_velocity[i]);
        }
        // For a body, grounded means asleep. Bodies have no endurance of their own, so the field
        // is filled with the full value.
        m.grounded = record.sleeping != 0;
        m.endurance = 1.0f;
        if (m.validate())
            out.motion.push_back(m);
    }
}

// Health is held within 1 to 100, so a stored 0 is sent as 1 and 250 as 100. Warmth and wetness
// shrink to one byte, which also keeps tiny changes from causing a new record.
qp::PlayerHealth ServedWorld::health_of(const quarn_sim::WorldPlayer& player) const {
    qp::PlayerHealth h;
    h.max_health = 100;
    h.health = std::clamp<std::uint16_t>(player.health, 1, 100);
    h.warmth = unit_byte(player.warmth);
    h.wetness = unit_byte(player.wetness);
    return h;
}

// Sends each slower stream on the ticks its period divides. Health goes to its own player alone;
// the other records here go to everyone.
void ServedWorld::replicate_environment(TickOutput& out) {
    const std::uint64_t tick = m_world->tick_count();
    const auto all = [&](qp::ControlRecord record) { out.records.push_back({std::nullopt, std::move(record)}); };
    if (tick % kCreaturePeriod == 0 && !m_herd.creatures().empty())
        all(m_herd.motion(tick));
    if (tick % kWeatherPeriod == 0)
        all(qp::WeatherSnapshot{m_world->weather()});
    if (tick % kHealthPeriod == 0)
        for (auto& [key, p] : m_players) {
            const auto found = m_world->players().find(key);
            if (found == m_world->players().end())
                continue;
            const qp::PlayerHealth h = health_of(found->second);
            // An unset health_sent differs from any value, so the first pass after a join or reset
            // sends. Later passes compare the rounded bytes: warmth going from 0.5 to 0.501 is 128
            // both times and sends nothing.
            if (p.health_sent != h) {
                p.health_sent = h;
                out.records.push_back({key, qp::ControlRecord{h}});
            }
        }
    if (tick % kItemsPeriod == 0)
        for (auto& items : item_updates(false))
            all(std::move(items));
    if (tick % kWaterPeriod == 0)
        for (auto& update : water_updates(false))
            all(std::move(update));
    if (tick % kSnowPeriod == 0)
        for (auto& frame : snow_frames())
            all(std::move(frame));
    if (tick % kVegetationPeriod == 0) {
        m_vegetation_sent = vegetation_keyframe();
        for (const auto& chunk : m_vegetation_sent)
            all(chunk);
    }
}

// With everything set, returns the full windows from the cache and changes no state. Otherwise it
// compares the latest water frame with the cache, returns what differs and updates the cache. No
// water or no frame yet gives an empty list.
std::vector<qp::ColumnWaterUpdate> ServedWorld::water_updates(bool everything) {
    std::vector<qp::ColumnWaterUpdate> out;
    if (everything) {
        // What every replicated client holds: later deltas are based on these sequences.
        // They stand at this tick, newer than the baseline the joiner installed.
        for (const auto& [key, sent] : m_water_sent) {
            out.push_back(sent.full);
            out.back().sequence = sent.sequence;
            out.back().tick = m_world->tick_count();
        }
        return out;
    }
    const auto& water = m_world->water();
    if (!water)
        return out;
    const auto frame = water->latest_frame();
    if (!frame)
        return out;
    const std::uint64_t tick = m_world->tick_count();
    // Sends the changed windows of one tile; missing spans mean the tile is dry. All its windows
    // share one trial sequence, and the counter moves only if something was sent: at 7, one
    // changed window goes out as 8 and the counter becomes 8, while an unchanged tile leaves it at
    // 7.
    const auto send_tile = [&](cw::WaterTileKey tile, const std::optional<std::vector<cw::WaterSpan>>& spans) {
        std::optional<std::span<const cw::WaterSpan>> view;
        if (spans)
            view = std::span<const cw::WaterSpan>(*spans);
        const std::uint64_t sequence = m_water_sequence + 1;
        auto updates = cw::column_water_updates(tile, view, tick, sequence);
        if (!updates)
            return;
        bool any = false;
        for (auto& update : *updates) {
            const auto found = m_water_sent.find({tile, update.window});
            if (found != m_water_sent.end() && found->second.full.payload == update.payload)
                continue;
            // An empty window never sent needs nothing: a client without it holds no water there.
            if (found == m_water_sent.end() && !spans)
                continue;
            // The full update is the default, and a delta replaces it only when its payload is
            // shorter. The cache then keeps the full update even if a delta went out, since the
            // next delta and catch_up both need the whole window. The copy and the delta must be
            // made before update is moved into the cache.
            qp::ColumnWaterUpdate wire = update;
            if (found != m_water_sent.end())
                if (auto delta = cw::column_water_delta(found->second.full, update, sequence, found->second.sequence);
                    delta && delta->payload.size() < update.payload.size())
                    wire = std::move(*delta);
            m_water_sent[{tile, update.window}] = SentWindow{sequence, std::move(update)};
            out.push_back(std::move(wire));
            any = true;
        }
        if (any)
            ++m_water_sequence;
    };
    for (const auto& [tile, entry] : frame->regions)
        send_tile(tile, entry->spans);
    // Tiles that dried up since they were sent: their windows go empty.
    std::vector<cw::WaterTileKey> dried;
    // Dried tiles are listed first, because send_tile writes to the map being walked. Comparing
    // with the last entry alone removes duplicates only as long as the windows of one tile stand
    // next to each other in the map.
    for (const auto& [key, sent] : m_water_sent)
        if (!frame->regions.contains(key.first) && (dried.empty() || dried.back() != key.first))
            dried.push_back(key.first);
    for (const auto& tile : dried) {
        send_tile(tile, std::nullopt);
        // Forgetting the tile keeps the next pass from finding it dry again, and makes water that
        // returns there start with full windows.
        std::erase_if(m_water_sent, [&](const auto& e) { return e.first.first == tile; });
    }
    return out;
}

// Returns the snow tiles whose look changed since they were last sent, and an empty frame for
// those whose snow is gone. The keys are the union of cohorts and marks; a key in both is added
// once. They have to be sorted for the binary search at the end.
std::vector<qp::SnowSurfaceFrame> ServedWorld::snow_frames() {
    std::vector<qp::SnowSurfaceFrame> out;
    const quarn_sim::SnowState& snow = m_world->snow();
    const std::uint64_t tick = m_world->tick_count();
    const std::uint64_t epoch = m_world->weather().epoch;
    std::vector<quarn_sim::SnowKey> keys;
    for (const auto& [key, cohorts] : snow.cohorts())
        keys.push_back(key);
    for (const auto& [key, marks] : snow.marks())
        if (!snow.cohorts().contains(key))
            keys.push_back(key);
    std::sort(keys.begin(), keys.end());
    // The refresh reopens cohorts with no snow on them all the time; a key is drawn only once
    // some surface holds a sixty-fourth of a cell or a footprint.
    const auto visible = [](const qp::SnowSurfaceFrame& f) {
        return !f.footprints.empty() || std::any_of(f.surfaces.begin(), f.surfaces.end(), [](const qp::SnowSurface& s) {
                   return int{s.depth} >= kSnowVisibleDepth;
               });
    };
    // Depth creeps with every snowfall; a key goes out again when its surfaces or footprints
    // changed, or a depth moved by a thirty-second of a cell since it was last sent.
    const auto same_content = [](const qp::SnowSurfaceFrame& a, const qp::SnowSurfaceFrame& b) {
        if (a.footprints != b.footprints || a.surfaces.size() != b.surfaces.size())
            return false;
        for (std::size_t i = 0; i < a.surfaces.size(); ++i) {
            // Depth and cohort start are levelled on copies, so the comparison covers the
            // remaining fields. Depth is judged against the frame last sent, so slow creep adds
            // up: sent at 5000, a depth of 7047 is held back and 7048 goes out.
            qp::SnowSurface x = a.surfaces[i], y = b.surfaces[i];
            if (std::abs(int{x.depth} - int{y.depth}) >= kSnowDepthStep)
                return false;
            x.depth = y.depth;
            x.cohort_start = y.cohort_start;
            if (x != y)
                return false;
        }
        return true;
    };
    const auto cleared = [&](const quarn_sim::SnowKey& key) {
        qp::SnowSurfaceFrame empty;
        empty.epoch = epoch;
        empty.tick = tick;
        empty.snapshot_sequence = ++m_snow_sequence;
        empty.tile_x = key.tile_x;
        empty.tile_z = key.tile_z;
        empty.y = key.y;
        return empty;
    };
    for (const auto& key : keys) {
        // The frame is built with the next sequence, but the counter moves only when it is really
        // sent. A frame that fails validation is passed over, and since its key is still listed,
        // the last loop does not clear it either: clients keep what they hold.
        qp::SnowSurfaceFrame frame = quarn_sim::snow_surface_frame(snow, key, epoch, m_snow_sequence + 1, tick);
        if (!frame.validate())
            continue;
        const auto sent = m_snow_sent.find(key);
        if (!visible(frame)) {
            // Snow that became too thin is cleared only if it had been sent, and only once, since
            // the cache entry goes with it.
            if (sent != m_snow_sent.end()) {
                out.push_back(cleared(key));
                m_snow_sent.erase(sent);
            }
            continue;
        }
        if (sent != m_snow_sent.end() && same_content(sent->second, frame))
            continue;
        ++m_snow_sequence;
        m_snow_sent[key] = frame;
        out.push_back(std::move(frame));
    }
    for (auto it = m_snow_sent.begin(); it != m_snow_sent.end();) {
        if (std::binary_search(keys.begin(), keys.end(), it->first)) {
            ++it;
            continue;
        }
        // Melted away: an empty frame removes the key's snow on the clients.
        out.push_back(cleared(it->first));
        it = m_snow_sent.erase(it);
    }
    return out;
}

// Restamps copies of the cached frames for a newcomer. The cache keeps its own ticks and
// sequences, which snow_frames does not compare, so a catch-up causes no extra snow for the
// others.
std::vector<qp::SnowSurfaceFrame> ServedWorld::snow_held() {
    std::vector<qp::SnowSurfaceFrame> out;
    out.reserve(m_snow_sent.size());
    const std::uint64_t epoch = m_world->weather().epoch;
    for (const auto& [key, sent] : m_snow_sent) {
        // A client drops the frames of an older epoch once it meets a newer one.
        if (sent.epoch != epoch)
            continue;
        out.push_back(sent);
        // Newer than the baseline the joiner installed, and after every frame it already holds:
        // its snow stream takes frames only in rising sequence.
        out.back().tick = m_world->tick_count();
        out.back().snapshot_sequence = ++m_snow_sequence;
    }
    return out;
}

// Encodes the whole vegetation state and cuts it into chunks under a new keyframe number. Without
// vegetation it returns nothing and uses up no number.
std::vector<qp::VegetationSnapshot> ServedWorld::vegetation_keyframe() {
    const auto& vegetation = m_world->vegetation();
    if (!vegetation)
        return {};
    const std::vector<std::uint8_t> frame = encode_vegetation_frame(vegetation->state);
    return vegetation_chunks(frame, ++m_vegetation_keyframe);
}

// With everything set, returns all current items and leaves m_items_sent alone. That matters:
// marking them as sent after a catch-up for one player would hide the changes from everyone else.
// Otherwise it returns the items that are new or differ and the ids that are gone, then takes the
// current records as sent.
std::vector<qp::WorldItemUpdate> ServedWorld::item_updates(bool everything) {
    const auto& records = m_world->items().records;
    std::vector<qp::WorldItem> items;
    std::vector<std::uint64_t> removed;
    for (const auto& [id, record] : records) {
        const auto sent = m_items_sent.find(id);
        if (everything || sent == m_items_sent.end() || !(sent->second == record))
            items.push_back(quarn_sim::to_wire(record));
    }
    std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    if (!everything) {
        for (const auto& [id, record] : m_items_sent)
            if (!records.contains(id))
                removed.push_back(id);
        // Every change is in the records returned, however many it takes.
        if (!items.empty() || !removed.empty())
            m_items_sent = {records.begin(), records.end()};
    }
    return item_records(items, removed);
}

// Water, snow and vegetation come from the sent caches, while weather, creatures, items and health
// are read as they stand now. Health is not noted in health_sent, so the regular pass may send it
// again. A player who is not in the world gets the rest without health.
std::vector<qp::ControlRecord> ServedWorld::catch_up(std::uint64_t player) {
    // What every client holds of the slower streams, as last sent: built when they are sent, so
    // a peer asking for baselines again and again costs copies, not a fresh build each time.
    std::vector<qp::ControlRecord> out;
    out.emplace_back(qp::WeatherSnapshot{m_world->weather()});
    // Before the first keyframe goes out, the first catch-up builds the one the others share.
    if (m_vegetation_sent.empty())
        m_vegetation_sent = vegetation_keyframe();
    for (const auto& chunk : m_vegetation_sent)
        out.emplace_back(chunk);
    for (auto& update : water_updates(true))
        out.emplace_back(std::move(update));
    for (auto& frame : snow_held())
        out.emplace_back(std::move(frame));
    for (auto& spawn : m_herd.spawns())
        out.push_back(std::move(spawn));
    for (auto& items : item_updates(true))
        out.emplace_back(std::move(items));
    const auto found = m_world->players().find(player);
    if (found != m_world->players().end())
        out.emplace_back(health_of(found->second));
    return out;
}

} // namespace brimlet_server
