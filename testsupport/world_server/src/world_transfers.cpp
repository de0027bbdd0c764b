/*
 * Lists a server world's volumes, each by address and paired with its owner, and passes that list
 * with an optional region and a shape to quarn_server's streamed_transfer.
 */
#include <quarn_worldserver/world_transfers.hpp>

namespace quarn_worldserver {

// The entries point at volumes instead of copying them, so they must not outlive the world.
std::vector<quarn_server::TransferVolume> transfer_volumes(const ServerWorld& world) {
    std::vector<quarn_server::TransferVolume> out;
    out.reserve(world.volumes().size());
    for (const auto& [id, volume] : world.volumes())
        out.push_back({&volume, world.owner(id)});
    return out;
}

WorldTransfer streamed_transfer(const ServerWorld& world, std::optional<quarn_protocol::BaselineRegion> region,
                                TransferShape shape) {
    return quarn_server::streamed_transfer(transfer_volumes(world), std::move(region), shape);
}

} // namespace quarn_worldserver
