#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "recv_buffer.hpp"

using quarn_net::detail::kRecvChunksIdle;
using quarn_net::detail::RecvBuffer;
using quarn_net::detail::RecvChunkPool;

namespace {

constexpr std::size_t kChunk = RecvChunkPool::kChunkBytes;

// Byte i of a received stream: not periodic at the chunk size or any small step.
std::uint8_t stream_byte(std::size_t i) { return static_cast<std::uint8_t>(i * 13 + i / 509); }

std::vector<std::uint8_t> stream_bytes(std::size_t from, std::size_t n) {
    std::vector<std::uint8_t> out(n);
    for (std::size_t k = 0; k < n; ++k)
        out[k] = stream_byte(from + k);
    return out;
}

// Pieces arrive in the sizes of `pieces` (cycled), reads ask for the sizes of `reads` (cycled),
// and the reader lets `lag` bytes pile up before each read: every byte must come out once, in
// order, and chunks must be reused rather than allocated per chunk's worth of the stream.
TEST(RecvBuffer, ReadsBackEveryByteInOrderAcrossChunkEdges) {
    struct Case {
        const char* name;
        std::vector<std::size_t> pieces;
        std::vector<std::size_t> reads;
        std::size_t lag;
        std::size_t total;
    };
    const Case cases[] = {
        {"single bytes over an edge", {1}, {1, 3}, 0, kChunk + 300},
        {"whole chunks read one short", {kChunk}, {kChunk - 1}, 0, 5 * kChunk},
        {"packets under frame reads", {1350, 16384, 7}, {4, 1u << 20}, 0, 9u << 20},
        {"a piece over a chunk", {kChunk + 1}, {7, kChunk * 3}, 0, 7 * kChunk + 5},
        {"reader a window behind", {1350, 16384}, {4, 300000}, 8u << 20, 24u << 20},
        {"reads ending on edges", {kChunk / 2}, {kChunk / 2, kChunk}, kChunk, 12 * kChunk},
    };
    for (const auto& c : cases) {
        RecvChunkPool pool(kRecvChunksIdle);
        RecvBuffer buf;
        // Bytes appended and read, pieces and reads taken, and the most chunks held at once.
        std::size_t appended = 0, read = 0, piece = 0, asked = 0, most_held = 0;
        bool exact = true;
        std::vector<std::uint8_t> out;
        while (read < c.total) {
            do {
                if (appended == c.total)
                    break;
                const std::size_t n = std::min(c.pieces[piece++ % c.pieces.size()], c.total - appended);
                buf.append(pool, stream_bytes(appended, n));
                appended += n;
                most_held = std::max(most_held, buf.chunks());
            } while (appended - read < c.lag);
            out.resize(c.reads[asked++ % c.reads.size()]);
            const std::size_t n = buf.read(pool, out);
            ASSERT_EQ(n, std::min(out.size(), appended - read)) << c.name;
            exact = exact && std::equal(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n),
                                        stream_bytes(read, n).begin());
            read += n;
            ASSERT_EQ(buf.size(), appended - read) << c.name;
        }
        EXPECT_TRUE(exact) << c.name;
        EXPECT_TRUE(buf.empty()) << c.name;
        EXPECT_EQ(buf.chunks(), 0u) << c.name << ": a drained buffer holds no chunk";
        EXPECT_LE(pool.allocated(), most_held + 1) << c.name << ": chunks were not reused";
        EXPECT_LE(pool.idle(), kRecvChunksIdle) << c.name;
    }
}

// A reader a whole stream window behind: each arriving packet lands in place, without moving the
// buffered bytes and with at most one new chunk, and dropping the backlog keeps only the pool's cap.
TEST(RecvBuffer, AppendingBehindASlowReaderMovesNothingAndTakesAChunkAtATime) {
    constexpr std::size_t kWindow = 8u << 20;
    constexpr std::size_t kPacket = 1350;
    RecvChunkPool pool(kRecvChunksIdle);
    RecvBuffer buf;
    buf.append(pool, stream_bytes(0, kPacket));
    const std::uint8_t* oldest = buf.front().data();
    std::size_t appended = kPacket;
    std::size_t worst_step = 0;
    while (appended < kWindow) {
        const std::size_t n = std::min(kPacket, kWindow - appended);
        const std::size_t before = pool.allocated();
        buf.append(pool, stream_bytes(appended, n));
        appended += n;
        worst_step = std::max(worst_step, pool.allocated() - before);
        ASSERT_EQ(buf.front().data(), oldest) << "buffered bytes moved at " << appended;
    }
    EXPECT_EQ(worst_step, 1u);
    EXPECT_EQ(buf.chunks(), (kWindow + kChunk - 1) / kChunk);
    EXPECT_EQ(pool.allocated(), buf.chunks());

    std::vector<std::uint8_t> head(5);
    ASSERT_EQ(buf.read(pool, head), head.size());
    EXPECT_EQ(head, stream_bytes(0, head.size()));
    buf.clear(pool);
    EXPECT_TRUE(buf.empty());
    EXPECT_EQ(pool.idle(), kRecvChunksIdle);
    // The next bytes reuse a kept chunk.
    buf.append(pool, stream_bytes(0, 10));
    EXPECT_EQ(pool.allocated(), (kWindow + kChunk - 1) / kChunk);
    EXPECT_EQ(pool.idle(), kRecvChunksIdle - 1);
}

} // namespace
