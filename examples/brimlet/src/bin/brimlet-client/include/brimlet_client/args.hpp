#pragma once
// The parsed command line of brimlet-client: 39 long options plus -h/--help, declared on CLI11.
// Option order here is the order of the help listing and of conversion.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <brimlet_client/option_values.hpp>

namespace brimlet_client {

/// An IP address with a port: "1.2.3.4:5" or "[::1]:5" (optionally "[fe80::1%2]:5"); host names
/// are never resolved.
struct SocketAddr {
    bool v6 = false;
    std::array<std::uint8_t, 16> address{}; ///< IPv4 uses the first four bytes.
    std::uint16_t port = 0;
    std::uint32_t scope_id = 0;
    /// The canonical text form ("127.0.0.1:4433", "[::1]:4433").
    std::string to_string() const;
    friend bool operator==(const SocketAddr&, const SocketAddr&) = default;
};

/// Fails with the reason "invalid socket address syntax".
std::optional<SocketAddr> parse_socket_addr(std::string_view text);

struct Args {
    bool experimental_bbr = false;
    bool ecology_demo = false;
    std::optional<std::filesystem::path> ecology_capture;
    bool offline = false;
    std::filesystem::path log_json;
    std::optional<std::uint64_t> frames;
    bool scripted_resize = false;
    std::optional<SocketAddr> connect;
    bool interactive = false;
    std::optional<std::string> environment;
    bool uncapped = false;
    std::optional<std::string> shots;
    std::filesystem::path shots_dir;
    std::optional<std::filesystem::path> content_manifest;
    bool inspect_inventory = false;
    std::optional<CraftSpec> craft;
    std::optional<std::uint64_t> inventory_revision;
    std::optional<std::filesystem::path> server_fingerprint;
    std::optional<std::filesystem::path> join_token_file;
    std::vector<CutSpec> cuts;
    ScriptTool tool = ScriptTool::Dig;
    std::optional<std::filesystem::path> cuts_file;
    std::vector<MoveSpec> moves;
    std::uint64_t client_index = 0;
    std::uint64_t run_ticks = 0;
    bool late_join = false;
    std::uint32_t baseline_budget_mib = 0;
    std::string scene;
    std::uint64_t connect_delay_ms = 0;
    std::optional<std::filesystem::path> summary_json;
    std::uint64_t timeout_ms = 0;
    std::vector<std::uint64_t> admin_reset_at;
    std::size_t residency_budget_bricks = 0;
    std::int64_t residency_radius_bricks = 0;
    std::optional<std::uint64_t> residency_budget_dense_bytes;
    bool stream_regions = false;
    ViewDistance view_distance;
    bool defer_catalogue = false;
    bool client_authoritative = false;

    /// Parses the process arguments; on --help prints the help to standard output and exits 0,
    /// on a rejected command line prints the error, usage and hint to standard error and exits 2.
    static Args parse(int argc, char** argv);
};

/// Request ids of scripted cuts are namespaced by client_index << 40; from 2^22 on the shift
/// would reach the simulation-id bit, so larger indexes are refused.
inline constexpr std::uint64_t kClientIndexLimit = std::uint64_t{1} << 22;

/// The outcome of a parse that ends the process: the text for each stream and the exit code.
struct ParseExit {
    int code = 0;
    std::string out;
    std::string err;
};

/// The testable parse: argv[0] first. Never exits.
std::variant<Args, ParseExit> parse_args(std::span<const std::string> argv);

/// The help text exactly as --help prints it.
std::string help_text(std::string_view program_name = "brimlet-client");

} // namespace brimlet_client
