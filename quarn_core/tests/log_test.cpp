/*
 * Tests the logger's level filter, its line layout and the two ways out, sinks and a line writer.
 * The filter, sinks, writer and target switch are shared by the whole process, so each test puts
 * back what it changed; otherwise the next test would inherit it. Where a sink or a writer refers
 * to a local object, it is removed before that object is destroyed.
 */
#include <quarn_core/log.hpp>

#include <spdlog/sinks/ostream_sink.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using quarn_core::log::Level;
namespace log = quarn_core::log;

// The longest matching prefix decides, even when it is stricter: endpoint stays at error although
// quarn_net allows debug. Targets without a directive of their own fall back to the bare level,
// warn.
TEST(LogFilter, MostSpecificTargetPrefixWins) {
    log::set_filter("warn,quarn_net=debug,quarn_net::endpoint=error");
    struct Case {
        Level level;
        const char* target;
        bool enabled;
    };
    const Case cases[] = {
        {Level::Info, "quarn_client::replica", false},
        {Level::Warn, "quarn_client::replica", true},
        {Level::Debug, "quarn_net", true},
        {Level::Debug, "quarn_net::conn", true},
        {Level::Trace, "quarn_net::conn", false},
        {Level::Warn, "quarn_net::endpoint", false},
        {Level::Error, "quarn_net::endpoint", true},
        {Level::Debug, "quarn_netx", false}, // a prefix only matches at a module boundary
    };
    for (const auto& c : cases)
        EXPECT_EQ(log::enabled(c.level, c.target), c.enabled) << c.target;
    log::set_filter("info");
}

// Rejected directives come back word for word in their order, and the good ones still apply:
// quarn_net gets the bare debug level.
TEST(LogFilter, MalformedDirectivesAreReportedAndSkipped) {
    const auto rejected = log::set_filter("debug,quarn_net=loud,=info");
    EXPECT_EQ(rejected, (std::vector<std::string>{"quarn_net=loud", "=info"}));
    EXPECT_TRUE(log::enabled(Level::Debug, "quarn_net"));
    log::set_filter("info");
}

// Path parts must be joined by exactly two colons, with none at either end. A bare module name
// such as quarn_mesh is accepted and enables every level down to trace.
TEST(LogFilter, TargetsThatAreNotModulePathsAreRefused) {
    const auto rejected = log::set_filter(
        "warn,quarn_net[span]=debug,quarn_net::=debug,::quarn_net=debug,quarn_net::::conn=debug,"
        "quarn net=debug,quarn_net:conn,quarn_client::replica=trace,quarn_mesh");
    EXPECT_EQ(rejected, (std::vector<std::string>{"quarn_net[span]=debug", "quarn_net::=debug", "::quarn_net=debug",
                                                  "quarn_net::::conn=debug", "quarn net=debug", "quarn_net:conn"}));
    // None of the refused quarn_net directives left a trace, so the bare warn level applies.
    EXPECT_FALSE(log::enabled(Level::Debug, "quarn_net"));
    EXPECT_TRUE(log::enabled(Level::Trace, "quarn_client::replica::staged"));
    EXPECT_TRUE(log::enabled(Level::Trace, "quarn_mesh"));
    log::set_filter("info");
}

TEST(LogEvent, FieldsRenderAsKeyValueAfterTheTarget) {
    std::ostringstream out;
    log::set_sinks({std::make_shared<spdlog::sinks::ostream_sink_mt>(out)});
    log::set_filter("info");
    QUARN_LOG_INFO("quarn_net::endpoint", "endpoint bound", log::kv("addr", "[::]:0"), log::kv("elapsed_us", 12));
    QUARN_LOG_DEBUG("quarn_net::endpoint", "filtered out");
    log::flush();
    const std::string text = out.str();
    EXPECT_NE(text.find("info quarn_net::endpoint: endpoint bound addr=[::]:0 elapsed_us=12\n"), std::string::npos)
        << text;
    EXPECT_EQ(text.find("filtered out"), std::string::npos);

    // Hiding the target also drops its colon: the level is followed directly by the message.
    log::set_show_target(false);
    QUARN_LOG_WARN("quarn_net::endpoint", "no target", log::kv("n", 1));
    log::set_show_target(true);
    log::flush();
    EXPECT_NE(out.str().find("warning no target n=1\n"), std::string::npos) << out.str();
    log::set_sinks({});
}

// A program whose output must never hold a thread takes the lines itself: each event whole in the
// logger's layout without its line feed, console lines as they are; an empty writer gives the
// events back to the sinks.
TEST(LogLineWriter, TakesEventsInTheirLayoutAndConsoleLinesAsTheyAre) {
    std::vector<std::string> lines;
    log::set_filter("info");
    // The view is copied into a string at once, so the collected lines do not depend on how long
    // the logger keeps its buffer.
    log::set_line_writer([&lines](std::string_view line) { lines.emplace_back(line); });
    QUARN_LOG_INFO("quarn_server::endpoint", "join refused", log::kv("from", "127.0.0.1:9"), log::kv("reason", "full"));
    QUARN_LOG_DEBUG("quarn_server::endpoint", "filtered out");
    log::console("DBGPLAYER tick=1");
    log::set_line_writer({});
    std::ostringstream out;
    log::set_sinks({std::make_shared<spdlog::sinks::ostream_sink_mt>(out)});
    QUARN_LOG_WARN("quarn_net::endpoint", "back to the sinks");
    log::flush();
    // Detached before the ASSERT below, which may leave the test early and destroy the stream.
    log::set_sinks({});

    // Two lines: the debug event was filtered, and the later warning went to the sink.
    ASSERT_EQ(lines.size(), 2u);
    // The time is UTC with six fractional digits. regex_match must cover the whole line, so a
    // trailing line feed would fail.
    const std::regex layout(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z info quarn_server::endpoint: )"
                            R"(join refused from=127\.0\.0\.1:9 reason=full)");
    EXPECT_TRUE(std::regex_match(lines[0], layout))
        << lines[0];
    EXPECT_EQ(lines[1], "DBGPLAYER tick=1");
    EXPECT_NE(out.str().find("warning quarn_net::endpoint: back to the sinks\n"), std::string::npos) << out.str();
}

} // namespace
