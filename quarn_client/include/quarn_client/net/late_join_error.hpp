#pragma once
// Why the session's first baseline could not be had once asked for.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <quarn_net/net_error.hpp>

#include <quarn_client/net/bulk_baseline.hpp>
#include <quarn_replica/replica_error.hpp>

namespace quarn_client::net {

/// Why the baseline itself could not be had once asked for.
struct LateJoinError {
    /// The control channel ended before the announcement, with the peer's reason if it gave one.
    struct ClosedBeforeBaseline {
        std::optional<std::string> peer_reason;
        friend bool operator==(const ClosedBeforeBaseline&, const ClosedBeforeBaseline&) = default;
    };
    /// The control channel failed before the announcement.
    struct FailedBeforeBaseline {
        quarn_net::NetError error;
        friend bool operator==(const FailedBeforeBaseline&, const FailedBeforeBaseline&) = default;
    };
    /// More records were held while waiting than the held-record cap.
    struct HeldOverCap {
        std::size_t cap = 0;
        friend bool operator==(const HeldOverCap&, const HeldOverCap&) = default;
    };
    /// The legacy body did not arrive, decode, fit the budget or match its end.
    struct LegacyBody {
        friend bool operator==(const LegacyBody&, const LegacyBody&) = default;
    };
    struct Bulk {
        BulkBaselineError error;
        friend bool operator==(const Bulk&, const Bulk&) = default;
    };
    struct UnsupportedVersion {
        std::uint32_t world_version = 0;
        friend bool operator==(const UnsupportedVersion&, const UnsupportedVersion&) = default;
    };
    struct Install {
        quarn_replica::StagingError error;
        friend bool operator==(const Install&, const Install&) = default;
    };
    /// The session's timeout passed before the baseline was installed.
    struct DeadlineExceeded {
        friend bool operator==(const DeadlineExceeded&, const DeadlineExceeded&) = default;
    };
    /// A streamed catalogue asked for a regional radius outside 1..=16; refused before the join.
    struct RadiusOutOfRange {
        friend bool operator==(const RadiusOutOfRange&, const RadiusOutOfRange&) = default;
    };
    using Value = std::variant<ClosedBeforeBaseline, FailedBeforeBaseline, HeldOverCap, LegacyBody, Bulk,
                               UnsupportedVersion, Install, DeadlineExceeded, RadiusOutOfRange>;
    Value value;

    /// "connection closed before the baseline arrived: " and the peer's reason ("no peer reason"
    /// when none) or the transport error, control characters replaced; the held-record cap's
    /// text; "legacy baseline failed to assemble / verify"; "unsupported baseline world version
    /// N"; the bulk receive's or the install's own text; "baseline deadline exceeded"; "regional
    /// radius must be in 1..=16".
    std::string message() const;
    friend bool operator==(const LateJoinError&, const LateJoinError&) = default;
};

} // namespace quarn_client::net
