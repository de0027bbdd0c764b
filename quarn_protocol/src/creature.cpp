/*
 * Turns creature messages into body bytes and back, and checks their values. Each decode_body
 * reads plain fields in the order they are written and hands the result to the reader's finish,
 * which yields either the value or a DecodeError. The rules on values, such as non-zero ids and
 * unit rotations, are in the validate methods, which no decode_body here calls directly. The
 * quaternion helpers are shared, so records and motion entries treat rotations alike.
 */
#include <quarn_protocol/creature.hpp>

#include <cmath>

#include "validate_util.hpp"

namespace quarn_protocol {
namespace {

using detail::all_finite;

// Finite, with a squared length within 0.001 of 1, summed in single precision.
bool unit_quaternion(const std::array<float, 4>& q) {
    for (float c : q)
        if (!std::isfinite(c))
            return false;
    const float length_sq = q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3];
    // The tolerance is on the squared length, so the length itself may be off by about half as
    // much: 1.0004 squares to about 1.0008 and passes, 1.001 squares to about 1.002 and fails.
    return std::fabs(length_sq - 1.0f) <= 0.001f;
}

void write_quaternion(BodyWriter& w, const std::array<float, 4>& q) {
    for (float c : q)
        w.f32(c);
}

std::array<float, 4> read_quaternion(BodyReader& r) {
    std::array<float, 4> q;
    for (float& c : q)
        c = r.f32();
    return q;
}

} // namespace

void CreatureRecord::encode_body(BodyWriter& w) const {
    w.u16(schema);
    w.u64(id);
    w.text(species);
    w.f64x3(position);
    write_quaternion(w, rotation);
    w.u8(behaviour);
    w.u64(animation_ticks);
}

// The reads must keep encode_body's order and types, since only bare values are written and
// nothing marks which field comes next.
std::expected<CreatureRecord, DecodeError> CreatureRecord::decode_body(BodyReader& r) {
    CreatureRecord c;
    c.schema = r.u16();
    c.id = r.u64();
    c.species = r.text();
    c.position = r.f64x3();
    c.rotation = read_quaternion(r);
    c.behaviour = r.u8();
    c.animation_ticks = r.u64();
    return r.finish(std::move(c));
}

Validation CreatureRecord::validate() const {
    if (schema != SCHEMA_VERSION)
        return std::unexpected(RecordValidationError::inconsistent("unsupported creature schema"));
    // The species limit counts bytes, not characters: 32 two-byte characters make 64 and are
    // refused. Behaviour and animation_ticks are not checked, so any value of theirs passes.
    if (id == 0 || species.empty() || species.size() > 63 || !all_finite(position) || !unit_quaternion(rotation))
        return std::unexpected(RecordValidationError::inconsistent("invalid creature record"));
    return {};
}

// A spawn's body is just a record's. The inner decode_body has already called finish, so nothing
// more is read here.
std::expected<CreatureSpawn, DecodeError> CreatureSpawn::decode_body(BodyReader& r) {
    auto record = CreatureRecord::decode_body(r);
    if (!record)
        return std::unexpected(record.error());
    return CreatureSpawn{std::move(*record)};
}

void CreatureMotionEntry::encode_body(BodyWriter& w) const {
    w.u64(id);
    w.f64x3(position);
    write_quaternion(w, rotation);
    w.f32x3(velocity);
    w.u8(behaviour);
    w.u64(animation_ticks);
}

std::expected<CreatureMotionEntry, DecodeError> CreatureMotionEntry::decode_body(BodyReader& r) {
    CreatureMotionEntry e;
    e.id = r.u64();
    e.position = r.f64x3();
    e.rotation = read_quaternion(r);
    e.velocity = r.f32x3();
    e.behaviour = r.u8();
    e.animation_ticks = r.u64();
    return r.finish(std::move(e));
}

void CreatureMotionFrame::encode_body(BodyWriter& w) const {
    w.u16(schema);
    w.u64(tick);
    w.list(entries);
}

std::expected<CreatureMotionFrame, DecodeError> CreatureMotionFrame::decode_body(BodyReader& r) {
    CreatureMotionFrame f;
    f.schema = r.u16();
    f.tick = r.u64();
    r.list(f.entries);
    return r.finish(std::move(f));
}

Validation CreatureMotionFrame::validate() const {
    if (schema != SCHEMA_VERSION)
        return std::unexpected(RecordValidationError::inconsistent("unsupported creature motion schema"));
    if (entries.size() > kCreatureMotionMaxEntries)
        return std::unexpected(
            RecordValidationError::out_of_range("CreatureMotionFrame.entries", "more than 256 entries"));
    // Entries carry no schema of their own; the frame's covers them, and their values are checked
    // here.
    for (const CreatureMotionEntry& e : entries)
        if (e.id == 0 || !all_finite(e.position) || !all_finite(e.velocity) || !unit_quaternion(e.rotation))
            return std::unexpected(RecordValidationError::inconsistent("invalid creature motion entry"));
    // Comparing neighbours for a strict rise proves order and uniqueness in one pass: ids 3, 5, 5
    // fail at i = 2. Frames with no entry or one skip the loop and pass.
    for (std::size_t i = 1; i < entries.size(); ++i)
        if (entries[i].id <= entries[i - 1].id)
            return std::unexpected(RecordValidationError::inconsistent(
                "creature motion entries must be sorted by id without duplicates"));
    return {};
}

std::expected<CreatureDespawn, DecodeError> CreatureDespawn::decode_body(BodyReader& r) {
    CreatureDespawn d;
    d.schema = r.u16();
    d.id = r.u64();
    return r.finish(std::move(d));
}

Validation CreatureDespawn::validate() const {
    if (schema != SCHEMA_VERSION)
        return std::unexpected(RecordValidationError::inconsistent("unsupported creature schema"));
    if (id == 0)
        return std::unexpected(RecordValidationError::inconsistent("creature id is zero"));
    return {};
}

} // namespace quarn_protocol
