#pragma once
// A scenario event for the content to announce (wire tag 31, server to client). Body, compact
// encoding: u16 kind, i32 value. Both are the content's; every decoded value is valid.

#include <cstdint>
#include <expected>

#include <quarn_protocol/encoding.hpp>
#include <quarn_protocol/wire.hpp>

namespace quarn_protocol {

struct GameEvent {
    static constexpr WireTag kTag = WireTag::GameEvent;

    std::uint16_t kind = 0;
    std::int32_t value = 0;

    void encode_body(BodyWriter& w) const {
        w.u16(kind);
        w.i32(value);
    }
    static std::expected<GameEvent, DecodeError> decode_body(BodyReader& r) {
        GameEvent e;
        e.kind = r.u16();
        e.value = r.i32();
        return r.finish(std::move(e));
    }

    friend bool operator==(const GameEvent&, const GameEvent&) = default;
};

} // namespace quarn_protocol
