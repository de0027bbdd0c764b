/*
 * Maps wire tags to names, turns the protocol's error values into text, and checks the header at
 * the front of each frame. check_frame_header() compares size, schema version and tag in that
 * order and hands back the body for a record decoder. Its failures are FrameError values, whose
 * message() may pass on to the messages of the errors nested inside.
 */
#include <quarn_protocol/wire.hpp>

#include <array>

#include <fmt/format.h>

namespace quarn_protocol {
namespace {

// Indexed by tag minus one; empty where no kind is assigned.
constexpr std::array<std::string_view, 31> kTagNames = {
    "InputFrame",          "ActionRequest",     "ActionStatus",      "TopologyTransaction",
    "MotionSnapshot",      "BaselineBegin",     "BaselinePart",      "BaselineEnd",
    "BaselineAck",         "RepairRequest",     "DurableThrough",    "Handshake",
    "ProgressionRequest",  "ProgressionResponse", "",                "AdminRequest",
    "AdminStatus",         "",                  "VegetationSnapshot", "CatalogueChunk",
    "CatalogueAck",        "ControlProbe",      "ColumnWaterUpdate", "WeatherSnapshot",
    "SnowSurfaceFrame",    "CreatureSpawn",     "CreatureMotionFrame", "CreatureDespawn",
    "PlayerHealth",        "WorldItemUpdate",   "GameEvent",
};

// Merges several lambdas into one callable, so std::visit picks the one matching the held
// alternative. An alternative without a matching lambda fails to compile, which shows where a new
// error type still needs its text.
template <class... F>
struct Overload : F... {
    using F::operator()...;
};
// Spelled out for compilers without deduction for aggregates.
template <typename... F>
Overload(F...) -> Overload<F...>;

} // namespace

// The test for 0 must come before the lookup, as value - 1 would otherwise index outside the
// table. Values 15 and 18 have empty names and are rejected like those above 31.
std::optional<WireTag> wire_tag_from_u16(std::uint16_t value) {
    if (value == 0 || value > kTagNames.size() || kTagNames[value - 1].empty())
        return std::nullopt;
    return static_cast<WireTag>(value);
}

// Gives an empty view for an unknown or unassigned tag. Other results point at string literals and
// stay valid for the whole run.
std::string_view wire_tag_name(WireTag tag) {
    auto value = static_cast<std::uint16_t>(tag);
    if (value == 0 || value > kTagNames.size())
        return {};
    return kTagNames[value - 1];
}

std::string LimitError::message() const {
    if (form == Form::EncodedBytes)
        return fmt::format("encoded {} is {} bytes; limit is {}", what, actual, limit);
    return fmt::format("{} count is {}; limit is {}", what, actual, limit);
}

std::string RecordValidationError::message() const {
    return std::visit(Overload{
                          [](const LimitError& e) { return e.message(); },
                          [](const NotFinite& e) { return fmt::format("field {} is not finite", e.path); },
                          [](const OutOfRange& e) {
                              return fmt::format("field {} is out of range: {}", e.path, e.reason);
                          },
                          [](const UnknownMaterial& e) {
                              return fmt::format("material id {} is not defined by the manifest", e.id);
                          },
                          [](const Inconsistent& e) {
                              return fmt::format("record is internally inconsistent: {}", e.reason);
                          },
                      },
                      value);
}

std::string FrameError::message() const {
    return std::visit(
        Overload{
            [](const FrameTooLarge& e) {
                return fmt::format("frame is {} bytes; channel limit is {}", e.length, e.limit);
            },
            [](const FrameTooShort& e) {
                return fmt::format("frame is {} bytes; need at least {} for a header", e.length, kRecordHeaderBytes);
            },
            [](const SchemaMismatch& e) {
                return fmt::format("schema version {} does not match expected {}", e.found, e.expected);
            },
            [](const TagMismatch& e) {
                return fmt::format("wire tag {} does not match expected {} ({})", e.found, wire_tag_name(e.kind),
                                   e.expected);
            },
            [](const Body& e) { return fmt::format("body did not decode: {}", to_string(e.error)); },
            [](const TrailingBytes& e) { return fmt::format("trailing {} bytes after the record body", e.count); },
            [](const Invalid& e) { return e.error.message(); },
            [](const LimitError& e) { return e.message(); },
        },
        value);
}

// The returned span points into the caller's frame and copies nothing, so the frame's buffer must
// outlive it. It is empty when the frame holds just a header.
std::expected<std::span<const std::uint8_t>, FrameError> check_frame_header(std::span<const std::uint8_t> frame,
                                                                            std::uint64_t cap, WireTag expected) {
    if (frame.size() > cap)
        return std::unexpected(FrameError{FrameError::FrameTooLarge{frame.size(), cap}});
    // Must come before the byte reads below, which rely on the header being at least four bytes
    // long.
    if (frame.size() < kRecordHeaderBytes)
        return std::unexpected(FrameError{FrameError::FrameTooShort{frame.size()}});
    // Both header fields are little-endian: bytes 24 and 0 read as 24, while 0 and 1 read as 256.
    auto version = static_cast<std::uint16_t>(frame[0] | (frame[1] << 8));
    if (version != SCHEMA_VERSION)
        return std::unexpected(FrameError{FrameError::SchemaMismatch{SCHEMA_VERSION, version}});
    auto tag = static_cast<std::uint16_t>(frame[2] | (frame[3] << 8));
    auto want = static_cast<std::uint16_t>(expected);
    // The found tag is kept as a plain number because it may not match any WireTag; only the
    // expected one is given a name in the message.
    if (tag != want)
        return std::unexpected(FrameError{FrameError::TagMismatch{want, tag, expected}});
    return frame.subspan(kRecordHeaderBytes);
}

} // namespace quarn_protocol
