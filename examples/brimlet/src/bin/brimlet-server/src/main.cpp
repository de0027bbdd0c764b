// brimlet-server: serves a living generated world to brimlet clients on loopback. It writes its
// address, certificate fingerprint and join token to files, ticks the world at 60 Hz until SIGINT
// or SIGTERM, then says goodbye to its clients and prints its world hash.
//
//   brimlet-server --fingerprint-file run/server.fp --join-token-file run/join.token
//       --address-file run/server.addr [--seed N] [--side CELLS] [--hash-log run/hashes.txt]

#include <atomic>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <thread>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <brimlet_server/host.hpp>

int main(int argc, char** argv) {
    brimlet_server::HostOptions options;
    std::string fingerprint_file, token_file, address_file, hash_log;
    CLI::App app{"brimlet-server: a living world for brimlet clients", "brimlet-server"};
    app.add_option("--seed", options.arena.seed, "Seed of the generated arena")->default_val(1);
    app.add_option("--side", options.arena.side, "Edge of the square arena in cells (128..=4096, a multiple of 32)")
        ->default_val(brimlet_server::kDefaultSide);
    app.add_option("--fingerprint-file", fingerprint_file, "Where to write the certificate fingerprint")->required();
    app.add_option("--join-token-file", token_file, "Where to write the join token (owner-readable only)")->required();
    app.add_option("--address-file", address_file, "Where to write the address clients connect to");
    app.add_option("--hash-log", hash_log, "Where to write \"TICK HASH\" at start and after each change of the world hash");
    app.add_option("--max-players", options.max_peers, "Players at once")->default_val(brimlet_server::kMaxPlayers);
    app.add_flag("--ipv6", options.ipv6, "Listen on [::1] instead of 127.0.0.1");
    app.add_flag("--admin", options.admin, "Let every player use the admin commands (weather, season, landing)");
    app.add_option("--day-seconds", options.arena.day_seconds, "Length of a day in seconds")
        ->default_val(brimlet_server::kDefaultDaySeconds)
        ->check(CLI::Range(brimlet_server::kShortestDaySeconds, brimlet_server::kLongestDaySeconds));
    app.add_flag("--snowy", options.arena.snowy, "The winter climate: snow and blizzards all year");
    std::string season = "autumn";
    app.add_option("--season", season, "The season the world starts in (spring, summer, autumn, winter)")
        ->check(CLI::IsMember({"spring", "summer", "autumn", "winter"}));
    CLI11_PARSE(app, argc, argv);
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

    const auto log = [](std::string_view line) { std::cout << "brimlet-server: " << line << std::endl; };
    auto host = brimlet_server::Host::start(options, log);
    if (!host) {
        std::cerr << "brimlet-server: " << host.error().message() << "\n";
        return 2;
    }
    const auto ground = (*host)->world().spawn_ground();
    log(fmt::format("serving seed {} side {} on {}; spawn ground cell {},{},{}", options.arena.seed,
                    options.arena.side, quarn_server::address_text((*host)->endpoint().address()), ground.x, ground.y,
                    ground.z));

    std::atomic<bool> stop{false};
    std::thread waiter([&] {
        int received = 0;
        (void)sigwait(&signals, &received);
        stop.store(true);
    });
    auto ran = (*host)->run(stop);
    if (!stop.load()) {
        // The loop ended on its own (a failed tick): wake the signal thread.
        pthread_kill(waiter.native_handle(), SIGTERM);
    }
    waiter.join();
    const auto& counters = (*host)->counters();
    log(fmt::format("stopped; ticks={}, commits={}, joins={}, world hash={}", counters.ticks, counters.commits,
                    counters.joins, quarn_protocol::digest32_hex((*host)->world().world_hash())));
    host->reset();
    if (!ran) {
        std::cerr << "brimlet-server: " << ran.error().message() << "\n";
        return 1;
    }
    return 0;
}
