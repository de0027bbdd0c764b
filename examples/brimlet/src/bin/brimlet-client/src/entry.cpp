/*
 * Turns the command line into one client run and a process exit code. run_entry wraps parsing,
 * preparation and running in one set of exception handlers, while dispatch picks the first mode
 * whose flags match. The work is done by the callables in Runners, and an empty one gives a
 * message and code 1. Bad arguments or a failed preparation give 2 and an escaped exception gives
 * 101; window and headless runs take their code from the error or report they return.
 */
#include <brimlet_client/runners.hpp>

#include <cstdio>

#include <fmt/format.h>
#include <quarn_core/expect.hpp>
#include <quarn_core/log.hpp>

#include <brimlet_client/headless_output.hpp>

namespace brimlet_client {
namespace {

void print_err(const std::string& text) {
    // Flushing stdout first keeps earlier normal output ahead of the error text when both streams
    // go to the same place.
    std::fflush(stdout);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

void log_mode(std::string_view mode) {
    QUARN_LOG_DEBUG("brimlet_client", "run mode selected", quarn_core::log::kv("mode", mode));
}

int not_available(std::string_view mode) {
    print_err(fmt::format("brimlet-client: {} is not available in this build\n", mode));
    return 1;
}

// Prints a window-mode failure and maps it by what it holds (3 for a GPU initialisation failure, 2
// for a refused window size setting, else 1).
int window_mode_outcome(const RunResult& result, std::string_view prefix) {
    if (result)
        return 0;
    print_err(fmt::format("{}{}\n", prefix, result.error().message()));
    return result.error().exit_code();
}

// The order of the tests is the precedence: capture beats the showcase, and both beat --connect.
// Interactive mode needs a connect address too, so --interactive alone falls through to the
// offline or usage branch.
int dispatch(int argc, char** argv, const Runners& runners, const PrepareHooks& hooks) {
    Args args = Args::parse(argc, argv);

    if (args.ecology_capture) {
        log_mode("ecology capture");
        if (!runners.ecology_capture)
            return not_available("ecology capture");
        auto result = runners.ecology_capture(*args.ecology_capture);
        if (result)
            return 0;
        print_err(fmt::format("ecology capture: {}\n", result.error().message()));
        return 3;
    }
    if (args.ecology_demo) {
        log_mode("ecology showcase");
        if (!runners.ecology_showcase)
            return not_available("ecology showcase");
        return window_mode_outcome(runners.ecology_showcase(), "brimlet-client ecology demo: ");
    }
    if (args.connect && args.interactive) {
        log_mode("interactive client");
        auto launch = prepare_interactive(args, hooks);
        // Preparation is checked before the runner, so bad input gives 2 even in a build that has
        // no interactive client.
        if (!launch) {
            print_err(fmt::format("brimlet-client: {}\n", launch.error().message()));
            return 2;
        }
        if (!runners.interactive)
            return not_available("interactive client");
        return window_mode_outcome(runners.interactive(std::move(*launch)), "brimlet-client: ");
    }
    if (!args.connect) {
        if (args.offline) {
            log_mode("offline render host");
            if (!runners.offline_render_host)
                return not_available("offline render host");
            return window_mode_outcome(
                runners.offline_render_host(args.frames, args.log_json, args.scripted_resize), "brimlet-client: ");
        }
        print_err("brimlet-client: pass --connect <addr> for the replication client, or --offline for the render host\n");
        return 2;
    }
    log_mode("headless client");
    auto launch = prepare_headless(args, hooks);
    if (!launch) {
        print_err(fmt::format("brimlet-client: {}\n", launch.error().message()));
        return 2;
    }
    if (!runners.blocking)
        return not_available("headless client");
    auto outcome = runners.blocking(std::move(*launch));
    return report_headless_outcome(outcome, args.late_join, args.summary_json);
}

} // namespace

int run_entry(int argc, char** argv, const Runners& runners, const PrepareHooks& hooks) {
    int code;
    try {
        // Both handlers give 101 and differ only in the message. The InvariantError handler stands
        // first because handlers are tried in order and the general one could otherwise take it.
        code = dispatch(argc, argv, runners, hooks);
    } catch (const quarn_core::InvariantError& e) {
        print_err(fmt::format("brimlet-client: invariant failed: {}\n", e.what()));
        code = 101;
    } catch (const std::exception& e) {
        // Anything else escaping to the entry is a bug of the same kind.
        print_err(fmt::format("brimlet-client: internal error: {}\n", e.what()));
        code = 101;
    }
    // Reached after a normal return and after a handled exception alike, so log records are
    // flushed before the exit code goes back.
    quarn_core::log::flush();
    return code;
}

} // namespace brimlet_client
