/*
 * Runs the request pump against a link that records what it is asked to send, and checks the pass
 * order, the pacing, failed sends and the ways the pump ends. Requests enter the shared queues
 * from the test or its threads, the pump coroutine takes them out on the runtime, and the link's
 * send callback appends them to a list the test waits on. Two dummy tasks take the place of the
 * applier and the reader. The pump works on references to the link and counters, so a test waits
 * for its future before they go out of scope.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <set>
#include <thread>

#include <quarn_client/net/request_pump.hpp>

#include "net_runtime.hpp"

namespace {

using namespace quarn_client::net;
namespace qp = quarn_protocol;
using Clock = std::chrono::steady_clock;
using quarn_client_test::NetRuntime;

// A link whose sends are recorded with their time; the requests whose id is in `failing` fail.
struct RecordingLink {
    struct Sent {
        std::string kind;
        std::uint64_t id;
        Clock::time_point at;
    };
    // Shared by the test thread and the send callback, which runs on the runtime's threads. The
    // callback keeps its own shared pointer, so the state lives as long as either side needs it.
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        std::vector<Sent> sent;
        // Filled before the pump is spawned; from then on the callback reads it under the mutex.
        std::set<std::uint64_t> failing;
    };
    std::shared_ptr<State> state = std::make_shared<State>();
    // Holds the sending end of the link's control channel. Declared before the link, it is
    // destroyed after it, so the channel's sender is there for the link's whole life.
    std::unique_ptr<ControlSender> feed;
    std::unique_ptr<SessionLink> link;

    RecordingLink() {
        auto [tx, rx] = make_control_channel();
        feed = std::make_unique<ControlSender>(std::move(tx));
        // Turns a record into its kind and id and stores it. A failing id returns a stream-closed
        // error before the append, so it is missing from `sent` and wait_for does not count it.
        link = std::make_unique<SessionLink>(
            std::move(rx), [s = state](qp::ControlRecord record) -> asio::awaitable<SessionLink::SendResult> {
                Sent sent;
                // Taken before the lock, so that waiting for the mutex does not shift the recorded
                // time.
                sent.at = Clock::now();
                if (auto* a = std::get_if<qp::AdminRequest>(&record))
                    sent = {"admin", a->request_id, sent.at};
                else if (auto* p = std::get_if<qp::ProgressionRequest>(&record))
                    sent = {"progression", p->request_id, sent.at};
                else if (auto* r = std::get_if<qp::ActionRequest>(&record))
                    sent = {"action", r->request_id, sent.at};
                // Held to the end of the coroutine, which has no suspension point after this, so
                // the mutex is released on the thread that locked it.
                std::lock_guard lock(s->mutex);
                if (s->failing.contains(sent.id))
                    co_return std::unexpected(
                        quarn_net::NetError::quic(quarn_net::QuicError{quarn_net::QuicError::StreamClosed{}}));
                s->sent.push_back(sent);
                s->cv.notify_all();
                co_return s->sent.size();
            });
    }
    // Returns a copy of the sends once there are n of them, or whatever has arrived when the limit
    // runs out. A timeout is not reported, so the caller has to check the size; asking for one
    // send too many with a short limit shows that nothing more comes.
    std::vector<Sent> wait_for(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(state->mutex);
        state->cv.wait_for(lock, limit, [&] { return state->sent.size() >= n; });
        return state->sent;
    }
};

qp::AdminRequest admin(std::uint64_t id) { return {id, qp::AdminCommand{qp::AdminCommand::ResetWorld{}}}; }
qp::ProgressionRequest progression(std::uint64_t id) {
    qp::ProgressionRequest p;
    p.request_id = id;
    return p;
}
qp::ActionRequest action(std::uint64_t id) {
    qp::ActionRequest a;
    a.request_id = id;
    return a;
}

// Tasks that end when the test says so.
struct Tasks {
    explicit Tasks(NetRuntime& rt) {
        // The lambda is gone when the constructor returns, while the coroutine runs on. It
        // therefore captures nothing and takes the receiver as a parameter, which lives in the
        // coroutine frame. The loop ends on a true value, or when `changed` yields false.
        auto wait = [](quarn_net::async::WatchReceiver<bool> rx) -> asio::awaitable<void> {
            while (!rx.get())
                if (!co_await rx.changed())
                    co_return;
        };
        applier = JoinHandle::spawn(rt.executor(), wait(applier_end.second));
        reader = JoinHandle::spawn(rt.executor(), wait(reader_end.second));
    }
    std::pair<quarn_net::async::WatchSender<bool>, quarn_net::async::WatchReceiver<bool>> applier_end =
        quarn_net::async::make_watch(false);
    std::pair<quarn_net::async::WatchSender<bool>, quarn_net::async::WatchReceiver<bool>> reader_end =
        quarn_net::async::make_watch(false);
    JoinHandle applier;
    JoinHandle reader;
    // Releases both tasks in case the test has not. The tests declare the runtime before this
    // object, so it is still running when the signals are sent.
    ~Tasks() {
        applier_end.first.send(true);
        reader_end.first.send(true);
    }
};

// Covers one full pass over the three queues, then the stop. Five requests are queued before the
// pump starts, so the order of the sends comes from the pump alone and not from the timing of the
// pushes.
TEST(RequestPump, SendsAdminThenProgressionThenActionAndStopsOnTheFlag) {
    NetRuntime rt;
    RecordingLink link;
    SessionCounters counters;
    Tasks tasks(rt);
    auto shared = std::make_shared<InteractiveShared>();
    // Queued in the opposite order: the pass order is fixed whatever the queue order.
    shared->push_request(action(31));
    shared->push_request(action(32));
    shared->push_progression_request(progression(21));
    // Admin requests carry the ids the block attaches, in push order.
    const std::uint64_t first_admin = shared->push_admin_request(admin(0));
    const std::uint64_t second_admin = shared->push_admin_request(admin(0));
    auto done = rt.spawn(run_request_pump({0, shared, tasks.applier, tasks.reader}, *link.link, counters));
    auto sent = link.wait_for(5);
    std::vector<std::pair<std::string, std::uint64_t>> order;
    for (const auto& s : sent)
        order.emplace_back(s.kind, s.id);
    EXPECT_EQ(order, (std::vector<std::pair<std::string, std::uint64_t>>{{"admin", first_admin},
                                                                         {"admin", second_admin},
                                                                         {"progression", 21},
                                                                         {"action", 31},
                                                                         {"action", 32}}));
    shared->set_stop();
    // A request queued together with the stop is never sent.
    shared->push_admin_request(admin(13));
    ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(done.get(), RequestPumpEnd::StopRequested);
    // Asks for a sixth send for 60 ms, three pump periods, and expects the list to stay at five.
    EXPECT_EQ(link.wait_for(6, std::chrono::milliseconds(60)).size(), 5u);
    // Counts action requests alone: two of the five sends.
    EXPECT_EQ(counters.actions_sent.load(), 2u);
}

// The window pushes from any thread while the pump takes whole queues: every request goes out
// once, each pusher's in its own order.
TEST(RequestPump, FourPushingThreadsLoseNothing) {
    NetRuntime rt;
    RecordingLink link;
    SessionCounters counters;
    Tasks tasks(rt);
    auto shared = std::make_shared<InteractiveShared>();
    constexpr std::uint64_t kPerThread = 300;
    // Ids are base + thread * 300 + index, so the id alone tells who pushed it and when in that
    // thread's order. An offset of 642 is thread 2, index 42.
    constexpr std::uint64_t kIdBase = 1ull << 41;
    auto done = rt.spawn(run_request_pump({0, shared, tasks.applier, tasks.reader}, *link.link, counters));
    std::vector<std::thread> pushers;
    for (std::uint64_t t = 0; t < 4; ++t)
        pushers.emplace_back([&, t] {
            for (std::uint64_t i = 0; i < kPerThread; ++i) {
                shared->push_request(action(kIdBase + t * kPerThread + i));
                // Pauses at indices 0, 50 and so on up to 250, so that the pushes are spread out
                // and can overlap with the pump taking the queues.
                if (i % 50 == 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(3));
            }
        });
    for (auto& p : pushers)
        p.join();
    // Taken before the stop is set, because requests still queued at the stop are not sent.
    const auto sent = link.wait_for(4 * kPerThread, std::chrono::seconds(20));
    shared->set_stop();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    ASSERT_EQ(sent.size(), 4 * kPerThread);
    // Holds the index expected next from each thread. A lost, repeated or swapped request gives an
    // index that differs from it.
    std::array<std::uint64_t, 4> next{};
    for (const auto& s : sent) {
        ASSERT_EQ(s.kind, "action");
        const std::uint64_t n = s.id - kIdBase;
        EXPECT_EQ(n % kPerThread, next[n / kPerThread]);
        ++next[n / kPerThread];
    }
    // Read after the pump has ended, so a duplicate sent after the list was copied would still
    // show up here.
    EXPECT_EQ(counters.actions_sent.load(), 4 * kPerThread);
}

TEST(RequestPump, ARequestPushedDuringAPassGoesOutOnePeriodLater) {
    NetRuntime rt;
    RecordingLink link;
    SessionCounters counters;
    Tasks tasks(rt);
    auto shared = std::make_shared<InteractiveShared>();
    shared->push_admin_request(admin(1));
    auto done = rt.spawn(run_request_pump({0, shared, tasks.applier, tasks.reader}, *link.link, counters));
    std::vector<Clock::duration> latencies;
    std::vector<Clock::duration> periods;
    // `id` doubles as the number of sends expected so far: the first push made one, so round 2
    // waits for one send, pushes, then waits for two. Seven rounds give seven samples.
    for (std::uint64_t id = 2; id <= 8; ++id) {
        // Pushed right after the previous send: it waits for the next pass.
        const auto previous = link.wait_for(id - 1).back().at;
        const auto pushed = Clock::now();
        shared->push_admin_request(admin(id));
        const auto at = link.wait_for(id).back().at;
        latencies.push_back(at - pushed);
        periods.push_back(at - previous);
    }
    shared->set_stop();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    std::sort(latencies.begin(), latencies.end());
    std::sort(periods.begin(), periods.end());
    // A pass sleeps 20 ms after its sends, never less; a queued request waits about that long.
    EXPECT_GE(periods.front(), kRequestPumpPeriod);
    // The lower bound holds for the shortest period, as a sleep cannot end early. For the upper
    // bound the median is used, index 3 of the seven sorted samples, so a few rounds delayed by a
    // busy machine do not fail the test.
    EXPECT_LT(latencies[latencies.size() / 2], std::chrono::milliseconds(100));
}

TEST(RequestPump, FailedSendsPrintTheirLineAndTheRestStillGoOut) {
    NetRuntime rt;
    RecordingLink link;
    SessionCounters counters;
    Tasks tasks(rt);
    auto shared = std::make_shared<InteractiveShared>();
    // Ids far above the admin counter's, which the block hands out.
    constexpr std::uint64_t kBase = 1ull << 40;
    // The admin id is known only from the push, so the set is built from its return value. One
    // request of each kind fails, and the second action is the one that gets through.
    link.state->failing = {shared->push_admin_request(admin(0)), kBase + 21, kBase + 31};
    shared->push_progression_request(progression(kBase + 21));
    shared->push_request(action(kBase + 31));
    shared->push_request(action(kBase + 32));
    ::testing::internal::CaptureStderr();
    auto done = rt.spawn(run_request_pump({0, shared, tasks.applier, tasks.reader}, *link.link, counters));
    // Actions go last in a pass, so once this send is seen the three failures are already behind
    // it, and the stop cannot cut them off.
    auto sent = link.wait_for(1);
    shared->set_stop();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // Read after the pump has ended, so its lines are complete. The whole text is compared, so an
    // extra line on stderr would fail the test too.
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].id, kBase + 32);
    // A failed action is not counted as sent.
    EXPECT_EQ(counters.actions_sent.load(), 1u);
    EXPECT_EQ(err, "quarn-client: admin request could not be sent: quic connection: stream closed\n"
                   "quarn-client: progression request could not be sent: quic connection: stream closed\n"
                   "quarn-client: action request could not be sent: quic connection: stream closed\n");
}

TEST(RequestPump, EndsOnTheTickLimitOrWhenBothTasksHaveEnded) {
    struct Case {
        const char* name;
        // Zero means no limit: the headless case starts at tick 1000 and still runs until its
        // tasks end.
        std::uint64_t limit;
        std::uint64_t tick_at_start;
        // False passes a null shared block, so there are no queues and no stop flag.
        bool interactive;
        RequestPumpEnd expect;
    };
    const Case cases[] = {
        {"limit already reached", 100, 100, true, RequestPumpEnd::TickLimitReached},
        {"limit reached later", 100, 40, false, RequestPumpEnd::TickLimitReached},
        {"headless without limit", 0, 1000, false, RequestPumpEnd::TasksEnded},
    };
    // One run of the pump for a case: how it ended and how long it took.
    const auto run = [](const Case& c) -> std::pair<RequestPumpEnd, Clock::duration> {
        // Each run builds its own runtime, link, counters and tasks, so repeated runs of a case do
        // not affect one another.
        NetRuntime rt;
        RecordingLink link;
        SessionCounters counters;
        counters.last_server_tick.store(c.tick_at_start);
        Tasks tasks(rt);
        auto shared = c.interactive ? std::make_shared<InteractiveShared>() : nullptr;
        // Starts the clock inside the coroutine, so the time the runtime takes to schedule it is
        // not counted. The link and counters come as pointers in the parameters, with nothing
        // captured, so the coroutine does not depend on the lambda object.
        auto timed = [](RequestPumpInputs in, SessionLink* link,
                         SessionCounters* counters) -> asio::awaitable<std::pair<RequestPumpEnd, Clock::duration>> {
            const auto start = Clock::now();
            auto end = co_await run_request_pump(std::move(in), *link, *counters);
            co_return std::pair{end, Clock::now() - start};
        };
        auto done = rt.spawn(timed({c.limit, shared, tasks.applier, tasks.reader}, link.link.get(), &counters));
        if (c.tick_at_start < c.limit) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            EXPECT_NE(done.wait_for(std::chrono::seconds(0)), std::future_status::ready) << c.name;
            // Raises the tick from 40 to 100 in the second case, which the waiting pump has to
            // notice. The other two cases skip this: 100 is not below 100, nor 1000 below 0.
            counters.observe_tick(c.limit);
        }
        if (c.expect == RequestPumpEnd::TasksEnded) {
            // The reader ending first is not enough: the applier is awaited first.
            tasks.reader_end.first.send(true);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            EXPECT_NE(done.wait_for(std::chrono::seconds(0)), std::future_status::ready) << c.name;
            tasks.applier_end.first.send(true);
        }
        if (done.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            ADD_FAILURE() << c.name << ": the pump did not end";
            return {RequestPumpEnd::TasksEnded, Clock::duration::max()};
        }
        return done.get();
    };
    for (const auto& c : cases) {
        auto [end, took] = run(c);
        EXPECT_EQ(end, c.expect) << c.name;
        // Selects the first case alone. Without the test for zero the headless case would match as
        // well, since 1000 >= 0, though it ends by its tasks and not at the first poll.
        if (c.tick_at_start >= c.limit && c.limit != 0) {
            // Returned at its first poll, before any 20 ms sleep. A pump that sleeps first takes
            // the period on every run; a loaded machine can hold one run past it, so the fastest
            // of a few runs is the figure.
            for (int attempt = 1; attempt < 5 && took >= kRequestPumpPeriod; ++attempt) {
                const auto again = run(c);
                EXPECT_EQ(again.first, c.expect) << c.name;
                took = std::min(took, again.second);
            }
            EXPECT_LT(took, kRequestPumpPeriod) << c.name;
        }
    }
}

} // namespace
