/*
 * Turns parsed arguments into a complete launch for the headless or the interactive client, or
 * into a PreparationError for the first check that fails. Both paths start with the content
 * manifest and the progression requests, later read the key files, and fill the common settings
 * before adding their own. The wall clock and the sleep come in through PrepareHooks, so a caller
 * can replace them. No session is started here; the finished launch is handed back by value.
 */
#include <brimlet_client/preparation.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <thread>

#include <fmt/format.h>
#include <quarn_core/expect.hpp>
#include <quarn_core/numeric.hpp>

#include <brimlet/animal_view.hpp>
#include <brimlet/audio_catalogue.hpp>
#include <brimlet/bounded_file.hpp>
#include <brimlet/content_manifest.hpp>
#include <brimlet/game.hpp>
#include <brimlet/player_body_view.hpp>
#include <brimlet_client/cuts_file.hpp>
#include <quarn_client/net/session_helpers.hpp>

#include <quarn_core/utf8.hpp>

namespace brimlet_client {
namespace {

// Key files are tiny; a larger file cannot hold 64 hex digits plus white space worth reading.
constexpr std::size_t kKeyFileLimit = 1 << 20;

// Returns nothing when the bounded read fails or the text isn't valid UTF-8; the caller can't tell
// which, and reports just the path.
std::optional<std::string> read_small_text_file(const std::filesystem::path& path) {
    auto bytes = brimlet::read_file_bounded(path, kKeyFileLimit);
    if (!bytes)
        return std::nullopt;
    std::string text(bytes->begin(), bytes->end());
    std::fill(bytes->begin(), bytes->end(), 0);
    if (!quarn_core::is_valid_utf8(text))
        return std::nullopt;
    return text;
}

void warn(std::string_view line) {
    std::string text = fmt::format("brimlet-client: {}\n", line);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// The checks both client modes share, up to the key files.
struct KeyFiles {
    quarn_net::Fingerprint fingerprint;
    quarn_net::JoinToken token;
};

// Both paths must be given, and the fingerprint is read before the token, so with two bad files
// the fingerprint is the one reported. An unreadable file and text that isn't a valid key give the
// same error.
std::expected<KeyFiles, PreparationError> read_key_files(const Args& args) {
    if (!args.server_fingerprint || !args.join_token_file)
        return std::unexpected(PreparationError{PreparationError::MissingKeyFiles{}});
    KeyFiles keys;
    auto fp_text = read_small_text_file(*args.server_fingerprint);
    auto fp = fp_text ? quarn_net::Fingerprint::from_hex(*fp_text) : std::nullopt;
    if (!fp)
        return std::unexpected(PreparationError{PreparationError::Fingerprint{*args.server_fingerprint}});
    keys.fingerprint = *fp;
    // The token's text is dropped right here; only the path ever reaches a message.
    auto token_text = read_small_text_file(*args.join_token_file);
    auto token = token_text ? parse_join_token(*token_text) : std::nullopt;
    if (token_text)
        std::fill(token_text->begin(), token_text->end(), '\0');
    if (!token)
        return std::unexpected(PreparationError{PreparationError::JoinToken{*args.join_token_file}});
    keys.token = *token;
    return keys;
}

quarn_net::NetConfig net_config(const Args& args) {
    auto net = quarn_net::NetConfig::from_env();
    net.experimental_bbr = args.experimental_bbr;
    return net;
}

// Requires args.connect to be set, since it is dereferenced without a test. Callers assign the
// result over their whole SessionSettings, so they must do that first and set their own fields
// afterwards.
SessionSettings common_settings(const Args& args, KeyFiles keys) {
    SessionSettings s;
    s.net = net_config(args);
    s.run_record_path = args.log_json;
    s.server_addr = *args.connect;
    s.server_fingerprint = keys.fingerprint;
    s.join_token = keys.token;
    // Widened before multiplying: 4096 MiB is 4096 * 1048576 = 4294967296 bytes, which would wrap
    // to 0 in 32 bits.
    s.baseline_budget_bytes = static_cast<std::uint64_t>(args.baseline_budget_mib) * 1048576u;
    s.late_join = args.late_join;
    s.client_authoritative = args.client_authoritative;
    return s;
}

// The content manifest's hash and the progression requests, which every launch carries.
template <class Launch>
std::expected<void, PreparationError> check_manifest_and_requests(const Args& args, const PrepareHooks& hooks,
                                                                  Launch& launch) {
    // The manifest is checked before the requests, so a bad manifest is reported ahead of a craft
    // without a revision. The function is a template because both launch types carry the same two
    // fields.
    auto manifest = check_content_manifest(args.content_manifest);
    if (!manifest)
        return std::unexpected(std::move(manifest.error()));
    launch.manifest_hash = *manifest;
    auto requests = build_progression_requests(args, hooks);
    if (!requests)
        return std::unexpected(std::move(requests.error()));
    launch.progression_requests = std::move(*requests);
    return {};
}

std::unexpected<PreparationError> manifest_error(brimlet::ManifestError error) {
    return std::unexpected(PreparationError{PreparationError::Manifest{std::move(error)}});
}

} // namespace

std::string WallClockError::message() const {
    if (const auto* refused = std::get_if<Refused>(&value))
        return refused->reason;
    return "system clock is before the Unix epoch";
}

std::string PreparationError::message() const {
    struct Text {
        std::string operator()(const MissingKeyFiles&) const {
            return "--connect requires --server-fingerprint and --join-token-file";
        }
        std::string operator()(const Fingerprint& e) const {
            return "could not read a fingerprint from " + e.path.string();
        }
        std::string operator()(const JoinToken& e) const { return "could not read a join token from " + e.path.string(); }
        std::string operator()(const Manifest& e) const { return "content manifest: " + e.error.message(); }
        std::string operator()(const CraftWithoutRevision&) const {
            return "--craft requires --inventory-revision from the latest inventory response";
        }
        std::string operator()(const Clock& e) const { return e.error.message(); }
        // The scene and environment lists are written out by hand, so they have to follow the
        // names that scene_from_name and parse_lighting_preset accept.
        std::string operator()(const UnknownScene& e) const {
            return fmt::format("unknown --scene `{}` (expected bridge-cut, cross-bridge-cut, checkerboard-split, "
                               "bulk-split, separated-regions, separated-regions-far, g4-workload, walk, or "
                               "g1-full-envelope)",
                               e.scene);
        }
        std::string operator()(const UnknownEnvironment& e) const {
            return fmt::format("unknown --environment `{}` (expected one of: studio, daylight, overcast, sunset, night)",
                               e.environment);
        }
        std::string operator()(const Shots& e) const { return "--shots: " + e.error.message(); }
    };
    return std::visit(Text{}, value);
}

// Caps instead of overflowing: values from kNeverMs upwards become kNeverDuration, and only
// smaller ones are cast to a signed count and converted to nanoseconds. So 30000 gives 30 seconds,
// while 2^63, which would turn negative in the cast, means never.
std::chrono::nanoseconds option_duration_ms(std::uint64_t ms) {
    constexpr std::uint64_t kNeverMs =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(kNeverDuration).count());
    if (ms >= kNeverMs)
        return kNeverDuration;
    return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

PrepareHooks PrepareHooks::real() {
    PrepareHooks hooks;
    hooks.wall_clock_ns = []() -> std::expected<std::uint64_t, WallClockError> {
        auto since = std::chrono::system_clock::now().time_since_epoch();
        if (since.count() < 0)
            return std::unexpected(WallClockError{WallClockError::BeforeEpoch{}});
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
    };
    hooks.sleep = [](std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); };
    return hooks;
}

std::uint8_t scene_from_name(std::string_view name) { return quarn_client::net::Scene::from_name(name).code; }

// Succeeds with an empty optional when no path is given, which is different from a failure. With a
// path, the assets are verified before the hash is taken, and a failure in any of the three steps
// is returned as a manifest error.
std::expected<std::optional<quarn_core::Hash32>, PreparationError>
check_content_manifest(const std::optional<std::filesystem::path>& path) {
    if (!path)
        return std::optional<quarn_core::Hash32>{};
    auto loaded = brimlet::ContentManifest::load(*path);
    if (!loaded)
        return manifest_error(std::move(loaded.error()));
    if (auto verified = loaded->verify_assets(); !verified)
        return manifest_error(std::move(verified.error()));
    auto hash = loaded->manifest().hash();
    if (!hash)
        return manifest_error(std::move(hash.error()));
    return std::optional<quarn_core::Hash32>{*hash};
}

// Gives no requests, one, or an inspect followed by a craft. A missing revision is refused before
// the clock is read, and the clock is left alone when neither option is set, so a clock failure
// can't stop a run without requests.
std::expected<std::vector<quarn_protocol::ProgressionRequest>, PreparationError>
build_progression_requests(const Args& args, const PrepareHooks& hooks) {
    if (args.craft && !args.inventory_revision)
        return std::unexpected(PreparationError{PreparationError::CraftWithoutRevision{}});
    std::vector<quarn_protocol::ProgressionRequest> requests;
    if (!args.craft && !args.inspect_inventory)
        return requests;
    auto clock = hooks.wall_clock_ns();
    if (!clock)
        return std::unexpected(PreparationError{PreparationError::Clock{std::move(clock.error())}});
    const std::uint64_t revision = args.inventory_revision.value_or(0);
    if (args.inspect_inventory) {
        quarn_protocol::ProgressionRequest r;
        r.request_id = *clock == 0 ? 1 : *clock;
        r.catalog_version = kCatalogVersion;
        r.inventory_revision = revision;
        r.action.value = quarn_protocol::ProgressionAction::InspectInventory{};
        requests.push_back(r);
    }
    if (args.craft) {
        quarn_protocol::ProgressionRequest r;
        // Adding 2 keeps the two IDs apart even when the clock reads 0: the inspect ID is then
        // raised to 1, and adding 1 would give the craft that same ID. At clock 1000 the pair is
        // 1000 and 1002, and a craft alone gets 1001. A sum that wraps to 0 becomes 1.
        std::uint64_t id = *clock + (args.inspect_inventory ? 2u : 1u);
        r.request_id = id == 0 ? 1 : id;
        r.catalog_version = kCatalogVersion;
        r.inventory_revision = revision;
        r.action.value = quarn_protocol::ProgressionAction::Craft{args.craft->recipe_id, args.craft->batch_count};
        requests.push_back(r);
    }
    return requests;
}

std::optional<quarn_net::JoinToken> parse_join_token(std::string_view text) {
    return quarn_net::JoinToken::from_hex(text);
}

// Gives each client index its own block of 2^40 IDs, starting at 1 for index 0 and at
// 1099511627777 for index 1. The index has to stay below 2^24, or its high bits are shifted out.
std::uint64_t request_id_base(std::uint64_t client_index) { return (client_index << 40) + 1; }

// Converts whole cells to units of 1/256. The extra 128 is half a cell, so the aim lands in the
// middle: cell 4 gives 1152 and cell -2 gives -384. The radius has no such offset, so 2 gives 512.
ScriptedAction scripted_action_request(std::uint16_t tool, std::uint8_t placement, std::uint64_t request_id,
                                       std::uint64_t sequence, const std::array<std::int64_t, 3>& cell,
                                       std::int64_t radius_cells) {
    ScriptedAction a;
    a.tool = tool;
    a.placement = placement;
    a.request_id = request_id;
    a.sequence = sequence;
    for (std::size_t k = 0; k < 3; ++k)
        a.aim_q8[k] = cell[k] * 256 + 128;
    a.radius_q8 = radius_cells * 256;
    return a;
}

// A cut's index in the list sets both its sequence and its request ID, so the list order matters;
// it isn't sorted by tick. The one tool applies to all the cuts, with placement 0 for digging and
// 1 for the placing tools.
std::vector<ScriptedCut> build_scripted_cuts(const std::vector<CutSpec>& cuts, std::uint64_t base, ScriptTool tool) {
    const auto code = static_cast<std::uint16_t>(tool);
    const std::uint8_t placement = tool == ScriptTool::Dig ? 0 : 1;
    std::vector<ScriptedCut> out;
    out.reserve(cuts.size());
    for (std::size_t i = 0; i < cuts.size(); ++i) {
        const auto& c = cuts[i];
        out.push_back(ScriptedCut{
            scripted_action_request(code, placement, base + i, i, c.cell, c.radius), c.tick, c.target});
    }
    return out;
}

std::vector<MovementLeg> build_movement_legs(const std::vector<MoveSpec>& moves) {
    std::vector<MovementLeg> out;
    out.reserve(moves.size());
    for (const auto& m : moves)
        out.push_back(MovementLeg{m.from, m.to, m.movement, {1.0f, 0.0f, 0.0f}, m.buttons});
    return out;
}

std::vector<AdminResetEntry> build_admin_resets(const std::vector<std::uint64_t>& ticks) {
    std::vector<AdminResetEntry> out;
    out.reserve(ticks.size());
    for (auto t : ticks)
        out.push_back(AdminResetEntry{t, false});
    return out;
}

// Divides metres by 8, rounds up, adds one brick and clamps to 10 to 16. So 96 m gives 12 + 1 =
// 13, 64 m gives 8 + 1 = 9, raised to 10, and 120 m gives 15 + 1 = 16.
std::int64_t streamed_radius_bricks(float view_distance_m) {
    float bricks = std::ceil(view_distance_m * 0.125f);
    std::int64_t radius;
    // Converting a float that is NaN or outside the int64 range is undefined, so those are settled
    // before the cast, and the largest value skips the increment that would overflow.
    if (std::isnan(bricks))
        radius = 0;
    else if (bricks >= 9.2233720368547758e18f)
        radius = std::numeric_limits<std::int64_t>::max();
    else if (bricks <= -9.2233720368547758e18f)
        radius = std::numeric_limits<std::int64_t>::min();
    else
        radius = static_cast<std::int64_t>(bricks);
    radius = radius == std::numeric_limits<std::int64_t>::max() ? radius : radius + 1;
    return std::clamp<std::int64_t>(radius, 10, 16);
}

// There is no residency unless a budget or streaming is asked for. Streaming sets the budget to
// 16384 bricks and derives the radius from the view distance, ignoring the options for both; an
// explicit dense byte cap wins with or without streaming.
std::optional<ResidencySettings> residency_for(const Args& args) {
    if (args.residency_budget_bricks == 0 && !args.stream_regions)
        return std::nullopt;
    ResidencySettings r;
    r.budget_bricks = args.stream_regions ? 16384 : static_cast<std::uint64_t>(args.residency_budget_bricks);
    r.radius_bricks = args.stream_regions ? streamed_radius_bricks(args.view_distance.metres)
                                          : args.residency_radius_bricks;
    if (args.residency_budget_dense_bytes)
        r.dense_byte_cap = *args.residency_budget_dense_bytes;
    else
        r.dense_byte_cap = args.stream_regions ? 1073741824u : std::numeric_limits<std::uint64_t>::max();
    r.stream_regions = args.stream_regions;
    r.defer_catalogue = args.defer_catalogue;
    return r;
}

std::expected<HeadlessLaunch, PreparationError> prepare_headless(const Args& args, const PrepareHooks& hooks) {
    HeadlessLaunch launch;
    if (auto checked = check_manifest_and_requests(args, hooks, launch); !checked)
        return std::unexpected(std::move(checked.error()));
    auto keys = read_key_files(args);
    if (!keys)
        return std::unexpected(std::move(keys.error()));
    std::uint8_t scene = scene_from_name(args.scene);
    // An unknown scene is an error only when there are no moves; with moves the run goes on with
    // scene 0.
    if (scene == kUnknownScene) {
        if (args.moves.empty())
            return std::unexpected(PreparationError{PreparationError::UnknownScene{args.scene}});
        scene = 0;
    }
    // Waits only after the checks that can refuse the launch, so a bad argument is reported
    // without the delay.
    if (args.connect_delay_ms > 0)
        hooks.sleep(std::chrono::duration_cast<std::chrono::milliseconds>(option_duration_ms(args.connect_delay_ms)));
    const std::uint64_t base = request_id_base(args.client_index);
    // Cuts from the file follow those from the command line, so the latter keep the first request
    // IDs and sequence numbers.
    std::vector<CutSpec> cuts = args.cuts;
    if (args.cuts_file) {
        auto from_file = load_cuts_file(*args.cuts_file);
        cuts.insert(cuts.end(), from_file.begin(), from_file.end());
    }
    SessionSettings& s = launch.settings;
    s = common_settings(args, *keys);
    s.scripted_cuts = build_scripted_cuts(cuts, base, args.tool);
    s.movement_legs = build_movement_legs(args.moves);
    s.admin_resets = build_admin_resets(args.admin_reset_at);
    s.summary_path = args.summary_json;
    s.session_deadline = option_duration_ms(args.timeout_ms);
    s.residency = residency_for(args);
    s.run_ticks = args.run_ticks;
    s.scene = scene;
    return launch;
}

// Unlike the headless path, this takes no connect delay, cuts file, summary path, run ticks, admin
// resets or residency from the arguments. The lighting preset is checked before the key files are
// read, and the screenshot tour after them.
std::expected<InteractiveLaunch, PreparationError> prepare_interactive(const Args& args, const PrepareHooks& hooks) {
    InteractiveLaunch launch;
    if (auto checked = check_manifest_and_requests(args, hooks, launch); !checked)
        return std::unexpected(std::move(checked.error()));
    LightingPreset preset = LightingPreset::Daylight;
    if (args.environment) {
        auto parsed = parse_lighting_preset(*args.environment);
        if (!parsed)
            return std::unexpected(PreparationError{PreparationError::UnknownEnvironment{*args.environment}});
        preset = *parsed;
    }
    launch.lighting = preset_lighting(preset);
    auto keys = read_key_files(args);
    if (!keys)
        return std::unexpected(std::move(keys.error()));
    // An unknown scene isn't an error here: it becomes scene 0 even without moves.
    std::uint8_t scene = scene_from_name(args.scene);
    if (scene == kUnknownScene)
        scene = 0;
    if (!args.moves.empty())
        warn("--interactive drives the player from live input; ignoring --move");
    SessionSettings& s = launch.settings;
    s = common_settings(args, *keys);
    s.scripted_cuts = build_scripted_cuts(args.cuts, request_id_base(args.client_index), args.tool);
    // Four hours, whatever the timeout option says.
    s.session_deadline = std::chrono::seconds(14400);
    s.scene = scene;
    ClientContent& c = launch.content;
    if (args.shots) {
        auto tour = quarn_client::window::parse_tour(*args.shots);
        if (!tour)
            return std::unexpected(PreparationError{PreparationError::Shots{std::move(tour.error())}});
        c.shots = std::move(*tour);
    }
    // Both fields point at one ScenarioHud, and the pack view is given the same pointer below, so
    // this has to come before with_scenario.
    c.scenario_events = std::make_shared<ScenarioHud>();
    c.pack_scenario = c.scenario_events;
    c.shots_dir = args.shots_dir;
    c.door = kBrimletDoor;
    c.view_distance = args.view_distance.metres;
    c.uncapped = args.uncapped;
    // On only when no environment was named; a named one, even daylight, turns it off.
    c.clock_lighting = !args.environment.has_value();
    c.palette = std::make_shared<const quarn_voxel::MaterialTable>(brimlet::game::brimlet_palette());
    c.audio = brimlet::audio_catalogue::audio_catalogue();
    // The embedded creature and player assets are fixed content: a failure is a broken build.
    auto creatures = brimlet::animal_view::AnimalView::create(std::chrono::steady_clock::now);
    QUARN_EXPECT(creatures.has_value(), "authored animal assets build");
    c.creature_view = std::move(*creatures);
    auto player = brimlet::player_view::PlayerBodyView::create();
    QUARN_EXPECT(player.has_value(), "authored player asset builds");
    c.player_view = std::move(*player);
    c.pack_view = brimlet::pack_view::BrimletPackView::create();
    c.pack_view->with_scenario(c.pack_scenario);
    return launch;
}

} // namespace brimlet_client
