/*
 * Measures a client joined to a test server in the same process: the cost of a join, the
 * throughput of a bulk transfer and the latency of control probes. Each benchmark starts its own
 * server and client, then the main thread blocks in the client while coroutines do the work. The
 * coroutines report failure through their return values, which the loops check and turn into a
 * skipped benchmark. The join and bulk loops also add up process-wide CPU time around their timed
 * part.
 */
#include <algorithm>
#include <chrono>

#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <quarn_core/heap.hpp>
#include <quarn_protocol/admin_records.hpp>

#include "../tests/client_fixture.hpp"

using namespace quarn_net;
using namespace quarn_testsupport;
using Clock = std::chrono::steady_clock;

namespace {

// The allocator as the program sets it up at its start.
[[maybe_unused]] const bool net_bench_heap = (quarn_core::configure_process_heap(), true);

// CPU time of every thread of this process so far (seconds): the client's runtime threads and the
// test server's, which the CPU column (the waiting main thread's) leaves out.
double process_cpu_seconds() {
    rusage use{};
    getrusage(RUSAGE_SELF, &use);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    // User plus system time, since socket work is largely spent in the kernel.
    return seconds(use.ru_utime) + seconds(use.ru_stime);
}

void BM_quic_join_loopback(benchmark::State& state) {
    auto server = TestServer::start();
    quarn_net_test::Client client;
    double cpu = 0;
    for (auto _ : state) {
        const double cpu_start = process_cpu_seconds();
        auto conn = client.join(*server);
        // Sampled before the teardown below, so that closing a connection is not charged to the
        // join.
        cpu += process_cpu_seconds() - cpu_start;
        if (!conn) {
            state.SkipWithError(conn.error().message().c_str());
            break;
        }
        // The join ends here. The last one's close, its drop and its endpoint's shutdown are no part
        // of the next: each is over before that starts.
        state.PauseTiming();
        auto peer = server->next_peer();
        (*conn)->close("client complete");
        // The wait is bounded at five seconds and its result ignored, so a slow close delays the
        // run without failing it.
        if (peer)
            (void)peer->wait_closed(std::chrono::seconds(5));
        conn = {};
        client.drop_endpoint();
        state.ResumeTiming();
    }
    // Mean per iteration in milliseconds: 0.5 s over 100 joins gives 5. The lower bound of 1
    // avoids a division by zero.
    state.counters["cpu_ms_all_threads"] =
        cpu * 1e3 / static_cast<double>(std::max<benchmark::IterationCount>(1, state.iterations()));
}
// Wall-clock time decides the iteration count, because the main thread mostly waits and its own
// CPU time would say little.
BENCHMARK(BM_quic_join_loopback)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

asio::awaitable<std::uint64_t> drain_parts(std::shared_ptr<NetConnection> c) {
    auto bulk = co_await c->accept_bulk_stream();
    if (!bulk)
        co_return 0;
    // One part read into again and again, as a receiver that keeps up does.
    quarn_protocol::BaselinePart part;
    std::uint64_t bytes = 0;
    for (;;) {
        auto got = co_await bulk->next_part_into(part);
        // An error and a read that yields no part end the loop alike, so a broken transfer shows
        // only as a short count, which the caller must check.
        if (!got || !*got)
            break;
        bytes += part.payload.size();
    }
    co_return bytes;
}

void BM_quic_bulk_transfer_64mib(benchmark::State& state) {
    auto server = TestServer::start();
    quarn_net_test::Client client;
    auto conn = client.join(*server).value();
    auto peer = server->next_peer();
    std::vector<std::vector<std::uint8_t>> frames;
    // 64 payloads of 1 MiB, built once outside the loop. The index shifts the pattern: byte 10 of
    // frame 2 is 312 mod 256 = 56.
    for (std::uint32_t i = 0; i < 64; ++i) {
        std::vector<std::uint8_t> payload(1 << 20);
        for (std::size_t k = 0; k < payload.size(); ++k)
            payload[k] = static_cast<std::uint8_t>(k * 31 + i);
        frames.push_back(baseline_part_frame(1, i, std::move(payload)));
    }
    std::uint64_t total = 0;
    double cpu = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Sending consumes the frames, so each iteration needs its own copy, made while the timer
        // is paused.
        auto copy = frames;
        state.ResumeTiming();
        const double cpu_start = process_cpu_seconds();
        peer->open_bulk(std::move(copy));
        auto bytes = client.run(drain_parts(conn));
        cpu += process_cpu_seconds() - cpu_start;
        // Only payload bytes count: 64 × 1,048,576 = 67,108,864.
        if (bytes != 64u << 20) {
            state.SkipWithError("transfer incomplete");
            break;
        }
        total += bytes;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(total));
    state.counters["cpu_ms_all_threads"] =
        cpu * 1e3 / static_cast<double>(std::max<benchmark::IterationCount>(1, state.iterations()));
}
BENCHMARK(BM_quic_bulk_transfer_64mib)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Returns the round trip in microseconds, or -1 on failure, a value no steady-clock interval can
// take.
asio::awaitable<double> probe_once(std::shared_ptr<NetConnection> c, std::uint64_t id) {
    auto start = Clock::now();
    auto sent = co_await c->send_control_record(quarn_protocol::ControlProbe{id, false});
    if (!sent)
        co_return -1.0;
    // Held until the reply arrives. Other records read meanwhile are discarded.
    auto recv = co_await c->control_recv().lock();
    for (;;) {
        auto frame = co_await read_frame(recv->stream, c->config().control_record_cap);
        if (!frame || !*frame)
            co_return -1.0;
        auto env = ControlEnvelope::decode(**frame, c->config().control_record_cap);
        if (!env)
            co_return -1.0;
        if (auto* inner = std::get_if<ControlEnvelope::InnerRecord>(&env->value))
            if (auto* p = std::get_if<quarn_protocol::ControlProbe>(&inner->record); p && p->reply && p->probe_id == id)
                co_return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    }
}

// Probes run one after another, so each time is an unloaded round trip. A failure is stored as -1
// and does not stop the batch.
asio::awaitable<std::vector<double>> probe_many(std::shared_ptr<NetConnection> c, std::uint64_t first, int n) {
    std::vector<double> out;
    out.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i)
        out.push_back(co_await probe_once(c, first + static_cast<std::uint64_t>(i)));
    co_return out;
}

void BM_control_probe_round_trip(benchmark::State& state) {
    auto server = TestServer::start();
    quarn_net_test::Client client;
    auto conn = client.join(*server).value();
    auto peer = server->next_peer();
    std::vector<double> all;
    std::uint64_t id = 1;
    constexpr int kBatch = 100;
    for (auto _ : state) {
        auto us = client.run(probe_many(conn, id, kBatch));
        // Moves past the ids just used (1 to 100, then 101 to 200), so a late reply cannot match a
        // newer probe.
        id += kBatch;
        if (std::find(us.begin(), us.end(), -1.0) != us.end()) {
            state.SkipWithError("probe failed");
            break;
        }
        all.insert(all.end(), us.begin(), us.end());
    }
    // One iteration is 100 probes; counting items gives the rate per probe.
    state.SetItemsProcessed(static_cast<std::int64_t>(all.size()));
    if (!all.empty()) {
        std::sort(all.begin(), all.end());
        state.counters["p50_us"] = all[all.size() / 2];
        // With 1000 samples this reads index 990, and the median index 500.
        state.counters["p99_us"] = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    }
}
BENCHMARK(BM_control_probe_round_trip)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

} // namespace
