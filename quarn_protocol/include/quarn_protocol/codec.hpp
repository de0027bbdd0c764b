#pragma once
// The control-record dispatch: one typed record per control kind, decoded by the frame's wire tag
// and encoded by the record's variant, always with the 65536-byte control record cap (the
// negotiated cap applies to the envelope around the record). Datagram kinds (InputFrame,
// MotionSnapshot) use decode_record / encode_record with the 1100-byte datagram cap instead.

#include <cstdint>
#include <expected>
#include <span>
#include <variant>
#include <vector>

#include <quarn_protocol/action_records.hpp>
#include <quarn_protocol/admin_records.hpp>
#include <quarn_protocol/baseline_records.hpp>
#include <quarn_protocol/column_water_wire.hpp>
#include <quarn_protocol/creature.hpp>
#include <quarn_protocol/game_event.hpp>
#include <quarn_protocol/handshake.hpp>
#include <quarn_protocol/player_health.hpp>
#include <quarn_protocol/progression_records.hpp>
#include <quarn_protocol/snow.hpp>
#include <quarn_protocol/terrain_sync_records.hpp>
#include <quarn_protocol/topology_transaction.hpp>
#include <quarn_protocol/vegetation.hpp>
#include <quarn_protocol/weather_snapshot.hpp>
#include <quarn_protocol/wire.hpp>
#include <quarn_protocol/world_item.hpp>

namespace quarn_protocol {

/// One decoded or to-be-encoded control record. Every alternative owns its data.
using ControlRecord =
    std::variant<ActionRequest, ActionStatus, TopologyTransaction, BaselineBegin, BaselinePart, BaselineEnd,
                 BaselineAck, RepairRequest, DurableThrough, Handshake,
                 ProgressionRequest, ProgressionResponse, VegetationSnapshot, AdminRequest, AdminStatus,
                 CatalogueChunk, CatalogueAck, ControlProbe, ColumnWaterUpdate, WeatherSnapshot, SnowSurfaceFrame,
                 CreatureSpawn, CreatureMotionFrame, CreatureDespawn, PlayerHealth, WorldItemUpdate, GameEvent>;

/// True for the tags the control dispatch decodes (2, 3, 4, 6..=14, 16, 17, 19..=31).
bool is_control_tag(std::uint16_t tag);

/// The kind of a control record.
WireTag control_record_tag(const ControlRecord& record);

/// Decodes one inner record by its tag with cap 65536.
/// Errors: FrameTooShort (under 4 bytes, before the tag is read); TagMismatch (found = the tag,
/// for 0, 1, 5, 15, 18 and above 31); otherwise the kind decoder's FrameTooLarge, SchemaMismatch,
/// Body, TrailingBytes or Invalid.
std::expected<ControlRecord, FrameError> decode_control_record(std::span<const std::uint8_t> bytes);

/// Validates and encodes a control record with cap 65536 and the name "control record".
/// Errors: Invalid, Body, Limit (EncodedBytes, "control record", 65536).
std::expected<std::vector<std::uint8_t>, FrameError> encode_control_record(const ControlRecord& record);

/// As encode_control_record, into a reused buffer.
std::expected<void, FrameError> encode_control_record_into(const ControlRecord& record,
                                                           std::vector<std::uint8_t>& out);

} // namespace quarn_protocol
