#pragma once
// A baseline as a receive hands it over for installation: staged by the transfer parser from a
// streamed transfer, or a decoded legacy body.

#include <expected>
#include <variant>

#include <quarn_protocol/baseline_world.hpp>

#include <quarn_replica/replica.hpp>
#include <quarn_replica/staged_baseline.hpp>

namespace quarn_client::net {

struct ReceivedBaseline {
    /// Staged segment by segment by the transfer parser.
    struct Assembled {
        quarn_replica::StagedBaseline staged;
    };
    /// A legacy body decoded whole.
    struct Decoded {
        quarn_protocol::BaselineWorld world;
    };
    std::variant<Assembled, Decoded> value;
};

/// Installs a received baseline into the (locked) replica; the received data is consumed.
/// Errors: those of `Replica::install_baseline` and `Replica::install_late_join_baseline`.
std::expected<void, quarn_replica::StagingError> install_received_baseline(quarn_replica::Replica& replica, ReceivedBaseline baseline);

} // namespace quarn_client::net
