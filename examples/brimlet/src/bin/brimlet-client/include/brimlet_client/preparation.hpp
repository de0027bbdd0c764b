#pragma once
// Client preparation: the configuration checks a client mode needs, in their order, and the
// conversion of Args into what the session and the window take. Every failure is one
// PreparationError (its message printed by the entry with the "brimlet-client: " prefix, exit
// code 2).

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <brimlet/manifest_error.hpp>
#include <brimlet_client/args.hpp>
#include <brimlet_client/client_content.hpp>
#include <brimlet_client/session_settings.hpp>
#include <quarn_client/window/tour/shots.hpp>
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

/// The wall clock gave no time since the Unix epoch.
struct WallClockError {
    struct BeforeEpoch {
        friend bool operator==(const BeforeEpoch&, const BeforeEpoch&) = default;
    };
    /// A clock that refuses with its own reason.
    struct Refused {
        std::string reason;
        friend bool operator==(const Refused&, const Refused&) = default;
    };
    std::variant<BeforeEpoch, Refused> value;

    /// "system clock is before the Unix epoch", or the clock's reason unchanged.
    std::string message() const;
    friend bool operator==(const WallClockError&, const WallClockError&) = default;
};

/// A client mode's configuration that cannot start a session.
struct PreparationError {
    /// --connect without --server-fingerprint or --join-token-file.
    struct MissingKeyFiles {
        friend bool operator==(const MissingKeyFiles&, const MissingKeyFiles&) = default;
    };
    /// The file is unreadable, too large, not UTF-8 or holds no fingerprint.
    struct Fingerprint {
        std::filesystem::path path;
        friend bool operator==(const Fingerprint&, const Fingerprint&) = default;
    };
    /// The file is unreadable, too large, not UTF-8 or holds no join token. The token itself is
    /// never kept.
    struct JoinToken {
        std::filesystem::path path;
        friend bool operator==(const JoinToken&, const JoinToken&) = default;
    };
    struct Manifest {
        brimlet::ManifestError error;
        friend bool operator==(const Manifest&, const Manifest&) = default;
    };
    /// --craft without --inventory-revision.
    struct CraftWithoutRevision {
        friend bool operator==(const CraftWithoutRevision&, const CraftWithoutRevision&) = default;
    };
    struct Clock {
        WallClockError error;
        friend bool operator==(const Clock&, const Clock&) = default;
    };
    /// A headless --scene outside the fixed scenes, with no --move to make it a walk.
    struct UnknownScene {
        std::string scene;
        friend bool operator==(const UnknownScene&, const UnknownScene&) = default;
    };
    struct UnknownEnvironment {
        std::string environment;
        friend bool operator==(const UnknownEnvironment&, const UnknownEnvironment&) = default;
    };
    /// The --shots tour the tour parser refused.
    struct Shots {
        quarn_client::window::ShotStepError error;
        friend bool operator==(const Shots&, const Shots&) = default;
    };

    std::variant<MissingKeyFiles, Fingerprint, JoinToken, Manifest, CraftWithoutRevision, Clock, UnknownScene,
                 UnknownEnvironment, Shots>
        value;

    template <typename T>
    bool is() const {
        return std::holds_alternative<T>(value);
    }
    /// "--connect requires --server-fingerprint and --join-token-file", "could not read a
    /// fingerprint from <path>", "content manifest: " and the manifest's error, "unknown --scene
    /// `x` (expected ...)", "--shots: " and the tour's reason, and alike.
    std::string message() const;
    friend bool operator==(const PreparationError&, const PreparationError&) = default;
};

/// The outside world preparation touches, replaceable by tests.
struct PrepareHooks {
    /// Nanoseconds since the Unix epoch; BeforeEpoch when the clock is before it.
    std::function<std::expected<std::uint64_t, WallClockError>()> wall_clock_ns;
    std::function<void(std::chrono::milliseconds)> sleep;
    static PrepareHooks real();
};

/// A millisecond count from the command line as a duration. Counts past about 146 years (such as
/// the u64 maximum a harness passes for "never") saturate at kNeverDuration, which a session can
/// still add to any clock reading without overflow.
inline constexpr std::chrono::nanoseconds kNeverDuration = std::chrono::nanoseconds::max() / 2;
std::chrono::nanoseconds option_duration_ms(std::uint64_t ms);

/// Nothing when no manifest is given; else the manifest's hash after load, verify and hash.
/// Errors: Manifest.
std::expected<std::optional<quarn_core::Hash32>, PreparationError>
check_content_manifest(const std::optional<std::filesystem::path>& path);

/// Errors: CraftWithoutRevision, or Clock when the wall clock gives no time.
std::expected<std::vector<quarn_protocol::ProgressionRequest>, PreparationError>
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

/// The headless checks and settings, in order. `args.connect` must be present. Errors: Manifest,
/// CraftWithoutRevision, Clock, MissingKeyFiles, Fingerprint, JoinToken, UnknownScene.
std::expected<HeadlessLaunch, PreparationError> prepare_headless(const Args& args, const PrepareHooks& hooks);
/// The interactive checks and settings, in order. `args.connect` must be present. Errors:
/// Manifest, CraftWithoutRevision, Clock, UnknownEnvironment, MissingKeyFiles, Fingerprint,
/// JoinToken, Shots.
std::expected<InteractiveLaunch, PreparationError> prepare_interactive(const Args& args, const PrepareHooks& hooks);

} // namespace brimlet_client
