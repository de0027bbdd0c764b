// The edit pipeline's two checks against the live world.

#include <optional>
#include <vector>

#include <quarn_sim/intent/intent_payload.hpp>
#include <quarn_sim/read_token.hpp>
#include <quarn_sim/world/world.hpp>
#include <quarn_voxel/query.hpp>

namespace quarn_sim {

quarn_jobs::ReadVerdict World::check_read_token(const quarn_jobs::TokenSet& set) const {
    // An unknown volume gives no stamp at all, so the check can tell it from a volume whose stamp
    // has changed.
    const auto change_stamp_of = [this](VolumeId id) -> std::optional<std::uint64_t> {
        const BodyRecord* record = volume(id);
        if (record == nullptr)
            return std::nullopt;
        return record->volume.change_stamp();
    };
    const auto brick_state = [this](VolumeId id, BrickCoord coord) { return brick_state_at(id, coord); };
    // The qualified name is needed: inside this member function the plain name would find the
    // member and hide the free function.
    return quarn_sim::check_read_token(set, m_world_stamp, m_topology_epoch, change_stamp_of, brick_state);
}

bool World::door_swing_clear(const quarn_voxel::query::DoorPanel& door) const {
    std::vector<DoorClearancePlayer> players;
    players.reserve(m_players.size());
    for (const auto& [key, player] : m_players)
        players.push_back({player.motor.position, player.capsule.radius, player.capsule.half_height});
    // Players enter the check as capsules at their motor positions. Only whether the result holds
    // a value matters here; its content is dropped.
    return check_door_swing_clear(door, players, m_bodies).has_value();
}

} // namespace quarn_sim
