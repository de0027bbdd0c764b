#pragma once
// Exposure of the world's players: shelter around the head, the warmth and wetness model of one
// player, and the inputs the exposure step takes from the day clock, the weather and the fires.

#include <array>
#include <cstdint>
#include <span>

#include <quarn_protocol/weather.hpp>
#include <quarn_voxel/volume.hpp>

namespace quarn_sim {

struct ShelterResult {
    /// Solid terrain within 8 m above.
    bool covered = false;
    /// Blocked horizontal directions within 4 m, in steps of 0.125.
    float enclosure = 0;
    friend bool operator==(const ShelterResult&, const ShelterResult&) = default;
};

/// The shelter at a world point (metres) of `terrain`; none at a non-finite point.
ShelterResult shelter_probe(const quarn_voxel::Volume& terrain, const std::array<double, 3>& point);

struct ExposureConditions {
    /// Air temperature, °C.
    float temperature = 0;
    /// °C.
    float wind_chill = 0;
    /// 0..1.
    float immersion = 0;
    /// 0..1.
    float precipitation = 0;
    /// °C.
    float fire_heat = 0;
    /// 0..1.
    float enclosure = 0;
    std::uint8_t covered = 0;
};

/// The exposure state of one player (its fields in the player record).
struct ExposureState {
    float warmth = 1.0f;
    float wetness = 0.0f;
    float cold_damage = 0.0f;
};

/// Advances `state` by dt seconds (at most 10) under `conditions`; the whole damage points of the
/// step. Non-finite inputs count as 15 °C for the temperature and 0 otherwise.
std::uint16_t update_player_warmth(ExposureState& state, const ExposureConditions& conditions, float dt);

/// The day clock in ticks.
struct DayClock {
    /// Not 0.
    std::uint32_t length = 72000;
    std::uint32_t offset = 0;
};

/// The air temperature at `tick`: the weather's plus up to 3 °C by day, less up to 10 °C by night.
/// Invariant failure: a day length of 0.
float air_temperature(std::uint64_t tick, const DayClock& clock, std::int16_t weather_centi_celsius);

struct WeatherExposure {
    float wind_chill = 0;
    float precipitation = 0;
};

/// Wind chill and precipitation of a weather kind at precipitation level `level` (0..65535).
WeatherExposure weather_exposure(quarn_protocol::WeatherKind kind, std::uint16_t level);

/// One item of the world that may burn, as the exposure step reads it.
struct FireSource {
    /// 1 while lit.
    std::uint32_t lit = 0;
    float fuel = 0;
    /// Metres.
    std::array<double, 3> position{};
};

/// The heat of the lit fires with fuel around a head point: 30 °C at a fire's centre (0.3 m above
/// the item), falling to nothing at 4 m; 0 at a non-finite point.
float fire_heat_at(const std::array<double, 3>& head, std::span<const FireSource> fires);

struct WorldPlayer;

/// Takes `points` of cold damage off the player's health; true when that kills it, and then its
/// health is 100, its deaths raised and its exposure reset (the caller respawns it).
bool take_cold_damage(WorldPlayer& player, std::uint16_t points);

/// What the exposure step reads beside the players.
struct ExposureInputs {
    /// The tick counter after this tick's raise.
    std::uint64_t tick = 0;
    DayClock day;
    quarn_protocol::WeatherKind kind = quarn_protocol::WeatherKind::Clear;
    /// The weather's first level, 0..65535.
    std::uint16_t level = 0;
    /// Hundredths of °C.
    std::int16_t temperature = 0;
};

/// The inputs of `weather` at `tick` with `day`.
ExposureInputs exposure_inputs(std::uint64_t tick, const DayClock& day, const quarn_protocol::WeatherState& weather);

} // namespace quarn_sim
