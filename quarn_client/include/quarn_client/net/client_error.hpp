#pragma once
// The session's error: a failure of the process records, of the transport, of a file, of the
// asynchronous runtime's start, of the late-join baseline, or settings refused before the start.

#include <string>
#include <variant>

#include <quarn_core/process_record.hpp>
#include <quarn_net/net_error.hpp>

namespace quarn_client::net {

struct ClientError {
    struct ProcessRecord {
        quarn_core::ProcessRecordError error;
    };
    struct Transport {
        quarn_net::NetError error;
    };
    struct Io {
        std::string text;
    };
    struct Runtime {
        std::string text;
    };
    struct LateJoinBaseline {
        std::string text;
    };
    /// Settings refused before the session starts; their text unchanged.
    struct SessionSettings {
        std::string text;
    };
    std::variant<ProcessRecord, Transport, Io, Runtime, LateJoinBaseline, SessionSettings> value;

    static ClientError process_record(quarn_core::ProcessRecordError e) { return {ProcessRecord{std::move(e)}}; }
    static ClientError transport(quarn_net::NetError e) { return {Transport{std::move(e)}}; }
    static ClientError io(std::string text) { return {Io{std::move(text)}}; }
    static ClientError runtime(std::string text) { return {Runtime{std::move(text)}}; }
    static ClientError late_join_baseline(std::string text) { return {LateJoinBaseline{std::move(text)}}; }
    static ClientError session_settings(std::string text) { return {SessionSettings{std::move(text)}}; }

    /// The writer's own text, "transport: ..", "i/o: ..", "async runtime failed to start: ..",
    /// "late-join baseline: .." or the settings' refusal unchanged.
    std::string message() const;
};

} // namespace quarn_client::net
