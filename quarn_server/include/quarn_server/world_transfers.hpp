#pragma once
// The bodies of a server's baseline transfers: a legacy body (a compressed BaselineWorld) or a
// streamed transfer (a manifest frame and compressed segment frames), cut into the payloads of
// BaselinePart records, with the values the BaselineBegin and BaselineEnd records carry, and the
// three records sent to one peer.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include <quarn_protocol/baseline_records.hpp>
#include <quarn_protocol/canonical.hpp>
#include <quarn_protocol/baseline_world.hpp>
#include <quarn_server/server_peer.hpp>
#include <quarn_voxel/volume.hpp>

namespace quarn_server {

/// A brick as a baseline record: uniform when all its cells are equal, dense otherwise.
quarn_protocol::BaselineBrick baseline_brick(quarn_voxel::BrickCoord coord, const quarn_voxel::Brick& brick);
/// A volume as a baseline volume, bricks in coordinate order; `owner` 0 is the terrain.
quarn_protocol::BaselineVolume baseline_volume(const quarn_voxel::Volume& volume, std::uint64_t owner);

/// One volume of a streamed transfer and the body owning it (0 for the terrain).
struct TransferVolume {
    const quarn_voxel::Volume* volume = nullptr;
    std::uint64_t owner = 0;
};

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

/// A streamed transfer of `volumes` in the order given (the world's volumes in id order). With
/// `region`, bricks of the terrain volume it names that lie outside it travel as digests (segment
/// schema 3, a regional baseline); without, all bricks are whole (schema 2).
WorldTransfer streamed_transfer(std::span<const TransferVolume> volumes,
                                std::optional<quarn_protocol::BaselineRegion> region, TransferShape shape = {});

/// The BaselineBegin announcing a transfer.
quarn_protocol::BaselineBegin transfer_begin(const WorldTransfer& transfer, std::uint64_t transfer_id,
                                             std::uint64_t tick, std::uint64_t end_stamp,
                                             std::uint32_t world_version,
                                             std::vector<quarn_protocol::BaselineRegion> regions = {});

/// A BaselinePart record frame with its hash computed over `payload`.
std::vector<std::uint8_t> baseline_part_frame(std::uint64_t transfer_id, std::uint32_t index,
                                              std::vector<std::uint8_t> payload);

/// Sends a transfer to one peer: `begin` as a record, the parts as BaselinePart frames on a bulk
/// stream of their own, and the BaselineEnd record (hash and end stamp). The records travel on the
/// control stream in order with what the caller sends around them. Errors: Closed.
std::expected<void, SendError> send_transfer(ServerPeer& peer, const WorldTransfer& transfer,
                                             const quarn_protocol::BaselineBegin& begin);

} // namespace quarn_server
