/*
 * Records process lifecycle events as JSON, one object per line. ProcessRecordSink::open yields a
 * file object that owns its descriptor, ProcessRecord::create stamps an event with the process id
 * and wall-clock time, and write_line sends the record through a RecordWriter. A line goes out as
 * many small writes, so a failure can leave part of a line behind. Errors come back as a
 * ProcessRecordError, which pairs the stage that failed with the underlying IoError.
 */
#include <quarn_core/process_record.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <fcntl.h>
#include <unistd.h>

#include <quarn_core/expect.hpp>
#include <quarn_core/json_string.hpp>

namespace quarn_core {

std::string_view to_string(ProcessEvent event) {
    switch (event) {
    case ProcessEvent::Started: return "started";
    case ProcessEvent::Ready: return "ready";
    case ProcessEvent::Stopped: return "stopped";
    case ProcessEvent::Failed: return "failed";
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer.
    invariant_failed("process event is one of its four values");
}

std::string_view to_string(ProcessRole role) {
    switch (role) {
    case ProcessRole::Server: return "server";
    case ProcessRole::Client: return "client";
    case ProcessRole::TaskRunner: return "runner";
    }
    invariant_failed("process role is one of its three values");
}

IoError IoError::from_code(std::error_code code) { return IoError{code, Cause::Os}; }

// The error code here is generic; message() takes its text from the cause instead.
IoError IoError::write_zero() { return IoError{std::make_error_code(std::errc::io_error), Cause::WroteZero}; }

std::string IoError::message() const {
    return cause == Cause::WroteZero ? "failed to write whole buffer" : code.message();
}

std::string ProcessRecordError::message() const {
    switch (kind) {
    case Kind::Create: return "cannot create JSONL log " + path + ": " + error.message();
    case Kind::Write: return "cannot write JSONL log: " + error.message();
    case Kind::Serialize: return "cannot serialize process record: " + error.message();
    }
    return {};
}

ProcessRecordFile& ProcessRecordFile::operator=(ProcessRecordFile&& other) noexcept {
    // Without this check, self-assignment would close the descriptor and then lose it.
    if (this != &other) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = other.m_fd;
        // -1 marks an object that owns nothing, so the destructor of the moved-from file does not
        // close the descriptor now held here.
        other.m_fd = -1;
    }
    return *this;
}

ProcessRecordFile::~ProcessRecordFile() {
    if (m_fd >= 0)
        ::close(m_fd);
}

// Makes a single write call, which may accept fewer bytes than offered; write_all loops over the
// remainder and retries interrupted calls.
std::expected<std::size_t, std::error_code> ProcessRecordFile::write_some(std::span<const char> bytes) {
    const ssize_t written = ::write(m_fd, bytes.data(), bytes.size());
    if (written < 0)
        return std::unexpected(std::error_code(errno, std::system_category()));
    return static_cast<std::size_t>(written);
}

std::expected<ProcessRecordFile, ProcessRecordError> ProcessRecordSink::open(const std::filesystem::path& path) {
    auto create_error = [&](std::error_code code) {
        return std::unexpected(ProcessRecordError{ProcessRecordError::Kind::Create, path.string(), IoError::from_code(code)});
    };
    const std::filesystem::path parent = path.parent_path();
    // A bare file name has an empty parent and needs no directory.
    if (!parent.empty()) {
        std::error_code code;
        std::filesystem::create_directories(parent, code);
        if (code)
            return create_error(code);
    }
    // An existing log is emptied on open. O_CLOEXEC keeps the descriptor out of programs started
    // through exec, and the process umask narrows the 0666 mode.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return create_error(std::error_code(errno, std::system_category()));
    return ProcessRecordFile(fd);
}

ProcessRecord ProcessRecord::create(ProcessEvent event, ProcessRole role, std::optional<std::string> detail) {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    // A negative count would turn into a huge timestamp in the casts below.
    QUARN_EXPECT(since_epoch.count() >= 0, "system clock precedes Unix epoch");
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds);
    // Whole seconds and the remainder are converted separately, and fractions of a millisecond are
    // dropped: 1.234567 s gives 1 * 1000 + 234567000 / 1000000 = 1234.
    const u128 unix_ms = static_cast<u128>(seconds.count()) * 1000 + static_cast<u128>(nanos.count()) / 1000000;
    return ProcessRecord{1, event, role, static_cast<std::uint32_t>(::getpid()), unix_ms, std::move(detail)};
}

namespace {

std::string u128_to_decimal(u128 value) {
    // The largest 128-bit value has 39 decimal digits, so 40 characters suffice; no terminator is
    // needed because the length is passed explicitly.
    char digits[40];
    std::size_t at = sizeof digits;
    // Digits are filled in from the end, so 407 stores 7, then 0, then 4. Testing after the body
    // makes zero come out as "0" rather than an empty string.
    do {
        digits[--at] = static_cast<char>('0' + static_cast<int>(value % 10));
        value /= 10;
    } while (value != 0);
    return std::string(digits + at, sizeof digits - at);
}

/// Writes all of `bytes`, retrying interrupted calls.
std::expected<void, IoError> write_all(RecordWriter& out, std::string_view bytes) {
    while (!bytes.empty()) {
        auto written = out.write_some(std::span<const char>(bytes.data(), bytes.size()));
        if (!written) {
            if (written.error() == std::errc::interrupted)
                continue;
            return std::unexpected(IoError::from_code(written.error()));
        }
        // A writer that accepts nothing without reporting an error would otherwise keep this loop
        // running forever.
        if (*written == 0)
            return std::unexpected(IoError::write_zero());
        // Removing more than the view holds is undefined, so a count larger than what was offered
        // is capped.
        bytes.remove_prefix(std::min(*written, bytes.size()));
    }
    return {};
}

} // namespace

std::expected<void, ProcessRecordError> ProcessRecord::write_line(RecordWriter& out, const ProcessRecord& record) {
    // Each piece goes straight to the file; a failure inside the object is the JSON writer's.
    std::string piece;
    auto emit = [&](std::string_view bytes) { return write_all(out, bytes); };
    // The scratch string is shared by keys and values, so each piece must be written out before
    // the next one is built.
    auto emit_string = [&](std::string_view text) {
        piece.clear();
        append_json_string(piece, text);
        return emit(piece);
    };
    auto emit_key = [&](std::string_view key, bool first) -> std::expected<void, IoError> {
        if (!first) {
            if (auto r = emit(","); !r)
                return r;
        }
        if (auto r = emit_string(key); !r)
            return r;
        return emit(":");
    };
    // Stops at the first failed write. A record without detail comes out like
    // {"version":1,"event":"ready","role":"server","pid":42,"unix_ms":1234}, with numbers
    // unquoted.
    auto object = [&]() -> std::expected<void, IoError> {
        if (auto r = emit("{"); !r)
            return r;
        if (auto r = emit_key("version", true); !r)
            return r;
        if (auto r = emit(std::to_string(record.version)); !r)
            return r;
        if (auto r = emit_key("event", false); !r)
            return r;
        if (auto r = emit_string(to_string(record.event)); !r)
            return r;
        if (auto r = emit_key("role", false); !r)
            return r;
        if (auto r = emit_string(to_string(record.role)); !r)
            return r;
        if (auto r = emit_key("pid", false); !r)
            return r;
        if (auto r = emit(std::to_string(record.pid)); !r)
            return r;
        if (auto r = emit_key("unix_ms", false); !r)
            return r;
        if (auto r = emit(u128_to_decimal(record.unix_ms)); !r)
            return r;
        // An absent detail drops the key altogether instead of writing null, while an empty string
        // is still written.
        if (record.detail) {
            if (auto r = emit_key("detail", false); !r)
                return r;
            if (auto r = emit_string(*record.detail); !r)
                return r;
        }
        return emit("}");
    };
    // Even a plain I/O error counts as Serialize here; only a failure on the closing newline is
    // reported as Write.
    if (auto r = object(); !r)
        return std::unexpected(ProcessRecordError{ProcessRecordError::Kind::Serialize, {}, std::move(r.error())});
    if (auto r = emit("\n"); !r)
        return std::unexpected(ProcessRecordError{ProcessRecordError::Kind::Write, {}, std::move(r.error())});
    return {};
}

} // namespace quarn_core
