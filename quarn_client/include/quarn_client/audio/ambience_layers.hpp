#pragma once
// The biome ambience around the listener: the beds of the terrain classes near them, louder the
// nearer, with wide-carrying beds (surf) heard from further away.

#include <cstdint>

#include <quarn_ecology/cover/cover_field.hpp>

#include <quarn_client/audio/ambience_layer.hpp>
#include <quarn_client/audio/audio_catalogue.hpp>

namespace quarn_client::audio {

/// The range a class's bed is heard within when its own range is missing, zero, negative or not
/// finite, in metres.
inline constexpr float kDefaultBedRangeM = 45.0f;
/// No bed is heard from further away than this, in metres.
inline constexpr double kMaxBedRangeM = 130.0;
/// A bed fainter than this (an f64 just under 0.02) is left out.
inline constexpr double kAudibleBedGain = 0.01999999862164259;

/// The hearing range of one class's bed in metres (the default when invalid or missing).
float bed_range_m(const audio::AudioCatalogue& catalogue, std::size_t terrain_class);

/// At most four layers for the biome worker: water beds first, then loudest first, equal gains
/// by path. `weather_factor` is how much of the ambience the weather leaves (0.35..1);
/// `climate_side` is the climate record's side (0: no field). The listener is in metres; y is
/// not used.
LayerSet ambience_layers(float weather_factor, std::uint32_t climate_side,
                         const quarn_ecology::cover::CoverField& cover, double x, double y, double z,
                         const audio::AudioCatalogue& catalogue);

} // namespace quarn_client::audio
