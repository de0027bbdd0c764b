#pragma once
// Run records: one compact JSON line per lifecycle event of a run, appended to a JSON-lines file.
//
// Line layout (keys in this order, no spaces, `detail` left out when absent):
//   {"version":1,"event":"ready","role":"client","pid":4242,"unix_ms":T,"detail":"text"}\n

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include <quarn_core/numeric.hpp>

namespace quarn_core {

enum class ProcessEvent : std::uint8_t { Started = 0, Ready = 1, Stopped = 2, Failed = 3 };

/// The client only ever writes `Client`; `TaskRunner` is the build tooling's runner.
enum class ProcessRole : std::uint8_t { Server = 0, Client = 1, TaskRunner = 2 };

/// "started", "ready", "stopped", "failed".
std::string_view to_string(ProcessEvent event);
/// "server", "client", "runner".
std::string_view to_string(ProcessRole role);

/// An I/O failure: the operating system's code, or a write that accepted no bytes at all.
struct IoError {
    enum class Cause : std::uint8_t { Os, WroteZero };
    std::error_code code;
    Cause cause = Cause::Os;

    static IoError from_code(std::error_code code);
    /// The failure of a write that accepted no bytes at all.
    static IoError write_zero();
    /// The operating system's text for the code, or "failed to write whole buffer".
    std::string message() const;
};

struct ProcessRecordError {
    enum class Kind { Create, Write, Serialize };

    Kind kind = Kind::Write;
    /// The record file's path as display text (Create only).
    std::string path;
    IoError error;

    /// "cannot create JSONL log {path}: {error}", "cannot write JSONL log: {error}",
    /// "cannot serialize process record: {error}".
    std::string message() const;
};

/// Where a record's bytes go. A single call may accept fewer bytes than offered; an error
/// `std::errc::interrupted` asks the caller to try again.
class RecordWriter {
public:
    virtual ~RecordWriter() = default;
    virtual std::expected<std::size_t, std::error_code> write_some(std::span<const char> bytes) = 0;
};

/// An open, writable record file, owned by whoever holds it for the run.
class ProcessRecordFile final : public RecordWriter {
public:
    /// Takes ownership of an open file descriptor.
    explicit ProcessRecordFile(int fd) : m_fd(fd) {}
    ProcessRecordFile(ProcessRecordFile&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
    ProcessRecordFile& operator=(ProcessRecordFile&& other) noexcept;
    ProcessRecordFile(const ProcessRecordFile&) = delete;
    ProcessRecordFile& operator=(const ProcessRecordFile&) = delete;
    ~ProcessRecordFile() override;

    std::expected<std::size_t, std::error_code> write_some(std::span<const char> bytes) override;
    int fd() const { return m_fd; }

private:
    int m_fd = -1;
};

struct ProcessRecordSink {
    /// Creates the path's missing parent folders and the file, truncating an existing one
    /// (each run starts a fresh file). Errors: Create.
    static std::expected<ProcessRecordFile, ProcessRecordError> open(const std::filesystem::path& path);
};

struct ProcessRecord {
    std::uint32_t version = 1;
    ProcessEvent event = ProcessEvent::Started;
    ProcessRole role = ProcessRole::Client;
    std::uint32_t pid = 0;
    u128 unix_ms = 0;
    std::optional<std::string> detail;

    /// A record of this process at the current wall-clock time.
    static ProcessRecord create(ProcessEvent event, ProcessRole role, std::optional<std::string> detail);

    /// Appends the record's line. Interrupted writes are retried. Errors: Serialize for a failure
    /// inside the JSON object, Write for a failure of the closing line feed.
    static std::expected<void, ProcessRecordError> write_line(RecordWriter& out, const ProcessRecord& record);
};

} // namespace quarn_core
