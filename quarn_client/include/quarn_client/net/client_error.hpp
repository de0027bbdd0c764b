#pragma once
// The session's error: a failure of the process records, of the transport, of a file, of the
// asynchronous runtime's start, of the late-join baseline, or settings refused before the start.

#include <filesystem>
#include <string>
#include <variant>

#include <quarn_client/net/late_join_error.hpp>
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
    /// A file the session writes (the summary) that could not be written: its path and errno.
    struct Io {
        std::filesystem::path path;
        int error = 0;
    };
    /// The runtime's own reason.
    struct Runtime {
        std::string reason;
    };
    struct LateJoinBaseline {
        LateJoinError error;
    };
    /// Settings refused before the session starts; their text unchanged.
    struct SessionSettings {
        std::string text;
    };
    std::variant<ProcessRecord, Transport, Io, Runtime, LateJoinBaseline, SessionSettings> value;

    static ClientError process_record(quarn_core::ProcessRecordError e) { return {ProcessRecord{std::move(e)}}; }
    static ClientError transport(quarn_net::NetError e) { return {Transport{std::move(e)}}; }
    static ClientError io(std::filesystem::path path, int error) { return {Io{std::move(path), error}}; }
    static ClientError runtime(std::string reason) { return {Runtime{std::move(reason)}}; }
    static ClientError late_join_baseline(LateJoinError e) { return {LateJoinBaseline{std::move(e)}}; }
    static ClientError session_settings(std::string text) { return {SessionSettings{std::move(text)}}; }

    /// The writer's own text, "transport: ..", "i/o: ..", "async runtime failed to start: ..",
    /// "late-join baseline: .." or the settings' refusal unchanged.
    std::string message() const;
};

} // namespace quarn_client::net
