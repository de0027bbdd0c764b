#include <quarn_core/zstd.hpp>

#include <zstd.h>

#include <malloc.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

using quarn_core::ZstdError;

std::vector<std::uint8_t> pattern(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<std::uint8_t>((i * 7) ^ (i >> 5));
    return v;
}

// Frames without a declared size must be bounded by growth, not by the header.
std::vector<std::uint8_t> streamed_frame(const std::vector<std::uint8_t>& input) {
    ZSTD_CStream* cs = ZSTD_createCStream();
    ZSTD_initCStream(cs, 3);
    std::vector<std::uint8_t> out(ZSTD_compressBound(input.size()) + 64);
    ZSTD_inBuffer in{input.data(), input.size(), 0};
    ZSTD_outBuffer o{out.data(), out.size(), 0};
    ZSTD_compressStream(cs, &o, &in);
    ZSTD_endStream(cs, &o);
    ZSTD_freeCStream(cs);
    out.resize(o.pos);
    return out;
}

TEST(ZstdBounded, CapEqualToTheSizePassesOneLessFails) {
    const auto data = pattern(100000);
    for (const auto& frame : {quarn_core::zstd_compress(data), streamed_frame(data)}) {
        auto ok = quarn_core::zstd_decompress_bounded(frame, data.size());
        ASSERT_TRUE(ok.has_value()) << ok.error().message();
        EXPECT_EQ(*ok, data);
        auto over = quarn_core::zstd_decompress_bounded(frame, data.size() - 1);
        ASSERT_FALSE(over.has_value());
        EXPECT_TRUE(over.error().is<ZstdError::TooLarge>());
        EXPECT_EQ(over.error().message(), "decompressed size exceeds 99999 bytes");
    }
}

TEST(ZstdBounded, TruncatedAndCorruptInputAreErrors) {
    const auto data = pattern(5000);
    auto frame = quarn_core::zstd_compress(data);
    auto truncated = std::vector<std::uint8_t>(frame.begin(), frame.end() - 3);
    auto r = quarn_core::zstd_decompress_bounded(truncated, 1 << 20);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "incomplete zstd frame");

    const std::vector<std::uint8_t> garbage{1, 2, 3, 4, 5, 6, 7, 8};
    auto g = quarn_core::zstd_decompress_bounded(garbage, 1 << 20);
    ASSERT_FALSE(g.has_value());
    EXPECT_TRUE(g.error().is<ZstdError::Corrupt>());

    auto empty = quarn_core::zstd_decompress_bounded({}, 10);
    ASSERT_FALSE(empty.has_value());
}

TEST(ZstdBounded, ADeclaredHugeSizeDoesNotAllocateBeyondTheCap) {
    const std::vector<std::uint8_t> zeros(64 * 1024 * 1024, 0);
    const auto frame = quarn_core::zstd_compress(zeros, 1);
    std::vector<std::uint8_t> out;
    auto r = quarn_core::zstd_decompress_bounded_into(out, frame, 1024);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is<ZstdError::TooLarge>());
    EXPECT_LE(out.capacity(), 1025u);
}

// Heap bytes the process holds (small blocks and mapped large ones).
std::size_t heap_in_use() {
    const auto info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

TEST(ZstdBounded, AnUnverifiedDeclaredSizeDoesNotSizeTheBuffer) {
    // 20 bytes: magic, a single-segment header declaring 64 MiB, then a compressed block of
    // 1000 bytes of which only 4 follow.
    const std::vector<std::uint8_t> frame{0x28, 0xB5, 0x2F, 0xFD, 0xE0, 0, 0, 0, 0x04, 0, 0, 0, 0,
                                          0x44, 0x1F, 0x00, 0, 0, 0, 0};
    constexpr std::size_t kDeclared = 64u << 20;
    ASSERT_EQ(quarn_core::zstd_frame_content_size(frame), kDeclared);
    std::vector<std::uint8_t> out;
    auto r = quarn_core::zstd_decompress_bounded_into(out, frame, kDeclared);
    ASSERT_FALSE(r.has_value());
    EXPECT_LE(out.capacity(), 2u << 20);
}

TEST(ZstdBounded, AFrameAskingForAHugeWindowHoldsNoMemoryAfterTheCall) {
    // A few bytes in a frame with a 128 MiB window and no declared size.
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, 27);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
    const std::vector<std::uint8_t> data = pattern(1000);
    std::vector<std::uint8_t> frame(ZSTD_compressBound(data.size()) + 64);
    ZSTD_inBuffer in{data.data(), data.size(), 0};
    ZSTD_outBuffer o{frame.data(), frame.size(), 0};
    ZSTD_compressStream2(cctx, &o, &in, ZSTD_e_continue);
    ASSERT_EQ(ZSTD_compressStream2(cctx, &o, &in, ZSTD_e_end), 0u);
    ZSTD_freeCCtx(cctx);
    frame.resize(o.pos);
    ASSERT_FALSE(quarn_core::zstd_frame_content_size(frame).has_value());

    struct Case {
        std::size_t cap;
        bool decodes; // a window far beyond a small cap is refused
    };
    for (const Case c : {Case{1u << 20, false}, Case{256u << 20, true}}) {
        std::vector<std::uint8_t> out;
        const std::size_t before = heap_in_use();
        auto r = quarn_core::zstd_decompress_bounded_into(out, frame, c.cap);
        const std::size_t after = heap_in_use();
        EXPECT_EQ(r.has_value(), c.decodes) << c.cap;
        if (r) {
            EXPECT_EQ(out, data);
        }
        EXPECT_LT(after, before + (8u << 20)) << c.cap;
    }
}

// A frame that declares one byte fewer than it holds, decoded on a new thread and after an 8 MiB
// frame (which leaves large buffers in the thread's context and in the output vector): zstd
// names the fault by the room it has, and that room must not come from what was decoded before.
TEST(ZstdBounded, AFrameHoldingMoreThanItDeclaresFailsAloneAndAfterALargeFrameAlike) {
    std::vector<std::uint8_t> data(2u << 20);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>((i / 97) % 9); // compresses far beyond 16:1
    auto frame = quarn_core::zstd_compress(data);
    // A single-segment header: magic, descriptor 0xa0, then the content size in four bytes.
    ASSERT_EQ(frame[4], 0xa0);
    const auto declared = static_cast<std::uint32_t>(data.size() - 1);
    for (int i = 0; i < 4; ++i)
        frame[5 + i] = static_cast<std::uint8_t>(declared >> (8 * i));
    const std::string expected = "zstd: Destination buffer is too small";
    constexpr std::size_t kCap = 64u << 20;

    std::string alone;
    std::thread([&] {
        std::vector<std::uint8_t> out;
        alone = quarn_core::zstd_decompress_bounded_into(out, frame, kCap).error().message();
    }).join();
    EXPECT_EQ(alone, expected);

    std::vector<std::uint8_t> large(8u << 20);
    for (std::size_t i = 0; i < large.size(); ++i)
        large[i] = static_cast<std::uint8_t>((i / 101) % 7);
    std::vector<std::uint8_t> out;
    ASSERT_TRUE(quarn_core::zstd_decompress_bounded_into(out, quarn_core::zstd_compress(large), kCap).has_value());
    ASSERT_EQ(out.size(), large.size());
    EXPECT_EQ(quarn_core::zstd_decompress_bounded_into(out, frame, kCap).error().message(), expected);
    out.resize(large.size());
    EXPECT_EQ(quarn_core::zstd_decompress_bounded_into(out, frame, kCap).error().message(), expected);
    // The context that failed decodes the next good frame.
    auto again = quarn_core::zstd_decompress_bounded(quarn_core::zstd_compress(data), kCap);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, data);
}

TEST(ZstdBounded, ConcatenatedFramesDecodeWhole) {
    const auto a = pattern(3000), b = pattern(4000);
    auto frame = quarn_core::zstd_compress(a);
    quarn_core::zstd_compress_into(frame, b);
    auto r = quarn_core::zstd_decompress_bounded(frame, 7000);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->size(), 7000u);
}

} // namespace

namespace {

// Decodes `input` as it would arrive, each piece's prefix handed over once the decoder asks for
// it, recording the largest input prefix it waited for.
struct Arriving {
    bool whole = false;
    std::size_t awaited = 0;
    std::size_t progressed = 0;
    bool ordered = true; // waits and progress only ever move forward
};

Arriving decode_arriving(std::span<std::uint8_t> out, std::span<const std::uint8_t> input,
                         std::size_t give_up_after = SIZE_MAX) {
    Arriving a;
    quarn_core::ZstdArrivingFrame frame;
    if (!frame.begin(out))
        return a;
    const auto progress = [&](std::size_t n) {
        a.ordered = a.ordered && n > a.progressed && n <= out.size();
        a.progressed = n;
    };
    std::size_t have = 0;
    for (;;) {
        const auto state = frame.advance(input.data(), input.size(), have, progress);
        if (state != quarn_core::ZstdArrivingFrame::State::NeedInput) {
            a.whole = state == quarn_core::ZstdArrivingFrame::State::Done;
            return a;
        }
        have = frame.input_wanted();
        a.ordered = a.ordered && have >= a.awaited && have <= input.size();
        a.awaited = have;
        if (have > give_up_after)
            return a;
    }
}

} // namespace

TEST(ZstdArriving, DecodesOneExactFrameReadingOnlyWhatHasArrived) {
    const auto data = pattern(1 << 20);
    const auto frame = quarn_core::zstd_compress(data, 1);
    std::vector<std::uint8_t> out(data.size());
    const Arriving a = decode_arriving(out, frame);
    EXPECT_TRUE(a.whole);
    EXPECT_TRUE(a.ordered);
    EXPECT_EQ(a.awaited, frame.size());
    EXPECT_EQ(a.progressed, data.size());
    EXPECT_EQ(out, data);
    // A frame without a declared size fills a buffer of its exact size too.
    std::fill(out.begin(), out.end(), 0);
    EXPECT_TRUE(decode_arriving(out, streamed_frame(data)).whole);
    EXPECT_EQ(out, data);
}

TEST(ZstdArriving, AnythingButOneFrameFillingTheBufferIsRefused) {
    const auto data = pattern(300'000);
    const auto frame = quarn_core::zstd_compress(data, 1);
    auto two = quarn_core::zstd_compress(std::span(data).first(100'000), 1);
    quarn_core::zstd_compress_into(two, std::span(data).subspan(100'000), 1);
    auto trailing = frame;
    trailing.push_back(0);
    const std::vector<std::uint8_t> truncated(frame.begin(), frame.end() - 3);
    struct Case {
        const char* name;
        std::vector<std::uint8_t> input;
        std::size_t out_size;
        std::size_t give_up_after;
    };
    const Case cases[] = {
        {"a buffer one byte short", frame, data.size() - 1, SIZE_MAX},
        {"a buffer one byte long", frame, data.size() + 1, SIZE_MAX},
        {"a byte after the frame", trailing, data.size(), SIZE_MAX},
        {"two frames", two, data.size(), SIZE_MAX},
        {"cut short", truncated, data.size(), SIZE_MAX},
        {"given up half way", frame, data.size(), frame.size() / 2},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> out(c.out_size);
        const Arriving a = decode_arriving(out, c.input, c.give_up_after);
        EXPECT_FALSE(a.whole) << c.name;
        EXPECT_TRUE(a.ordered) << c.name;
    }
}
