#pragma once
// The inputs the entry prepares for a client network session, in the entry's own types so that its
// tests run without the session; the headless runner turns them into the session's settings.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include <brimlet_client/args.hpp>
#include <brimlet_client/option_values.hpp>
#include <quarn_net/config.hpp>
#include <quarn_net/tls.hpp>

namespace brimlet_client {

/// The action request of one scripted cut: aimed at the cell's centre in 1/256 cells with the
/// radius in 1/256 cells, carrying the tool code and the placement flag (0 dig, 1 place).
struct ScriptedAction {
    std::uint16_t tool = 0;
    std::uint8_t placement = 0;
    std::uint64_t request_id = 0;
    std::uint64_t sequence = 0; ///< the cut's position in its list
    std::array<std::int64_t, 3> aim_q8{};
    std::int64_t radius_q8 = 0;
    friend bool operator==(const ScriptedAction&, const ScriptedAction&) = default;
};

/// Builds the action of one scripted cut. The caller keeps the cell within
/// kMinCutCell..=kMaxCutCell and the radius within 0..=256 (the option readers refuse the rest).
ScriptedAction scripted_action_request(std::uint16_t tool, std::uint8_t placement, std::uint64_t request_id,
                                       std::uint64_t sequence, const std::array<std::int64_t, 3>& cell,
                                       std::int64_t radius_cells);

struct ScriptedCut {
    ScriptedAction action;
    std::uint64_t tick = 0; ///< observed server tick at which the session sends it
    CutTarget target = CutTarget::Terrain;
};

struct MovementLeg {
    std::uint64_t from = 0;
    std::uint64_t to = 0;
    std::array<float, 3> movement{};
    std::array<float, 3> view_dir{1.0f, 0.0f, 0.0f};
    std::uint32_t buttons = 0;
};

struct AdminResetEntry {
    std::uint64_t tick = 0;
    bool requested = false; ///< set by the session
};

struct ResidencySettings {
    std::uint64_t budget_bricks = 0;
    std::int64_t radius_bricks = 0;
    std::uint64_t dense_byte_cap = 0;
    bool stream_regions = false;
    bool defer_catalogue = false;
};

struct SessionSettings {
    quarn_net::NetConfig net;
    std::vector<ScriptedCut> scripted_cuts;
    std::vector<MovementLeg> movement_legs;
    std::filesystem::path run_record_path;
    std::vector<AdminResetEntry> admin_resets;
    std::optional<std::filesystem::path> summary_path;
    std::chrono::nanoseconds fixed_duration = std::chrono::milliseconds(500);
    std::chrono::nanoseconds session_deadline{0};
    SocketAddr server_addr;
    std::optional<ResidencySettings> residency; ///< absent: the replica stays fully resident
    quarn_net::Fingerprint server_fingerprint;
    quarn_net::JoinToken join_token;
    std::uint64_t run_ticks = 0; ///< 0: stop only on close
    std::shared_ptr<void> shared_hook;        ///< left absent by the entry
    std::uint64_t baseline_budget_bytes = 0;
    std::shared_ptr<void> interactive_shared; ///< set by the interactive start
    bool late_join = false;
    bool client_authoritative = false;
    std::uint8_t scene = 0;
};

} // namespace brimlet_client
