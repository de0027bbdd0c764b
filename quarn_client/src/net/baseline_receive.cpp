/*
 * Brings a joining client from its first request to an installed world and the acknowledgement of
 * it. wait_for_baseline asks for the world, waits for the announcement and picks the receive path
 * by world version: version 1 is collected and decoded here, later ones go through the bulk
 * transfer. Either result is installed in the shared replica under its mutex, followed by the
 * pending updates, and only then acknowledged. Water updates that arrive before the announcement
 * are held on the link. A small separate coroutine sends scripted admin requests once the server
 * reaches their ticks.
 */
#include <quarn_client/net/baseline_receive.hpp>

// g++ 12 pairs Asio's coroutine frame allocation with the wrong delete in larger frames; the
// frame's new and delete are Asio's matching pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <thread>

#include <fmt/format.h>

#include <quarn_core/log.hpp>
#include <quarn_core/time.hpp>
#include <quarn_protocol/column_water_wire.hpp>

#include <quarn_client/net/profiles.hpp>
#include <quarn_client/net/server_text.hpp>

namespace quarn_client::net {

namespace qp = quarn_protocol;
using quarn_core::log::kv;
using Clock = std::chrono::steady_clock;
using quarn_core::whole_ms;

namespace {

constexpr auto kSlowBody = std::chrono::seconds(5);
constexpr auto kAdminPoll = std::chrono::milliseconds(10);

std::uint64_t whole_us(Clock::duration d) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

void log_startup_stage(std::string_view stage, Clock::duration elapsed) {
    QUARN_LOG_INFO(kNetLogTarget, "startup profile", kv("stage", stage), kv("elapsed_us", whole_us(elapsed)));
}

ClientError late_join(LateJoinError::Value error) {
    return ClientError::late_join_baseline(LateJoinError{std::move(error)});
}

// The legacy body, or why it failed: LegacyBody, or HeldOverCap while its end was awaited. Given
// a budget, a world whose install would pass it is a LegacyBody failure too.
asio::awaitable<std::expected<qp::BaselineWorld, LateJoinError>> receive_legacy_body(
    SessionLink& link, std::optional<std::uint64_t> budget_bytes) {
    const auto fail = [] { return std::unexpected(LateJoinError{LateJoinError::LegacyBody{}}); };
    // Accepting the stream and collecting its parts are timed apart, so the slow-body log tells a
    // late stream from a slow transfer.
    const auto t0 = Clock::now();
    auto accepted = co_await link.connection()->accept_bulk_stream();
    if (!accepted)
        co_return fail();
    const auto accept = Clock::now() - t0;
    std::vector<qp::BaselinePart> parts;
    {
        // The inner scope destroys the stream as soon as its parts are collected, before the
        // costly decoding starts.
        quarn_net::BulkStream stream(std::move(*accepted));
        auto collected = co_await stream.collect_parts();
        if (!collected)
            co_return fail();
        parts = std::move(*collected);
    }
    if (auto slow = slow_baseline_body_times(accept, Clock::now() - t0))
        QUARN_LOG_INFO(kNetLogTarget, "slow baseline body", kv("accept_ms", slow->first), kv("collect_ms", slow->second));
    std::vector<std::uint8_t> joined;
    std::size_t total = 0;
    for (const auto& part : parts)
        total += part.payload.size();
    joined.reserve(total);
    // Each payload is released right after it is copied, so the parts and the joined body do not
    // both stay in memory in full. Swapping with an empty vector gives the memory back, which
    // clear() need not do.
    for (auto& part : parts) {
        joined.insert(joined.end(), part.payload.begin(), part.payload.end());
        std::vector<std::uint8_t>().swap(part.payload);
    }
    // The install holds the decoded world plus two copies of its serialization (the decompressed
    // body, the re-encoding hashed below), so a body past half the budget cannot fit.
    auto world = budget_bytes ? qp::decode_baseline_world(joined, *budget_bytes / 2)
                              : qp::decode_baseline_world(joined);
    std::vector<std::uint8_t>().swap(joined);
    if (!world)
        co_return fail();
    // The real encoded size is known only after decoding, so the budget is tested again here with
    // that size as the extra amount, before the wait for the end record.
    if (budget_bytes) {
        qp::BodyWriter serialized = qp::BodyWriter::size_pass();
        world->encode_body(serialized);
        if (!qp::baseline_world_work_with_extra(*world, serialized.size(), *budget_bytes))
            co_return fail();
    }
    auto end = co_await await_baseline_end(link);
    if (!end) {
        // Exceeding the cap on held records keeps its own error, because it says nothing about the
        // body; every other failure of the wait counts as a failed legacy body.
        if (const auto* held = std::get_if<BulkBaselineError::HeldOverCap>(&end.error().value))
            co_return std::unexpected(LateJoinError{LateJoinError::HeldOverCap{held->cap}});
        co_return fail();
    }
    // The hash covers a fresh encoding of the decoded world, not the bytes that arrived, so it
    // also catches a decode that does not reproduce the server's world.
    if (quarn_core::blake3(world->encode()) != end->baseline_hash)
        co_return fail();
    co_return std::move(*world);
}

// The peer's reason for a channel that ended before the announcement: its goodbye, else its close.
std::optional<std::string> peer_reason(const SessionLink& link) {
    if (auto goodbye = link.goodbye_reason())
        return goodbye;
    return link.close_reason_text();
}

} // namespace

// Closing and failing before the baseline share one sentence and differ only in the reason. That
// reason may be the peer's own text, so it goes through printable_server_text before it is shown.
std::string LateJoinError::message() const {
    struct Text {
        std::string operator()(const ClosedBeforeBaseline& e) const {
            return closed_before(e.peer_reason.value_or("no peer reason"));
        }
        std::string operator()(const FailedBeforeBaseline& e) const { return closed_before(e.error.message()); }
        std::string operator()(const HeldOverCap& e) const { return held_records_over_cap_text(e.cap); }
        std::string operator()(const LegacyBody&) const { return "legacy baseline failed to assemble / verify"; }
        std::string operator()(const Bulk& e) const { return e.error.message(); }
        std::string operator()(const UnsupportedVersion& e) const {
            return fmt::format("unsupported baseline world version {}", e.world_version);
        }
        std::string operator()(const Install& e) const { return e.error.message(); }
        std::string operator()(const DeadlineExceeded&) const { return "baseline deadline exceeded"; }
        std::string operator()(const RadiusOutOfRange&) const { return "regional radius must be in 1..=16"; }

        static std::string closed_before(const std::string& reason) {
            return "connection closed before the baseline arrived: " + printable_server_text(reason);
        }
    };
    return std::visit(Text{}, value);
}

// Splits the total into accept and collect times, but only above kSlowBody: 2 s of accept in a
// total of 6 s gives 2000 and 4000, while a total of exactly 5 s gives nothing. `accept` must not
// exceed `total`.
std::optional<std::pair<std::uint64_t, std::uint64_t>> slow_baseline_body_times(std::chrono::nanoseconds accept,
                                                                                std::chrono::nanoseconds total) {
    if (total <= kSlowBody)
        return std::nullopt;
    return std::pair{whole_ms(accept), whole_ms(total - accept)};
}

asio::awaitable<std::optional<qp::BaselineWorld>> receive_baseline_body(SessionLink& link,
                                                                        std::uint64_t budget_bytes) {
    // Callers of this form learn only that no world came; the reason is dropped.
    auto world = co_await receive_legacy_body(link, budget_bytes);
    if (!world)
        co_return std::nullopt;
    co_return std::move(*world);
}

// `link`, `counters`, `replica` and `pending` are dereferenced without a test, so they must be set
// and must outlive the coroutine. Every failure returns before the acknowledgement is sent.
asio::awaitable<std::expected<void, ClientError>> wait_for_baseline(BaselineWaitInputs in) {
    SessionLink& link = *in.link;
    SessionCounters& counters = *in.counters;
    // Set before the first receive, because records may already be held while the announcement is
    // awaited.
    link.set_baseline_budget(in.baseline_budget_bytes);

    // 1. Ask for the world in the format this client wants.
    qp::BaselineAck request{0, in.capability_id, 0};
    // The request reuses the acknowledgement record: transfer id and end stamp are zero, and the
    // capability id stands where the final acknowledgement carries the digest.
    if (auto sent = co_await link.send_control_record(request); !sent)
        co_return std::unexpected(ClientError::transport(std::move(sent.error())));

    // 2. The announcement; only water updates are kept for later, nothing else applies to a
    // world the client does not have yet.
    std::optional<qp::BaselineBegin> begin;
    while (!begin) {
        InboundControl item = co_await link.recv();
        if (std::holds_alternative<InboundControl::Closed>(item.value))
            co_return std::unexpected(late_join(LateJoinError::ClosedBeforeBaseline{peer_reason(link)}));
        if (auto* failed = std::get_if<InboundControl::Failed>(&item.value))
            co_return std::unexpected(late_join(LateJoinError::FailedBeforeBaseline{std::move(failed->error)}));
        // Closed and Failed have been ruled out above, so the item holds a record and the pointer
        // can be dereferenced.
        qp::ControlRecord& record = *item.record_ptr();
        if (auto* b = std::get_if<qp::BaselineBegin>(&record))
            begin = std::move(*b);
        else if (std::holds_alternative<qp::ColumnWaterUpdate>(record))
            if (!hold_incoming_record(link, std::move(record)))
                co_return std::unexpected(late_join(LateJoinError::HeldOverCap{link.held_record_cap()}));
    }
    log_startup_stage("baseline_wait", Clock::now() - in.start);
    const auto receive_start = Clock::now();

    // 4. The path the world version names.
    std::optional<ReceivedBaseline> received;
    quarn_core::Hash32 digest{};
    std::uint64_t bricks = 0;
    std::uint64_t volumes = 0;
    // Version 1 yields a decoded world, versions 2 to 5 yield staged segments, and anything else,
    // such as 0 or 6, is refused before a stream is accepted.
    if (begin->world_version == 1) {
        auto world = co_await receive_legacy_body(link, in.baseline_budget_bytes);
        if (!world)
            co_return std::unexpected(late_join(std::move(world.error().value)));
        received.emplace(ReceivedBaseline{ReceivedBaseline::Decoded{std::move(*world)}});
    } else if (begin->world_version >= 2 && begin->world_version <= 5) {
        auto bulk = co_await receive_bulk_transfer(*begin, link, in.baseline_budget_bytes, 0);
        if (!bulk)
            co_return std::unexpected(late_join(LateJoinError::Bulk{std::move(bulk.error())}));
        // The hash and the counts are copied out first, because the staged data is moved away in
        // the last step.
        digest = bulk->chained_hash;
        bricks = bulk->staged.staged_bricks;
        volumes = bulk->staged.volumes.size();
        received.emplace(ReceivedBaseline{ReceivedBaseline::Assembled{std::move(bulk->staged)}});
    } else {
        co_return std::unexpected(late_join(LateJoinError::UnsupportedVersion{begin->world_version}));
    }
    log_startup_stage("baseline_receive_verify", Clock::now() - receive_start);

    // 6. What the acknowledgement and the counters report (the bulk path took them above).
    if (auto* decoded = std::get_if<ReceivedBaseline::Decoded>(&received->value)) {
        // The legacy path returns only the world, so its digest and counts are derived here. This
        // has to happen before the install, which takes the world by move.
        const auto& world = decoded->world;
        digest = quarn_core::blake3(world.encode());
        bricks = world.brick_count();
        volumes = world.volumes.size();
    }

    // 7.
    counters.late_join_baseline_compressed_bytes.store(begin->total_bytes);
    counters.late_join_baseline_install_ms.store(whole_ms(Clock::now() - in.start));
    counters.motion_expected.store(volumes >= 2 ? 1 : 0);
    const auto install_start = Clock::now();

    // 8. One locked section, no await inside it.
    {
        // Other users of this mutex see the replica either before the install or with baseline and
        // pending updates both applied. Suspending inside the section could resume on another
        // thread, which must not unlock a mutex it did not lock.
        std::lock_guard lock(in.replica->mutex);
        quarn_replica::Replica& replica = in.replica->replica;
        if (auto installed = install_received_baseline(replica, std::move(*received)); !installed)
            co_return std::unexpected(late_join(LateJoinError::Install{std::move(installed.error())}));
        const quarn_voxel::Volume* terrain = replica.terrain_volume();
        counters.initial_terrain_resident_bricks.store(terrain ? terrain->brick_count() : 0);
        counters.initial_terrain_digest_bricks.store(replica.volume_digests(replica.terrain_volume_id()).total());
        // Has to follow the install: the pending updates build on the baseline that was just put
        // in place.
        install_pending_after_baseline(replica, *begin, *in.pending, std::nullopt);
    }
    // Frees what the install left behind, outside the lock but still within the logged install
    // time.
    received.reset();
    log_startup_stage("baseline_install", Clock::now() - install_start);

    // 10.
    counters.baseline_bricks.store(bricks);
    counters.observe_tick(begin->tick);

    // 11.
    qp::BaselineAck ack{begin->transfer_id, digest, begin->end_stamp};
    // Sent last, so the server hears of a baseline only once it is installed. If sending fails,
    // the caller gets a transport error although the replica already holds the world.
    if (auto sent = co_await link.send_control_record(ack); !sent)
        co_return std::unexpected(ClientError::transport(std::move(sent.error())));
    co_return std::expected<void, ClientError>{};
}

// The list is taken by value because the coroutine keeps using it across waits; `counters` and
// `link` are references and must outlive it.
asio::awaitable<void> run_scripted_admin_requests(std::vector<ScriptedAdminRequest> requests,
                                                  SessionCounters& counters, SessionLink& link) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const ScriptedAdminRequest& request = requests[i];
        // Requests go out in list order, not sorted by tick: with ticks 100 and 50, the second
        // follows the first at once. The server tick is a plain counter that wakes nobody, hence
        // the polling.
        while (counters.last_server_tick.load() < request.tick) {
            timer.expires_after(kAdminPoll);
            co_await timer.async_wait(asio::use_awaitable);
        }
        // Ids are the list position plus one, so the first request gets 1. The first failed send
        // ends the script and leaves the rest unsent.
        auto sent = co_await link.send_control_record(qp::AdminRequest{i + 1, request.command});
        QUARN_LOG_INFO(kNetLogTarget, "scripted admin request sent", kv("at_tick", request.tick),
                       kv("observed_tick", counters.last_server_tick.load()), kv("sent", sent.has_value()));
        if (!sent)
            co_return;
    }
}

} // namespace quarn_client::net
