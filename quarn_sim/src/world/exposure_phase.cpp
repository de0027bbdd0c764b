// The exposure phase: every player's warmth stepped from its conditions, and respawning.

#include <quarn_core/expect.hpp>
#include <quarn_sim/players/exposure.hpp>
#include <quarn_sim/world/world.hpp>

#include <cmath>
#include <vector>

namespace quarn_sim {

namespace {

// Steps every player's warmth, wetness and cold damage once per call, and puts a player down at a
// given spawn. The step makes two passes over m_players: the first gathers weather, water, shelter
// and fire heat into one record per player, the second feeds the records to the warmth update.
// Records and players are matched by position alone, so nothing may add or remove a player between
// the passes. A respawn in the second pass is fine, since it only changes the player it finds by
// key.
constexpr double kExposureHeadHeight = 1.2;
constexpr float kExposureStepDt = 1.0f;
constexpr float kExposureRespawnDt = 1.0f / 60.0f;

} // namespace

void World::exposure_step(const ExposureInputs& inputs, const WaterSampleQuery& water,
                          std::span<const FireSource> fires) {
    const float temperature = air_temperature(inputs.tick, inputs.day, inputs.temperature);
    const WeatherExposure weather = weather_exposure(inputs.kind, inputs.level);

    std::vector<ExposureConditions> conditions;
    conditions.reserve(m_players.size());
    for (const auto& [key, player] : m_players) {
        const auto& p = player.motor.position;
        const std::array<double, 3> head{p[0], p[1] + kExposureHeadHeight, p[2]};
        ExposureConditions k;
        k.temperature = temperature;
        k.wind_chill = weather.wind_chill;
        k.precipitation = weather.precipitation;
        // Sampled just above the feet. The water's height over the feet is divided by 1.5, so a
        // surface 0.75 above them gives an immersion of 0.5, and one 1.5 or more above gives 1.
        const WaterSample sample = water(p[0], p[1] + 0.05, p[2]);
        if (sample.present)
            k.immersion = static_cast<float>(std::clamp((sample.surface_height - p[1]) / 1.5, 0.0, 1.0));
        const ShelterResult shelter = shelter_probe(m_terrain.volume, head);
        k.covered = shelter.covered ? 1 : 0;
        k.enclosure = shelter.enclosure;
        k.fire_heat = fire_heat_at(head, fires);
        conditions.push_back(k);
    }

    std::size_t index = 0;
    for (auto& [key, player] : m_players) {
        ExposureState state{player.warmth, player.wetness, player.cold_damage};
        const std::uint16_t damage = update_player_warmth(state, conditions[index++], kExposureStepDt);
        // Written back before the damage is taken, so that take_cold_damage sees this step's
        // values and nothing it or the respawn changes is overwritten.
        player.warmth = state.warmth;
        player.wetness = state.wetness;
        player.cold_damage = state.cold_damage;
        if (take_cold_damage(player, damage))
            respawn_player(key, player.saved_motor.position, kExposureRespawnDt);
    }
}

void World::set_day_clock(const DayClock& clock) {
    QUARN_EXPECT(clock.length > 0 && clock.offset < clock.length, "a day clock has a length and an offset below it");
    m_day_length = clock.length;
    m_day_offset = clock.offset;
}

// False means nothing was changed: the spawn was not finite or the key is unknown. A spawn with no
// displacement from the origin still returns true, because the player has already been moved; it
// then stays ungrounded.
bool World::respawn_player(std::uint64_t key, const std::array<double, 3>& spawn, float dt) {
    if (!std::isfinite(spawn[0]) || !std::isfinite(spawn[1]) || !std::isfinite(spawn[2]))
        return false;
    const auto it = m_players.find(key);
    if (it == m_players.end())
        return false;
    WorldPlayer& player = it->second;
    player.motor.position = spawn;
    player.motor.velocity = {0, 0, 0};
    player.motor.grounded = 0;
    ++player.corrections;
    const auto relative = quarn_physics::displacement_between(m_origin, spawn);
    if (!relative)
        return true;
    const auto move = m_region.move_character(player.capsule, {(*relative)[0], (*relative)[1], (*relative)[2]},
                                              {0, 0, 0}, dt);
    player.motor.advance(move.translation);
    player.motor.grounded = move.grounded;
    return true;
}

} // namespace quarn_sim
