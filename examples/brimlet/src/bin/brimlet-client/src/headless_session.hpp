#pragma once
// The headless client's runner: the prepared launch handed to the client network session.

#include <expected>
#include <string>

#include <brimlet_client/preparation.hpp>
#include <brimlet_client/run_report.hpp>
#include <quarn_client/action_requests.hpp>
#include <quarn_client/net/session.hpp>

namespace brimlet_client {

/// A scripted cut whose radius the action request cannot carry.
struct SessionSettingsError {
    quarn_client::action_requests::BrushRadiusError radius;

    /// "cut radius: NegativeRadius" or "cut radius: RadiusTooLarge".
    std::string message() const;
    friend bool operator==(const SessionSettingsError&, const SessionSettingsError&) = default;
};

/// The entry's session inputs as the network session's settings. Errors: a scripted cut's radius.
std::expected<quarn_client::net::SessionSettings, SessionSettingsError>
network_session_settings(const SessionSettings& in);

/// Blocks on one network session; the report fields the entry prints, or the session's error text.
std::expected<ClientRunReport, quarn_client::net::ClientError> run_headless_session(HeadlessLaunch launch);

} // namespace brimlet_client
