#pragma once
// Client preparation: the configuration checks a client mode needs, in their order, and the
// conversion of Args into what the session and the window take. Every failure is one message
// (printed by the entry with the "brimlet-client: " prefix, exit code 2).

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <brimlet_client/args.hpp>
#include <brimlet_client/client_content.hpp>
#include <brimlet_client/session_settings.hpp>
#include <quarn_core/blake3.hpp>
#include <quarn_protocol/progression_records.hpp>
#include <quarn_render/lighting.hpp>

namespace brimlet_client {

using quarn_render::LightingPreset;
using quarn_render::parse_lighting_preset;
using quarn_render::preset_lighting;

/// The fixed scenes a headless replica can install; 8 means unknown.
inline constexpr std::uint8_t kUnknownScene = 8;
/// Exact, case-sensitive names and their other accepted names.
std::uint8_t scene_from_name(std::string_view name);

/// What the headless client hands to the blocking session runner.
struct HeadlessLaunch {
    SessionSettings settings;
    std::optional<quarn_core::Hash32> manifest_hash;
    std::vector<quarn_protocol::ProgressionRequest> progression_requests;
};

/// What the interactive client hands to the window runner.
struct InteractiveLaunch {
    SessionSettings settings;
    std::optional<quarn_core::Hash32> manifest_hash;
    std::vector<quarn_protocol::ProgressionRequest> progression_requests;
    quarn_render::SceneLighting lighting;
    ClientContent content;
};

/// The outside world preparation touches, replaceable by tests.
struct PrepareHooks {
    /// Nanoseconds since the Unix epoch, or the platform's text when the clock is before it.
    std::function<std::expected<std::uint64_t, std::string>()> wall_clock_ns;
    std::function<void(std::chrono::milliseconds)> sleep;
    static PrepareHooks real();
};

/// A millisecond count from the command line as a duration. Counts past about 146 years (such as
/// the u64 maximum a harness passes for "never") saturate at kNeverDuration, which a session can
/// still add to any clock reading without overflow.
inline constexpr std::chrono::nanoseconds kNeverDuration = std::chrono::nanoseconds::max() / 2;
std::chrono::nanoseconds option_duration_ms(std::uint64_t ms);

/// Nothing when no manifest is given; else the manifest's hash after load, verify and hash, or
/// "content manifest: " and the manifest's error.
std::expected<std::optional<quarn_core::Hash32>, std::string>
check_content_manifest(const std::optional<std::filesystem::path>& path);

/// Errors: "--craft requires --inventory-revision from the latest inventory response", or the
/// platform's text when the wall clock is before the epoch.
std::expected<std::vector<quarn_protocol::ProgressionRequest>, std::string>
build_progression_requests(const Args& args, const PrepareHooks& hooks);

/// 64 hex digits after trimming, or nothing. The token is a secret: it is never shown.
std::optional<quarn_net::JoinToken> parse_join_token(std::string_view text);

/// (client_index << 40) + 1; client_index is below 2^22 (the parser refuses the rest).
std::uint64_t request_id_base(std::uint64_t client_index);

std::vector<ScriptedCut> build_scripted_cuts(const std::vector<CutSpec>& cuts, std::uint64_t request_id_base,
                                             ScriptTool tool);
std::vector<MovementLeg> build_movement_legs(const std::vector<MoveSpec>& moves);
std::vector<AdminResetEntry> build_admin_resets(const std::vector<std::uint64_t>& ticks);

/// ceil(view_distance * 0.125) + 1 clamped to 10..=16; NaN gives 10.
std::int64_t streamed_radius_bricks(float view_distance_m);
/// Present with --residency-budget-bricks > 0 or --stream-regions.
std::optional<ResidencySettings> residency_for(const Args& args);

/// The headless checks and settings, in order. `args.connect` must be present.
std::expected<HeadlessLaunch, std::string> prepare_headless(const Args& args, const PrepareHooks& hooks);
/// The interactive checks and settings, in order. `args.connect` must be present.
std::expected<InteractiveLaunch, std::string> prepare_interactive(const Args& args, const PrepareHooks& hooks);

} // namespace brimlet_client
