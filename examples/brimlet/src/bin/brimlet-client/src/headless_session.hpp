#pragma once
// The headless client's runner: the prepared launch handed to the client network session.

#include <expected>

#include <brimlet_client/preparation.hpp>
#include <brimlet_client/run_report.hpp>
#include <quarn_client/net/session.hpp>

namespace brimlet_client {

/// The entry's session inputs as the network session's settings; an error text for a scripted cut
/// whose radius the request cannot carry.
std::expected<quarn_client::net::SessionSettings, std::string> network_session_settings(const SessionSettings& in);

/// Blocks on one network session; the report fields the entry prints, or the session's error text.
std::expected<ClientRunReport, quarn_client::net::ClientError> run_headless_session(HeadlessLaunch launch);

} // namespace brimlet_client
