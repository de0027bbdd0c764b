/*
 * Converts control records to and from bytes, choosing the concrete type by tag. Decoding reads
 * the tag from the record's header and jumps through a table built at compile time from the
 * alternatives of ControlRecord; encoding visits the variant and hands the held type to
 * encode_record_into. Both directions pass the same size cap, kControlRecordCap.
 */
#include <quarn_protocol/codec.hpp>

#include <array>
#include <utility>

namespace quarn_protocol {
namespace {

using DecodeFn = std::expected<ControlRecord, FrameError> (*)(std::span<const std::uint8_t>);

// Gives every record type the same function signature, so that the decoders fit in one table. The
// record is built in place as alternative T.
template <typename T>
std::expected<ControlRecord, FrameError> decode_as(std::span<const std::uint8_t> bytes) {
    auto record = decode_record<T>(bytes, kControlRecordCap);
    if (!record)
        return std::unexpected(std::move(record.error()));
    return ControlRecord(std::in_place_type<T>, std::move(*record));
}

// Indexed by tag; null where the dispatch has no decoder.
template <std::size_t... I>
constexpr std::array<DecodeFn, 32> make_decoders(std::index_sequence<I...>) {
    // Slots start as null and each alternative fills the one at its kTag. As kDecoders is
    // constexpr, a tag of 32 or more fails to compile until the array size is raised here, in the
    // return type and in kDecoders.
    std::array<DecodeFn, 32> table{};
    ((table[static_cast<std::uint16_t>(std::variant_alternative_t<I, ControlRecord>::kTag)] =
          &decode_as<std::variant_alternative_t<I, ControlRecord>>),
     ...);
    return table;
}

constexpr std::array<DecodeFn, 32> kDecoders =
    make_decoders(std::make_index_sequence<std::variant_size_v<ControlRecord>>{});

// Every control kind with rules of its own: each must reach decode and encode through its
// validate(), or its records would pass unchecked.
template <typename... T>
constexpr bool kAllValidated = (ValidatedRecord<T> && ...);
static_assert(kAllValidated<ActionRequest, ActionStatus, TopologyTransaction, BaselineBegin, BaselinePart, Handshake,
                            ProgressionRequest, ProgressionResponse, VegetationSnapshot, AdminStatus, CatalogueChunk,
                            CatalogueAck, ColumnWaterUpdate, WeatherSnapshot, SnowSurfaceFrame, CreatureSpawn,
                            CreatureMotionFrame, CreatureDespawn, PlayerHealth, WorldItemUpdate>,
              "a control kind with rules is not wired to the codec");

} // namespace

// The size test must come first, as a tag from the wire can be any 16-bit number.
bool is_control_tag(std::uint16_t tag) { return tag < kDecoders.size() && kDecoders[tag] != nullptr; }

WireTag control_record_tag(const ControlRecord& record) {
    return std::visit([](const auto& r) { return std::decay_t<decltype(r)>::kTag; }, record);
}

std::expected<ControlRecord, FrameError> decode_control_record(std::span<const std::uint8_t> bytes) {
    // Must precede the tag read, which takes bytes 2 and 3 unchecked.
    if (bytes.size() < kRecordHeaderBytes)
        return std::unexpected(FrameError{FrameError::FrameTooShort{bytes.size()}});
    // Low byte first: 05 01 gives 0x0105, or 261, which is past the table and refused.
    auto tag = static_cast<std::uint16_t>(bytes[2] | (bytes[3] << 8));
    if (!is_control_tag(tag))
        // No kind is expected here; the found tag fills the expected slot.
        return std::unexpected(FrameError{FrameError::TagMismatch{tag, tag, WireTag::Handshake}});
    return kDecoders[tag](bytes);
}

std::expected<void, FrameError> encode_control_record_into(const ControlRecord& record,
                                                           std::vector<std::uint8_t>& out) {
    return std::visit([&out](const auto& r) { return encode_record_into(r, kControlRecordCap, kControlRecordName, out); },
                      record);
}

// On failure the local buffer is dropped, so the caller never gets a partly written record.
std::expected<std::vector<std::uint8_t>, FrameError> encode_control_record(const ControlRecord& record) {
    std::vector<std::uint8_t> out;
    if (auto r = encode_control_record_into(record, out); !r)
        return std::unexpected(std::move(r.error()));
    return out;
}

} // namespace quarn_protocol
