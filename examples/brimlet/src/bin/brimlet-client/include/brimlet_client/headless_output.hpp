#pragma once
// The headless client's console output, fallback summary and exit code.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <quarn_client/net/client_error.hpp>

#include <brimlet_client/run_report.hpp>

namespace brimlet_client {

/// "brimlet-client: <result> applied=.. motion=.. body_disp=X.XXm body_cut=.. repairs=.. hash=.."
/// without the line end.
std::string summary_line(const ClientRunReport& report);

/// "brimlet-client progression: request=.. result=.. inventory_revision=.. items=[..]".
std::string progression_line(const quarn_protocol::ProgressionResponse& response);

/// Debug forms: `Inventory`, `Crafted`, `Rejected(UnknownRecipe)`.
std::string outcome_debug(const quarn_protocol::ProgressionOutcome& outcome);

/// 0 for "passed", 4 for "join-failed", 1 for any other word.
int exit_code_for_result(std::string_view result);

/// The 18-key join-failed summary, two-space indented, keys in byte order, no final line end.
std::string fallback_summary_json(std::string_view detail);

/// Writes the fallback summary to `path` (parents are not created). A failed write is reported
/// on standard error and changes nothing else.
void write_fallback_summary(const std::filesystem::path& path, std::string_view detail);

/// Prints the outcome of a headless session and returns the process exit code.
int report_headless_outcome(const std::expected<ClientRunReport, quarn_client::net::ClientError>& outcome, bool late_join,
                            const std::optional<std::filesystem::path>& summary_json);

} // namespace brimlet_client
