/*
 * Installs a received baseline by the form it arrived in: already staged parts or a decoded world
 * for a late join, passing the replica's staging error back.
 */
#include <quarn_client/net/received_baseline.hpp>

#include <utility>

namespace quarn_client::net {

std::expected<void, quarn_replica::StagingError> install_received_baseline(quarn_replica::Replica& replica, ReceivedBaseline baseline) {
    if (auto* assembled = std::get_if<ReceivedBaseline::Assembled>(&baseline.value))
        return replica.install_baseline(std::move(assembled->staged));
    return replica.install_late_join_baseline(std::move(std::get<ReceivedBaseline::Decoded>(baseline.value).world));
}

} // namespace quarn_client::net
