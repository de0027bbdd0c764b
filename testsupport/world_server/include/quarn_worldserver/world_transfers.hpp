#pragma once
// The serving library's baseline transfers over the world server's own world: every volume in id
// order, each with the body owning it.

#include <optional>
#include <vector>

#include <quarn_server/world_transfers.hpp>
#include <quarn_worldserver/server_world.hpp>

namespace quarn_worldserver {

using quarn_server::legacy_transfer;
using quarn_server::transfer_begin;
using quarn_server::TransferShape;
using quarn_server::WorldTransfer;

/// The world's volumes as a transfer lists them.
std::vector<quarn_server::TransferVolume> transfer_volumes(const ServerWorld& world);

/// A streamed transfer of every volume of the world (see `quarn_server::streamed_transfer`).
WorldTransfer streamed_transfer(const ServerWorld& world, std::optional<quarn_protocol::BaselineRegion> region,
                                TransferShape shape = {});

} // namespace quarn_worldserver
