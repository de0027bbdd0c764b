#pragma once
// Process-wide log set-up: where events go (standard output or $QUARN_LOG_FILE.<pid>.log),
// colours (off in the file and when NO_COLOR is non-empty) and the QUARN_LOG filter. GnuTLS's
// global log is routed into the same facade.

#include <cstdio>
#include <string>

namespace brimlet_client {

/// The log file name for a QUARN_LOG_FILE value: value + "." + pid + ".log".
std::string log_file_path(const std::string& value, long pid);

/// Creates or truncates the log file (parents are not created); on failure sets the OS error text.
std::FILE* open_log_file(const std::string& path, std::string& error);

/// Installs the logging once, before anything else; later calls keep the first set-up. May print
/// "QUARN_LOG_FILE <path> unusable: <error>" and invalid filter directives on standard error.
void init_logging();

/// A printf-style log callback for ngtcp2's per-connection settings (`log_printf`): each line
/// becomes a debug event of target "quarn_net::ngtcp2".
void ngtcp2_log_printf(void* user_data, const char* format, ...);

} // namespace brimlet_client
