#pragma once
// The receive of a baseline whose payload is a transfer stream (world versions 2 to 5): the
// server's bulk stream feeds the transfer parser while the control records are watched for the
// transfer's end; the two run side by side and the first failure ends both.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <variant>

#include <asio.hpp>

#include <quarn_net/connection.hpp>
#include <quarn_net/net_error.hpp>
#include <quarn_protocol/baseline_records.hpp>
#include <quarn_protocol/baseline_world.hpp>

#include <quarn_client/net/received_baseline.hpp>
#include <quarn_client/net/session_link.hpp>
#include <quarn_client/net/transfer_parser.hpp>

namespace quarn_client::net {

/// Largest number of parts after which a progress line is printed.
inline constexpr std::uint32_t kBaselineProgressEvery = 16;

/// The text of a baseline receive whose held records reached the held-record cap.
std::string held_records_over_cap_text(std::size_t cap);

/// A bulk baseline receive that failed; the first failure of either half.
struct BulkBaselineError {
    /// The begin failed its validation before any byte was read.
    struct Begin {
        quarn_protocol::RecordValidationError error;
        friend bool operator==(const Begin&, const Begin&) = default;
    };
    /// The transport: the bulk stream's accept or read, or the control channel.
    struct Net {
        quarn_net::NetError error;
        friend bool operator==(const Net&, const Net&) = default;
    };
    struct TransferIdMismatch {
        friend bool operator==(const TransferIdMismatch&, const TransferIdMismatch&) = default;
    };
    struct Transfer {
        TransferError error;
        friend bool operator==(const Transfer&, const Transfer&) = default;
    };
    struct CountMismatch {
        friend bool operator==(const CountMismatch&, const CountMismatch&) = default;
    };
    struct SchemaMismatch {
        friend bool operator==(const SchemaMismatch&, const SchemaMismatch&) = default;
    };
    struct ClosedBeforeEnd {
        friend bool operator==(const ClosedBeforeEnd&, const ClosedBeforeEnd&) = default;
    };
    /// More control records arrived during the transfer than the held-record cap.
    struct HeldOverCap {
        std::size_t cap = 0;
        friend bool operator==(const HeldOverCap&, const HeldOverCap&) = default;
    };
    struct EndMismatch {
        friend bool operator==(const EndMismatch&, const EndMismatch&) = default;
    };

    std::variant<Begin, Net, TransferIdMismatch, Transfer, CountMismatch, SchemaMismatch, ClosedBeforeEnd,
                 HeldOverCap, EndMismatch>
        value;

    template <typename T>
    bool is() const {
        return std::holds_alternative<T>(value);
    }
    /// "quic stream: " and the begin's validation text, "baseline transfer id mismatch", "connection
    /// closed before baseline end", "baseline end / chained hash mismatch" and alike.
    std::string message() const;
    friend bool operator==(const BulkBaselineError&, const BulkBaselineError&) = default;
};

/// Checks a `BaselineBegin` before any byte is read: the region and part counts, the declared
/// bytes against the version's cap and every region's corners. Errors: Begin ("quic stream: "
/// and the validation text).
std::expected<void, BulkBaselineError> check_bulk_baseline_begin(const quarn_protocol::BaselineBegin& begin);

/// The transfer parser of one bulk baseline: the begin's tick, a compressed cap of the smaller of
/// the declared bytes and the version's cap, and the budget check against `budget_bytes` with the
/// replica's `existing_bytes`.
TransferParserSettings bulk_baseline_parser_settings(const quarn_protocol::BaselineBegin& begin,
                                                     std::uint64_t budget_bytes, std::uint64_t existing_bytes);

/// Reads parts off `stream` into `parser` until the stream ends, printing "quarn-client: loading
/// world: B / T MiB received" after every 16th part, then checks the counts and the segment
/// schema against the begin and finishes the parser. Errors: Net (the stream's), TransferIdMismatch,
/// Transfer (the parser's), CountMismatch, SchemaMismatch.
asio::awaitable<std::expected<TransferFinish, BulkBaselineError>> receive_baseline_segments(
    quarn_net::BulkStream& stream, TransferParser& parser, const quarn_protocol::BaselineBegin& begin);

/// Waits on the control channel for the `BaselineEnd`; every other record but a second
/// `BaselineBegin` is held for the record applier in order. Errors: ClosedBeforeEnd, Net, HeldOverCap.
asio::awaitable<std::expected<quarn_protocol::BaselineEnd, BulkBaselineError>> await_baseline_end(SessionLink& link);

/// Both results of the joined receive.
struct JoinedBaseline {
    TransferFinish finish;
    quarn_protocol::BaselineEnd end;
};

/// Runs the segments and the end wait side by side: both results, or the first failure (the other
/// half is cancelled then).
asio::awaitable<std::expected<JoinedBaseline, BulkBaselineError>> receive_baseline_joined(
    quarn_net::BulkStream& stream, TransferParser& parser, const quarn_protocol::BaselineBegin& begin,
    SessionLink& link);

/// The begin's checks, the server's bulk stream accepted (its transfer cap raised to what versions
/// 3 to 5 announce) and the joined receive over it; the end is handed on unchecked. Errors: those
/// above and Net (the accept's).
asio::awaitable<std::expected<JoinedBaseline, BulkBaselineError>> receive_bulk_joined(
    const quarn_protocol::BaselineBegin& begin, SessionLink& link, std::uint64_t budget_bytes,
    std::uint64_t existing_bytes = 0);

/// The whole receive: `receive_bulk_joined`, then the end checked against the begin and the
/// parser's chained hash; yields the parser's finished result. Errors: those of
/// `receive_bulk_joined` and EndMismatch.
asio::awaitable<std::expected<TransferFinish, BulkBaselineError>> receive_bulk_transfer(
    const quarn_protocol::BaselineBegin& begin, SessionLink& link, std::uint64_t budget_bytes,
    std::uint64_t existing_bytes = 0);

/// `receive_bulk_transfer` with its staged baseline as a received baseline (`Assembled`).
asio::awaitable<std::expected<ReceivedBaseline, BulkBaselineError>> receive_bulk_baseline(
    const quarn_protocol::BaselineBegin& begin, SessionLink& link, std::uint64_t budget_bytes,
    std::uint64_t existing_bytes = 0);

} // namespace quarn_client::net
