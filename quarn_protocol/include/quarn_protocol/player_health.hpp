#pragma once
// The local player's health and body state (wire tag 29, server to client). Body, compact
// encoding: u16 health (1..=max_health), u16 max_health, u8 warmth (255 = no cold), u8 wetness
// (0 = dry).

#include <cstdint>
#include <expected>
#include <string_view>

#include <quarn_protocol/encoding.hpp>
#include <quarn_protocol/wire.hpp>

namespace quarn_protocol {

struct PlayerHealth {
    static constexpr WireTag kTag = WireTag::PlayerHealth;

    std::uint16_t health = 1;
    std::uint16_t max_health = 1;
    std::uint8_t warmth = 255;
    std::uint8_t wetness = 0;

    void encode_body(BodyWriter& w) const {
        w.u16(health);
        w.u16(max_health);
        w.u8(warmth);
        w.u8(wetness);
    }
    static std::expected<PlayerHealth, DecodeError> decode_body(BodyReader& r) {
        PlayerHealth h;
        h.health = r.u16();
        h.max_health = r.u16();
        h.warmth = r.u8();
        h.wetness = r.u8();
        return r.finish(std::move(h));
    }
    /// Errors: OutOfRange for "health" ("must be 1..=max_health").
    Validation validate() const {
        if (static_cast<std::uint16_t>(health - 1) >= max_health)
            return std::unexpected(RecordValidationError::out_of_range("health", "must be 1..=max_health"));
        return {};
    }

    friend bool operator==(const PlayerHealth&, const PlayerHealth&) = default;
};

/// The body conditions the HUD can cue, in code order.
enum class PlayerCondition : std::uint8_t { Injury, Thirst, Hunger, Exhaustion, Cold, Wet };

inline constexpr std::uint8_t kPlayerConditionCount = 6;

/// "Injury", "Thirst", "Hunger", "Exhaustion", "Cold", "Wet".
constexpr std::string_view player_condition_name(PlayerCondition c) {
    constexpr std::string_view kNames[] = {"Injury", "Thirst", "Hunger", "Exhaustion", "Cold", "Wet"};
    return kNames[static_cast<std::uint8_t>(c) % kPlayerConditionCount];
}

} // namespace quarn_protocol
