/*
 * Drives the control applier over an in-process link and checks what it sends, prints, counts and
 * changes in the replica. A test queues records with push, then calls run, which closes the
 * channel, lets the applier work through the queue and copies its final state out for the checks.
 * Baseline transfers are replaced by receiver callbacks that return a prepared world or a failure.
 * Helper functions build the records byte by byte or chunk by chunk, so that a case can spoil a
 * single property and expect one exact line of text. The last test checks the cleaning of server
 * text by itself.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <numeric>
#include <string>
#include <vector>

#include <quarn_core/blake3.hpp>
#include <quarn_core/splitmix.hpp>

#include <quarn_client/net/control_applier.hpp>
#include <quarn_client/net/server_text.hpp>

#include <quarn_replica/testing/replica_fixture.hpp>
#include "net_runtime.hpp"
#include "transfer_fixture.hpp"

using namespace quarn_client::net;
using quarn_replica::testing::FakeServer;
using quarn_replica::testing::kStone;
using quarn_replica::testing::kTerrain;
using quarn_replica::testing::LogCapture;
using quarn_replica::testing::test_terrain;
using quarn_client_test::NetRuntime;
namespace qp = quarn_protocol;
using quarn_replica::Replica;
using quarn_replica::TransactionOutcome;

namespace {

/// An applier over an in-process link: records go into the channel, what the applier sends and
/// prints is kept.
struct Harness {
    // A harness serves one run: run gives up the sender, after which push has nothing to send
    // through. Tests that need a second sequence of records build a second harness.
    NetRuntime rt{4};
    std::optional<ControlSender> tx;
    std::shared_ptr<SessionLink> link;
    // Held by shared pointer because the link's send callback keeps its own reference to the list.
    std::shared_ptr<std::vector<qp::ControlRecord>> sent = std::make_shared<std::vector<qp::ControlRecord>>();
    std::shared_ptr<SessionCounters> counters = std::make_shared<SessionCounters>();
    std::mutex replica_mutex;
    quarn_replica::Replica replica = quarn_replica::Replica::from_fixture(test_terrain());
    std::mutex out_mutex;
    std::vector<std::string> lines;
    std::vector<std::pair<std::uint64_t, bool>> retries;
    TransferReceivers receivers;
    std::shared_ptr<PendingCatalogueSlot> pending = std::make_shared<PendingCatalogueSlot>();
    std::shared_ptr<ApplierLists> lists = std::make_shared<ApplierLists>();
    std::shared_ptr<ApplierWindow> window;
    ControlApplier::StaleFloors floors;
    quarn_ecology::cover::EncodedCoverField remembered_cover;
    bool vegetation_in_progress = false;

    Harness() {
        auto [s, r] = make_control_channel(4096);
        tx.emplace(std::move(s));
        auto sent_list = sent;
        // The callback stands in for the network: it keeps the record and answers with the number
        // sent so far. It captures the list and not the harness.
        link = std::make_shared<SessionLink>(std::move(r), [sent_list](qp::ControlRecord rec)
                                                               -> asio::awaitable<SessionLink::SendResult> {
            sent_list->push_back(std::move(rec));
            co_return sent_list->size();
        });
    }

    ProfileStages stages;

    void push(qp::ControlRecord record) {
        // The channel is filled before anything reads it, so the records of one test have to fit
        // its capacity of 4096; a full channel fails the assertion here.
        auto item = InboundControl::record(std::move(record));
        ASSERT_TRUE(tx->try_send(item));
    }

    /// Ends the channel and runs the applier over everything queued.
    void run() {
        // Dropping the only sender ends the channel. The applier still sees everything queued and
        // then the end; without this the run would wait for more records.
        tx.reset();
        ControlApplierInputs in;
        in.link = link;
        in.counters = counters;
        in.replica_mutex = &replica_mutex;
        in.replica = &replica;
        in.pending_catalogue = pending;
        in.lists = lists;
        in.window = window;
        // Answering true tells the applier that the retry was taken. The flag is kept so that
        // tests can tell an overloaded server from a throttled request.
        in.retry_queue = [this](std::uint64_t id, bool overloaded) {
            retries.emplace_back(id, overloaded);
            return true;
        };
        // Receivers are copied into the inputs, so a callback that must change state between calls
        // has to hold it by reference or shared pointer.
        in.receivers = receivers;
        in.console = [this](std::string_view line) {
            std::lock_guard lock(out_mutex);
            lines.emplace_back(line);
        };
        ControlApplier applier(std::move(in));
        rt.run(applier.run());
        // The applier is local to this method, so what the tests inspect is copied out before it
        // is destroyed.
        floors = applier.stale_floors();
        stages = applier.profile().stages();
        remembered_cover = applier.remembered_cover_field();
        vegetation_in_progress = applier.vegetation_in_progress();
    }

    // Matches prefixes only, since the tail of a refusal line depends on what the owner found
    // wrong.
    std::size_t lines_starting(std::string_view prefix) const {
        std::size_t n = 0;
        for (const auto& l : lines)
            n += l.starts_with(prefix);
        return n;
    }
    template <class T>
    std::vector<T> sent_of() const {
        std::vector<T> out;
        for (const auto& r : *sent)
            if (auto* t = std::get_if<T>(&r))
                out.push_back(*t);
        return out;
    }
};

qp::ActionStatus rejected(std::uint64_t id, std::string reason) {
    return {id, qp::ActionOutcome{qp::ActionOutcome::Rejected{std::move(reason)}}};
}
qp::ActionStatus committed(std::uint64_t id) { return {id, qp::ActionOutcome{qp::ActionOutcome::Committed{5}}}; }

qp::BaselineBrick uniform_brick_at(quarn_voxel::BrickCoord coord, quarn_voxel::MaterialId material) {
    return {coord, 1, false, qp::BrickPayload{qp::BrickPayload::Uniform{material}}};
}

// The smallest world that can be installed in these tests: one volume with a single uniform stone
// brick at the origin. Only the tick varies, because resets derive their floors from it.
qp::BaselineWorld small_world(std::uint64_t tick) {
    qp::BaselineWorld world;
    world.tick = tick;
    world.volumes.push_back({1, 0, {}, std::nullopt, {uniform_brick_at({0, 0, 0}, kStone)}});
    return world;
}

// Each call of the receiver yields the same world. Passing no world models a transfer that failed
// to assemble.
TransferReceivers body_receiver(std::optional<qp::BaselineWorld> world) {
    TransferReceivers r;
    r.body = [world](SessionLink&, std::uint64_t) -> asio::awaitable<std::optional<qp::BaselineWorld>> { co_return world; };
    return r;
}

} // namespace

TEST(ControlApplier, ActionStatusesGoToTheRetryQueueOrCountAsRejections) {
    Harness h;
    h.counters->set_scripted_ids({1, 2});
    struct Case {
        std::string reason;
        bool retried;
        bool overloaded;
    };
    // A reason is retried if it is the word throttled or overloaded, alone or followed by
    // punctuation and more text. Shorter forms, a capital letter and the empty reason are plain
    // rejections, so the eight cases split into four retries and four rejections.
    const Case cases[] = {
        {"throttled", true, false},        {"throttled: slow down", true, false},
        {"overloaded", true, true},        {"overloaded, retry later", true, true},
        {"throttle", false, false},        {"overload", false, false},
        {"", false, false},                {"Throttled", false, false},
    };
    std::uint64_t id = 100;
    for (const auto& c : cases)
        h.push(rejected(id++, c.reason));
    // Ids 1 and 2 are awaited. The first commit of 1 counts and removes it, so the repeat finds
    // nothing; 3 was never in the set.
    h.push(committed(1));
    h.push(committed(1));  // repeated status
    h.push(committed(3));  // never awaited
    // Accepted is not a final outcome, so id 2 stays awaited and is the only one left at the end.
    h.push(qp::ActionStatus{2, qp::ActionOutcome{qp::ActionOutcome::Accepted{}}});
    h.run();
    std::vector<std::pair<std::uint64_t, bool>> want_retries;
    std::vector<std::string> want_reasons;
    id = 100;
    for (const auto& c : cases) {
        if (c.retried)
            want_retries.emplace_back(id, c.overloaded);
        else
            want_reasons.push_back(c.reason);
        // The id advances for both kinds of case, to stay in step with the loop that pushed them
        // from 100 on.
        ++id;
    }
    EXPECT_EQ(h.retries, want_retries);
    EXPECT_EQ(h.counters->action_requests_rejected.load(), want_reasons.size());
    EXPECT_EQ(h.counters->reject_reasons(), want_reasons);
    EXPECT_EQ(h.counters->scripted_actions_committed.load(), 1u);
    EXPECT_EQ(h.counters->scripted_ids(), (std::set<std::uint64_t>{2}));
}

TEST(ControlApplier, NineRejectionsKeepTheNewestEightReasons) {
    Harness h;
    for (int i = 0; i < 9; ++i)
        h.push(rejected(i, "no " + std::to_string(i)));
    h.run();
    // The counter covers all nine rejections although the list of reasons is bounded: with eight
    // kept, "no 0" is the one pushed out.
    EXPECT_EQ(h.counters->action_requests_rejected.load(), 9u);
    std::vector<std::string> want;
    for (int i = 1; i < 9; ++i)
        want.push_back("no " + std::to_string(i));
    EXPECT_EQ(h.counters->reject_reasons(), want);
}

TEST(ControlApplier, TransactionsAreAppliedCountedAndRepairsRequested) {
    Harness h;
    FakeServer server;
    // The ticks run backwards on purpose. The last server tick is a maximum, so after 500 and then
    // 400 it stays at 500.
    server.tick = 500;
    auto first = server.brush({4, 4, 4}, 2, 0);
    server.tick = 400;  // older tick than the one seen: still applied
    auto second = server.cells({40, 2, 2}, 3, kStone);
    h.push(first);
    h.push(second);
    h.push(first);  // a duplicate changes no counter
    h.run();
    EXPECT_EQ(h.counters->transactions_applied.load(), 2u);
    EXPECT_EQ(h.counters->last_server_tick.load(), 500u);
    // A duplicate must not look like a gap either: no repair is requested and nothing at all is
    // sent.
    EXPECT_EQ(h.counters->repair_requests_sent.load(), 0u);
    EXPECT_TRUE(h.sent->empty());
}

TEST(ControlApplier, HeldTransactionSendsItsRepairsAndCountsOneEvictedGap) {
    Harness h;
    FakeServer server;
    (void)server.brush({32, 32, 32}, 2, 0);               // never reaches the client
    auto later = server.brush({32, 32, 32}, 20, 0);       // builds on it, over several bricks
    // The bricks have to be gone before the run, so that the applier meets a transaction whose
    // base the client itself dropped. This is what separates an evicted gap from one caused by a
    // lost transaction.
    ASSERT_TRUE(h.replica.evict_brick(kTerrain, {0, 0, 0}));
    ASSERT_TRUE(h.replica.evict_brick(kTerrain, {1, 0, 0}));
    h.push(later);
    h.run();
    auto repairs = h.sent_of<qp::RepairRequest>();
    EXPECT_GE(repairs.size(), 1u);
    EXPECT_EQ(h.counters->repair_requests_sent.load(), repairs.size());
    // Gaps are counted once per transaction, however many bricks were evicted or repairs were sent
    // for it. The transaction itself is held and not counted as applied.
    EXPECT_EQ(h.counters->client_residency_evicted_transaction_gaps.load(), 1u);
    EXPECT_EQ(h.counters->transactions_applied.load(), 0u);
}

TEST(ControlApplier, ProbesAreEchoedOnceUnlessTheyAreReplies) {
    Harness h;
    // The second member marks a reply. Answering a reply would make two ends echo each other
    // without end, so 11 is swallowed and 12 returns with the mark set.
    h.push(qp::ControlProbe{11, true});
    h.push(qp::ControlProbe{12, false});
    h.push(qp::BaselinePart{});
    h.push(qp::DurableThrough{});
    h.run();
    auto probes = h.sent_of<qp::ControlProbe>();
    ASSERT_EQ(probes.size(), 1u);
    EXPECT_EQ(probes[0], (qp::ControlProbe{12, true}));
}

TEST(ControlApplier, GoodbyeReasonIsLoggedOnceWithControlCharactersReplacedAndKept) {
    LogCapture logs;
    {
        // This first run has no goodbye reason and must log nothing. The log capture spans both
        // harnesses, so its count is checked at zero before the second one starts.
        Harness h;
        h.run();
        EXPECT_FALSE(h.counters->goodbye_reason());
    }
    EXPECT_EQ(logs.count("server ended client reliable control stream"), 0u);
    Harness h;
    h.link->set_goodbye_reason("restart\x1b[2J\nnow");
    h.push(qp::AdminStatus{7, false, "no\rway"});
    h.run();
    EXPECT_EQ(logs.count("server ended client reliable control stream"), 1u);
    EXPECT_EQ(logs.count("reason=restart\xEF\xBF\xBD[2J\xEF\xBF\xBDnow"), 1u);
    // Only the logged text is cleaned: the escape and the newline each become one replacement
    // character there, while the counters keep the bytes as they came.
    EXPECT_EQ(h.counters->goodbye_reason(), "restart\x1b[2J\nnow");
    EXPECT_EQ(h.lines, (std::vector<std::string>{"admin request 7 refused: no\xEF\xBF\xBDway"}));
    // The status is both printed and stored in the lists, so a client without a window still has
    // it.
    EXPECT_EQ(h.lists->admin_statuses.size(), 1u);
}

namespace {

qp::BaselineBegin reset_begin(std::uint64_t tick, std::uint32_t version) {
    qp::BaselineBegin b;
    b.transfer_id = (1ull << 62) | 9;
    b.tick = tick;
    b.world_version = version;
    return b;
}

// Weather, snow and water records are built with little more than a tick. Their owners may well
// refuse them, which is fine here: the tests ask only whether a record got past the stale check.
qp::WeatherSnapshot weather_at(std::uint64_t tick) {
    qp::WeatherSnapshot w;
    w.state = qp::WeatherState::initial(1, 1, {});
    w.state.tick = tick;
    return w;
}

qp::SnowSurfaceFrame snow_at(std::uint64_t tick) {
    qp::SnowSurfaceFrame f;
    f.tick = tick;
    return f;
}

qp::ColumnWaterUpdate water_at(std::uint64_t tick) {
    qp::ColumnWaterUpdate u;
    u.tick = tick;
    return u;
}

/// How many of the weather, snow and water records reached their owners: each either counts or
/// prints its refusal.
struct Reached {
    std::size_t weather, snow, water;
};
Reached reached(const Harness& h) {
    // A record dropped as stale leaves neither a count nor a line, so a sum of zero means it never
    // reached its owner. Snow is observed through its refusal line alone.
    return {h.counters->weather_snapshots_received.load() + h.lines_starting("rejected weather state: "),
            h.lines_starting("rejected snow frame: "),
            h.counters->water_keyframes_received.load() + h.counters->water_delta_frames_received.load() +
                h.lines_starting("rejected column water update: ")};
}

} // namespace

TEST(ControlApplier, WorldResetAtTickTSetsTheStaleFloors) {
    constexpr std::uint64_t T = 1000;
    Harness h;
    // The reset is queued first because the floors it sets apply to the records behind it. With T
    // at 1000, weather and snow at 1000 are dropped, water at 1000 passes and water at 999 is
    // dropped.
    h.receivers = body_receiver(small_world(T));
    h.push(reset_begin(T, 1));
    h.push(weather_at(T));
    h.push(snow_at(T));
    h.push(water_at(T));
    h.push(water_at(T - 1));
    h.run();
    EXPECT_EQ(h.counters->world_resets_installed.load(), 1u);
    EXPECT_EQ(h.counters->baseline_transfer_failures.load(), 0u);
    EXPECT_EQ(h.floors, (ControlApplier::StaleFloors{T, T, T + 1}));
    EXPECT_EQ(h.replica.latest_tick(), T);
    auto r = reached(h);
    EXPECT_EQ(r.weather, 0u);
    EXPECT_EQ(r.snow, 0u);
    EXPECT_EQ(r.water, 1u);  // the one at T; the one below it is dropped

    // One tick later both weather and snow get through, which pins their boundary from the other
    // side.
    Harness next;
    next.receivers = body_receiver(small_world(T));
    next.push(reset_begin(T, 1));
    next.push(weather_at(T + 1));
    next.push(snow_at(T + 1));
    next.run();
    auto r2 = reached(next);
    EXPECT_EQ(r2.weather, 1u);
    EXPECT_EQ(r2.snow, 1u);
}

TEST(ControlApplier, FailedWorldResetsPrintTheirTextAndLeaveTheFloors) {
    struct Case {
        qp::BaselineBegin begin;
        std::optional<qp::BaselineWorld> body;
        std::string text;
    };
    // The two region cases carry no body. Were the regions not checked before the receive, the
    // text would be that of a failed body and not the one expected here.
    auto many_regions = reset_begin(50, 2);
    many_regions.regions.assign(8193, qp::BaselineRegion{1, {0, 0, 0}, {0, 0, 0}, 0});
    auto inverted = reset_begin(50, 3);
    // The minimum y of 5 lies above the maximum of 4; the other axes are equal, which is allowed
    // for a region one brick thick.
    inverted.regions.push_back({1, {0, 5, 0}, {0, 4, 0}, 0});
    std::vector<Case> cases;
    // Versions 6 and 0 come with a usable body, so the version alone can be the reason for the
    // refusal.
    cases.push_back({reset_begin(50, 6), small_world(50), "unsupported baseline world version 6"});
    cases.push_back({reset_begin(50, 0), small_world(50), "unsupported baseline world version 0"});
    cases.push_back({reset_begin(50, 1), std::nullopt, "legacy baseline failed to assemble / verify"});
    cases.push_back({many_regions, std::nullopt, "BaselineBegin.regions"});
    cases.push_back({inverted, std::nullopt, "baseline region min exceeds max"});
    for (const auto& c : cases) {
        Harness h;
        // A failed reset must leave the replica as it was, so the volume count is taken before the
        // run and compared afterwards.
        const auto volumes_before = h.replica.volumes().size();
        bool streamed_called = false;
        h.receivers = body_receiver(c.body);
        // This receiver is there only to record a call. None of the cases may reach the streamed
        // path, neither the unsupported versions nor those that use a plain body.
        h.receivers.streamed = [&streamed_called](SessionLink&, const qp::BaselineBegin&, std::uint64_t, std::uint64_t,
                                                  quarn_replica::VolumeMap)
            -> asio::awaitable<std::expected<StreamedBaseline, BulkBaselineError>> {
            streamed_called = true;
            co_return std::unexpected(BulkBaselineError{BulkBaselineError::ClosedBeforeEnd{}});
        };
        h.push(c.begin);
        h.run();
        ASSERT_EQ(h.lines.size(), 1u) << c.text;
        EXPECT_TRUE(h.lines[0].starts_with("world reset could not be installed: ")) << h.lines[0];
        EXPECT_NE(h.lines[0].find(c.text), std::string::npos) << h.lines[0];
        EXPECT_FALSE(streamed_called) << c.text;
        EXPECT_EQ(h.counters->baseline_transfer_failures.load(), 1u);
        EXPECT_EQ(h.counters->world_resets_installed.load(), 0u);
        // Floors still at their defaults mean that records of the current world keep flowing after
        // a reset that did not happen.
        EXPECT_EQ(h.floors, ControlApplier::StaleFloors{});
        EXPECT_EQ(h.replica.volumes().size(), volumes_before);
    }
}

TEST(ControlApplier, StreamedResetInstallsOnlyWhenItsEndMatches) {
    struct Case {
        int transfer_off, stamp_off;
        bool hash_matches, installs;
    };
    // Each failing case breaks one of the three things that must match: the transfer id, the end
    // stamp or the chained hash.
    const Case cases[] = {
        {0, 0, true, true}, {1, 0, true, false}, {0, 1, true, false}, {0, 0, false, false}};
    for (const auto& c : cases) {
        Harness h;
        auto begin = reset_begin(70, 5);
        begin.end_stamp = 33;
        h.receivers.streamed = [c](SessionLink&, const qp::BaselineBegin& b, std::uint64_t budget, std::uint64_t,
                                   quarn_replica::VolumeMap volumes)
            -> asio::awaitable<std::expected<StreamedBaseline, BulkBaselineError>> {
            // Non-fatal checks are used inside the coroutine because the fatal ones expand to a
            // plain return, which a coroutine may not contain.
            EXPECT_EQ(budget, 256ull << 20);
            EXPECT_FALSE(volumes.empty());  // the copy of the replica's map
            StreamedBaseline s{ReceivedBaseline{ReceivedBaseline::Decoded{small_world(70)}}, {}, {}};
            s.end.transfer_id = b.transfer_id + c.transfer_off;
            s.end.end_stamp = b.end_stamp + c.stamp_off;
            // Both hashes start out equal, so their first byte decides the case: 5 against 5
            // matches, 5 against 6 does not.
            s.end.baseline_hash[0] = 5;
            s.chained_hash[0] = c.hash_matches ? 5 : 6;
            co_return s;
        };
        h.push(begin);
        h.run();
        // The receive itself succeeds in all four cases, so a refusal comes from the applier's own
        // comparison of the end record.
        EXPECT_EQ(h.counters->world_resets_installed.load(), c.installs ? 1u : 0u);
        if (c.installs) {
            EXPECT_TRUE(h.lines.empty());
            // A world of version 5 leaves its catalogue pending.
            EXPECT_EQ(h.replica.catalogue_pending(), begin.transfer_id);
            EXPECT_TRUE(h.pending->state.has_value());
        } else {
            EXPECT_EQ(h.lines,
                      (std::vector<std::string>{"world reset could not be installed: baseline end / chained hash mismatch"}));
        }
    }
}

TEST(ControlApplier, AFailedStreamedResetPrintsTheReceiveFailureWhole) {
    struct Case {
        // With no failure the receiver is left unset, and the applier has to report that instead
        // of calling an empty function.
        std::optional<BulkBaselineError> failure;  // none: no streamed receive at all
        std::string line;
    };
    const Case cases[] = {
        {std::nullopt, "world reset could not be installed: streamed baseline receive is not available"},
        {BulkBaselineError{BulkBaselineError::ClosedBeforeEnd{}},
         "world reset could not be installed: connection closed before baseline end"},
        {BulkBaselineError{BulkBaselineError::HeldOverCap{7}},
         "world reset could not be installed: more than 7 control records arrived during the baseline transfer (the "
         "cap of its byte budget)"},
    };
    for (const auto& c : cases) {
        Harness h;
        if (c.failure)
            h.receivers.streamed = [&c](SessionLink&, const qp::BaselineBegin&, std::uint64_t, std::uint64_t,
                                        quarn_replica::VolumeMap)
                -> asio::awaitable<std::expected<StreamedBaseline, BulkBaselineError>> {
                co_return std::unexpected(*c.failure);
            };
        // Version 4 is received by streaming, unlike version 1 in the tests above, which uses the
        // body receiver.
        h.push(reset_begin(70, 4));
        h.run();
        EXPECT_EQ(h.lines, std::vector<std::string>{c.line});
        EXPECT_EQ(h.counters->baseline_transfer_failures.load(), 1u);
        EXPECT_EQ(h.counters->world_resets_installed.load(), 0u);
    }
}

TEST(ControlApplier, RecordsHeldDuringABodyReceiveReachTheApplierAfterIt) {
    Harness h;
    // The body receive reads the channel while it waits for its end and holds what is not its own.
    h.receivers.body = [](SessionLink& link, std::uint64_t) -> asio::awaitable<std::optional<qp::BaselineWorld>> {
        auto item = co_await link.recv();
        // The pointer is null for an item that is not a record, such as the end of the channel,
        // and then there is nothing to hold.
        if (auto* r = item.record_ptr())
            hold_incoming_record(link, std::move(*r));
        co_return small_world(10);
    };
    // The body takes probe 3 off the channel while probe 4 stays queued. Answers in the order 3, 4
    // show that holding a record does not let later ones overtake it.
    h.push(reset_begin(10, 1));
    h.push(qp::ControlProbe{3, false});
    h.push(qp::ControlProbe{4, false});
    h.run();
    EXPECT_EQ(h.counters->world_resets_installed.load(), 1u);
    // The held record is handled after the body, before the channel is read again.
    auto probes = h.sent_of<qp::ControlProbe>();
    ASSERT_EQ(probes.size(), 2u);
    EXPECT_EQ(probes[0].probe_id, 3u);
    EXPECT_EQ(probes[1].probe_id, 4u);
    // A record left in the held list would never be handled, since the channel has already ended.
    EXPECT_EQ(h.link->held_count(), 0u);
}

TEST(ControlApplier, RepairPatchesApplyOrSayWhyNot) {
    Harness h;
    qp::BaselineWorld patch;
    patch.volumes.push_back({kTerrain.value, 0, {}, std::nullopt, {uniform_brick_at({1, 0, 0}, kStone)}});
    qp::BaselineWorld bad;
    bad.volumes.push_back({77, 0, {}, std::nullopt, {uniform_brick_at({0, 0, 0}, kStone)}});
    // The three bodies are served in order: one that applies, one for an unknown volume and one
    // that never arrives. The shared pointer makes all copies of the receiver draw from the same
    // list.
    auto bodies = std::make_shared<std::vector<std::optional<qp::BaselineWorld>>>(
        std::vector<std::optional<qp::BaselineWorld>>{patch, bad, std::nullopt});
    h.receivers.body = [bodies](SessionLink&, std::uint64_t) -> asio::awaitable<std::optional<qp::BaselineWorld>> {
        // Takes the front without checking for an empty list, so the number of begins pushed must
        // not exceed the number of bodies.
        auto next = bodies->front();
        bodies->erase(bodies->begin());
        co_return next;
    };
    for (int i = 0; i < 3; ++i) {
        qp::BaselineBegin b;
        b.transfer_id = 20 + i;
        h.push(b);
    }
    h.run();
    // The three outcomes are kept apart: a patch that applies is counted, a refused one prints a
    // line without counting as a transfer failure, and a missing body counts as a failure without
    // printing.
    EXPECT_EQ(h.counters->repairs_applied.load(), 1u);
    EXPECT_EQ(h.counters->baseline_transfer_failures.load(), 1u);  // the body that never came
    EXPECT_EQ(h.lines, (std::vector<std::string>{"repair patch refused: repair patch names volume 77 the replica "
                                                 "does not hold"}));
    // The stages of both received patches are in the profile's periodic report.
    for (const char* stage : {"patch.receive", "patch.lock_and_apply", "patch.retry_held"}) {
        ASSERT_TRUE(h.stages.contains(stage)) << stage;
        EXPECT_EQ(h.stages.at(stage).count, 2u) << stage;
    }
}

namespace {

/// The window side that keeps every vegetation visual it is handed.
struct VegetationWindow : ApplierWindow {
    // Visuals stay in the order they were handed over, so an index corresponds to the frames that
    // were accepted and not to those sent.
    std::vector<std::shared_ptr<const quarn_ecology::living::VegetationVisual>> visuals;
    void set_progression_response(const qp::ProgressionResponse&) override {}
    void set_admin_status(const qp::AdminStatus&) override {}
    void set_vegetation_visual(std::shared_ptr<const quarn_ecology::living::VegetationVisual> v) override {
        visuals.push_back(std::move(v));
    }
    void update_water_tile(std::int32_t, std::int32_t, std::uint8_t, const std::vector<qp::ColumnWaterSpan>&,
                           bool) override {}
    void push_game_event(std::uint32_t, std::uint16_t) override {}
    void clear_for_world_reset() override {}
};

/// A vegetation frame of `plants` small organisms (ids below 128) written byte by byte: schema 10,
/// clock 0, the season, seed 0, no species, the organisms, no cover species, the cover field, no
/// disturbed columns; `pad` trailing bytes make it longer without changing it.
std::vector<std::uint8_t> vegetation_frame(std::uint8_t season, std::uint8_t plants, std::uint8_t side,
                                           std::vector<std::uint8_t> cover, std::size_t pad = 0) {
    // Counts and ids are written as single bytes, which works only while they stay below 128; the
    // same holds for the length of the cover field further down.
    std::vector<std::uint8_t> f{0x0A, 0, season, 0, 0, plants};
    for (std::uint8_t i = 1; i <= plants; ++i)
        f.insert(f.end(), {i, 1, 0, 0, 0, 1, 0});  // id, species 1, root (0, 0, 0), vitality 1, no cells
    f.insert(f.end(), {0, side, static_cast<std::uint8_t>(cover.size())});
    f.insert(f.end(), cover.begin(), cover.end());
    f.push_back(0);
    // The padding is part of the bytes that are hashed and chunked, but decoding ignores it. With
    // 3 plants, 8 cover bytes and 60,000 of padding the frame has 6 + 21 + 3 + 8 + 1 + 60,000 =
    // 60,039 bytes.
    f.resize(f.size() + pad, 0xEE);
    return f;
}

/// The frame cut into keyframe chunks of the record's size.
std::vector<qp::VegetationSnapshot> vegetation_chunks(std::uint64_t keyframe, const std::vector<std::uint8_t>& frame) {
    // The hash covers the whole frame and is repeated in each chunk, so a frame altered before
    // this call still passes the checksum.
    const auto hash = quarn_core::blake3(frame);
    // Rounds up, so a partly filled last chunk is counted: with chunks of 10 bytes, 25 bytes would
    // need (25 + 9) / 10 = 3.
    const std::size_t n = (frame.size() + qp::kVegetationChunkBytes - 1) / qp::kVegetationChunkBytes;
    std::vector<qp::VegetationSnapshot> out;
    for (std::size_t i = 0; i < n; ++i) {
        qp::VegetationSnapshot c;
        c.keyframe_id = keyframe;
        c.chunk_index = static_cast<std::uint16_t>(i);
        c.chunk_count = static_cast<std::uint16_t>(n);
        std::copy(hash.begin(), hash.end(), c.keyframe_hash.begin());
        const auto begin = frame.begin() + static_cast<std::ptrdiff_t>(i * qp::kVegetationChunkBytes);
        // The last chunk takes only what remains, which keeps the end iterator within the frame.
        c.payload.assign(begin, begin + static_cast<std::ptrdiff_t>(
                                            std::min(qp::kVegetationChunkBytes, frame.size() - i * qp::kVegetationChunkBytes)));
        out.push_back(std::move(c));
    }
    return out;
}

void push_frame(Harness& h, std::uint64_t keyframe, const std::vector<std::uint8_t>& frame) {
    for (auto& c : vegetation_chunks(keyframe, frame))
        h.push(std::move(c));
}

} // namespace

TEST(ControlApplier, VegetationFramesAreDecodedCountedAndPublishedWithTheRememberedCoverField) {
    Harness h;
    auto window = std::make_shared<VegetationWindow>();
    h.window = window;
    const std::vector<std::uint8_t> cover{4, 3, 4, 12, 4, 40, 4, 0};
    push_frame(h, 1, vegetation_frame(1, 3, 2, cover, 60'000));  // two chunks
    // A side of 0 with no cover bytes means that the frame brings no field of its own.
    push_frame(h, 2, vegetation_frame(3, 5, 0, {}));
    h.run();
    EXPECT_TRUE(h.lines.empty());
    ASSERT_EQ(window->visuals.size(), 2u);
    EXPECT_EQ(window->visuals[0]->plant_count(), 3u);
    EXPECT_EQ(window->visuals[0]->season, quarn_ecology::living::SeasonOfYear::Summer);
    const quarn_ecology::cover::EncodedCoverField field{2, cover};
    EXPECT_EQ(window->visuals[0]->cover_field, field);
    // The second frame carried no field: it draws with the first one's.
    EXPECT_EQ(window->visuals[1]->plant_count(), 5u);
    EXPECT_EQ(window->visuals[1]->cover_field, field);
    EXPECT_EQ(h.remembered_cover, field);
    EXPECT_EQ(h.counters->vegetation_keyframes_received.load(), 2u);
    // Plants and season describe the latest frame. The count is 5, not the sum 8 of both frames.
    EXPECT_EQ(h.counters->vegetation_plants_received.load(), 5u);
    EXPECT_EQ(h.counters->vegetation_season_received.load(), 3u);
}

TEST(ControlApplier, RefusedVegetationFramesPrintTheirTextAndKeepThePreviousFrame) {
    struct Case {
        const char* name;
        std::vector<qp::VegetationSnapshot> chunks;
        std::string line;
    };
    // The schema byte is changed before chunking, so the hash fits and the decoder has to refuse
    // the frame. The checksum case is changed after chunking for the opposite reason.
    auto schema_nine = vegetation_frame(0, 1, 0, {});
    schema_nine[0] = 9;
    auto bad_hash = vegetation_chunks(5, vegetation_frame(0, 1, 0, {}));
    bad_hash[0].keyframe_hash[0] ^= 1;
    auto empty_payload = vegetation_chunks(5, vegetation_frame(0, 1, 0, {}));
    // An empty payload breaks a rule of the record itself, so its text differs from that of a
    // frame which was assembled and then refused.
    empty_payload[0].payload.clear();
    const std::vector<Case> cases{
        {"schema 9", vegetation_chunks(5, schema_nine), "rejected vegetation frame: visual schema/limits"},
        {"season 4", vegetation_chunks(5, vegetation_frame(4, 1, 0, {})),
         "rejected vegetation frame: A value broke a rule of its type while deserializing"},
        {"checksum", bad_hash, "rejected vegetation frame: vegetation checksum"},
        {"chunk rules", empty_payload,
         "rejected vegetation frame: record is internally inconsistent: invalid vegetation chunk"},
    };
    for (const auto& c : cases) {
        Harness h;
        auto window = std::make_shared<VegetationWindow>();
        h.window = window;
        // A good frame goes first, so that the checks below can show that its counters, its visual
        // and its cover field outlive the refusal.
        push_frame(h, 1, vegetation_frame(2, 4, 1, {1, 7, 1, 1, 1, 1, 1, 0}));
        for (auto chunk : c.chunks)
            h.push(std::move(chunk));
        h.run();
        EXPECT_EQ(h.lines, std::vector<std::string>{c.line}) << c.name;
        ASSERT_EQ(window->visuals.size(), 1u) << c.name;
        EXPECT_EQ(h.counters->vegetation_keyframes_received.load(), 1u) << c.name;
        EXPECT_EQ(h.counters->vegetation_plants_received.load(), 4u) << c.name;
        EXPECT_EQ(h.counters->vegetation_season_received.load(), 2u) << c.name;
        // The good frame had a side of 1 and the refused ones have 0, so a field overwritten by a
        // refused frame would show here.
        EXPECT_EQ(h.remembered_cover.side, 1u) << c.name;
    }
}

TEST(ControlApplier, HeadlessVegetationFramesAreCountedAndDropped) {
    // No window is set, so no visual can be published; counting and remembering the cover field
    // still have to happen.
    Harness h;
    push_frame(h, 1, vegetation_frame(2, 6, 1, {1, 7, 1, 1, 1, 1, 1, 0}));
    h.run();
    EXPECT_TRUE(h.lines.empty());
    EXPECT_EQ(h.counters->vegetation_keyframes_received.load(), 1u);
    EXPECT_EQ(h.counters->vegetation_plants_received.load(), 6u);
    EXPECT_EQ(h.remembered_cover.side, 1u);
}

TEST(ControlApplier, WorldResetForgetsTheRememberedCoverFieldAndThePartKeyframe) {
    Harness h;
    auto window = std::make_shared<VegetationWindow>();
    h.window = window;
    h.receivers = body_receiver(small_world(40));
    push_frame(h, 1, vegetation_frame(1, 2, 1, {1, 7, 1, 1, 1, 1, 1, 0}));
    // The padding forces a second chunk, so the reset can be placed between the two halves of
    // keyframe 2.
    auto split = vegetation_chunks(2, vegetation_frame(1, 2, 0, {}, 60'000));
    h.push(split[0]);
    h.push(reset_begin(40, 1));
    h.push(split[1]);  // its first half went with the old world
    // A whole frame without a cover field follows. Before the reset it would have been drawn with
    // the field of keyframe 1; now it must get an empty one.
    push_frame(h, 3, vegetation_frame(1, 2, 0, {}));
    h.run();
    EXPECT_EQ(h.counters->world_resets_installed.load(), 1u);
    EXPECT_EQ(h.lines, std::vector<std::string>{"rejected vegetation frame: inconsistent vegetation keyframe"});
    ASSERT_EQ(window->visuals.size(), 2u);
    EXPECT_EQ(window->visuals[0]->cover_field.side, 1u);
    EXPECT_EQ(window->visuals[1]->cover_field, quarn_ecology::cover::EncodedCoverField{});
    EXPECT_EQ(h.remembered_cover, quarn_ecology::cover::EncodedCoverField{});
    // The orphaned second half must not start a new keyframe that waits for a first half.
    EXPECT_FALSE(h.vegetation_in_progress);
}

TEST(ControlApplier, CatalogueChunkForAnotherCatalogueIsIgnored) {
    Harness h;
    h.pending->state.emplace();
    // The slot waits for catalogue 8 and the chunk belongs to 7. Such a chunk is dropped before it
    // is counted or acknowledged, and the slot keeps waiting.
    h.pending->state->catalogue_id = 8;
    qp::CatalogueChunk chunk;
    chunk.transfer = 7;
    chunk.payload = {1, 2, 3};
    h.push(chunk);
    h.run();
    EXPECT_TRUE(h.sent->empty());
    EXPECT_TRUE(h.lines.empty());
    EXPECT_EQ(h.counters->catalogue_compressed_bytes.load(), 0u);
    EXPECT_TRUE(h.pending->state.has_value());
}

namespace {

namespace tf = quarn_client::net::testing;
using quarn_voxel::BrickCoord;

/// Digest-only bricks with hashes that do not compress, so that segments are long: segment s holds
/// rows y 0..rows-1 of x -64..64 in the brick layer z = s + 2, clear of the fixture's bricks.
std::vector<std::vector<qp::BaselineBrick>> catalogue_segments(std::size_t segments, std::int64_t rows) {
    // The fixed seed gives the same hashes on each run, so the segment lengths that later tests
    // rely on do not vary.
    std::uint64_t state = 0;
    std::vector<std::vector<qp::BaselineBrick>> out(segments);
    for (std::size_t s = 0; s < segments; ++s)
        for (std::int64_t y = 0; y < rows; ++y)
            for (std::int64_t x = -64; x <= 64; ++x) {
                // Both ends of the x range are included, which gives 129 bricks a row; with 7 rows
                // a segment holds 903.
                qp::BrickPayload::Digest d;
                for (auto& b : d.hash.bytes)
                    b = static_cast<std::uint8_t>(quarn_core::splitmix_next(state) >> 56);
                d.solid_cells = 7;
                out[s].push_back({BrickCoord{x, y, static_cast<std::int64_t>(s) + 2}, 3, true, qp::BrickPayload{d}});
            }
    return out;
}

/// The catalogue's chunks as the server cuts them: 32,768 payload bytes each but the last.
std::vector<qp::CatalogueChunk> catalogue_chunks(std::uint64_t id, const tf::TestStream& stream, bool delta = false,
                                                 std::optional<std::uint32_t> resume = std::nullopt) {
    const auto hash = tf::chained(stream);
    // Rounds up to whole chunks: a stream of 70,000 bytes gives 3, with payloads of 32,768, 32,768
    // and 4,464 bytes.
    const std::size_t n = (stream.bytes.size() + CATALOGUE_CHUNK_BYTES - 1) / CATALOGUE_CHUNK_BYTES;
    std::vector<qp::CatalogueChunk> out;
    for (std::size_t i = 0; i < n; ++i) {
        qp::CatalogueChunk c;
        c.transfer = id;
        c.index = static_cast<std::uint32_t>(i);
        c.count = static_cast<std::uint32_t>(n);
        // The delta flag and resume basis belong to the header, so they are the same on all
        // chunks; an assembly refuses chunks that differ in them.
        c.delta = delta;
        c.resume_basis = resume;
        std::copy(hash.begin(), hash.end(), c.catalogue_hash.begin());
        const std::size_t from = i * CATALOGUE_CHUNK_BYTES;
        const std::size_t to = std::min<std::size_t>(from + CATALOGUE_CHUNK_BYTES, stream.bytes.size());
        c.payload.assign(stream.bytes.begin() + static_cast<std::ptrdiff_t>(from),
                         stream.bytes.begin() + static_cast<std::ptrdiff_t>(to));
        out.push_back(std::move(c));
    }
    return out;
}

/// Marks catalogue `id` pending as an install of a regional baseline leaves it.
void expect_catalogue(Harness& h, std::uint64_t id) {
    // The replica and the slot must name the same id. The replica's mark makes transactions wait,
    // while the slot is what accepts the chunks.
    h.replica.mark_catalogue_pending(id);
    h.pending->state.emplace();
    h.pending->state->catalogue_id = id;
    h.pending->state->assembly.emplace(id, 0);
    // The completion time is measured from here, so it has to be set before the chunks are
    // handled.
    h.pending->state->started = std::chrono::steady_clock::now();
}

std::size_t retained_terrain_digests(const quarn_replica::Replica& replica) {
    auto it = replica.retained_digests().find(replica.terrain_volume_id());
    // A volume with no retained digests has no entry at all, which counts as zero.
    return it == replica.retained_digests().end() ? 0 : it->second.sorted_entries().size();
}

std::vector<std::uint32_t> acked_indices(const Harness& h) {
    std::vector<std::uint32_t> out;
    for (const auto& ack : h.sent_of<qp::CatalogueAck>())
        out.push_back(ack.chunk);
    return out;
}

} // namespace

TEST(ControlApplier, WholeCatalogueIsAssembledAcknowledgedAndMergedThenHeldTransactionsReplay) {
    const auto stream = tf::make_stream(catalogue_segments(3, 7));
    const auto chunks = catalogue_chunks(44, stream);
    ASSERT_GE(chunks.size(), 3u);
    // The digests the merge leaves, taken from a run without the transaction, give the world the
    // server hashes the transaction's result against.
    quarn_voxel::RetainedDigests merged;
    {
        Harness plain;
        expect_catalogue(plain, 44);
        for (const auto& c : chunks)
            plain.push(c);
        plain.run();
        ASSERT_TRUE(plain.replica.retained_digests().contains(kTerrain));
        merged = plain.replica.retained_digests().at(kTerrain);
    }
    EXPECT_EQ(merged.sorted_entries().size(), 3u * 7u * 129u);
    // This is a corner of the last segment: layer 2 + 2 = 4, last row 6, lowest x. Finding it
    // shows that the final chunk was merged as well.
    EXPECT_TRUE(merged.contains(BrickCoord{-64, 6, 4}));

    LogCapture logs;
    Harness h;
    expect_catalogue(h, 44);
    FakeServer server;
    auto tx = server.brush({4, 4, 4}, 2, 0);
    // The transaction is verified after the merge, when the terrain's digest also covers the
    // catalogue's bricks. The result hash is therefore recomputed over the server's terrain
    // together with the merged digests; without them the replay would not match.
    tx.result_hashes[0].digest = quarn_replica::testing::digest_of(server.terrain, 0, merged);
    h.push(tx);  // held while the catalogue is pending
    std::uint64_t bytes = 0;
    for (const auto& c : chunks) {
        bytes += c.payload.size();
        h.push(c);
    }
    // Pushing only queues records, so this is still the stamp of the untouched replica.
    const auto stamp_before = h.replica.change_stamp();
    h.run();
    EXPECT_EQ(h.lines, std::vector<std::string>{});
    std::vector<std::uint32_t> all(chunks.size());
    std::iota(all.begin(), all.end(), 0u);
    // Acknowledgements come one per chunk and in order, the last chunk included.
    EXPECT_EQ(acked_indices(h), all);
    for (const auto& ack : h.sent_of<qp::CatalogueAck>())
        EXPECT_EQ(ack.transfer, 44u);
    EXPECT_EQ(h.counters->catalogue_compressed_bytes.load(), bytes);
    // A finished catalogue records at least 1 ms even when the run is faster, so that 0 can mean
    // it did not complete.
    EXPECT_GE(h.counters->catalogue_complete_ms.load(), 1u);
    EXPECT_EQ(h.counters->baseline_transfer_failures.load(), 0u);
    EXPECT_FALSE(h.replica.catalogue_pending());
    // Completion clears both marks, the replica's and the slot's; one left behind would keep
    // transactions waiting or chunks accepted.
    EXPECT_FALSE(h.pending->state);
    EXPECT_NE(h.replica.change_stamp(), stamp_before);
    EXPECT_EQ(retained_terrain_digests(h.replica), merged.sorted_entries().size());
    // The transaction that waited for the catalogue is replayed, applied and reported.
    EXPECT_EQ(logs.count("terrain catalogue complete"), 1u);
    EXPECT_EQ(logs.count("replayed=1"), 1u);
    EXPECT_EQ(h.counters->transactions_applied.load(), 1u);
    EXPECT_EQ(h.replica.applied_transactions().count(tx.id), 1u);
}

TEST(ControlApplier, RefusedOrUnmergeableCataloguesSayWhyAndEmptyTheSlot) {
    const auto stream = tf::make_stream(catalogue_segments(3, 7));
    struct Case {
        const char* name;
        std::vector<qp::CatalogueChunk> chunks;
        std::string line;
        std::size_t acks;
    };
    auto base = catalogue_chunks(44, stream);
    ASSERT_GE(base.size(), 3u);
    auto skipped = base;
    skipped.erase(skipped.begin() + 1);  // a gap
    auto disagreeing = base;
    disagreeing[1].catalogue_hash[0] ^= 1;
    auto wrong_hash = base;
    // Changing the hash in all chunks keeps the headers in agreement, so the refusal comes at the
    // last chunk and not at the second.
    for (auto& c : wrong_hash)
        c.catalogue_hash[5] ^= 1;
    auto delta = catalogue_chunks(44, stream, true);
    // The acknowledgement counts show where each case stops. A gap or a changed header fails at
    // the second chunk, after 1 acknowledgement; a wrong hash fails at the last, which goes
    // unacknowledged; a delta assembles in full and fails only in the merge, so all its chunks are
    // acknowledged.
    const std::vector<Case> cases{
        {"gap", skipped, "terrain catalogue refused: catalogue chunk 2 arrived where 1 was expected", 1},
        {"header", disagreeing, "terrain catalogue refused: catalogue chunks disagree on their header", 1},
        {"declared hash", wrong_hash,
         "terrain catalogue refused: the assembled catalogue does not match its declared hash", base.size() - 1},
        {"delta without its base", delta,
         "terrain catalogue could not be merged: a delta catalogue arrived without the catalogue it builds on",
         base.size()},
    };
    for (const auto& c : cases) {
        Harness h;
        expect_catalogue(h, 44);
        for (const auto& chunk : c.chunks)
            h.push(chunk);
        h.run();
        // Exactly one line is expected although more chunks may follow the refused one: the
        // emptied slot makes the applier ignore them.
        EXPECT_EQ(h.lines, std::vector<std::string>{c.line}) << c.name;
        EXPECT_EQ(acked_indices(h).size(), c.acks) << c.name;
        EXPECT_EQ(h.counters->baseline_transfer_failures.load(), 1u) << c.name;
        EXPECT_EQ(h.counters->catalogue_complete_ms.load(), 0u) << c.name;
        EXPECT_FALSE(h.pending->state) << c.name;  // later chunks find nothing pending
        EXPECT_EQ(retained_terrain_digests(h.replica), 0u) << c.name;
        // The replica stays marked as pending, since no digests were merged that could complete
        // its terrain.
        EXPECT_TRUE(h.replica.catalogue_pending()) << c.name;
    }
}

namespace {

/// A world reset to a regional baseline (catalogue to follow) whose streamed receive succeeds.
TransferReceivers regional_reset_receiver() {
    TransferReceivers r;
    r.streamed = [](SessionLink&, const qp::BaselineBegin& b, std::uint64_t, std::uint64_t, quarn_replica::VolumeMap)
        -> asio::awaitable<std::expected<StreamedBaseline, BulkBaselineError>> {
        StreamedBaseline s{ReceivedBaseline{ReceivedBaseline::Decoded{small_world(b.tick)}}, {}, {}};
        // The end record repeats the id and stamp of the begin and its hash equals the chained
        // one, so the applier's comparison passes and the reset installs.
        s.end.transfer_id = b.transfer_id;
        s.end.end_stamp = b.end_stamp;
        s.chained_hash = s.end.baseline_hash;
        co_return s;
    };
    return r;
}

} // namespace

TEST(ControlApplier, ResumedCatalogueAfterAWorldResetBuildsOnTheSegmentsWhollyReceived) {
    // The first catalogue: four long segments; two chunks hold the first two wholly, one only the
    // first.
    const auto segments = catalogue_segments(4, 7);
    const auto first = tf::make_stream(segments);
    // These conditions fix what a chunk count covers: segment 0 ends within the first chunk,
    // segment 1 within the second, and segment 2 only after both. If the segment sizes change, the
    // cases below lose their meaning.
    ASSERT_LE(first.segment_ends[0], CATALOGUE_CHUNK_BYTES);
    ASSERT_GT(first.segment_ends[1], CATALOGUE_CHUNK_BYTES);
    ASSERT_LE(first.segment_ends[1], 2 * CATALOGUE_CHUNK_BYTES);
    ASSERT_GT(first.segment_ends[2], 2 * CATALOGUE_CHUNK_BYTES);
    const auto first_chunks = catalogue_chunks(44, first);
    // The resumed one carries the bricks of the later segments only.
    const auto rest = tf::make_stream({segments[2], segments[3]});
    const std::size_t per_segment = segments[0].size();

    struct Case {
        std::uint32_t resume;
        std::vector<std::string> lines;
        std::size_t retained;
    };
    // The resumed catalogue always adds two segments of 903 bricks. With basis 2 the two kept ones
    // bring the total to 3,612, with basis 1 it is 2,709 and with basis 0 it is 1,806. Basis 3
    // exceeds the two chunks received and is refused.
    const Case cases[] = {
        {2, {}, 4 * per_segment},  // both received segments lie wholly within two chunks
        {1, {}, 3 * per_segment},  // only the first lies within one
        {0, {}, 2 * per_segment},  // nothing but the carried base
        {3, {"terrain catalogue refused: the server resumed from 3 catalogue chunks but this client processed 2"}, 0},
    };
    for (const auto& c : cases) {
        Harness h;
        expect_catalogue(h, 44);
        h.receivers = regional_reset_receiver();
        // Both chunks must be processed before the reset arrives, because the reset carries over
        // the ledger and chunk count reached so far.
        h.push(first_chunks[0]);
        h.push(first_chunks[1]);
        auto reset = reset_begin(90, 5);
        h.push(reset);
        // The new catalogue goes by the transfer id of the reset, and its chunk indices start
        // again at 0; the basis refers to chunks of the earlier catalogue.
        for (const auto& chunk : catalogue_chunks(reset.transfer_id, rest, true, c.resume))
            h.push(chunk);
        h.run();
        EXPECT_EQ(h.counters->world_resets_installed.load(), 1u) << c.resume;
        EXPECT_EQ(h.lines, c.lines) << c.resume;
        EXPECT_EQ(retained_terrain_digests(h.replica), c.retained) << c.resume;
        // The catalogue stays pending only in the refused case, the one where nothing is retained.
        EXPECT_EQ(h.replica.catalogue_pending().has_value(), c.retained == 0) << c.resume;
        EXPECT_FALSE(h.pending->state) << c.resume;
    }
}

TEST(ServerText, ControlCharactersAndBrokenBytesAreReplaced) {
    // This is U+FFFD, the Unicode replacement character, in UTF-8.
    const std::string r = "\xEF\xBF\xBD";
    struct Case {
        std::string in, out;
    };
    // A control character gives one replacement even when it takes two bytes, as U+009B does,
    // while malformed input gives one per bad byte: the overlong pair becomes two and the encoded
    // surrogate three. Only the escape byte of a colour sequence is replaced, so the rest stays as
    // text. The case with an embedded null passes its length of 5, since a plain literal would end
    // at the null.
    const Case cases[] = {
        {"plain text", "plain text"},
        {"a\tb\nc\rd", "a" + r + "b" + r + "c" + r + "d"},
        {"\x1b[31mred", r + "[31mred"},
        {std::string("nul\0x", 5), "nul" + r + "x"},
        {"del\x7f", "del" + r},
        {"c1\xC2\x9B", "c1" + r},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"bad\xC3", "bad" + r},
        {"\xC0\xAF", r + r},
        {"\xED\xA0\x80", r + r + r},
    };
    for (const auto& c : cases)
        EXPECT_EQ(printable_server_text(c.in), c.out) << c.in;
}
