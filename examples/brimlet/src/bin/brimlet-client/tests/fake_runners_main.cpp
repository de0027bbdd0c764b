// The entry with scripted runners, for subprocess tests: BRIMLET_FAKE_OUTCOME picks what every
// runner returns and BRIMLET_FAKE_DUMP names a file that receives what the runner was given.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <quarn_core/expect.hpp>
#include <quarn_core/hex.hpp>

#include <brimlet_client/logging.hpp>
#include <brimlet_client/runners.hpp>

using namespace brimlet_client;

namespace {

// Unset and set-but-empty read alike, both as "". The null check is needed because building a
// std::string from a null pointer is undefined.
std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// Opening the file truncates it, so a second call in the same run would replace the first text.
// Each runner therefore builds its whole text first and calls this once.
void dump(const std::string& text) {
    auto path = env("BRIMLET_FAKE_DUMP");
    if (path.empty())
        return;
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// Writes the settings as key=value lines in a fixed order, each ending in a newline so that
// callers can append more text directly. An empty list adds no line at all, while a missing
// residency still gets its own "none" line.
std::string settings_text(const SessionSettings& s) {
    std::string t;
    t += fmt::format("addr={}\n", s.server_addr.to_string());
    t += fmt::format("fingerprint={}\n", s.server_fingerprint.to_hex());
    // The token is written out in clear as hex, so the dump file holds the join secret the run was
    // given.
    t += fmt::format("token={}\n", quarn_core::to_hex(s.join_token.expose_secret()));
    t += fmt::format("bbr={}\n", s.net.experimental_bbr);
    t += fmt::format("run_record={}\n", s.run_record_path.string());
    // "-" marks an absent path, which keeps it distinct from a path that is set but empty.
    t += fmt::format("summary={}\n", s.summary_path ? s.summary_path->string() : "-");
    t += fmt::format("deadline_ms={}\n", std::chrono::duration_cast<std::chrono::milliseconds>(s.session_deadline).count());
    t += fmt::format("fixed_ms={}\n", std::chrono::duration_cast<std::chrono::milliseconds>(s.fixed_duration).count());
    t += fmt::format("run_ticks={}\n", s.run_ticks);
    t += fmt::format("baseline_bytes={}\n", s.baseline_budget_bytes);
    t += fmt::format("late_join={} client_authoritative={}\n", s.late_join, s.client_authoritative);
    t += fmt::format("scene={}\n", s.scene);
    if (s.residency)
        t += fmt::format("residency={} {} {} {} {}\n", s.residency->budget_bricks, s.residency->radius_bricks,
                         s.residency->dense_byte_cap, s.residency->stream_regions, s.residency->defer_catalogue);
    else
        t += "residency=none\n";
    // Cuts keep the order they have in the settings. The target is printed as its enumerator's
    // number, so renumbering that enum changes the dump.
    for (const auto& c : s.scripted_cuts)
        t += fmt::format("cut={} tick={} target={} aim={},{},{} radius_q8={} tool={} placement={} seq={}\n",
                         c.action.request_id, c.tick, static_cast<int>(c.target), c.action.aim_q8[0],
                         c.action.aim_q8[1], c.action.aim_q8[2], c.action.radius_q8, c.action.tool,
                         c.action.placement, c.action.sequence);
    for (const auto& m : s.movement_legs)
        t += fmt::format("move={}..{} {},{},{} buttons={}\n", m.from, m.to, m.movement[0], m.movement[1],
                         m.movement[2], m.buttons);
    for (const auto& r : s.admin_resets)
        t += fmt::format("reset={}\n", r.tick);
    return t;
}

// One line per request in the order given. op is 1 for Craft and 0 for whatever else the action
// holds; no requests give an empty string.
std::string requests_text(const std::vector<quarn_protocol::ProgressionRequest>& requests) {
    std::string t;
    for (const auto& r : requests) {
        bool craft = std::holds_alternative<quarn_protocol::ProgressionAction::Craft>(r.action.value);
        t += fmt::format("request={} op={} revision={} catalog={}\n", r.request_id, craft ? 1 : 0,
                         r.inventory_revision, r.catalog_version);
    }
    return t;
}

// Shared by the three window modes. The dump comes before the outcome is looked at, so what the
// runner received is on disk even when the scripted outcome is an error or a failed invariant.
RunResult window_outcome(const std::string& mode_text) {
    dump(mode_text);
    std::string o = env("BRIMLET_FAKE_OUTCOME");
    // n is the length of the matched prefix including its colon: "gpu:no adapter" with n = 4 gives
    // "no adapter". A prefix with nothing after it gives an empty cause.
    auto cause = [&](std::size_t n) { return o.substr(n); };
    if (o.starts_with("gpu:"))
        return std::unexpected(ClientRunError::gpu(cause(4)));
    if (o.starts_with("eventloop:"))
        return std::unexpected(ClientRunError::event_loop(
            quarn_client::window::EventLoopError{quarn_client::window::EventLoopError::Failed{cause(10)}}));
    if (o.starts_with("inner:"))
        return std::unexpected(ClientRunError::session_settings(cause(6)));
    if (o == "panicked")
        return std::unexpected(ClientRunError::session_thread_panicked());
    if (o.starts_with("invariant:"))
        quarn_core::invariant_failed(cause(10));
    // An empty or unrecognised outcome counts as success, and so do "error:" and "report:", which
    // only the headless runner reads.
    return {};
}

} // namespace

// Only the runners are replaced. run_entry still gets the real prepare hooks, so the dumps show
// what the normal launch path hands over.
int main(int argc, char** argv) {
    init_logging();
    Runners r;
    r.ecology_capture = [](const std::filesystem::path& folder) {
        return window_outcome(fmt::format("mode=ecology-capture\nfolder={}\n", folder.string()));
    };
    r.ecology_showcase = [] { return window_outcome("mode=ecology-showcase\n"); };
    r.offline_render_host = [](std::optional<std::uint64_t> frames, const std::filesystem::path& log_json, bool resize) {
        return window_outcome(fmt::format("mode=offline\nframes={}\nlog_json={}\nresize={}\n",
                                          frames ? std::to_string(*frames) : "-", log_json.string(), resize));
    };
    r.interactive = [](InteractiveLaunch launch) {
        const auto& c = launch.content;
        // The first two placeholders take whole blocks of lines that already end in a newline, or
        // nothing, which is why no separator stands before sun_intensity. An absent view distance
        // prints as -1. Absent views and an absent door print as 0, so a missing view looks the
        // same as one with no entries. scenario_events is read without a check and must be set.
        return window_outcome(fmt::format(
            "mode=interactive\n{}{}sun_intensity={}\nclock_lighting={}\nview_distance={}\nshots_dir={}\nscenario={}\n"
            "creature_species={}\ncreature_tints={}\nplayer_tints={}\npack_tints={}\ndoor={},{},{}\nitems={},{}\n",
            settings_text(launch.settings), requests_text(launch.progression_requests), launch.lighting.sun_intensity,
            c.clock_lighting, c.view_distance.value_or(-1), c.shots_dir.string(),
            c.scenario_events->heading_tenths.load(), c.creature_view ? c.creature_view->species().size() : 0,
            c.creature_view ? c.creature_view->material_colours().size() : 0,
            c.player_view ? c.player_view->material_colours().size() : 0,
            c.pack_view ? c.pack_view->material_colours().size() : 0, c.door ? c.door->closed_material : 0,
            c.door ? c.door->open_material : 0, c.door ? c.door->panel_material : 0, c.fire_pit_item, c.note_item));
    };
    // The return type is spelled out because the body returns both std::unexpected and a
    // ClientRunReport, from which a lambda can't deduce one type. It reads the outcome itself,
    // since it has a report to fill in as well as errors to return.
    r.blocking = [](HeadlessLaunch launch) -> std::expected<ClientRunReport, quarn_client::net::ClientError> {
        dump("mode=headless\n" + settings_text(launch.settings) + requests_text(launch.progression_requests) +
             fmt::format("manifest={}\n", launch.manifest_hash ? quarn_core::to_hex(*launch.manifest_hash) : "-"));
        std::string o = env("BRIMLET_FAKE_OUTCOME");
        if (o.starts_with("error:"))
            return std::unexpected(quarn_client::net::ClientError::session_settings(o.substr(6)));
        if (o.starts_with("invariant:"))
            quarn_core::invariant_failed(o.substr(10));
        ClientRunReport report;
        // "report:join-failed" returns a report whose result is "join-failed", which is still a
        // returned value and not an error. Without that prefix the result is "passed".
        report.result = o.starts_with("report:") ? o.substr(7) : "passed";
        // Constant figures, so a test can compare whatever is printed from this report literally.
        report.transactions_applied = 12;
        report.motion_snapshots = 340;
        report.max_body_displacement_m = 2.5;
        report.body_cut_committed = true;
        report.repair_requests_sent = 1;
        report.final_world_hash = "9f2c";
        // Answers each request in order under its own id. With a Craft request 7 followed by
        // another kind numbered 8, the responses are a rejection for 7 and an inventory for 8.
        for (const auto& req : launch.progression_requests) {
            quarn_protocol::ProgressionResponse p;
            p.request_id = req.request_id;
            p.inventory_revision = 5;
            if (std::holds_alternative<quarn_protocol::ProgressionAction::Craft>(req.action.value)) {
                // The inventory stays empty here, so a rejection carries only its reason and the
                // revision.
                p.outcome.value = quarn_protocol::ProgressionOutcome::Rejected{
                    quarn_protocol::ProgressionRejection::UnknownRecipe};
            } else {
                p.outcome.value = quarn_protocol::ProgressionOutcome::Inventory{};
                p.inventory = {{1, 4}, {3, 12}};
            }
            report.progression_responses.push_back(p);
        }
        return report;
    };
    return run_entry(argc, argv, r, PrepareHooks::real());
}
