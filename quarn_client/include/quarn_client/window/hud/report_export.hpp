#pragma once
// Saving the debug report to the temporary folder and piping it to the first clipboard tool
// that works.

#include <filesystem>
#include <string>
#include <string_view>

namespace quarn_client::window::hud {

inline constexpr std::string_view kDebugReportFileName = "quarn-debug-report.txt";

/// Writes `text` to `path` for this user only: never through a symbolic link, only into a
/// regular file of one link that the user owns (created with mode 0600, an old one truncated and
/// set to 0600). False when anything else is found (a FIFO or a device is refused without waiting
/// for a reader) or a write fails.
bool save_report_file(const std::filesystem::path& path, std::string_view text);

/// Makes the report 7-bit text, saves it as "quarn-debug-report.txt" in the temporary folder,
/// pipes it to "clip", "pbcopy" or "xclip -selection clipboard" (the first that exits with 0)
/// and returns one of the four result texts. Never fails otherwise.
std::string export_debug_report(std::string_view report);

} // namespace quarn_client::window::hud
