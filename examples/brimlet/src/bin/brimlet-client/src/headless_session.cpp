/*
 * Carries a prepared headless launch into the client network session and brings the result back in
 * the entry's own report type. network_session_settings does the translation, and interactive runs
 * use it too, so a setting left out there is lost to both. Scripted cuts are the one part that can
 * fail to translate. run_headless_session then blocks on the session and copies out the fields
 * that get printed.
 */
#include "headless_session.hpp"

#include <quarn_client/action_requests.hpp>
#include <quarn_client/net/session.hpp>
#include <quarn_voxel/material_table.hpp>

#include <brimlet/game.hpp>

namespace brimlet_client {

namespace qn = quarn_client::net;

namespace {

asio::ip::udp::endpoint to_endpoint(const SocketAddr& a) {
    if (a.v6) {
        asio::ip::address_v6::bytes_type bytes;
        // The whole address array is copied for IPv6, together with the scope id that link-local
        // addresses need. IPv4 uses just the first four bytes.
        std::copy(a.address.begin(), a.address.end(), bytes.begin());
        return {asio::ip::address_v6(bytes, a.scope_id), a.port};
    }
    return {asio::ip::address_v4({a.address[0], a.address[1], a.address[2], a.address[3]}), a.port};
}

// The cell back from its centre in 1/256 cells (cell * 256 + 128).
std::int64_t cell_of(std::int64_t centre_q8) { return (centre_q8 - 128) / 256; }

} // namespace

std::string SessionSettingsError::message() const {
    return "cut radius: " + std::string(quarn_client::action_requests::to_string(radius));
}

std::expected<qn::SessionSettings, SessionSettingsError> network_session_settings(const SessionSettings& in) {
    qn::SessionSettings s;
    s.net = in.net;
    for (const auto& cut : in.scripted_cuts) {
        const auto& a = cut.action;
        // Aim and radius both arrive in 1/256 units. The aim is turned back into a cell index and
        // the radius into whole cells, so a radius of 512 becomes 2.
        auto request = quarn_client::action_requests::action_request_for_cut(
            a.tool, a.placement ? quarn_protocol::ActionKind::Place : quarn_protocol::ActionKind::Use, a.request_id,
            a.sequence, {cell_of(a.aim_q8[0]), cell_of(a.aim_q8[1]), cell_of(a.aim_q8[2])}, a.radius_q8 / 256);
        // The first cut with a bad radius ends the translation, and the settings built so far are
        // dropped.
        if (!request)
            return std::unexpected(SessionSettingsError{request.error()});
        s.scripted_cuts.push_back(
            {*request, cut.tick, cut.target == CutTarget::Body ? qn::CutTarget::Body : qn::CutTarget::Terrain});
    }
    for (const auto& reset : in.admin_resets)
        s.scripted_admin_requests.push_back({reset.tick, {quarn_protocol::AdminCommand::ResetWorld{}}});
    for (const auto& leg : in.movement_legs)
        s.moves.push_back({leg.from, leg.to, leg.movement, leg.view_dir, leg.buttons});
    s.process_record_path = in.run_record_path;
    s.summary_json = in.summary_path;
    s.timeout = in.session_deadline;
    s.server_addr = to_endpoint(in.server_addr);
    // Without residency input the network settings keep their own defaults for all five fields.
    if (in.residency) {
        s.residency.residency_budget_bricks = in.residency->budget_bricks;
        s.residency.residency_radius_bricks = in.residency->radius_bricks;
        s.residency.residency_budget_dense_bytes = in.residency->dense_byte_cap;
        s.stream_regions = in.residency->stream_regions;
        s.catalogue_mode = in.residency->defer_catalogue;
    }
    s.fingerprint = in.server_fingerprint;
    s.join_token = in.join_token;
    s.run_ticks = in.run_ticks;
    s.baseline_budget_bytes = in.baseline_budget_bytes;
    s.late_join = in.late_join;
    s.client_authoritative = in.client_authoritative;
    s.scene = qn::Scene{in.scene};
    return s;
}

std::expected<ClientRunReport, qn::ClientError> run_headless_session(HeadlessLaunch launch) {
    auto settings = network_session_settings(launch.settings);
    // A bad cut ends the run before any session starts. It is wrapped as a ClientError so that
    // callers handle one error type.
    if (!settings)
        return std::unexpected(qn::ClientError::session_settings(settings.error().message()));
    // The settings and progression requests are moved out of the launch, so neither may be read
    // after this call.
    auto outcome = qn::run_blocking(std::move(*settings), brimlet::game::brimlet_palette(), launch.manifest_hash,
                                    std::move(launch.progression_requests));
    if (!outcome)
        return std::unexpected(std::move(outcome.error()));
    ClientRunReport r;
    r.result = outcome->result;
    r.transactions_applied = outcome->transactions_applied;
    r.repair_requests_sent = outcome->repair_requests_sent;
    r.motion_snapshots = outcome->motion_snapshots;
    r.max_body_displacement_m = outcome->max_body_displacement_m;
    r.body_cut_committed = outcome->body_cut_committed;
    r.final_world_hash = outcome->final_world_hash;
    // The responses are moved rather than copied, as outcome is local and ends with this function.
    r.progression_responses = std::move(outcome->progression_responses);
    return r;
}

} // namespace brimlet_client
