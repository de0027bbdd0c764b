// The server's send path for a full house: every tick each player gets the motion of every body
// as a batch of datagrams, each behind its own sequence. The time is one tick's batch per player,
// from the hand-over to the transport until every client has received it over loopback.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <memory>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include <quarn_core/heap.hpp>
#include <quarn_net/connection.hpp>
#include <quarn_net/endpoint.hpp>
#include <quarn_protocol/codec.hpp>
#include <quarn_protocol/input_records.hpp>
#include <quarn_server/server_endpoint.hpp>
#include <quarn_testsupport/test_runtime.hpp>
#include <quarn_testsupport/test_server.hpp>

namespace {

namespace qp = quarn_protocol;
using Clock = std::chrono::steady_clock;

[[maybe_unused]] const bool server_bench_heap = (quarn_core::configure_process_heap(), true);

double process_cpu_seconds() {
    rusage use{};
    getrusage(RUSAGE_SELF, &use);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(use.ru_utime) + seconds(use.ru_stime);
}

// CPU time of the server's transport threads so far (seconds), read from the kernel's record of
// each thread the runtime named.
double transport_cpu_seconds() {
    double total = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (!name.starts_with("quarn-net"))
            continue;
        std::ifstream sched(task.path() / "schedstat");
        std::uint64_t ns = 0;
        sched >> ns;
        total += static_cast<double>(ns) / 1e9;
    }
    return total;
}

// Counts what one client receives.
asio::awaitable<void> count_datagrams(std::shared_ptr<quarn_net::NetConnection> conn,
                                      std::shared_ptr<std::atomic<std::uint64_t>> received) {
    for (;;) {
        auto d = co_await conn->read_datagram();
        if (!d)
            co_return;
        received->fetch_add(1, std::memory_order_relaxed);
    }
}

// One tick's motion: `bodies` snapshots, each encoded once.
std::shared_ptr<const quarn_net::DatagramBatch> motion_batch(std::size_t bodies, std::uint64_t tick) {
    auto batch = std::make_shared<quarn_net::DatagramBatch>();
    std::vector<std::uint8_t> one;
    for (std::size_t b = 0; b < bodies; ++b) {
        qp::MotionSnapshot m;
        m.server_tick = tick;
        m.entity = (std::uint64_t{1} << 48) | (b + 1);
        m.linear_velocity = {1.0f, 0.0f, 0.5f};
        m.pose.rotation = {0, 0, 0, 32767};
        m.pose.translation = {12.5, 40.0, -3.25};
        if (!qp::encode_record_into(m, qp::kDatagramCap, "datagram", one))
            continue;
        batch->bytes.insert(batch->bytes.end(), one.begin(), one.end());
        batch->sizes.push_back(static_cast<std::uint32_t>(one.size()));
    }
    return batch;
}

void BM_motion_send_per_player(benchmark::State& state) {
    const auto players = static_cast<std::size_t>(state.range(0));
    constexpr std::size_t kBodies = 64;
    quarn_server::ServerOptions options;
    options.max_peers = players;
    auto server = quarn_server::ServerEndpoint::start(options);
    if (!server) {
        state.SkipWithError(server.error().message().c_str());
        return;
    }
    quarn_testsupport::TestRuntime rt{2};
    quarn_net::NetConfig config;
    std::vector<std::shared_ptr<quarn_net::ClientEndpoint>> endpoints;
    std::vector<std::shared_ptr<quarn_net::NetConnection>> conns;
    std::vector<std::shared_ptr<quarn_server::ServerPeer>> peers;
    auto received = std::make_shared<std::atomic<std::uint64_t>>(0);
    const auto addr = (*server)->address();
    for (std::size_t p = 0; p < players; ++p) {
        auto ep = quarn_net::bind_client_endpoint(rt.executor(), {asio::ip::make_address("0.0.0.0"), 0}, std::nullopt);
        if (!ep) {
            state.SkipWithError(ep.error().message().c_str());
            return;
        }
        (*ep)->set_default_client_config(quarn_net::client_crypto_config((*server)->fingerprint(), config).value());
        auto hs = quarn_net::negotiate_limits(quarn_testsupport::test_client_handshake(), config).value();
        auto conn = rt.run(quarn_net::join(**ep, addr, (*server)->join_token(), hs, config));
        auto peer = (*server)->next_peer(std::chrono::seconds(10));
        if (!conn || !peer) {
            state.SkipWithError("a player did not join");
            return;
        }
        asio::co_spawn(rt.executor(), count_datagrams(*conn, received), asio::detached);
        endpoints.push_back(*ep);
        conns.push_back(*conn);
        peers.push_back(peer);
    }
    std::vector<std::uint64_t> seqs(players, 0);
    std::uint64_t tick = 0, expected = 0, lost = 0;
    double cpu = 0, net = 0;
    for (auto _ : state) {
        const auto batch = motion_batch(kBodies, ++tick);
        const double cpu_start = process_cpu_seconds();
        const double net_start = transport_cpu_seconds();
        const auto start = Clock::now();
        for (std::size_t p = 0; p < players; ++p) {
            auto queued = peers[p]->send_sequenced_datagrams(batch, seqs[p] + 1);
            if (!queued) {
                state.SkipWithError(queued.error().message().c_str());
                return;
            }
            seqs[p] += *queued;
            expected += *queued;
        }
        // An unreliable channel may lose some: past the deadline what is missing counts as lost.
        const auto deadline = start + std::chrono::milliseconds(500);
        while (received->load(std::memory_order_relaxed) + lost < expected && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        const auto elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        cpu += process_cpu_seconds() - cpu_start;
        net += transport_cpu_seconds() - net_start;
        if (received->load() + lost < expected)
            lost = expected - received->load();
        state.SetIterationTime(elapsed / static_cast<double>(players));
    }
    const double per_player_tick = static_cast<double>(state.iterations()) * static_cast<double>(players);
    state.counters["received"] = benchmark::Counter(static_cast<double>(received->load()));
    state.counters["lost_per_tick"] = benchmark::Counter(static_cast<double>(lost) / static_cast<double>(state.iterations()));
    // Every thread's: the clients' receiving and the waiting main thread's polls are in it too.
    state.counters["cpu_us_per_player"] = benchmark::Counter(cpu * 1e6 / per_player_tick);
    // The server's transport threads' alone: what a full house costs the server.
    state.counters["net_cpu_us_per_player"] = benchmark::Counter(net * 1e6 / per_player_tick);
}
BENCHMARK(BM_motion_send_per_player)->Arg(32)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(300);

} // namespace
