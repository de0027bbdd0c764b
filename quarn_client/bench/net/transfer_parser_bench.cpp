// A 64 MiB transfer of dense terrain bricks pushed through the parser in 64 KiB pieces, and a
// world of 64 MiB of dense bricks received over loopback QUIC from the test server, on a thread of
// this process or as a program of its own, as a world version 2 bulk baseline, verified and
// installed.

#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include <quarn_client/net/baseline_receive.hpp>
#include <quarn_client/net/control_reader.hpp>
#include <quarn_client/net/transfer_parser.hpp>
#include <quarn_core/heap.hpp>
#include <quarn_core/zstd.hpp>

#include "../../tests/net/loopback_link.hpp"
#include "bulk_world.hpp"

extern char** environ;

namespace {

namespace qp = quarn_protocol;
using namespace quarn_client_bench;

// Resident and peak resident memory of this process, from /proc/self/status (bytes).
std::uint64_t status_bytes(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0)
            return std::stoull(line.substr(std::string(key).size())) * 1024;
    return 0;
}
// CPU time of every thread of this process so far (seconds).
double process_cpu_seconds() {
    rusage use{};
    getrusage(RUSAGE_SELF, &use);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(use.ru_utime) + seconds(use.ru_stime);
}

// Starts a new peak: the peak resident size becomes the current one.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Random cells, so the segments do not shrink under compression.
const DenseWorld& big_stream() {
    static const DenseWorld s =
        dense_world(3, 7, [](std::mt19937_64& rng) { return static_cast<quarn_voxel::MaterialId>(rng()); });
    return s;
}

void BM_transfer_parser_64mib(benchmark::State& state) {
    const DenseWorld& s = big_stream();
    constexpr std::size_t kPiece = 64 * 1024;
    std::uint64_t peak_buffered = 0;
    std::uint64_t peak_rss = 0;
    // Taken once, before the first run: later runs count the cell blocks earlier ones left pooled.
    static const std::uint64_t start_rss = status_bytes("VmRSS:");
    const double cpu_start = process_cpu_seconds();
    for (auto _ : state) {
        reset_peak_rss();
        quarn_client::net::TransferParser parser({.compressed_cap = s.bytes.size()});
        for (std::size_t at = 0; at < s.bytes.size(); at += kPiece) {
            const auto piece = std::span(s.bytes).subspan(at, std::min(kPiece, s.bytes.size() - at));
            if (!parser.push(piece)) {
                state.SkipWithError("push failed");
                return;
            }
        }
        auto done = std::move(parser).finish();
        if (!done) {
            state.SkipWithError(done.error().message().c_str());
            return;
        }
        if (done->chained_hash != s.chained) {
            state.SkipWithError("wrong chained hash");
            return;
        }
        peak_buffered = done->peak_buffered;
        peak_rss = std::max(peak_rss, status_bytes("VmHWM:"));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.bytes.size()));
    state.counters["peak_buffered_MiB"] = static_cast<double>(peak_buffered) / (1 << 20);
    state.counters["staged_MiB"] = static_cast<double>(s.decoded_bytes) / (1 << 20);
    // All threads' CPU time per run (the decompressing, hashing and decoding helpers included):
    // on a loaded machine the wall time stretches, this does not.
    state.counters["cpu_ms_all_threads"] =
        (process_cpu_seconds() - cpu_start) * 1e3 / static_cast<double>(std::max<std::int64_t>(1, state.iterations()));
    // Peak resident memory above what the process held before the first run, idle pooled cell
    // blocks included.
    state.counters["peak_rss_over_start_MiB"] = static_cast<double>(peak_rss - std::min(peak_rss, start_rss)) / (1 << 20);
}
BENCHMARK(BM_transfer_parser_64mib)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);

// The floor under the parser: the same stream's segment bodies decompressed one after another on
// one thread into one reused buffer, with nothing hashed, decoded or staged.
void BM_transfer_parser_64mib_zstd_only(benchmark::State& state) {
    const DenseWorld& s = big_stream();
    std::vector<std::span<const std::uint8_t>> compressed;
    for (std::size_t at = 0; at + 5 <= s.bytes.size();) {
        const std::size_t length = std::size_t{s.bytes[at + 1]} | std::size_t{s.bytes[at + 2]} << 8 |
                                   std::size_t{s.bytes[at + 3]} << 16 | std::size_t{s.bytes[at + 4]} << 24;
        if (s.bytes[at] == 1)
            compressed.push_back(std::span(s.bytes).subspan(at + 5 + 32, length - 32));
        at += 5 + length;
    }
    std::vector<std::uint8_t> raw;
    for (auto _ : state) {
        for (const auto body : compressed)
            if (!quarn_core::zstd_decompress_bounded_into(raw, body, std::size_t{64} << 20)) {
                state.SkipWithError("zstd failed");
                return;
            }
        benchmark::DoNotOptimize(raw.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.bytes.size()));
}
BENCHMARK(BM_transfer_parser_64mib_zstd_only)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);

void BM_bulk_baseline_receive_64mib(benchmark::State& state) {
    using namespace quarn_client::net;
    // Where the server runs: on a thread of this process, or as a program of its own started
    // afresh. A fork of this process would share the client's heap with it copy-on-write, and
    // every first write to a pooled block after the fork would fault and copy it: seconds per
    // transfer on a loaded machine.
    const bool own_program = state.range(0) != 0;
    // The allocator as the program sets it up at its start.
    quarn_core::configure_process_heap();
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        state.SkipWithError("socketpair failed");
        return;
    }
    const int fd = fds[0];
    std::thread in_process;
    pid_t child = -1;
    if (own_program) {
        std::string program =
            (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "quarn-bulk-baseline-server").string();
        constexpr int kServerFd = 3;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The copy onto the server's descriptor does not keep close-on-exec.
        posix_spawn_file_actions_adddup2(&actions, fds[1], kServerFd);
        std::string fd_text = std::to_string(kServerFd);
        char* argv[] = {program.data(), fd_text.data(), nullptr};
        if (::posix_spawn(&child, program.c_str(), &actions, nullptr, argv, environ) != 0)
            child = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
    } else {
        in_process = std::thread([server_fd = fds[1]] {
            (void)serve_bulk_world(server_fd);
            ::close(server_fd);
        });
    }
    struct Reap {
        int fd;
        std::thread& thread;
        pid_t child;
        ~Reap() {
            // Closing our end tells the server to leave.
            ::close(fd);
            if (thread.joinable())
                thread.join();
            if (child > 0)
                ::waitpid(child, nullptr, 0);
        }
    } reap{fd, in_process, child};
    if (own_program && child < 0) {
        state.SkipWithError("could not start quarn-bulk-baseline-server");
        return;
    }
    ServerHello hello;
    if (!recv_all(fd, &hello, sizeof hello) || !hello.ok) {
        state.SkipWithError("the server failed, or the stream is over the world version 2 cap");
        return;
    }
    asio::ip::address server_ip;
    if (hello.v6) {
        asio::ip::address_v6::bytes_type b;
        std::copy_n(hello.address, b.size(), b.begin());
        server_ip = asio::ip::address_v6(b);
    } else {
        asio::ip::address_v4::bytes_type b;
        std::copy_n(hello.address, b.size(), b.begin());
        server_ip = asio::ip::address_v4(b);
    }
    quarn_client_test::LoopbackClient client;
    const auto config = quarn_client_test::loopback_config();
    client.endpoint = quarn_net::bind_client_endpoint(client.rt.executor(), {asio::ip::make_address("0.0.0.0"), 0},
                                                      config.udp_receive_buffer)
                          .value();
    client.endpoint->set_default_client_config(
        quarn_net::client_crypto_config(quarn_net::Fingerprint{hello.fingerprint}, config).value());
    auto hs = quarn_net::negotiate_limits(quarn_testsupport::test_client_handshake(), config).value();
    auto conn = client.rt
                    .run(quarn_net::join(*client.endpoint, {server_ip, hello.port}, quarn_net::JoinToken(hello.token), hs,
                                         config))
                    .value();
    auto link = start_control_reader(client.rt.executor(), conn);
    std::uint64_t peak_rss = 0;
    // Taken once, before the first run: later runs count the cell blocks earlier ones left pooled.
    static const std::uint64_t start_rss = status_bytes("VmRSS:");
    // Pages first touched by the client during the timed transfers: on these machines each costs
    // about as much as decoding several kilobytes.
    const auto minor_faults = [] {
        rusage use{};
        getrusage(RUSAGE_SELF, &use);
        return static_cast<std::uint64_t>(use.ru_minflt);
    };
    std::uint64_t faults = 0;
    // The client's CPU time (all its threads) in the timed transfers: on a loaded machine the wall
    // time stretches, this does not.
    double cpu = 0;
    // One transfer; `timed` runs only the receive under the clock, the set-up and the server's
    // acknowledgement outside it.
    const auto transfer = [&](bool timed) -> bool {
        auto replica = std::make_unique<SharedReplica>(quarn_replica::Replica::create());
        SessionCounters counters;
        PendingCatalogueSlot pending;
        // The server copies the parts for its send queue outside the measured time.
        if (!send_byte(fd, kGo) || recv_byte(fd) != kReady) {
            state.SkipWithError("the server failed");
            return false;
        }
        reset_peak_rss();
        const std::uint64_t faults_before = minor_faults();
        const double cpu_before = process_cpu_seconds();
        if (timed)
            state.ResumeTiming();
        auto done = client.rt.spawn(wait_for_baseline({std::chrono::steady_clock::now(), link.get(), replica.get(),
                                                       &counters, qp::streamed_capability(), &pending, 256ull << 20}));
        auto result = done.get();
        if (!result) {
            state.SkipWithError(result.error().message().c_str());
            return false;
        }
        if (timed) {
            state.PauseTiming();
            peak_rss = std::max(peak_rss, status_bytes("VmHWM:"));
            faults += minor_faults() - faults_before;
            cpu += process_cpu_seconds() - cpu_before;
        }
        if (recv_byte(fd) != kDone) {
            state.SkipWithError("no acknowledgement of the install reached the server");
            return false;
        }
        return true;
    };
    // A first transfer outside the measurement: a server process started afresh serves its first
    // one about twice as slowly, first touching its buffers, and a real server is long running.
    if (!transfer(false))
        return;
    for (auto _ : state) {
        state.PauseTiming();
        if (!transfer(true))
            return;
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * hello.stream_bytes));
    state.counters["compressed_MiB"] = static_cast<double>(hello.stream_bytes) / (1 << 20);
    state.counters["decoded_MiB"] = static_cast<double>(hello.decoded_bytes) / (1 << 20);
    // The peak resident size, the client's alone when the server is a program of its own, and its
    // rise over what this process held before the first run.
    state.counters[own_program ? "client_peak_rss_MiB" : "peak_rss_with_server_MiB"] =
        static_cast<double>(peak_rss) / (1 << 20);
    state.counters["peak_rss_over_start_MiB"] = static_cast<double>(peak_rss - std::min(peak_rss, start_rss)) / (1 << 20);
    state.counters[own_program ? "client_faults_per_transfer" : "faults_with_server_per_transfer"] =
        static_cast<double>(faults) / static_cast<double>(std::max<std::int64_t>(1, state.iterations()));
    state.counters[own_program ? "client_cpu_ms_all_threads" : "cpu_ms_all_threads_with_server"] =
        cpu * 1e3 / static_cast<double>(std::max<std::int64_t>(1, state.iterations()));
    conn->close("benchmark complete");
    client.rt.run(conn->closed());
}
// The server in a program of its own first: the world and parts a server on a thread builds stay
// in this process afterwards.
BENCHMARK(BM_bulk_baseline_receive_64mib)
    ->ArgName("own_process")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3)
    ->Repetitions(5);

} // namespace
