#include <quarn_client/net/bulk_baseline.hpp>

// g++ 12 pairs Asio's coroutine frame allocation with the wrong delete in larger frames; the
// frame's new and delete are Asio's matching pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// It also takes the variant of a coroutine's returned baseline for uninitialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <algorithm>
#include <cstdio>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <fmt/format.h>

#include <quarn_net/async.hpp>

namespace quarn_client::net {

namespace qp = quarn_protocol;

namespace {

void print_progress(std::uint64_t bytes, std::uint64_t total) {
    // One write per line, so lines of other threads never interleave with it.
    const std::string line = fmt::format("quarn-client: loading world: {} / {} MiB received\n", bytes >> 20, total >> 20);
    std::fwrite(line.data(), 1, line.size(), stderr);
}

// Ends the joined receive at the first half that failed; a success lets the other half go on.
struct CancelOnFailure {
    template <class T>
    asio::cancellation_type_t operator()(const std::exception_ptr& error, const T& result) const {
        return error || !result ? asio::cancellation_type::all : asio::cancellation_type::none;
    }
};

// One read of the stream as the parser takes it: a part, the end, or the failure.
using PartRead = std::expected<std::optional<qp::BaselinePart>, quarn_net::NetError>;
using PartChannel = asio::experimental::concurrent_channel<void(std::error_code, PartRead)>;

// Parts read ahead of the parser: enough to keep reading through a segment's decode, a few MiB.
constexpr std::size_t kPartsReadAhead = 3;

} // namespace

std::string held_records_over_cap_text(std::size_t cap) {
    return fmt::format("more than {} control records arrived during the baseline transfer (the cap of its byte budget)",
                       cap);
}

namespace {

using BulkError = BulkBaselineError;

std::unexpected<BulkBaselineError> bulk_fail(auto error) { return std::unexpected(BulkBaselineError{std::move(error)}); }

struct BulkBaselineText {
    std::string operator()(const BulkError::Begin& e) const {
        const quarn_protocol::FrameError invalid{quarn_protocol::FrameError::Invalid{e.error}};
        return quarn_net::NetError::framing(quarn_net::FramingError::stream(invalid)).message();
    }
    std::string operator()(const BulkError::Net& e) const { return e.error.message(); }
    std::string operator()(const BulkError::TransferIdMismatch&) const { return "baseline transfer id mismatch"; }
    std::string operator()(const BulkError::Transfer& e) const { return e.error.message(); }
    std::string operator()(const BulkError::CountMismatch&) const { return "baseline part count / byte count mismatch"; }
    std::string operator()(const BulkError::SchemaMismatch&) const {
        return "baseline segment schema does not match negotiated world version";
    }
    std::string operator()(const BulkError::ClosedBeforeEnd&) const { return "connection closed before baseline end"; }
    std::string operator()(const BulkError::HeldOverCap& e) const { return held_records_over_cap_text(e.cap); }
    std::string operator()(const BulkError::EndMismatch&) const { return "baseline end / chained hash mismatch"; }
};

} // namespace

std::string BulkBaselineError::message() const { return std::visit(BulkBaselineText{}, value); }

std::expected<void, BulkBaselineError> check_bulk_baseline_begin(const qp::BaselineBegin& begin) {
    if (auto valid = begin.validate(); !valid)
        return bulk_fail(BulkError::Begin{std::move(valid.error())});
    return {};
}

TransferParserSettings bulk_baseline_parser_settings(const qp::BaselineBegin& begin, std::uint64_t budget_bytes,
                                                     std::uint64_t existing_bytes) {
    TransferParserSettings settings;
    settings.tick = begin.tick;
    settings.compressed_cap = std::min(begin.total_bytes, begin.total_bytes_limit());
    settings.budget_check = true;
    settings.client_budget = budget_bytes;
    settings.existing_replica_bytes = existing_bytes;
    return settings;
}

asio::awaitable<std::expected<TransferFinish, BulkBaselineError>> receive_baseline_segments(
    quarn_net::BulkStream& stream, TransferParser& parser, const qp::BaselineBegin& begin) {
    using quarn_net::async::detail::launch_on;
    // The next parts are read and their hashes checked on a strand of their own while the parser
    // works: reading them on the parser's turn left the two waiting for each other. The channel
    // hands over every read in stream order, its failure and the end included, so the parser
    // sees exactly the parts and the first failure it would have seen reading them itself.
    PartChannel channel(co_await asio::this_coro::executor, kPartsReadAhead);
    auto reader = [](quarn_net::BulkStream* s, PartChannel* ch) -> asio::awaitable<std::expected<void, BulkBaselineError>> {
        for (;;) {
            PartRead next = co_await s->next_part();
            const bool last = !next || !*next;
            auto [ec] = co_await ch->async_send(std::error_code{}, std::move(next),
                                                asio::experimental::as_tuple(asio::use_awaitable));
            if (ec || last)
                co_return std::expected<void, BulkBaselineError>{};
        }
    };
    auto consume = [](PartChannel* ch, TransferParser* p,
                      const qp::BaselineBegin* b) -> asio::awaitable<std::expected<TransferFinish, BulkBaselineError>> {
        std::uint32_t parts = 0;
        std::uint64_t bytes = 0;
        for (;;) {
            auto [ec, next] = co_await ch->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
            if (ec)
                quarn_net::async::throw_cancelled();
            if (!next)
                co_return bulk_fail(BulkError::Net{std::move(next.error())});
            if (!*next)
                break;
            qp::BaselinePart part = std::move(**next);
            // Checks on later bytes wait for the segments still decoding: an earlier part's error wins.
            if (part.transfer_id != b->transfer_id) {
                if (auto settled = p->settle(); !settled)
                    co_return bulk_fail(BulkError::Transfer{std::move(settled.error())});
                co_return bulk_fail(BulkError::TransferIdMismatch{});
            }
            ++parts;
            bytes += part.payload.size();
            if (auto pushed = p->push(part.payload); !pushed)
                co_return bulk_fail(BulkError::Transfer{std::move(pushed.error())});
            if (parts % kBaselineProgressEvery == 0)
                print_progress(bytes, b->total_bytes);
        }
        if (auto settled = p->settle(); !settled)
            co_return bulk_fail(BulkError::Transfer{std::move(settled.error())});
        if (parts != b->part_count || bytes != b->total_bytes)
            co_return bulk_fail(BulkError::CountMismatch{});
        if (const auto schema = p->segment_schema(); schema && (*schema == 3) != (b->world_version == 4))
            co_return bulk_fail(BulkError::SchemaMismatch{});
        auto finished = std::move(*p).finish();
        if (!finished)
            co_return bulk_fail(BulkError::Transfer{std::move(finished.error())});
        co_return std::move(*finished);
    };
    auto ex = co_await asio::this_coro::executor;
    // A failed parse stops the reader; the reader itself always ends by handing over its last
    // read, so the group never outlives either half.
    auto [order, reader_error, reader_result, consume_error, consume_result] =
        co_await asio::experimental::make_parallel_group(launch_on(asio::make_strand(ex), reader(&stream, &channel)),
                                                         launch_on(asio::make_strand(ex), consume(&channel, &parser, &begin)))
            .async_wait(CancelOnFailure{}, asio::use_awaitable);
    (void)order;
    (void)reader_result;
    if (consume_error)
        std::rethrow_exception(consume_error);
    if (reader_error && consume_result)
        std::rethrow_exception(reader_error);
    co_return std::move(consume_result);
}

asio::awaitable<std::expected<qp::BaselineEnd, BulkBaselineError>> await_baseline_end(SessionLink& link) {
    for (;;) {
        InboundControl item = co_await link.recv();
        if (std::holds_alternative<InboundControl::Closed>(item.value))
            co_return bulk_fail(BulkError::ClosedBeforeEnd{});
        if (auto* failed = std::get_if<InboundControl::Failed>(&item.value))
            co_return bulk_fail(BulkError::Net{failed->error});
        qp::ControlRecord& record = *item.record_ptr();
        if (auto* end = std::get_if<qp::BaselineEnd>(&record))
            co_return *end;
        // A second announcement has no place inside this transfer.
        if (std::holds_alternative<qp::BaselineBegin>(record) || std::holds_alternative<qp::BaselinePart>(record))
            continue;
        // Everything else changes the world after the baseline: the applier takes it afterwards,
        // in order, within the cap the budget allows.
        if (!hold_incoming_record(link, std::move(record)))
            co_return bulk_fail(BulkError::HeldOverCap{link.held_record_cap()});
    }
}

asio::awaitable<std::expected<JoinedBaseline, BulkBaselineError>> receive_baseline_joined(
    quarn_net::BulkStream& stream, TransferParser& parser, const qp::BaselineBegin& begin, SessionLink& link) {
    using quarn_net::async::detail::launch_on;
    auto segments = [](quarn_net::BulkStream* s, TransferParser* p,
                       const qp::BaselineBegin* b) -> asio::awaitable<std::expected<TransferFinish, BulkBaselineError>> {
        co_return co_await receive_baseline_segments(*s, *p, *b);
    };
    auto end = [](SessionLink* l) -> asio::awaitable<std::expected<qp::BaselineEnd, BulkBaselineError>> {
        co_return co_await await_baseline_end(*l);
    };
    auto ex = co_await asio::this_coro::executor;
    // Each half on a strand of its own; the group waits for both unless one fails, and then
    // cancels the other and waits for it to stop, so neither outlives the receive.
    auto [order, segments_error, segments_result, end_error, end_result] =
        co_await asio::experimental::make_parallel_group(launch_on(asio::make_strand(ex), segments(&stream, &parser, &begin)),
                                                         launch_on(asio::make_strand(ex), end(&link)))
            .async_wait(CancelOnFailure{}, asio::use_awaitable);
    for (std::size_t half : order) {
        if (half == 0 && (segments_error || !segments_result)) {
            if (segments_error)
                std::rethrow_exception(segments_error);
            co_return std::unexpected(std::move(segments_result.error()));
        }
        if (half == 1 && (end_error || !end_result)) {
            if (end_error)
                std::rethrow_exception(end_error);
            co_return std::unexpected(std::move(end_result.error()));
        }
    }
    co_return JoinedBaseline{std::move(*segments_result), *end_result};
}

asio::awaitable<std::expected<JoinedBaseline, BulkBaselineError>> receive_bulk_joined(const qp::BaselineBegin& begin,
                                                                                       SessionLink& link,
                                                                                       std::uint64_t budget_bytes,
                                                                                       std::uint64_t existing_bytes) {
    if (auto checked = check_bulk_baseline_begin(begin); !checked)
        co_return std::unexpected(std::move(checked.error()));
    auto accepted = co_await link.connection()->accept_bulk_stream();
    if (!accepted)
        co_return bulk_fail(BulkError::Net{std::move(accepted.error())});
    quarn_net::BulkStream stream(std::move(*accepted));
    if (begin.world_version >= 3 && begin.world_version <= 5)
        stream.set_transfer_cap(std::min<std::uint64_t>(begin.total_bytes, 268'435'456));
    TransferParser parser(bulk_baseline_parser_settings(begin, budget_bytes, existing_bytes));
    co_return co_await receive_baseline_joined(stream, parser, begin, link);
}

asio::awaitable<std::expected<TransferFinish, BulkBaselineError>> receive_bulk_transfer(const qp::BaselineBegin& begin,
                                                                                         SessionLink& link,
                                                                                         std::uint64_t budget_bytes,
                                                                                         std::uint64_t existing_bytes) {
    auto joined = co_await receive_bulk_joined(begin, link, budget_bytes, existing_bytes);
    if (!joined)
        co_return std::unexpected(std::move(joined.error()));
    const qp::BaselineEnd& end = joined->end;
    if (end.transfer_id != begin.transfer_id || end.end_stamp != begin.end_stamp ||
        end.baseline_hash != joined->finish.chained_hash)
        co_return bulk_fail(BulkError::EndMismatch{});
    co_return std::move(joined->finish);
}

asio::awaitable<std::expected<ReceivedBaseline, BulkBaselineError>> receive_bulk_baseline(const qp::BaselineBegin& begin,
                                                                                         SessionLink& link,
                                                                                         std::uint64_t budget_bytes,
                                                                                         std::uint64_t existing_bytes) {
    auto finished = co_await receive_bulk_transfer(begin, link, budget_bytes, existing_bytes);
    if (!finished)
        co_return std::unexpected(std::move(finished.error()));
    co_return ReceivedBaseline{ReceivedBaseline::Assembled{std::move(finished->staged)}};
}

} // namespace quarn_client::net
