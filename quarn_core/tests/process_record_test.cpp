/*
 * Tests the process record, one JSON object per line, and the file sink that stores it. The line
 * tests send records through a fake writer that can split, interrupt or fail the writes, so both
 * the exact bytes and the retry behaviour are visible. The sink tests work in temporary folders
 * and check folder creation, truncation and the error text.
 */
#include <quarn_core/process_record.hpp>

#include <chrono>
#include <fstream>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

namespace qc = quarn_core;

namespace {

/// Captures bytes; accepts at most `chunk` bytes per call, reports EINTR before every
/// `interrupt_every`-th call, and fails once `fail_at` bytes are taken.
struct FakeWriter final : qc::RecordWriter {
    std::string taken;
    // SIZE_MAX means no limit per call.
    std::size_t chunk = SIZE_MAX;
    // Zero turns interruptions off. A value of 1 would interrupt every call, and a caller that
    // retries would never finish.
    int interrupt_every = 0;
    std::size_t fail_at = SIZE_MAX;
    // Chooses how the limit shows: a successful call that took 0 bytes, or a no-space error.
    bool fail_with_zero = false;
    // Counts interrupted calls too, which keeps the rhythm: with interrupt_every = 3, calls 3, 6
    // and 9 are interrupted and two calls get through between them.
    int calls = 0;
    int interrupts = 0;

    std::expected<std::size_t, std::error_code> write_some(std::span<const char> bytes) override {
        ++calls;
        if (interrupt_every != 0 && calls % interrupt_every == 0) {
            ++interrupts;
            return std::unexpected(std::make_error_code(std::errc::interrupted));
        }
        if (taken.size() >= fail_at) {
            if (fail_with_zero)
                return 0;
            return std::unexpected(std::make_error_code(std::errc::no_space_on_device));
        }
        // The check above guarantees that taken is shorter than fail_at, so the subtraction cannot
        // wrap. Taking the part that still fits makes the accepted prefix exactly fail_at bytes
        // long.
        const std::size_t n = std::min({bytes.size(), chunk, fail_at - taken.size()});
        taken.append(bytes.data(), n);
        return n;
    }
};

// A constant pid and time make the expected lines literal text.
qc::ProcessRecord fixed(qc::ProcessEvent event, std::optional<std::string> detail) {
    return qc::ProcessRecord{1, event, qc::ProcessRole::Client, 4242, 1700000000123, std::move(detail)};
}

// A file that cannot be opened reads as an empty string.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

// Owns a fresh folder for one test and deletes it with its contents, also when an ASSERT leaves
// the test early.
struct TempDir {
    std::filesystem::path path;
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "quarn-record-XXXXXX").string();
        // mkdtemp replaces the six X characters in place, so it needs the writable buffer of a
        // string.
        path = ::mkdtemp(tmpl.data());
    }
    ~TempDir() { std::filesystem::remove_all(path); }
};

} // namespace

// A missing detail leaves the key out, while an empty one is written as "". Quotes, backslashes
// and control characters are escaped; the slash, 0x7f and UTF-8 bytes pass unchanged.
TEST(ProcessRecordLine, BytesExactly) {
    // The largest 128-bit value, 2^128 - 1, must print in full, all 39 digits.
    const qc::u128 big = ~qc::u128{0};
    struct Case {
        qc::ProcessRecord record;
        std::string line;
    } cases[] = {
        {fixed(qc::ProcessEvent::Started, std::nullopt),
         "{\"version\":1,\"event\":\"started\",\"role\":\"client\",\"pid\":4242,\"unix_ms\":1700000000123}\n"},
        {fixed(qc::ProcessEvent::Ready, "example"),
         "{\"version\":1,\"event\":\"ready\",\"role\":\"client\",\"pid\":4242,\"unix_ms\":1700000000123,"
         "\"detail\":\"example\"}\n"},
        {fixed(qc::ProcessEvent::Failed, std::string("a\tb\x01" "c\"d\\e \xc3\xa9/\x7f\b\f\n\r\x1f")),
         "{\"version\":1,\"event\":\"failed\",\"role\":\"client\",\"pid\":4242,\"unix_ms\":1700000000123,"
         "\"detail\":\"a\\tb\\u0001c\\\"d\\\\e \xc3\xa9/\x7f\\b\\f\\n\\r\\u001f\"}\n"},
        {fixed(qc::ProcessEvent::Stopped, std::string()),
         "{\"version\":1,\"event\":\"stopped\",\"role\":\"client\",\"pid\":4242,\"unix_ms\":1700000000123,"
         "\"detail\":\"\"}\n"},
        {qc::ProcessRecord{1, qc::ProcessEvent::Started, qc::ProcessRole::Server, 0, big, std::nullopt},
         "{\"version\":1,\"event\":\"started\",\"role\":\"server\",\"pid\":0,"
         "\"unix_ms\":340282366920938463463374607431768211455}\n"},
        {qc::ProcessRecord{1, qc::ProcessEvent::Started, qc::ProcessRole::Client, 4294967295, 0, std::nullopt},
         "{\"version\":1,\"event\":\"started\",\"role\":\"client\",\"pid\":4294967295,\"unix_ms\":0}\n"},
    };
    for (const Case& c : cases) {
        FakeWriter whole;
        ASSERT_TRUE(qc::ProcessRecord::write_line(whole, c.record).has_value());
        EXPECT_EQ(whole.taken, c.line);

        // One byte per call with interrupted calls in between yields the same bytes.
        FakeWriter trickle;
        trickle.chunk = 1;
        trickle.interrupt_every = 3;
        ASSERT_TRUE(qc::ProcessRecord::write_line(trickle, c.record).has_value());
        EXPECT_EQ(trickle.taken, c.line);
        // Proves that the interrupted path was really taken, so the equal bytes mean something.
        EXPECT_GT(trickle.interrupts, 0);
    }
}

// The object and its closing line feed report different errors, so the offset at which writing
// stops decides the message.
TEST(ProcessRecordLine, FailuresInsideTheObjectAreSerializeAndOnTheLineFeedWrite) {
    const auto record = fixed(qc::ProcessEvent::Ready, "x");
    FakeWriter probe;
    ASSERT_TRUE(qc::ProcessRecord::write_line(probe, record).has_value());
    // The length includes the line feed: offset length - 2 is the closing brace, still part of the
    // object, and length - 1 is the line feed itself.
    const std::size_t length = probe.taken.size();

    struct Case {
        std::size_t fail_at;
        bool zero;
        std::string message;
    } cases[] = {
        {0, false, "cannot serialize process record: No space left on device"},
        {length - 2, false, "cannot serialize process record: No space left on device"},
        {length - 2, true, "cannot serialize process record: failed to write whole buffer"},
        {length - 1, false, "cannot write JSONL log: No space left on device"},
        {length - 1, true, "cannot write JSONL log: failed to write whole buffer"},
    };
    for (const Case& c : cases) {
        FakeWriter out;
        out.fail_at = c.fail_at;
        out.fail_with_zero = c.zero;
        auto result = qc::ProcessRecord::write_line(out, record);
        ASSERT_FALSE(result.has_value()) << c.fail_at;
        EXPECT_EQ(result.error().message(), c.message);
        // A failed write leaves the partial line that was accepted.
        EXPECT_EQ(out.taken, probe.taken.substr(0, c.fail_at));
    }
}

TEST(ProcessRecordLine, CreateTakesThisProcessAndTheWallClock) {
    const auto ms_now = [] {
        return static_cast<qc::u128>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count());
    };
    // The clock is read on both sides of the call, so the record's time is bounded without
    // guessing how long creation takes.
    const qc::u128 before = ms_now();
    const auto record = qc::ProcessRecord::create(qc::ProcessEvent::Ready, qc::ProcessRole::Client, "d");
    const qc::u128 after = ms_now();
    EXPECT_EQ(record.version, 1u);
    EXPECT_EQ(record.pid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_GE(record.unix_ms, before);
    EXPECT_LE(record.unix_ms, after);
    EXPECT_EQ(record.detail, "d");
}

TEST(ProcessRecordSink, CreatesParentsAndTruncates) {
    TempDir dir;
    const auto path = dir.path / "a" / "b" / "client.jsonl";
    {
        // The block ends the sink's life before the file is read back.
        auto file = qc::ProcessRecordSink::open(path);
        ASSERT_TRUE(file.has_value()) << file.error().message();
        ASSERT_TRUE(qc::ProcessRecord::write_line(*file, fixed(qc::ProcessEvent::Started, std::nullopt)));
        ASSERT_TRUE(qc::ProcessRecord::write_line(*file, fixed(qc::ProcessEvent::Stopped, std::nullopt)));
    }
    EXPECT_EQ(read_file(path),
              "{\"version\":1,\"event\":\"started\",\"role\":\"client\",\"pid\":4242,\"unix_ms\":1700000000123}\n"
              "{\"version\":1,\"event\":\"stopped\",\"role\":\"client\",\"pid\":4242,\"unix_ms\":1700000000123}\n");
    {
        // Opening without writing is enough to empty the file that held two lines.
        auto file = qc::ProcessRecordSink::open(path);
        ASSERT_TRUE(file.has_value());
    }
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(std::filesystem::file_size(path), 0u);
}

// A bare name has an empty parent path, which must not count as a folder that cannot be created.
TEST(ProcessRecordSink, BareFileNameOpensInTheWorkingFolder) {
    TempDir dir;
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.path);
    auto file = qc::ProcessRecordSink::open("run.jsonl");
    // Restored before the first ASSERT, so a failure cannot leave later tests in a folder that has
    // been deleted.
    std::filesystem::current_path(previous);
    ASSERT_TRUE(file.has_value()) << file.error().message();
    EXPECT_TRUE(std::filesystem::is_regular_file(dir.path / "run.jsonl"));
    // Nothing but the file itself was made.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), std::filesystem::directory_iterator()), 1);
}

TEST(ProcessRecordSink, UncreatableFolderIsCreateWithThePath) {
    TempDir dir;
    // A regular file where a folder is needed makes creation fail whatever rights the test runs
    // with. The temporary stream closes at the end of the statement.
    std::ofstream(dir.path / "plain") << "x";
    const auto path = dir.path / "plain" / "sub" / "client.jsonl";
    auto file = qc::ProcessRecordSink::open(path);
    ASSERT_FALSE(file.has_value());
    EXPECT_EQ(file.error().kind, qc::ProcessRecordError::Kind::Create);
    const std::string prefix = "cannot create JSONL log " + path.string() + ": ";
    EXPECT_EQ(file.error().message().substr(0, prefix.size()), prefix);
    // The system's reason follows the prefix; its wording is not fixed here, just that there is
    // some.
    EXPECT_GT(file.error().message().size(), prefix.size());
}
