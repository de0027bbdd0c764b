// The log writer on a pipe of one page: a reader that reads nothing never holds the logging
// thread, what does not fit is dropped and said, and the last lines come out after every kept one
// once the pipe is read, or the finish gives up at its deadline on a reader that takes too little.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <brimlet_server/log_writer.hpp>

namespace brimlet_server {
namespace {

struct Pipe {
    int read = -1;
    int write = -1;
    Pipe() {
        int ends[2];
        EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        read = ends[0];
        write = ends[1];
        (void)::fcntl(write, F_SETPIPE_SZ, 4096);
    }
    ~Pipe() {
        if (read >= 0)
            ::close(read);
        ::close(write);
    }
    // Everything until the write end is closed.
    std::string drain() const {
        std::string text;
        char buffer[4096];
        for (ssize_t n; (n = ::read(read, buffer, sizeof buffer)) > 0;)
            text.append(buffer, static_cast<std::size_t>(n));
        return text;
    }
};

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size();) {
        const auto end = text.find('\n', at);
        lines.push_back(text.substr(at, end - at));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

TEST(LogWriter, AFullPipeDropsAndSaysWhatDidNotFitAndTheLastLinesComeOutInOrder) {
    Pipe pipe;
    auto writer = std::make_unique<LogWriter>(pipe.write, "srv: ", 1024);
    // Many times what the pipe and the queue hold, with nothing read: none of it waits.
    constexpr int kLines = 5000;
    for (int i = 0; i < kLines; ++i)
        writer->line("line " + std::to_string(i));
    EXPECT_GT(writer->dropped(), 0u);

    // Read from now on: the drop is said once there is room.
    std::mutex mutex;
    std::condition_variable more;
    std::string text;
    std::thread reader([&] {
        char buffer[4096];
        for (ssize_t n; (n = ::read(pipe.read, buffer, sizeof buffer)) > 0;) {
            std::lock_guard lock(mutex);
            text.append(buffer, static_cast<std::size_t>(n));
            more.notify_all();
        }
    });
    {
        std::unique_lock lock(mutex);
        EXPECT_TRUE(more.wait_for(lock, std::chrono::seconds(30),
                                  [&] { return text.find("were dropped: the output") != std::string::npos; }));
    }
    for (int i = kLines; i < 2 * kLines; ++i)
        writer->line("line " + std::to_string(i));
    const std::vector<std::string> last{"stopped; world hash=ab"};
    writer->finish(last);
    const std::uint64_t dropped = writer->dropped();
    writer.reset();
    ::close(pipe.write);
    pipe.write = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    reader.join();
    const auto lines = lines_of(text);

    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines.back(), "srv: stopped; world hash=ab");
    EXPECT_EQ(lines[lines.size() - 2],
              "srv: " + std::to_string(dropped) + " log lines were dropped in all: the output did not keep up");
    // The kept lines in the order they were logged, the drop said once where it began.
    int previous = -1;
    int said = 0;
    std::size_t kept = 0;
    for (std::size_t i = 0; i + 2 < lines.size(); ++i) {
        if (lines[i].ends_with("log lines were dropped: the output did not keep up")) {
            ++said;
            EXPECT_GE(previous, 0) << "said after the lines that were kept before the drop";
            EXPECT_LE(std::stoull(lines[i].substr(5)), dropped);
            continue;
        }
        ASSERT_TRUE(lines[i].starts_with("srv: line ")) << lines[i];
        const int n = std::stoi(lines[i].substr(10));
        EXPECT_GT(n, previous);
        previous = n;
        ++kept;
    }
    EXPECT_EQ(said, 1);
    EXPECT_EQ(kept + dropped, 2u * kLines);
}

// The finish keeps its deadline whatever the reader does, and counts the lines that did not go out
// (the last one among them): the pipe holds what went, whole lines only.
TEST(LogWriter, TheFinishKeepsItsDeadlineForAReaderThatTakesNothingTricklesOrIsGone) {
    std::signal(SIGPIPE, SIG_IGN);
    enum class Reader { Nothing, Trickle, Gone };
    constexpr int kLines = 2000;
    for (const Reader kind : {Reader::Nothing, Reader::Trickle, Reader::Gone}) {
        SCOPED_TRACE(static_cast<int>(kind));
        Pipe pipe;
        if (kind == Reader::Gone) {
            ::close(pipe.read);
            pipe.read = -1;
        }
        LogWriter writer(pipe.write, "srv: ");
        for (int i = 0; i < kLines; ++i)
            writer.line("line " + std::to_string(i));
        // A reader that takes a little all the time: never stalled, yet far too slow.
        std::atomic<bool> done{false};
        std::string trickled;
        std::thread trickle;
        if (kind == Reader::Trickle)
            trickle = std::thread([&] {
                char buffer[64];
                while (!done.load()) {
                    if (const ssize_t n = ::read(pipe.read, buffer, sizeof buffer); n > 0)
                        trickled.append(buffer, static_cast<std::size_t>(n));
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
            });
        const auto began = std::chrono::steady_clock::now();
        const std::uint64_t unwritten =
            writer.finish(std::vector<std::string>{"stopped"}, began + std::chrono::milliseconds(300));
        const auto took = std::chrono::steady_clock::now() - began;
        done.store(true);
        if (trickle.joinable())
            trickle.join();
        // The margin over the deadline is the busy machine's, not the writer's.
        EXPECT_LT(took, std::chrono::milliseconds(1300));
        EXPECT_EQ(writer.dropped(), 0u);

        std::string written = trickled;
        if (pipe.read >= 0) {
            (void)::fcntl(pipe.read, F_SETFL, O_NONBLOCK);
            char buffer[4096];
            for (ssize_t n; (n = ::read(pipe.read, buffer, sizeof buffer)) > 0;)
                written.append(buffer, static_cast<std::size_t>(n));
        }
        ASSERT_TRUE(written.empty() || written.ends_with('\n')) << written.substr(written.size() - 20);
        const auto lines = lines_of(written);
        EXPECT_EQ(lines.size() + unwritten, kLines + 1u);
        EXPECT_GT(unwritten, 0u);
        for (std::size_t i = 0; i < lines.size(); ++i)
            ASSERT_EQ(lines[i], "srv: line " + std::to_string(i));
    }
}

} // namespace
} // namespace brimlet_server
