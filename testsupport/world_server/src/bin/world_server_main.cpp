// quarn-world-server: starts the world server on loopback with a fresh certificate, writes its
// address, certificate fingerprint and join token to files, serves until SIGINT or SIGTERM (or
// --run-ms), then says goodbye to its clients and prints its world hash.
//
//   quarn-world-server --scene bridge-cut --fingerprint-file run/server.fp
//       --join-token-file run/join.token --address-file run/server.addr

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include <quarn_protocol/canonical.hpp>
#include <quarn_server/run_files.hpp>
#include <quarn_worldserver/world_server.hpp>

namespace {

using quarn_worldserver::WorldScript;

// Filled by parse. An empty address_file means the option was not given, and a run_ms of 0 means
// serving until a signal arrives.
struct Arguments {
    quarn_worldserver::WorldServerOptions options;
    std::filesystem::path fingerprint_file;
    std::filesystem::path token_file;
    std::filesystem::path address_file;
    long run_ms = 0;
};

// Shared by --help, which prints it to standard output and exits with 0, and by usage_error, which
// prints it to standard error and exits with 2.
constexpr std::string_view kUsage =
    "usage: quarn-world-server --fingerprint-file PATH --join-token-file PATH [--address-file PATH]\n"
    "       [--scene NAME] [--ipv6] [--baseline-version 1|2|3] [--answers commit,throttled,overloaded,reject,...]\n"
    "       [--baseline-goodbye REASON] [--withhold-baseline] [--start-tick N] [--goodbye-at-tick N]\n"
    "       [--run-ms N]\n";

[[noreturn]] void usage_error(const std::string& text) {
    std::cerr << "quarn-world-server: " << text << "\n" << kUsage;
    std::exit(2);
}

// The whole text must be consumed: "12x" stops after 2 of 3 characters and is refused. Empty and
// too large input makes stoull throw, and the empty handler lets both fall through to the same
// usage error, which does not return.
std::uint64_t number(const std::string& option, const std::string& text) {
    try {
        std::size_t used = 0;
        const unsigned long long value = std::stoull(text, &used);
        if (used == text.size())
            return value;
    } catch (const std::exception&) {
    }
    usage_error(option + " takes a number, not \"" + text + "\"");
}

Arguments parse(int argc, char** argv) {
    Arguments a;
    const std::vector<std::string> args(argv + 1, argv + argc);
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& option = args[i];
        // Takes the argument after the current option and moves the shared index onto it, so the
        // loop's own increment then steps past the value. `option` stays bound to the option's
        // name because it refers to the vector element, not to the index.
        const auto value = [&]() -> const std::string& {
            if (i + 1 >= args.size())
                usage_error(option + " needs a value");
            return args[++i];
        };
        if (option == "--help" || option == "-h") {
            std::cout << kUsage;
            std::exit(0);
        } else if (option == "--scene") {
            a.options.scene = value();
        } else if (option == "--fingerprint-file") {
            a.fingerprint_file = value();
        } else if (option == "--join-token-file") {
            a.token_file = value();
        } else if (option == "--address-file") {
            a.address_file = value();
        } else if (option == "--ipv6") {
            a.options.ipv6 = true;
        } else if (option == "--baseline-version") {
            const auto version = number(option, value());
            // The range is checked at 64 bits, before the narrowing cast; otherwise 4294967297
            // would turn into 1 and be accepted.
            if (version < 1 || version > 3)
                usage_error("--baseline-version must be 1, 2 or 3");
            a.options.script.streamed_world_version = static_cast<std::uint32_t>(version);
        } else if (option == "--answers") {
            std::string list = value();
            std::size_t start = 0;
            // The comparison is <= so that the empty word after a trailing comma is still examined
            // and refused. For "commit,reject" (13 characters) the commas are taken at 6 and 13,
            // and start goes 0, 7, 14, which ends the loop.
            while (start <= list.size()) {
                const std::size_t comma = std::min(list.find(',', start), list.size());
                const std::string word = list.substr(start, comma - start);
                if (word == "commit")
                    a.options.script.answers.push_back(WorldScript::Answer::Commit);
                else if (word == "throttled")
                    a.options.script.answers.push_back(WorldScript::Answer::Throttled);
                else if (word == "overloaded")
                    a.options.script.answers.push_back(WorldScript::Answer::Overloaded);
                else if (word == "reject")
                    a.options.script.answers.push_back(WorldScript::Answer::Reject);
                else
                    usage_error("unknown answer \"" + word + "\"");
                start = comma + 1;
            }
        } else if (option == "--baseline-goodbye") {
            a.options.script.baseline_goodbye = value();
        } else if (option == "--withhold-baseline") {
            a.options.script.withhold_baseline = true;
        } else if (option == "--start-tick") {
            a.options.script.start_tick = number(option, value());
        } else if (option == "--goodbye-at-tick") {
            a.options.script.goodbye_at_tick = number(option, value());
        } else if (option == "--run-ms") {
            a.run_ms = static_cast<long>(number(option, value()));
        } else {
            usage_error("unknown option " + option);
        }
    }
    // Checked after the loop, so the options may come in any order, while --help has already
    // exited without needing these files.
    if (a.fingerprint_file.empty() || a.token_file.empty())
        usage_error("--fingerprint-file and --join-token-file are required");
    return a;
}

} // namespace

int main(int argc, char** argv) {
    const Arguments args = parse(argc, argv);

    // Signals are taken synchronously below, so block them before any thread starts.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Threads inherit the mask of the thread that creates them. Without the block, a signal could
    // end the process by its default action, skipping the goodbye and the final hash.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    auto started = quarn_worldserver::WorldServer::start(args.options);
    // The scene name is not checked while parsing, so an unknown one is reported here, with the
    // same exit code as a usage error.
    if (!started) {
        std::cerr << "quarn-world-server: " << started.error().message() << "\n";
        return 2;
    }
    // A reference to the owning pointer inside `started`, so the reset further down really
    // destroys the server.
    auto& server = *started;
    const std::string address_text = quarn_server::address_text(server->address());
    // This has to follow the start, because the fingerprint, token and address are read from the
    // running server.
    if (auto written = quarn_server::write_run_files({args.fingerprint_file, args.token_file, args.address_file},
                                                     server->fingerprint(), server->join_token(), server->address());
        !written) {
        std::cerr << "quarn-world-server: " << written.error().message() << "\n";
        return 1;
    }
    std::cout << "quarn-world-server: serving \"" << args.options.scene << "\" on " << address_text << std::endl;

    if (args.run_ms > 0) {
        // Splits milliseconds into seconds and nanoseconds: 2500 becomes 2 s and 500,000,000 ns.
        // The remainder keeps the nanosecond field below one second, as timespec requires. A
        // signal ends the wait early, and both outcomes lead to the same shutdown.
        timespec limit{args.run_ms / 1000, (args.run_ms % 1000) * 1'000'000};
        (void)sigtimedwait(&signals, nullptr, &limit);
    } else {
        int received = 0;
        (void)sigwait(&signals, &received);
    }

    // Both values are read while the server still exists; the reset below destroys it, and its
    // destructor ends the sessions before the final line is printed.
    const auto hash = server->world_hash();
    const auto transactions = server->transactions();
    server.reset();
    std::cout << "quarn-world-server: stopped; transactions=" << transactions
              << ", world hash=" << quarn_protocol::digest32_hex(hash) << std::endl;
    return 0;
}
