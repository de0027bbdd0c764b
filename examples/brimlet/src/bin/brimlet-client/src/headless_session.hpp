#pragma once
// The headless client's runner: the prepared launch handed to the client network session.

#include <expected>

#include <brimlet_client/preparation.hpp>
#include <brimlet_client/run_report.hpp>

namespace brimlet_client {

/// Blocks on one network session; the report fields the entry prints, or the session's error text.
std::expected<ClientRunReport, ClientError> run_headless_session(HeadlessLaunch launch);

} // namespace brimlet_client
