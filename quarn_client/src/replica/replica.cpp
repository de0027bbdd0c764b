/*
 * Keeps the client's copy of the replicated world and answers questions about it, such as the
 * ground under a point, the estimated server tick and the memory in use. Volumes are held by id,
 * and terrain_volume_id picks the one used as terrain. Evicting a brick leaves its digest in
 * retained_digests, which the memory total and the brick listing also take in, and raises
 * change_stamp if the brick was terrain. Repair requests for bricks are spaced out by a backoff
 * measured in server ticks.
 */
#include "quarn_client/replica.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <quarn_core/log.hpp>
#include <quarn_core/numeric.hpp>

#include <quarn_physics/terrain_window.hpp>

#include "replica/saturating.hpp"

namespace quarn_client {

RepairItem repair_item(VolumeId volume, BrickCoord brick, std::uint64_t wanted, std::uint64_t known) {
    RepairItem item;
    item.target.value = quarn_protocol::RepairTargetBrick{volume, brick};
    item.expected_revision = quarn_voxel::Revision{wanted};
    item.held_revision = quarn_voxel::Revision{known};
    return item;
}

Replica Replica::create(ReplicaSettings settings) { return Replica(settings); }

Replica Replica::from_fixture(Volume volume, ReplicaSettings settings) {
    Replica replica(settings);
    // Read before the volume is moved into the map below.
    const VolumeId id = volume.id();
    replica.terrain_volume_id = id;
    replica.volumes.emplace(id, std::move(volume));
    replica.volume_owners.emplace(id, 0);
    replica.change_stamp = 1;
    return replica;
}

// Null while terrain_volume_id names no held volume, so callers have to test the result.
const Volume* Replica::terrain_volume() const {
    const auto it = volumes.find(terrain_volume_id);
    return it == volumes.end() ? nullptr : &it->second;
}

const RetainedDigests& Replica::volume_digests(VolumeId volume) const {
    const auto it = retained_digests.find(volume);
    if (it != retained_digests.end())
        return it->second;
    // A shared empty set lets this const lookup return a reference without inserting an entry for
    // the volume.
    static const RetainedDigests empty;
    return empty;
}

std::optional<std::pair<GlobalCell, MaterialId>> Replica::ground_cell_below(const Volume& volume,
                                                                            std::array<double, 3> position) {
    using quarn_core::saturating_cast;
    const std::int64_t x = saturating_cast<std::int64_t>(std::floor(4.0 * position[0]));
    const std::int64_t z = saturating_cast<std::int64_t>(std::floor(4.0 * position[2]));
    // Looks just under the feet first, then a little deeper. At a height of 1.0 the drops give
    // floor(3.8) = 3 and floor(2.8) = 2. A cell that yields no sample is passed over like one that
    // is not solid.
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
    if (!ground)
        return 1.0f;
    const GlobalCell cell = ground->cell;
    // Stays 0 when no snow surface covers the column, or when the cell's height does not fit the
    // 32-bit key.
    std::uint16_t word = 0;
    if (cell.y >= std::numeric_limits<std::int32_t>::min() && cell.y <= std::numeric_limits<std::int32_t>::max()) {
        const SnowChunkKey key{static_cast<std::int32_t>(cell.x >> 4), static_cast<std::int32_t>(cell.z >> 4),
                               static_cast<std::int32_t>(cell.y)};
        const auto& chunks = snow.chunk_map();
        if (const auto it = chunks.find(key); it != chunks.end() && it->second) {
            // Shift and mask agree for negative cells too: x = -1 lies in chunk -1 at local 15.
            // With z = 2 the column is 2 * 16 + 15 = 47, bit 47 of mask word 0. The first surface
            // with its bit set supplies the depth.
            const std::uint32_t column = static_cast<std::uint32_t>((cell.z & 15) * 16 + (cell.x & 15));
            for (const auto& surface : it->second->surfaces)
                if ((surface.face_mask[column / 64] >> (column % 64)) & 1) {
                    word = surface.depth;
                    break;
                }
        }
    }
    const auto& current = weather.weather();
    const bool blizzard = current && current->state.kind == quarn_protocol::WeatherKind::Blizzard;
    return quarn_physics::surface_grip_factor(word, blizzard);
}

// Follows the newest known tick plus 1.5 without visible jumps. Within 12 ticks of the target the
// clock merely runs up to 5% faster or slower; beyond that it is set to the target. At 60 ticks
// per second, 0.1 s advances it by 6, and being 2 behind after that raises the advance to 6.3.
double Replica::advance_server_tick(std::chrono::steady_clock::time_point now) {
    const double target = static_cast<double>(latest_tick) + 1.5;
    if (!estimate_updated_at) {
        estimate_updated_at = now;
        server_tick_estimate = target;
        return target;
    }
    const double elapsed =
        now > *estimate_updated_at ? std::chrono::duration<double>(now - *estimate_updated_at).count() : 0.0;
    // Keeping the later time stops a call with an older now from making the next one count the
    // same span twice.
    estimate_updated_at = std::max(*estimate_updated_at, now);
    const double advance = settings.tick_rate_hz * elapsed;
    const double error = target - (server_tick_estimate + advance);
    if (std::abs(error) > 12.0)
        server_tick_estimate = target;
    else
        server_tick_estimate += advance * (1.0 + std::clamp(0.1 * error, -0.05, 0.05));
    return server_tick_estimate;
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

// Adds fixed costs to the volumes' own byte counts: 64 per uniform or stored brick and 128 per
// retained digest. Ten uniform and five stored bricks thus add 960.
std::uint64_t Replica::resident_dense_bytes() const {
    std::uint64_t total = 0;
    for (const auto& [id, volume] : volumes) {
        const auto stats = volume.storage_stats();
        total = sat_add(total, sat_mul(sat_add(stats.uniform_bricks, stats.stored_bricks), 64));
        total = sat_add(total, sat_add(stats.unshared_bytes, stats.shared_bytes));
    }
    for (const auto& [id, retained] : retained_digests)
        total = sat_add(total, sat_mul(retained.total(), 128));
    return total;
}

std::expected<void, quarn_voxel::ListingIoError> Replica::write_logical_bricks(const std::filesystem::path& path) const {
    const Volume* terrain = terrain_volume();
    if (!terrain)
        return std::unexpected(quarn_voxel::ListingIoError{"no terrain volume", 0});
    return quarn_voxel::write_logical_brick_listing(path, *terrain, volume_digests(terrain_volume_id));
}

void Replica::apply_player_health(const quarn_protocol::PlayerHealth& health) {
    QUARN_LOG_INFO(kLogTarget, "player health", quarn_core::log::kv("health", health.health),
                   quarn_core::log::kv("max_health", health.max_health));
    player_health = health;
}

// Returning true for a brick also records the request, so ask only when it is about to be sent.
// The first request passes at once; with repair_backoff_ticks at 10 the following waits are 10,
// 20, 40, 80 and then 80 each time. Targets other than bricks, and volume 0, are not limited.
bool Replica::allow_repair_request(const RepairItem& item) {
    const auto* target = std::get_if<quarn_protocol::RepairTargetBrick>(&item.target.value);
    if (!target || target->volume.value == 0)
        return true;
    const auto key = std::pair{target->volume, target->brick};
    const auto it = repair_backoff.find(key);
    if (it == repair_backoff.end()) {
        repair_backoff.emplace(key, Backoff{latest_tick, 0});
        return true;
    }
    Backoff& entry = it->second;
    const std::uint64_t interval = sat_shl(settings.repair_backoff_ticks, std::min<std::uint32_t>(entry.attempts, 3));
    // A latest_tick behind the recorded one counts as no time passed, where a plain subtraction
    // would wrap to a huge wait and let the request through.
    const std::uint64_t elapsed = latest_tick >= entry.tick ? latest_tick - entry.tick : 0;
    if (elapsed < interval)
        return false;
    entry.tick = latest_tick;
    // Stops at the maximum, since wrapping to 0 would bring back the shortest wait.
    if (entry.attempts != std::numeric_limits<std::uint32_t>::max())
        ++entry.attempts;
    return true;
}

bool Replica::evict_brick(VolumeId volume_id, BrickCoord coord) {
    const auto it = volumes.find(volume_id);
    if (it == volumes.end())
        return false;
    const auto digest = it->second.brick_digest(coord);
    if (!digest)
        return false;
    // The digest must be retained before the brick is removed. If the insert is refused, the brick
    // stays in the volume and the caller gets false.
    if (!retained_digests[volume_id].insert(coord, *digest))
        return false;
    it->second.remove_brick(coord);
    if (volume_id == terrain_volume_id)
        raise_change_stamp();
    return true;
}

// Wraps to 1 and skips 0, so a stamp that has been raised is never 0.
void Replica::raise_change_stamp() {
    change_stamp = change_stamp == std::numeric_limits<std::uint64_t>::max() ? 1 : change_stamp + 1;
}

} // namespace quarn_client
