// A full house on the real program: 63 raw walkers, each joined with its baseline and sending an
// input frame a tick that walks it out from the spawn, beside one more player that asks for its
// inventory again and again. What that player meets: the round trip of each query and how many
// ticks of motion a second reach it. It runs the server and 64 clients at once, so it wants more
// than two free cores to say anything about the server; the figures are its counters.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <asio.hpp>

#include <quarn_net/config.hpp>
#include <quarn_net/connection.hpp>
#include <quarn_net/endpoint.hpp>
#include <quarn_net/framing.hpp>
#include <quarn_net/tls.hpp>
#include <quarn_protocol/input_records.hpp>
#include <quarn_protocol/progression_records.hpp>
#include <quarn_testsupport/test_runtime.hpp>
#include <quarn_testsupport/test_server.hpp>

#include "../tests/raw_client.hpp"
#include "../tests/server_process.hpp"

namespace {

namespace qp = quarn_protocol;
using Clock = std::chrono::steady_clock;
using brimlet_server::testing::read_text;
using brimlet_server::testing::ServerProcess;

constexpr std::size_t kWalkers = 63;
constexpr std::uint32_t kCatalogue = 2;

// What the measuring player saw; written by its tasks, read by the benchmark's thread.
struct Seen {
    std::mutex mutex;
    std::map<std::uint64_t, Clock::time_point> answered;  ///< request id -> when its answer came
    std::set<std::uint64_t> motion_ticks;                 ///< server ticks whose motion arrived
    bool counting = false;
};

using Joined = brimlet_server::testing::RawClient;

std::expected<Joined, std::string> join(quarn_testsupport::TestRuntime& pool, const ServerProcess& server) {
    return brimlet_server::testing::join_raw(pool, server);
}

// Reads the control stream to its end; answers to progression requests are noted in `seen`.
asio::awaitable<void> read_control(std::shared_ptr<quarn_net::NetConnection> c, std::shared_ptr<Seen> seen) {
    auto recv = co_await c->control_recv().lock();
    for (;;) {
        auto frame = co_await quarn_net::read_frame(recv->stream, 1u << 20);
        if (!frame || !*frame)
            break;
        if (!seen)
            continue;
        auto envelope = quarn_net::ControlEnvelope::decode(**frame, 1u << 20);
        if (!envelope)
            continue;
        if (const auto* inner = std::get_if<quarn_net::ControlEnvelope::InnerRecord>(&envelope->value))
            if (const auto* r = std::get_if<qp::ProgressionResponse>(&inner->record)) {
                std::lock_guard lock(seen->mutex);
                seen->answered.emplace(r->request_id, Clock::now());
            }
    }
}

asio::awaitable<void> read_motion(std::shared_ptr<quarn_net::NetConnection> c, std::shared_ptr<Seen> seen) {
    for (;;) {
        auto d = co_await c->read_datagram();
        if (!d)
            break;
        if (d->size() <= 8)
            continue;
        auto decoded = quarn_net::decode_datagram(std::span<const std::uint8_t>(*d).subspan(8));
        if (!decoded)
            continue;
        if (const auto* m = std::get_if<qp::MotionSnapshot>(&*decoded)) {
            std::lock_guard lock(seen->mutex);
            if (seen->counting)
                seen->motion_ticks.insert(m->server_tick);
        }
    }
}

asio::awaitable<void> drain_bulk(std::shared_ptr<quarn_net::NetConnection> c) {
    for (;;) {
        auto stream = co_await c->accept_bulk_stream();
        if (!stream)
            break;
        (void)co_await stream->collect_parts();
    }
}

// Every walker sends an input frame a tick, each walking its own way out from the spawn and
// turning slowly, until `stop` is set.
asio::awaitable<void> walk(std::vector<std::shared_ptr<quarn_net::NetConnection>> walkers,
                           std::shared_ptr<std::atomic<bool>> stop) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto next = Clock::now();
    std::vector<std::uint8_t> record, datagram;
    for (std::uint64_t seq = 1; !stop->load(); ++seq) {
        for (std::size_t w = 0; w < walkers.size(); ++w) {
            const auto& conn = walkers[w];
            qp::InputFrame frame;
            frame.session_id = conn->session_id();
            frame.entity = (conn->session_id() >> 32) | (std::uint64_t{1} << 48);
            frame.seq = seq;
            const float a = static_cast<float>(seq) * 0.002f +
                            static_cast<float>(w) * (6.2831853f / static_cast<float>(walkers.size()));
            frame.movement = {std::sin(a), 0.0f, std::cos(a)};
            frame.view_dir = {std::sin(a), 0.0f, std::cos(a)};
            if (!qp::encode_input_frame_datagram(frame, record))
                continue;
            datagram.assign(8, 0);
            for (int b = 0; b < 8; ++b)
                datagram[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(seq >> (8 * b));
            datagram.insert(datagram.end(), record.begin(), record.end());
            (void)conn->send_datagram(datagram);
        }
        next += std::chrono::microseconds(16667);
        timer.expires_at(next);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

// CPU seconds so far of the process whose command line names `dir` (the server of this run): its
// threads named `prefix`, or all of them for an empty prefix.
double server_cpu_seconds(const std::filesystem::path& dir, std::string_view prefix) {
    for (const auto& proc : std::filesystem::directory_iterator("/proc")) {
        std::ifstream cmdline(proc.path() / "cmdline");
        const std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
        if (args.find(dir.string()) == std::string::npos || proc.path().filename() == std::to_string(::getpid()))
            continue;
        double total = 0;
        std::error_code ec;
        for (const auto& task : std::filesystem::directory_iterator(proc.path() / "task", ec)) {
            std::ifstream comm(task.path() / "comm");
            std::string name;
            std::getline(comm, name);
            if (!name.starts_with(prefix))
                continue;
            std::ifstream sched(task.path() / "schedstat");
            std::uint64_t ns = 0;
            sched >> ns;
            total += static_cast<double>(ns) / 1e9;
        }
        return total;
    }
    return 0;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

void BM_full_house_round_trip(benchmark::State& state) {
    const auto dir = std::filesystem::temp_directory_path() / ("brimlet-house-" + std::to_string(::getpid()));
    // BRIMLET_HOUSE_SERVER runs another build of the program, to compare one with another.
    const char* program = std::getenv("BRIMLET_HOUSE_SERVER");
    ServerProcess server(program ? program : BRIMLET_SERVER_BIN, dir, {"--max-players", "64"});
    if (!server.wait_ready()) {
        state.SkipWithError("the server did not start");
        return;
    }
    quarn_testsupport::TestRuntime walkers_pool{4};
    quarn_testsupport::TestRuntime player_pool{2};
    std::vector<Joined> walkers;
    std::vector<std::shared_ptr<quarn_net::NetConnection>> walking;
    const auto joins_began = Clock::now();
    for (std::size_t w = 0; w < kWalkers; ++w) {
        auto j = join(walkers_pool, server);
        if (!j) {
            state.SkipWithError(("a walker did not join: " + j.error()).c_str());
            return;
        }
        asio::co_spawn(walkers_pool.executor(), read_control(j->connection, nullptr), asio::detached);
        asio::co_spawn(walkers_pool.executor(), drain_bulk(j->connection), asio::detached);
        (void)walkers_pool.run(j->connection->send_control_record(qp::BaselineAck{0, {}, 0}));
        walking.push_back(j->connection);
        walkers.push_back(std::move(*j));
    }
    const double joins_s = std::chrono::duration<double>(Clock::now() - joins_began).count();
    auto stop = std::make_shared<std::atomic<bool>>(false);
    asio::co_spawn(walkers_pool.executor(), walk(walking, stop), asio::detached);

    auto seen = std::make_shared<Seen>();
    auto player = join(player_pool, server);
    if (!player) {
        state.SkipWithError(("the player did not join: " + player.error()).c_str());
        return;
    }
    auto conn = player->connection;
    asio::co_spawn(player_pool.executor(), read_control(conn, seen), asio::detached);
    asio::co_spawn(player_pool.executor(), read_motion(conn, seen), asio::detached);
    asio::co_spawn(player_pool.executor(), drain_bulk(conn), asio::detached);
    (void)player_pool.run(conn->send_control_record(qp::BaselineAck{0, {}, 0}));
    // The baselines go out and the walkers spread before anything is measured.
    std::this_thread::sleep_for(std::chrono::seconds(5));

    std::vector<double> rtts;
    std::size_t lost = 0;
    std::uint64_t id = 0;
    double window = 0, net_cpu = 0, server_cpu = 0;
    std::size_t ticks = 0;
    for (auto _ : state) {
        {
            std::lock_guard lock(seen->mutex);
            seen->counting = true;
            seen->motion_ticks.clear();
        }
        const double net_began = server_cpu_seconds(dir, "quarn-net");
        const double all_began = server_cpu_seconds(dir, "");
        const auto begin = Clock::now();
        // 200 queries, or as many as half a minute takes when answers are slow.
        for (int q = 0; q < 200 && Clock::now() < begin + std::chrono::seconds(30); ++q) {
            const std::uint64_t request = ++id;
            const auto sent = Clock::now();
            (void)player_pool.run(
                conn->send_control_record(qp::ProgressionRequest{request, kCatalogue, 0, {qp::ProgressionAction::InspectInventory{}}}));
            std::optional<Clock::time_point> answered;
            while (!answered && Clock::now() < sent + std::chrono::seconds(3)) {
                {
                    std::lock_guard lock(seen->mutex);
                    if (auto it = seen->answered.find(request); it != seen->answered.end())
                        answered = it->second;
                }
                if (!answered)
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            if (answered)
                rtts.push_back(std::chrono::duration<double, std::milli>(*answered - sent).count());
            else
                ++lost;
            // About a query every 50 ms, as a player clicking through its pack.
            std::this_thread::sleep_until(sent + std::chrono::milliseconds(50));
        }
        const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
        {
            std::lock_guard lock(seen->mutex);
            seen->counting = false;
            ticks += seen->motion_ticks.size();
        }
        window += elapsed;
        net_cpu += server_cpu_seconds(dir, "quarn-net") - net_began;
        server_cpu += server_cpu_seconds(dir, "") - all_began;
        state.SetIterationTime(elapsed);
    }
    stop->store(true);
    state.counters["rtt_p50_ms"] = percentile(rtts, 0.5);
    state.counters["rtt_p99_ms"] = percentile(rtts, 0.99);
    state.counters["rtt_lost"] = static_cast<double>(lost);
    // Of one core: the server's transport threads, and the whole server.
    state.counters["server_net_cpu_pct"] = window > 0 ? 100 * net_cpu / window : 0;
    state.counters["server_cpu_pct"] = window > 0 ? 100 * server_cpu / window : 0;
    state.counters["rtt_count"] = static_cast<double>(rtts.size());
    state.counters["walker_joins_s"] = joins_s;
    state.counters["motion_hz"] = window > 0 ? static_cast<double>(ticks) / window : 0;
    state.counters["walkers_open"] = static_cast<double>(
        std::count_if(walking.begin(), walking.end(), [](const auto& c) { return c->is_open(); }));
    conn->close("measured");
    for (auto& c : walking)
        c->close("measured");
}
BENCHMARK(BM_full_house_round_trip)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
