// brimlet-server: serves a living generated world to brimlet clients on loopback. It writes its
// address, certificate fingerprint and join token to files, ticks the world at 60 Hz until SIGINT
// or SIGTERM, then says goodbye to its clients and prints its world hash.
//
//   brimlet-server --fingerprint-file run/server.fp --join-token-file run/join.token
//       --address-file run/server.addr [--seed N] [--side CELLS] [--hash-log run/hashes.txt]
//
// Exit codes: 0 served and stopped; 1 a world tick failed; 2 a bad option or a start-up failure
// (files, the hash log, the world, the endpoint); 3 served and stopped, but a write to the hash
// log failed, so it lacks the hashes from then on.
//
// Every line goes out through a writer thread that never blocks, the libraries' log events too,
// so an output nobody reads holds neither the world nor its stop, which ends within 2 s of the
// signal. Only a bad option is printed directly, before anything else has started.

#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <csignal>
#include <iostream>
#include <memory>
#include <span>
#include <thread>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <quarn_core/log.hpp>
#include <quarn_net/tls.hpp>

#include <brimlet_server/host.hpp>
#include <brimlet_server/log_writer.hpp>

namespace {

constexpr int kExitTickFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitHashLogIncomplete = 3;

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
// The process ends this soon after SIGINT or SIGTERM, whatever its outputs do; the writers give
// up the margin before it, which the exit itself takes.
constexpr auto kStopWithin = 2s;
constexpr auto kExitMargin = 250ms;

// A whole number in min..=max written in decimal digits only: no sign, no wrap past the type.
template <typename T>
std::function<std::string(const std::string&)> whole_in(T min, T max) {
    return [min, max](const std::string& text) -> std::string {
        T value{};
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        const bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
        if (!digits || ec != std::errc{} || end != text.data() + text.size() || value < min || value > max)
            return fmt::format("{} is not a whole number in {}..={}", text, min, max);
        return {};
    };
}

} // namespace

int main(int argc, char** argv) {
    // A reader of a log or of the output that goes away must not end the server.
    std::signal(SIGPIPE, SIG_IGN);
    brimlet_server::HostOptions options;
    std::string fingerprint_file, token_file, address_file, hash_log;
    CLI::App app{"brimlet-server: a living world for brimlet clients", "brimlet-server"};
    app.add_option("--seed", options.arena.seed, "Seed of the generated arena (0..=18446744073709551615)")
        ->default_val(1)
        ->check(CLI::Validator(whole_in<std::uint64_t>(0, UINT64_MAX), "SEED"));
    app.add_option("--side", options.arena.side,
                   fmt::format("Edge of the square arena in cells ({}..={}, a multiple of 32)",
                               brimlet_server::kSmallestSide, brimlet_server::kLargestSide))
        ->default_val(brimlet_server::kDefaultSide)
        ->check(CLI::Validator(
            [](const std::string& text) -> std::string {
                const auto range = whole_in<std::uint32_t>(brimlet_server::kSmallestSide, brimlet_server::kLargestSide);
                if (auto error = range(text); !error.empty())
                    return error;
                return std::stoul(text) % 32 == 0 ? std::string() : text + " is not a multiple of 32";
            },
            "CELLS"));
    app.add_option("--fingerprint-file", fingerprint_file, "Where to write the certificate fingerprint")->required();
    app.add_option("--join-token-file", token_file, "Where to write the join token (owner-readable only)")->required();
    app.add_option("--address-file", address_file, "Where to write the address clients connect to");
    app.add_option("--hash-log", hash_log,
                   "Where to write \"TICK HASH\" at start and after each change of the world hash (a regular file)");
    app.add_option("--max-players", options.max_peers, fmt::format("Players at once (1..={})", brimlet_server::kMaxPlayers))
        ->default_val(brimlet_server::kMaxPlayers)
        ->check(CLI::Validator(whole_in<std::size_t>(1, brimlet_server::kMaxPlayers), "N"));
    app.add_flag("--ipv6", options.ipv6, "Listen on [::1] instead of 127.0.0.1");
    app.add_flag("--admin", options.admin, "Let every player use the admin commands (weather, season, landing, world reset)");
    app.add_option("--day-seconds", options.arena.day_seconds, "Length of a day in seconds")
        ->default_val(brimlet_server::kDefaultDaySeconds)
        ->check(CLI::Validator(
            whole_in<std::uint32_t>(brimlet_server::kShortestDaySeconds, brimlet_server::kLongestDaySeconds), "S"));
    app.add_flag("--snowy", options.arena.snowy, "The winter climate: snow and blizzards all year");
    std::string season = "autumn";
    app.add_option("--season", season, "The season the world starts in (spring, summer, autumn, winter)")
        ->check(CLI::IsMember({"spring", "summer", "autumn", "winter"}));
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // --help and --version are no errors; every other parse error is one line and exit 2.
        if (e.get_exit_code() == 0)
            return app.exit(e);
        std::cerr << "brimlet-server: " << e.what() << "\n";
        return kExitUsage;
    }
    using quarn_ecology::living::SeasonOfYear;
    options.arena.season = season == "spring" ? SeasonOfYear::Spring
                           : season == "summer" ? SeasonOfYear::Summer
                           : season == "winter" ? SeasonOfYear::Winter
                                                : SeasonOfYear::Autumn;
    options.files = {fingerprint_file, token_file, address_file};
    if (!hash_log.empty())
        options.hash_log = hash_log;

    // Signals are taken by one thread with sigwait, so they are blocked before any other starts.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    // The tick thread logs, and so do the libraries on theirs: a reader of the output that stops
    // reading must not stop the world. Errors go to standard error the same way.
    const auto out = std::make_shared<brimlet_server::LogWriter>(STDOUT_FILENO, "brimlet-server: ");
    const auto err = std::make_shared<brimlet_server::LogWriter>(STDERR_FILENO, "brimlet-server: ");
    quarn_core::log::set_line_writer([out](std::string_view line) { out->plain(line); });
    // Before the certificate is made: GnuTLS's debug output, when asked for, comes as events too.
    quarn_net::route_tls_log();
    // What the output had not taken by `deadline` is said on standard error, if that takes it.
    const auto finish = [&](std::span<const std::string> last, Clock::time_point deadline) {
        if (const std::uint64_t unwritten = out->finish(last, deadline); unwritten > 0)
            err->line(fmt::format("the output took no more: {} log lines were not written at the stop, {} were "
                                  "dropped before",
                                  unwritten, out->dropped()));
        (void)err->finish({}, deadline);
    };
    const auto log = [&out](std::string_view line) { out->line(line); };
    auto host = brimlet_server::Host::start(options, log);
    if (!host) {
        err->line(host.error().message());
        finish({}, Clock::now() + kStopWithin - kExitMargin);
        return kExitUsage;
    }
    const auto ground = (*host)->world().spawn_ground();
    log(fmt::format("serving seed {} side {} on {}; spawn ground cell {},{},{}", options.arena.seed,
                    options.arena.side, quarn_server::address_text((*host)->endpoint().address()), ground.x, ground.y,
                    ground.z));

    std::atomic<bool> stop{false};
    Clock::time_point signalled;
    std::thread waiter([&] {
        int received = 0;
        (void)sigwait(&signals, &received);
        signalled = Clock::now();
        stop.store(true);
    });
    auto ran = (*host)->run(stop);
    if (!stop.load()) {
        // The loop ended on its own (a failed tick): wake the signal thread.
        pthread_kill(waiter.native_handle(), SIGTERM);
    }
    waiter.join();
    const auto& counters = (*host)->counters();
    const bool hashes_complete = (*host)->hash_log_complete();
    const std::string stopped =
        fmt::format("stopped; ticks={}, commits={}, joins={}, world hash={}", counters.ticks, counters.commits,
                    counters.joins, quarn_protocol::digest32_hex((*host)->world().world_hash()));
    host->reset();
    if (!ran)
        err->line(ran.error().message());
    // The last line, which scripts read, comes out after every queued one while the output is read.
    finish(std::span(&stopped, 1), signalled + kStopWithin - kExitMargin);
    if (!ran)
        return kExitTickFailed;
    return hashes_complete ? 0 : kExitHashLogIncomplete;
}
