#pragma once
// The bodies of the world server's baseline transfers: a legacy body (a compressed BaselineWorld)
// or a streamed transfer (a manifest frame and compressed segment frames), cut into the payloads
// of BaselinePart records, with the values the BaselineBegin and BaselineEnd records carry.

#include <cstdint>
#include <optional>
#include <vector>

#include <quarn_protocol/baseline_records.hpp>
#include <quarn_protocol/baseline_world.hpp>
#include <quarn_worldserver/server_world.hpp>

namespace quarn_worldserver {

/// One transfer ready to send.
struct WorldTransfer {
    /// The payloads of the BaselinePart records, in order.
    std::vector<std::vector<std::uint8_t>> parts;
    /// The stream bytes the parts carry together.
    std::uint64_t total_bytes = 0;
    /// The BaselineEnd's hash: BLAKE3 of the encoded world (legacy) or the chained hash (streamed).
    quarn_protocol::Digest32 chain_hash{};
    std::uint64_t bricks = 0;
    std::uint32_t volumes = 0;
};

/// The bricks each streamed segment holds at most, and the largest part payload.
struct TransferShape {
    std::uint32_t segment_bricks = 64;
    std::uint32_t part_bytes = static_cast<std::uint32_t>(quarn_protocol::kBaselinePartPayloadLimit);
};

/// A legacy body: the zstd-compressed encoding of `world`.
WorldTransfer legacy_transfer(const quarn_protocol::BaselineWorld& world, TransferShape shape = {});

/// A streamed transfer of every volume of the world. With `region`, terrain bricks outside it
/// travel as digests (segment schema 3, a regional baseline); without, all bricks are whole
/// (schema 2).
WorldTransfer streamed_transfer(const ServerWorld& world, std::optional<quarn_protocol::BaselineRegion> region,
                                TransferShape shape = {});

/// The BaselineBegin announcing a transfer.
quarn_protocol::BaselineBegin transfer_begin(const WorldTransfer& transfer, std::uint64_t transfer_id,
                                             std::uint64_t tick, std::uint64_t end_stamp,
                                             std::uint32_t world_version,
                                             std::vector<quarn_protocol::BaselineRegion> regions = {});

} // namespace quarn_worldserver
