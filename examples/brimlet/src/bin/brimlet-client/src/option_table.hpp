/*
 * Describes the client's command line as constant data, with no parsing of its own. The Opt
 * enumerators are positions in kOptions, so code can reach a row by name, as in kOptions[kTool],
 * without searching for its text. That works only while the enumerators and the rows stay in the
 * same order, which the compiler does not check. Everything is constexpr and the texts are views
 * of string literals, so the table needs no setup and its views stay valid for the whole run.
 */
#pragma once
// The declaration table of the 39 options: id, long name, value name, kind, default and help.

#include <array>
#include <optional>
#include <string_view>

namespace brimlet_client::detail {

// Flag rows carry neither a value name nor a default. Single rows take one value and may have a
// default. Repeat is used by `--cut`, `--move` and `--admin-reset-at`, whose help texts invite
// several uses; none of them has a default, so absence means an empty list rather than a preset
// entry.
enum class OptionKind { Flag, Single, Repeat };

// A plain aggregate filled by position. Four of its fields are string views, so a swapped id, long
// name, value name or help text would still compile. New fields are best added at the end, or each
// row has to change.
struct OptionDecl {
    // Usually the long name with underscores for hyphens, but not derivable from it: `--cut` has
    // the id "cuts" and `--move` has "moves". Look a row up by the right one of the two.
    std::string_view id;
    std::string_view long_name; ///< without the leading "--"
    // Empty for flags. In the other rows it is the id in capitals, so `--cut` shows CUTS, not CUT.
    std::string_view value_name;
    // Also the value a row gets if it is left out of the table, since Flag is the zero enumerator.
    OptionKind kind;
    // Kept as text even for numbers, so "30000" still has to be converted by whoever reads it.
    // nullopt differs from "0": `--residency-budget-bricks` has the default "0", while
    // `--residency-budget-dense-bytes` has none, and its help gives absence a meaning of its own,
    // no cap.
    std::optional<std::string_view> default_text;
    // May be empty, as for `--log-json`, `--shots-dir` and `--summary-json`. Allowed values and
    // ranges appear only here, as prose: the tool names, or 16 to 120 for `--view-distance`. The
    // table has no field that would enforce them.
    std::string_view help;
};

inline constexpr std::string_view kCommandName = "brimlet-client";
inline constexpr std::string_view kCommandAbout = "Quarn brimlet render-window / replication client";

// Indexes into kOptions, in declaration order.
enum Opt : std::size_t {
    // Numbering starts at 0 and follows the list, so kCuts is 19 and kTool is 20. kOptionCount
    // must stay last, because its value, 39, is the size of kOptions. The enum is unscoped so that
    // its names convert to an array index without a cast. Inserting a name in the middle shifts
    // all later ones, and the matching row must go in at the same place.
    kExperimentalBbr, kEcologyDemo, kEcologyCapture, kOffline, kLogJson, kFrames, kScriptedResize,
    kConnect, kInteractive, kEnvironment, kUncapped, kShots, kShotsDir, kContentManifest,
    kInspectInventory, kCraft, kInventoryRevision, kServerFingerprint, kJoinTokenFile, kCuts, kTool,
    kCutsFile, kMoves, kClientIndex, kRunTicks, kLateJoin, kBaselineBudgetMib, kScene,
    kConnectDelayMs, kSummaryJson, kTimeoutMs, kAdminResetAt, kResidencyBudgetBricks,
    kResidencyRadiusBricks, kResidencyBudgetDenseBytes, kStreamRegions, kViewDistance,
    kDeferCatalogue, kClientAuthoritative, kOptionCount
};

using K = OptionKind;
// One row too many fails to compile, but one too few does not: the last element is then
// value-initialised, a Flag with empty names. Some defaults are repeated in the help, such as
// `bridge-cut` for `--scene`, so change both together. `--environment` names daylight in its help
// yet has no default here, so a reader of the table sees it as unset. In help texts a hex escape
// swallows any hex digits that follow, so keep the space after \x94.
inline constexpr std::array<OptionDecl, kOptionCount> kOptions{{
    {"experimental_bbr", "experimental-bbr", "", K::Flag, std::nullopt,
     "Opt into the QUIC transport's experimental BBR congestion controller, for validation"},
    {"ecology_demo", "ecology-demo", "", K::Flag, std::nullopt,
     "Open the client-local interactive ecology growth showcase"},
    {"ecology_capture", "ecology-capture", "ECOLOGY_CAPTURE", K::Single, std::nullopt,
     "Save a bounded sequence from the ecology showcase through the real renderer"},
    {"offline", "offline", "", K::Flag, std::nullopt, "offline render host (no transport)"},
    {"log_json", "log-json", "LOG_JSON", K::Single, ".local/runs/client.jsonl", ""},
    {"frames", "frames", "FRAMES", K::Single, std::nullopt,
     "Bounded graphical capability run. Omit for an interactive window"},
    {"scripted_resize", "scripted-resize", "", K::Flag, std::nullopt,
     "Run a bounded actual resize before close for the window smoke"},
    {"connect", "connect", "CONNECT", K::Single, std::nullopt,
     "Connect to this server (or UDP proxy) address and replicate"},
    {"interactive", "interactive", "", K::Flag, std::nullopt,
     "open a real render window driven by live keyboard (WASD, Space to jump, Escape to release "
     "the mouse) and mouse-look input instead of a scripted `--move` path. Needs `--connect`; "
     "ignores `--move` if both are given"},
    {"environment", "environment", "ENVIRONMENT", K::Single, std::nullopt,
     "Lighting environment for `--interactive`: studio, daylight, overcast, sunset or night. "
     "Defaults to daylight. The editor saves the choice in the scene"},
    {"uncapped", "uncapped", "", K::Flag, std::nullopt,
     "Disable display vsync for interactive rendering measurements"},
    {"shots", "shots", "SHOTS", K::Single, std::nullopt,
     "Scripted screenshot tour for `--interactive`: `x,y,z,yaw,pitch` camera shots and `menu` / "
     "`reset` / `walk` / `wait:SECONDS` steps separated by `;`. Each step is saved as a PNG in "
     "`--shots-dir`; the window closes after the last one"},
    {"shots_dir", "shots-dir", "SHOTS_DIR", K::Single, ".local/screenshots/tour", ""},
    {"content_manifest", "content-manifest", "CONTENT_MANIFEST", K::Single, std::nullopt,
     "Versioned game asset manifest required when the server serves custom assets"},
    {"inspect_inventory", "inspect-inventory", "", K::Flag, std::nullopt,
     "Request the current authoritative player inventory over the control stream"},
    {"craft", "craft", "CRAFT", K::Single, std::nullopt,
     "Craft once: RECIPE_ID:BATCH_COUNT (use --inventory-revision from the latest inventory "
     "response)"},
    {"inventory_revision", "inventory-revision", "INVENTORY_REVISION", K::Single, std::nullopt,
     "Expected inventory revision for --craft; stale revisions are rejected with a refreshed "
     "inventory"},
    {"server_fingerprint", "server-fingerprint", "SERVER_FINGERPRINT", K::Single, std::nullopt,
     "File holding the server certificate fingerprint (hex)"},
    {"join_token_file", "join-token-file", "JOIN_TOKEN_FILE", K::Single, std::nullopt,
     "File holding the per-run join token (hex)"},
    {"cuts", "cut", "CUTS", K::Repeat, std::nullopt,
     "Scripted cut: `TICK:X,Y,Z:RADIUS` in the target volume's cell coordinates, optionally "
     "`:body` to aim at the detached body instead of terrain. Repeatable. The selected `--tool` "
     "determines the operation"},
    {"tool", "tool", "TOOL", K::Single, "dig",
     "Server-approved brimlet tool for scripted actions [possible values: dig, place-stone, "
     "place-wood, place-dirt]"},
    {"cuts_file", "cuts-file", "CUTS_FILE", K::Single, std::nullopt,
     "a JSON array of `{\"tick\", \"cell\": [x,y,z], \"radius\", \"target\"}` (same fields as "
     "`--cut`, `target` optional/`\"terrain\"` by default) \xe2\x80\x94 for a sustained script "
     "too long to fit as individual `--cut` arguments on one process command line. Appended "
     "after any `--cut` entries"},
    {"moves", "move", "MOVES", K::Repeat, std::nullopt,
     "scripted movement leg: `FROM:TO:MX,MY,MZ:BUTTONS` \xe2\x80\x94 hold the (clamped `-1..=1`) "
     "movement axes and button bitset from server tick `FROM` up to `TO`. The player walks along "
     "`+X` (button 1 = jump). Repeatable; implies a predicted player capsule"},
    {"client_index", "client-index", "CLIENT_INDEX", K::Single, "0",
     "This client's index in a multi-client session; namespaces request ids so two clients "
     "never collide on the server's idempotency ledger"},
    {"run_ticks", "run-ticks", "RUN_TICKS", K::Single, "0",
     "Stop once the observed server tick reaches this (0 = only on close)"},
    {"late_join", "late-join", "", K::Flag, std::nullopt,
     "request a full late-join baseline over a bulk transfer instead of installing the fixed "
     "scene \xe2\x80\x94 the replica reaches the server's current topology with no edit replay"},
    {"baseline_budget_mib", "baseline-budget-mib", "BASELINE_BUDGET_MIB", K::Single, "4096",
     "Memory admission budget for baseline staging (MiB)"},
    {"scene", "scene", "SCENE", K::Single, "bridge-cut",
     "Fixed baseline scene a live replica installs; must match the server's `--scene`. "
     "`bridge-cut` (default), `cross-bridge-cut`, `checkerboard-split`, `bulk-split`, `separated-regions`, "
     "`separated-regions-far`, `g4-workload` (the scene of `separated-regions`), `walk` or `g1-full-envelope`"},
    {"connect_delay_ms", "connect-delay-ms", "CONNECT_DELAY_MS", K::Single, "0",
     "wait this long after the process starts before connecting, so a harness can stagger a "
     "late joiner behind an already-running client"},
    {"summary_json", "summary-json", "SUMMARY_JSON", K::Single, std::nullopt, ""},
    {"timeout_ms", "timeout-ms", "TIMEOUT_MS", K::Single, "30000", "Whole-session deadline"},
    {"admin_reset_at", "admin-reset-at", "ADMIN_RESET_AT", K::Repeat, std::nullopt,
     "Development test: request a server-authorized world reset at this observed server tick. "
     "Repeat to stress replacement; the server must allow admin commands"},
    {"residency_budget_bricks", "residency-budget-bricks", "RESIDENCY_BUDGET_BRICKS", K::Single,
     "0",
     "client-side terrain residency. `0` (default) keeps the replica fully resident. `> 0` runs "
     "the residency pass in the mover loop (needs `--move`): it evicts terrain outside a brick "
     "box around the predicted player and pulls bricks back with repair requests as the player "
     "returns. The committed world / agreed hash is unchanged"},
    {"residency_radius_bricks", "residency-radius-bricks", "RESIDENCY_RADIUS_BRICKS", K::Single,
     "2", "Chebyshev brick radius kept resident around the predicted player"},
    {"residency_budget_dense_bytes", "residency-budget-dense-bytes",
     "RESIDENCY_BUDGET_DENSE_BYTES", K::Single, std::nullopt,
     "hard ceiling on resident terrain dense bytes, enforced the same way as "
     "`--residency-budget-bricks` -- an interest-driven (box-driven) reload back into the "
     "tracked box is deferred rather than admitted past it. Only meaningful with "
     "`--residency-budget-bricks > 0`. Absent (the default) disables the cap, matching every "
     "prior run's exact behavior"},
    {"stream_regions", "stream-regions", "", K::Flag, std::nullopt,
     "Load spawn-area terrain first, then stream surrounding bricks as the player moves"},
    {"view_distance", "view-distance", "VIEW_DISTANCE", K::Single, "96",
     "How far (metres) terrain and water are drawn around the player, 16 to 120. With "
     "`--stream-regions` the streamed region grows to cover it, so a longer distance also costs "
     "more join time, memory and GPU work"},
    {"defer_catalogue", "defer-catalogue", "", K::Flag, std::nullopt,
     "With `--stream-regions`, receive the distant terrain digests after the baseline instead "
     "of inside it. The client is ready once the spawn region and bodies arrive; transactions "
     "wait for the catalogue and the world hash is not comparable until it completes"},
    {"client_authoritative", "client-authoritative", "", K::Flag, std::nullopt,
     "**Testing only.** Gives this client runtime authority over its player and detached-body "
     "physics: it ignores server pose corrections, steps dynamic bodies locally, transfers "
     "player push impulses, and drives the playground emitters from its own clock. Replicated "
     "topology still supplies the terrain/body voxel shapes. Only meaningful for a local, "
     "single-player debug session, never over a real network or with other players"},
}};

} // namespace brimlet_client::detail
