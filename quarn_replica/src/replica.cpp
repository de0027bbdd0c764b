/*
 * Holds the replicated world and joins its parts: volumes, digests of evicted bricks, snow,
 * weather, creatures and body motion. Many methods hand a message to the part concerned and add
 * what that part lacks, such as the latest tick, the timing settings or the snow that a weather
 * change may clear. The latest tick drives the server clock estimate, the repair back-off and the
 * ageing of deferred motion, so it should be raised before these are used.
 */
#include "quarn_replica/replica.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <quarn_core/log.hpp>
#include <quarn_core/numeric.hpp>

#include <quarn_physics/terrain_window.hpp>

#include "replica_retained.hpp"
#include "saturating.hpp"

namespace quarn_replica {

// The two revisions are easy to swap: `wanted` is the one expected after the repair, `known` the
// one held now.
RepairItem repair_item(VolumeId volume, BrickCoord brick, std::uint64_t wanted, std::uint64_t known) {
    RepairItem item;
    item.target.value = quarn_protocol::RepairTargetBrick{volume, brick};
    item.expected_revision = quarn_voxel::Revision{wanted};
    item.held_revision = quarn_voxel::Revision{known};
    return item;
}

Replica::Replica(ReplicaSettings s) : m_settings(s) {}

Replica Replica::create(ReplicaSettings settings) { return Replica(settings); }

Replica Replica::from_fixture(Volume volume, ReplicaSettings settings) {
    Replica replica(settings);
    // The id is read first because the volume is moved into the map below.
    const VolumeId id = volume.id();
    replica.m_terrain_volume_id = id;
    replica.m_volumes.emplace(id, std::move(volume));
    replica.m_volume_owners.emplace(id, 0);
    replica.m_change_stamp = 1;
    return replica;
}

// Null while the map has no volume under the terrain id, so each caller has to check.
const Volume* Replica::terrain_volume() const {
    const auto it = m_volumes.find(m_terrain_volume_id);
    return it == m_volumes.end() ? nullptr : &it->second;
}

// Looks up without inserting. A volume without retained digests yields one shared empty set, so
// the returned reference is always valid to read.
const RetainedDigests& digests_in(const RetainedMap& retained, VolumeId volume) {
    static const RetainedDigests empty;
    const auto it = retained.find(volume);
    return it == retained.end() ? empty : it->second;
}

const RetainedDigests& Replica::volume_digests(VolumeId volume) const { return digests_in(m_retained_digests, volume); }

// Probes 0.05 m and then 0.3 m below the position and returns the first solid cell. At a height of
// 1.0 these are cells 3 and 2. The second probe still finds ground when the position floats
// slightly above it.
std::optional<std::pair<GlobalCell, MaterialId>> Replica::ground_cell_below(const Volume& volume,
                                                                            std::array<double, 3> position) {
    using quarn_core::saturating_cast;
    const std::int64_t x = saturating_cast<std::int64_t>(std::floor(4.0 * position[0]));
    const std::int64_t z = saturating_cast<std::int64_t>(std::floor(4.0 * position[2]));
    for (const double drop : {0.05, 0.3}) {
        const GlobalCell cell{x, saturating_cast<std::int64_t>(std::floor(4.0 * (position[1] - drop))), z};
        const auto sample = volume.sample(cell);
        if (sample && sample->is_solid())
            return std::pair{cell, sample->material};
    }
    return std::nullopt;
}

float Replica::ground_grip_under(const Volume& volume, std::array<double, 3> position) const {
    const auto ground = quarn_physics::ground_probe(volume, position);
    // Without ground below, grip is neutral, whatever the weather.
    if (!ground)
        return 1.0f;
    const GlobalCell cell = ground->cell;
    std::uint16_t word = 0;
    // Snow keys hold the height as i32. Ground outside that range is treated as free of snow.
    if (cell.y >= std::numeric_limits<std::int32_t>::min() && cell.y <= std::numeric_limits<std::int32_t>::max()) {
        const SnowChunkKey key{static_cast<std::int32_t>(cell.x >> 4), static_cast<std::int32_t>(cell.z >> 4),
                               static_cast<std::int32_t>(cell.y)};
        const auto& chunks = m_snow.chunk_map();
        if (const auto it = chunks.find(key); it != chunks.end() && it->second) {
            // The shift by 4 and the mask by 15 agree for negative cells too: x = -1 is column 15
            // of chunk -1.
            const std::uint32_t column = static_cast<std::uint32_t>((cell.z & 15) * 16 + (cell.x & 15));
            // The first surface whose mask covers the column decides. Column 70 is bit 6 of the
            // mask's second word.
            for (const auto& surface : it->second->surfaces)
                if ((surface.face_mask[column / 64] >> (column % 64)) & 1) {
                    word = surface.depth;
                    break;
                }
        }
    }
    const auto& current = m_weather.weather();
    const bool blizzard = current && current->state.kind == quarn_protocol::WeatherKind::Blizzard;
    return quarn_physics::surface_grip_factor(word, blizzard);
}

// Estimates the server's tick between messages. The estimate runs at the tick rate and is steered
// towards 1.5 ticks past the latest one, and the first call just takes that target.
double Replica::advance_server_tick(std::chrono::steady_clock::time_point now) {
    const double target = static_cast<double>(m_latest_tick) + 1.5;
    if (!m_estimate_updated_at) {
        m_estimate_updated_at = now;
        m_server_tick_estimate = target;
        return target;
    }
    const double elapsed =
        now > *m_estimate_updated_at ? std::chrono::duration<double>(now - *m_estimate_updated_at).count() : 0.0;
    // The stored time never goes back, so an older `now` adds nothing and the span is not counted
    // twice later.
    m_estimate_updated_at = std::max(*m_estimate_updated_at, now);
    const double advance = m_settings.tick_rate_hz * elapsed;
    const double error = target - (m_server_tick_estimate + advance);
    // A large error is corrected by a jump. Otherwise the pace changes by at most 5%, which avoids
    // visible steps: with an error of 0.3 an advance of 2 ticks becomes 2.06, and from 0.5 on the
    // limit applies.
    if (std::abs(error) > 12.0)
        m_server_tick_estimate = target;
    else
        m_server_tick_estimate += advance * (1.0 + std::clamp(0.1 * error, -0.05, 0.05));
    return m_server_tick_estimate;
}

void Replica::warm_brick_caches() const {
    const Volume* terrain = terrain_volume();
    if (!terrain)
        return;
    for (const auto& [coord, chunk] : terrain->chunks())
        for (const auto& [brick_coord, slot] : chunk->bricks)
            if (const quarn_voxel::Brick* brick = slot.brick()) {
                (void)brick->solid_cells();
                (void)brick->content_hash();
            }
}

// An estimate, not a measurement: it adds 64 bytes per brick and 128 per retained digest to the
// stored brick data. The sums saturate instead of wrapping to a small number.
std::uint64_t Replica::resident_dense_bytes() const {
    std::uint64_t total = 0;
    for (const auto& [id, volume] : m_volumes) {
        const auto stats = volume.storage_stats();
        total = sat_add(total, sat_mul(sat_add(stats.uniform_bricks, stats.stored_bricks), 64));
        total = sat_add(total, sat_add(stats.unshared_bytes, stats.shared_bytes));
    }
    for (const auto& [id, retained] : m_retained_digests)
        total = sat_add(total, sat_mul(retained.total(), 128));
    return total;
}

// The retained digests go along with the volume, because evicted bricks are no longer in it.
std::expected<void, quarn_voxel::ListingIoError> Replica::write_logical_bricks(const std::filesystem::path& path) const {
    const Volume* terrain = terrain_volume();
    if (!terrain)
        return std::unexpected(quarn_voxel::ListingIoError{"no terrain volume", 0});
    return quarn_voxel::write_logical_brick_listing(path, *terrain, volume_digests(m_terrain_volume_id));
}

void Replica::apply_player_health(const quarn_protocol::PlayerHealth& health) {
    QUARN_LOG_INFO(kLogTarget, "player health", quarn_core::log::kv("health", health.health),
                   quarn_core::log::kv("max_health", health.max_health));
    m_player_health = health;
}

// Limits repeated requests for one brick. With a base of 10 ticks, the waits after successive
// permitted requests are 10, 20, 40 and then 80 ticks.
bool Replica::allow_repair_request(const RepairItem& item) {
    const auto* target = std::get_if<quarn_protocol::RepairTargetBrick>(&item.target.value);
    // Targets other than a brick, and bricks of volume 0, are not limited.
    if (!target || target->volume.value == 0)
        return true;
    const auto key = std::pair{target->volume, target->brick};
    const auto it = m_repair_backoff.find(key);
    if (it == m_repair_backoff.end()) {
        m_repair_backoff.emplace(key, Backoff{m_latest_tick, 0});
        return true;
    }
    Backoff& entry = it->second;
    const std::uint64_t interval = sat_shl(m_settings.repair_backoff_ticks, std::min<std::uint32_t>(entry.attempts, 3));
    const std::uint64_t elapsed = m_latest_tick >= entry.tick ? m_latest_tick - entry.tick : 0;
    // A refusal leaves the entry as it is, so asking often does not lengthen the wait.
    if (elapsed < interval)
        return false;
    entry.tick = m_latest_tick;
    if (entry.attempts != std::numeric_limits<std::uint32_t>::max())
        ++entry.attempts;
    return true;
}

// Removes a brick but retains its digest. Returns false, with the brick still in place, if the
// volume or digest is missing or the digest is not accepted.
bool Replica::evict_brick(VolumeId volume_id, BrickCoord coord) {
    const auto it = m_volumes.find(volume_id);
    if (it == m_volumes.end())
        return false;
    const auto digest = it->second.brick_digest(coord);
    if (!digest)
        return false;
    // The digest must be stored before the brick is removed, as it is read from the volume.
    if (!m_retained_digests[volume_id].insert(coord, *digest))
        return false;
    it->second.remove_brick(coord);
    if (volume_id == m_terrain_volume_id)
        raise_change_stamp();
    return true;
}

// Ticks that arrive out of order cannot lower the value.
void Replica::raise_latest_tick(std::uint64_t tick) { m_latest_tick = std::max(m_latest_tick, tick); }

void Replica::apply_world_items(const quarn_protocol::WorldItemUpdate& update) {
    for (const auto& item : update.items)
        m_world_items.insert_or_assign(item.id, item);
    // Removals come last, so an id in both lists ends up removed.
    for (const std::uint64_t id : update.removed)
        m_world_items.erase(id);
}

void Replica::mark_catalogue_pending(std::uint64_t catalogue_id) { m_catalogue_pending = catalogue_id; }

bool Replica::record_body_motion(const quarn_protocol::MotionSnapshot& entry) {
    return m_motion.record(entry, body_status(entry.entity), m_latest_tick);
}

void Replica::prune_deferred_motion() {
    m_motion.prune_deferred(m_latest_tick, m_settings.deferred_motion_max_age_ticks);
}

// The values are matched by position, so their order must follow the members of `MotionTiming`.
MotionTiming Replica::motion_timing() const {
    return {m_settings.deferred_motion_max_age_ticks, m_settings.interpolation_delay_s, m_settings.max_extrapolation_s,
            m_settings.tick_rate_hz};
}

std::optional<MotionTrack> Replica::body_motion_snapshot(std::uint64_t body) const {
    return m_motion.body_motion_snapshot(body, motion_timing());
}

std::vector<std::pair<std::uint64_t, MotionTrack>> Replica::latest_body_samples() const {
    return m_motion.latest_body_samples(motion_timing());
}

std::vector<PlayerPose> Replica::sample_body_poses(double render_tick) const {
    return m_motion.sample_body_poses(render_tick, motion_timing());
}

double Replica::max_body_displacement() const { return m_motion.max_body_displacement(); }

quarn_protocol::Validation Replica::apply_creature_spawn(const quarn_protocol::CreatureSpawn& spawn) {
    return m_creatures.apply_spawn(spawn);
}

std::uint64_t Replica::apply_creature_motion(const quarn_protocol::CreatureMotionFrame& frame, MonotonicInstant now) {
    return m_creatures.apply_motion_frame(frame, now);
}

bool Replica::apply_creature_despawn(std::uint64_t id) { return m_creatures.apply_despawn(id); }

// Weather and snow frames work on the same `m_snow`, so their order matters: a snapshot can drop
// snow that an earlier frame stored.
std::expected<void, WeatherApplyError> Replica::apply_weather(const quarn_protocol::WeatherSnapshot& snapshot) {
    return m_weather.apply(snapshot, m_snow);
}

std::expected<void, SnowFrameError> Replica::apply_snow_frame(quarn_protocol::SnowSurfaceFrame frame) {
    return m_snow.apply_frame(std::move(frame));
}

void Replica::remove_snow_chunk(const SnowChunkKey& key) { m_snow.remove_chunk(key); }

float Replica::snow_depth_at(const GlobalCell& cell) const { return m_snow.depth_at(cell); }

std::vector<SharedSnowFrame> Replica::snow_chunks() const { return m_snow.chunks(); }

} // namespace quarn_replica
