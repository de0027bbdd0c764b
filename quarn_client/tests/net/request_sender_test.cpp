/*
 * Tests both senders of action requests over a fake link: the writer that plays scripted cuts when
 * their tick or deadline comes, and the sender that repeats requests the server turned away. They
 * share a table of requests in flight: the writer enters what it sends, and the retry sender looks
 * up an id there to find the request and its attempt counts. Retry messages reach that sender
 * through a queue, and closing the queue ends it. Counters, table and replica are shared with the
 * running coroutines, so the table and the replica are accessed under their mutexes.
 */
#include <quarn_client/net/request_sender.hpp>

#include <gtest/gtest.h>

#include <quarn_voxel/brick.hpp>

#include "fake_link.hpp"
#include "net_runtime.hpp"

namespace qn = quarn_client::net;
namespace qp = quarn_protocol;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

qn::ScriptedCut cut(std::uint64_t id, std::uint64_t tick, qn::CutTarget target = qn::CutTarget::Terrain) {
    qn::ScriptedCut c;
    c.request.request_id = id;
    c.request.brush.radius = 512;
    c.tick = tick;
    c.target = target;
    return c;
}

// Throws if the record is not an action request, which fails the test.
std::uint64_t request_id_of(const qp::ControlRecord& record) {
    return std::get<qp::ActionRequest>(record).request_id;
}

// The runtime is declared first and so destroyed last, after the link, table and watch that its
// coroutines use.
struct LinkFixture {
    quarn_client_test::NetRuntime rt;
    quarn_client_test::FakeLink fake;
    std::shared_ptr<qn::SessionCounters> counters = std::make_shared<qn::SessionCounters>();
    std::shared_ptr<qn::SharedReplica> replica =
        std::make_shared<qn::SharedReplica>(quarn_replica::Replica::create());
    std::shared_ptr<qn::InFlightRequests> in_flight = std::make_shared<qn::InFlightRequests>();
    std::pair<quarn_net::async::WatchSender<bool>, quarn_net::async::WatchReceiver<bool>> shutdown =
        quarn_net::async::make_watch(false);

    // Sorts the cuts before handing them over. A start in the past makes deadlines count as
    // already passed, which saves a test the real wait.
    std::future<void> start_writer(std::vector<qn::ScriptedCut> cuts, Clock::time_point start = Clock::now()) {
        return rt.spawn(qn::run_scripted_action_writer(fake.link, counters, replica, in_flight,
                                                       qn::sort_scripted_cuts(std::move(cuts)), start,
                                                       shutdown.second));
    }
};

TEST(RequestSender, RetryDelays) {
    // Jitters from the multiplicative hash, worked out by hand: id 0 -> 0, 1 -> 39, 2 -> 15, 7 -> 20.
    EXPECT_EQ(qn::throttle_jitter(0), 0ms);
    // Ids 1 and 2^40 + 1 share their low 32 bits but get 39 and 18 ms, so the high bits count too.
    EXPECT_EQ(qn::throttle_jitter(1), 39ms);
    EXPECT_EQ(qn::throttle_jitter(2), 15ms);
    EXPECT_EQ(qn::throttle_jitter(7), 20ms);
    EXPECT_EQ(qn::throttle_jitter(0x10000000001ull), 18ms);

    // Throttled waits double from 40 ms up to a cap of 320, and the id's jitter is added: for id 7
    // the first is 40 + 20 = 60 ms. After eight attempts there is no delay, which means give up;
    // 255 checks the top of the counter's range.
    const std::chrono::milliseconds throttled[] = {40ms, 80ms, 160ms, 320ms, 320ms, 320ms, 320ms, 320ms};
    for (std::uint8_t n = 0; n < 8; ++n)
        EXPECT_EQ(qn::retry_delay(7, false, n), throttled[n] + 20ms) << int(n);
    EXPECT_FALSE(qn::retry_delay(7, false, 8));
    EXPECT_FALSE(qn::retry_delay(7, false, 255));

    // Overloaded waits double from 100 ms with no jitter, and end after five attempts.
    const std::chrono::milliseconds overloaded[] = {100ms, 200ms, 400ms, 800ms, 1600ms};
    for (std::uint8_t n = 0; n < 5; ++n)
        EXPECT_EQ(qn::retry_delay(7, true, n), overloaded[n]) << int(n);
    EXPECT_FALSE(qn::retry_delay(7, true, 5));
}

TEST(RequestSender, WriterSendsCutsByTickInGivenOrder) {
    LinkFixture f;
    // Past all three ticks, so no cut has to wait and the sends show the sort order alone: by
    // tick, with 2 before 3 as given.
    f.counters->last_server_tick = 100;
    auto done = f.start_writer({cut(1, 30), cut(2, 10), cut(3, 10)});
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    const auto sent = f.fake.sent();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(request_id_of(sent[0].record), 2u);
    EXPECT_EQ(request_id_of(sent[1].record), 3u);
    EXPECT_EQ(request_id_of(sent[2].record), 1u);
    EXPECT_EQ(f.counters->actions_sent.load(), 3u);
    std::lock_guard lock(f.in_flight->mutex);
    // A sent request stays in the table, since the server may still turn it away and a retry needs
    // the record.
    EXPECT_EQ(f.in_flight->requests.size(), 3u);
    EXPECT_EQ(f.in_flight->requests.at(2).record, sent[0].record);
}

TEST(RequestSender, WriterWaitsForTheTickOrItsDeadline) {
    LinkFixture f;
    // Tick 10 with a silent server: due 160 ms after the script start.
    const auto start = Clock::now();
    // The test passes its own start, so the deadline of tick 10, 10 * 16 = 160 ms, can be measured
    // from the same instant.
    auto done = f.start_writer({cut(1, 10), cut(2, 40)}, start);
    auto first = f.fake.wait_for(1);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_GE(first[0].at - start, 160ms);
    // The server reaching tick 40 releases the second cut long before its 640 ms deadline.
    f.counters->observe_tick(40);
    const auto raised = Clock::now();
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    auto both = f.fake.sent();
    ASSERT_EQ(both.size(), 2u);
    // By its deadline the second cut would come about 640 - 160 = 480 ms after the first, so a
    // send within 400 ms of the tick shows that the tick released it.
    EXPECT_LT(both[1].at - raised, 400ms);
    EXPECT_EQ(request_id_of(both[1].record), 2u);
}

TEST(RequestSender, WriterForgetsARequestWhoseSendFails) {
    LinkFixture f;
    f.counters->last_server_tick = 5;
    f.fake.fail_sends(true);
    auto done = f.start_writer({cut(9, 1)});
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(f.counters->actions_sent.load(), 0u);
    std::lock_guard lock(f.in_flight->mutex);
    // The entry has to go when the send fails, as no reply can come for a request that did not
    // leave.
    EXPECT_TRUE(f.in_flight->requests.empty());
}

TEST(RequestSender, WriterStopsOnShutdown) {
    LinkFixture f;
    // At 16 ms a tick this cut is due after 1600 s, so ending within 5 s can only come from the
    // shutdown.
    auto done = f.start_writer({cut(1, 100000)});
    std::this_thread::sleep_for(20ms);
    f.shutdown.first.send(true);
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(f.fake.sent().empty());
}

// A body of id 5 owning volume 2 with one solid brick, with one motion sample.
void replicate_body(quarn_replica::Replica& replica) {
    // Volume 1 has no owner and volume 2 belongs to entity 5, so a cut aimed at a body has to pass
    // over the first. A failed ASSERT leaves just this helper, not the test that called it.
    qp::BaselineWorld world;
    world.volumes.push_back({1, 0, {}, std::nullopt, {{{0, 0, 0}, 1, false, qp::BrickPayload{qp::BrickPayload::Uniform{0}}}}});
    world.volumes.push_back({2, 0, qp::VolumeOwner{5}, std::nullopt,
                             {{{0, 0, 0}, 1, false, qp::BrickPayload{qp::BrickPayload::Uniform{3}}}}});
    const auto installed = replica.install_late_join_baseline(std::move(world));
    ASSERT_TRUE(installed) << installed.error().message();
    qp::MotionSnapshot sample;
    sample.entity = 5;
    ASSERT_TRUE(replica.record_body_motion(sample));
}

TEST(RequestSender, BodyCutAimsAtTheFirstReplicatedBody) {
    LinkFixture f;
    f.counters->last_server_tick = 50;
    auto done = f.start_writer({cut(4, 1, qn::CutTarget::Body)});
    // Tick 50 is past the cut's tick 1, so the missing body is all that holds it back.
    std::this_thread::sleep_for(30ms);
    EXPECT_TRUE(f.fake.sent().empty()) << "no body yet";
    {
        std::lock_guard lock(f.replica->mutex);
        replicate_body(f.replica->replica);
    }
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    const auto sent = f.fake.sent();
    ASSERT_EQ(sent.size(), 1u);
    const auto& request = std::get<qp::ActionRequest>(sent[0].record);
    EXPECT_EQ(request.target, (qp::ActionTarget{qp::ActionTarget::Body{5}}));
    // The counter holds the body's id plus one, 5 + 1 = 6, so that zero can mean that no body was
    // cut.
    EXPECT_EQ(f.counters->body_cut_target.load(), 6u);
    // 32768 is 32 * 32 * 32: the cells of volume 2's single uniform brick.
    EXPECT_EQ(f.counters->body_cut_solid_cells.load(), 32768u);
}

TEST(RequestSender, BodyCutWithoutABodyIsSkipped) {
    LinkFixture f;
    // A script that started long ago: the body cut's 3 s wait is over at once.
    auto done = f.start_writer({cut(4, 1, qn::CutTarget::Body), cut(5, 2)}, Clock::now() - 10s);
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    const auto sent = f.fake.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(request_id_of(sent[0].record), 5u);
    EXPECT_EQ(f.counters->body_cut_target.load(), 0u);
    EXPECT_EQ(f.counters->actions_sent.load(), 1u);
}

struct SenderFixture : LinkFixture {
    // Optional so that a test can destroy it. The constructor's own copy is gone when it returns,
    // so resetting this one closes the queue.
    std::optional<qn::ActionRetrySender> retries;
    std::future<void> done;

    SenderFixture() {
        auto [tx, rx] = qn::make_action_retry_queue();
        retries.emplace(tx);
        done = rt.spawn(qn::run_request_sender(std::move(rx), shutdown.second, in_flight, fake.link, counters));
    }
    // Enters a request as if it had been sent, with attempt counts set in advance, so a test can
    // start at the edge of a limit without going through the earlier retries.
    void register_request(std::uint64_t id, std::uint8_t throttled = 0, std::uint8_t overloaded = 0) {
        qp::ActionRequest request;
        request.request_id = id;
        std::lock_guard lock(in_flight->mutex);
        in_flight->requests[id] = qn::InFlightRequest{request, throttled, overloaded};
    }
};

TEST(RequestSender, ThrottledNineTimesIsResentEightTimes) {
    SenderFixture f;
    f.register_request(0); // jitter 0
    const std::chrono::milliseconds delays[] = {40ms, 80ms, 160ms, 320ms, 320ms, 320ms, 320ms, 320ms};
    // Each round asks for one retry and waits for its send before the next, so the attempt count
    // rises by one and the waits follow the table. Load can only lengthen a wait, so just the
    // lower bound is checked.
    for (std::size_t n = 0; n < 8; ++n) {
        const auto asked = Clock::now();
        ASSERT_TRUE(f.retries->send({0, false}));
        auto sent = f.fake.wait_for(n + 1);
        ASSERT_EQ(sent.size(), n + 1);
        EXPECT_GE(sent[n].at - asked, delays[n]) << n;
        EXPECT_EQ(request_id_of(sent[n].record), 0u);
    }
    EXPECT_EQ(f.counters->action_requests_rejected.load(), 0u);
    // The ninth message finds eight attempts used and is rejected, not sent. It was queued before
    // the sender is reset, so it is still handled before the closed queue ends the coroutine.
    ASSERT_TRUE(f.retries->send({0, false}));
    f.retries.reset();
    ASSERT_EQ(f.done.wait_for(5s), std::future_status::ready) << "the closed queue ends the sender";
    EXPECT_EQ(f.fake.sent().size(), 8u);
    EXPECT_EQ(f.counters->action_requests_rejected.load(), 1u);
    EXPECT_EQ(f.counters->reject_reasons(), std::vector<std::string>{"throttled: retries exhausted"});
}

TEST(RequestSender, OverloadedBacksOffAndCountsApartFromThrottled) {
    SenderFixture f;
    // All eight throttled attempts are used up, yet an overloaded reply gets its first wait of 100
    // ms: the two counts have separate limits, and this one raises the overloaded count alone.
    f.register_request(7, /*throttled=*/8, /*overloaded=*/0);
    const auto asked = Clock::now();
    ASSERT_TRUE(f.retries->send({7, true}));
    auto sent = f.fake.wait_for(1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_GE(sent[0].at - asked, 100ms);
    {
        std::lock_guard lock(f.in_flight->mutex);
        EXPECT_EQ(f.in_flight->requests.at(7).overloaded_attempts, 1);
        EXPECT_EQ(f.in_flight->requests.at(7).throttled_attempts, 8);
    }
    EXPECT_EQ(f.counters->action_requests_rejected.load(), 0u);
}

TEST(RequestSender, ExhaustedAndUnknownRequestsAreRejected) {
    SenderFixture f;
    // The list keeps eight reasons: seven old ones and two new make nine, so "older 0" drops out
    // and "older 1" comes first.
    for (int i = 0; i < 7; ++i)
        f.counters->push_reject_reason("older " + std::to_string(i));
    f.register_request(3, 0, /*overloaded=*/5);
    ASSERT_TRUE(f.retries->send({3, true}));
    // An id missing from the table is rejected with the same text as one whose attempts are used
    // up.
    ASSERT_TRUE(f.retries->send({42, false})); // never registered
    f.retries.reset();
    ASSERT_EQ(f.done.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(f.fake.sent().empty());
    EXPECT_EQ(f.counters->action_requests_rejected.load(), 2u);
    const auto reasons = f.counters->reject_reasons();
    ASSERT_EQ(reasons.size(), 8u);
    EXPECT_EQ(reasons.front(), "older 1");
    EXPECT_EQ(reasons[6], "overloaded: retries exhausted");
    EXPECT_EQ(reasons[7], "throttled: retries exhausted");
}

TEST(RequestSender, ShutdownEndsTheSenderAtTheNextMessage) {
    SenderFixture f;
    f.register_request(1);
    f.shutdown.first.send(true);
    ASSERT_TRUE(f.retries->send({1, false}));
    ASSERT_EQ(f.done.wait_for(5s), std::future_status::ready);
    // A retry of id 1 would wait 40 + 39 = 79 ms, so after 100 ms it would have shown up. The
    // dropped message is not counted as a rejection either.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(f.fake.sent().empty());
    EXPECT_EQ(f.counters->action_requests_rejected.load(), 0u);
}

} // namespace
