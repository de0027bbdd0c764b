#pragma once
// Creature records (server to client): a spawn with the full description (wire tag 26), motion
// samples of up to 256 creatures (27) and a despawn (28). Positions are world metres (three f64),
// rotations unit quaternions x, y, z, w (four f32), velocities m/s (three f32).
//
// Bodies, compact encoding, in this order:
//   CreatureRecord (the spawn):  u16 schema, u64 id, text species (1..=63 bytes), 3 × f64
//                                position, 4 × f32 rotation, u8 behaviour, u64 animation_ticks
//   CreatureMotionFrame:         u16 schema, u64 tick, list of CreatureMotionEntry
//   CreatureMotionEntry:         u64 id, 3 × f64 position, 4 × f32 rotation, 3 × f32 velocity,
//                                u8 behaviour, u64 animation_ticks
//   CreatureDespawn:             u16 schema, u64 id

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include <quarn_protocol/encoding.hpp>
#include <quarn_protocol/wire.hpp>

namespace quarn_protocol {

inline constexpr std::size_t kCreatureMotionMaxEntries = 256;

struct CreatureRecord {
    std::uint16_t schema = SCHEMA_VERSION;
    std::uint64_t id = 0;
    std::string species;
    std::array<double, 3> position{};
    std::array<float, 4> rotation{0.0f, 0.0f, 0.0f, 1.0f};
    std::uint8_t behaviour = 0; ///< 0 idle; other codes belong to the content
    std::uint64_t animation_ticks = 0;

    void encode_body(BodyWriter& w) const;
    static std::expected<CreatureRecord, DecodeError> decode_body(BodyReader& r);
    /// Errors: Inconsistent "unsupported creature schema", "invalid creature record".
    Validation validate() const;

    friend bool operator==(const CreatureRecord&, const CreatureRecord&) = default;
};

/// Announces one creature; its body is the creature record.
struct CreatureSpawn {
    static constexpr WireTag kTag = WireTag::CreatureSpawn;

    CreatureRecord record;

    void encode_body(BodyWriter& w) const { record.encode_body(w); }
    static std::expected<CreatureSpawn, DecodeError> decode_body(BodyReader& r);
    Validation validate() const { return record.validate(); }

    friend bool operator==(const CreatureSpawn&, const CreatureSpawn&) = default;
};

struct CreatureMotionEntry {
    std::uint64_t id = 0;
    std::array<double, 3> position{};
    std::array<float, 4> rotation{0.0f, 0.0f, 0.0f, 1.0f};
    std::array<float, 3> velocity{};
    std::uint8_t behaviour = 0;
    std::uint64_t animation_ticks = 0;

    void encode_body(BodyWriter& w) const;
    static std::expected<CreatureMotionEntry, DecodeError> decode_body(BodyReader& r);

    friend bool operator==(const CreatureMotionEntry&, const CreatureMotionEntry&) = default;
};

struct CreatureMotionFrame {
    static constexpr WireTag kTag = WireTag::CreatureMotionFrame;

    std::uint16_t schema = SCHEMA_VERSION;
    std::uint64_t tick = 0;
    std::vector<CreatureMotionEntry> entries; ///< sorted by id, no duplicates

    void encode_body(BodyWriter& w) const;
    static std::expected<CreatureMotionFrame, DecodeError> decode_body(BodyReader& r);
    /// Errors: Inconsistent "unsupported creature motion schema", "invalid creature motion entry",
    /// "creature motion entries must be sorted by id without duplicates"; OutOfRange for
    /// "CreatureMotionFrame.entries" (more than 256).
    Validation validate() const;

    friend bool operator==(const CreatureMotionFrame&, const CreatureMotionFrame&) = default;
};

struct CreatureDespawn {
    static constexpr WireTag kTag = WireTag::CreatureDespawn;

    std::uint16_t schema = SCHEMA_VERSION;
    std::uint64_t id = 0;

    void encode_body(BodyWriter& w) const {
        w.u16(schema);
        w.u64(id);
    }
    static std::expected<CreatureDespawn, DecodeError> decode_body(BodyReader& r);
    /// Errors: Inconsistent "unsupported creature schema", "creature id is zero".
    Validation validate() const;

    friend bool operator==(const CreatureDespawn&, const CreatureDespawn&) = default;
};

} // namespace quarn_protocol
