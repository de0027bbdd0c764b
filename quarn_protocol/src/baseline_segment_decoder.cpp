#include <quarn_protocol/baseline.hpp>

#include <algorithm>
#include <exception>
#include <new>
#include <utility>

#include <quarn_core/expect.hpp>
#include <quarn_core/zstd.hpp>

#include "behind_thread.hpp"
#include "segment_decode.hpp"

namespace quarn_protocol {

using detail::BehindThread;
using detail::checked_segment;
using detail::hash_and_decode_behind;
using detail::HashedBody;
using detail::kParallelBytes;
using detail::raw_buffer_pool;
using detail::RawBuffer;
using detail::RawFeed;
using detail::segment_allowance;

struct BaselineSegmentDecoder::Shared {
    // Bodies below this cost less decoded once whole than handed over.
    static constexpr std::size_t kHandOver = 64 * 1024;
    // The zstd frame header follows the 32-byte hash; it declares the decompressed size.
    static constexpr std::size_t kHead = 32 + 18;

    enum class Stage : std::uint8_t {
        Idle,   // no body, or one left to the whole-body decode
        Head,   // waiting for the frame header
        Blocks, // decompressing each block once it has wholly arrived
        Whole,  // decompressed; the hash and decode behind are finishing
    };
    quarn_core::ZstdArrivingFrame frame;
    Stage stage = Stage::Idle;
    const std::uint8_t* body = nullptr;
    std::size_t size = 0;
    std::uint64_t raw_cap = 0;
    std::uint64_t allowance = 0;
    RawBuffer raw;
    RawFeed feed;
    std::optional<HashedBody> result;
    std::exception_ptr failure;
    // Hashes and decodes behind the decompression. Declared last: its thread, which reads the
    // members above, ends first.
    BehindThread behind;

    // Readies the decompression once the frame header is there; false leaves the body to the
    // whole-body decode (no declared size within the cap, a small body, no memory or thread).
    bool start() {
        const auto declared = quarn_core::zstd_frame_content_size(std::span(body + 32, kHead - 32));
        if (!declared || *declared > raw_cap || *declared < kParallelBytes)
            return false;
        try {
            raw = raw_buffer_pool().take();
            if (raw->size() < *declared)
                raw->resize(static_cast<std::size_t>(*declared));
            if (!frame.begin(std::span(raw->data(), static_cast<std::size_t>(*declared)))) {
                raw.reset();
                return false;
            }
        } catch (const std::bad_alloc&) {
            raw.reset();
            return false;
        }
        feed.reset(raw->data(), static_cast<std::size_t>(*declared));
        result.reset();
        failure = nullptr;
        if (!behind.start([this] {
                try {
                    result = hash_and_decode_behind(feed, raw, allowance);
                } catch (...) {
                    failure = std::current_exception();
                }
            })) {
            raw.reset();
            return false;
        }
        return true;
    }

    // Decompresses every block of the first `n` body bytes not yet decompressed, on the calling
    // thread: the bytes were just written there, so they are read from its own cache, and no
    // thread waits to be woken for them.
    void step(std::size_t n) {
        if (stage == Stage::Head) {
            if (n < kHead)
                return;
            if (!start()) {
                stage = Stage::Idle;
                return;
            }
            stage = Stage::Blocks;
        }
        if (stage != Stage::Blocks)
            return;
        const std::uint8_t* const compressed = body + 32;
        const std::size_t compressed_size = size - 32;
        const std::size_t have = std::min(n, size) - std::min(n, std::size_t{32});
        switch (frame.advance(compressed, compressed_size, have, [this](std::size_t ready) { feed.publish(ready); })) {
        case quarn_core::ZstdArrivingFrame::State::NeedInput:
            return; // the rest of the block is still to come
        case quarn_core::ZstdArrivingFrame::State::Done:
            stage = Stage::Whole;
            return;
        case quarn_core::ZstdArrivingFrame::State::Refused:
            give_up();
            return;
        }
    }

    // Waits for the work behind; its result, or nothing for the whole-body decode. Running short
    // of memory behind is left to that decode, which meets the same shortage where it can report
    // it; any other failure is rethrown here.
    std::optional<HashedBody> join() {
        behind.wait();
        std::optional<HashedBody> out = std::exchange(result, std::nullopt);
        raw.reset();
        stage = Stage::Idle;
        if (const std::exception_ptr thrown = std::exchange(failure, nullptr)) {
            try {
                std::rethrow_exception(thrown);
            } catch (const std::bad_alloc&) {
                return std::nullopt;
            }
        }
        return out;
    }

    // Stops the work behind and drops what it made.
    void give_up() {
        if (stage == Stage::Blocks || stage == Stage::Whole) {
            feed.wanted.store(0);
            feed.publish(RawFeed::kAbandoned);
            (void)join();
        }
        stage = Stage::Idle;
    }
};

BaselineSegmentDecoder::BaselineSegmentDecoder() = default;

BaselineSegmentDecoder::~BaselineSegmentDecoder() { abandon(); }

void BaselineSegmentDecoder::begin(std::span<const std::uint8_t> body, const BaselineManifest& manifest) {
    QUARN_EXPECT(!active(), "one segment body at a time");
    m_body = body;
    m_manifest = manifest;
    m_active = true;
    if (body.size() < Shared::kHandOver || body.data() == nullptr)
        return;
    if (!m_shared)
        m_shared = std::make_unique<Shared>();
    Shared& s = *m_shared;
    s.body = body.data();
    s.size = body.size();
    s.raw_cap = manifest.segment_raw_cap();
    s.allowance = segment_allowance(manifest.segment_budget);
    s.stage = Shared::Stage::Head;
}

void BaselineSegmentDecoder::arrived(std::size_t n) {
    if (m_active && m_shared)
        m_shared->step(n);
}

std::expected<DecodedSegment, BaselineStreamError> BaselineSegmentDecoder::finish() {
    QUARN_EXPECT(active(), "a segment body was begun");
    const std::span<const std::uint8_t> body = m_body;
    std::optional<HashedBody> hashed;
    if (m_shared) {
        Shared& s = *m_shared;
        s.step(body.size());
        if (s.stage == Shared::Stage::Whole) {
            // Rather than wait, this thread hashes what the one behind has not, while that one
            // decodes the rest.
            s.feed.take_over();
            hashed = s.join();
        }
        s.give_up();
    }
    m_body = {};
    m_active = false;
    if (!hashed)
        return decode_baseline_segment(body, m_manifest);
    return checked_segment(std::move(*hashed), body, m_manifest);
}

void BaselineSegmentDecoder::abandon() {
    m_body = {};
    m_active = false;
    if (m_shared)
        m_shared->give_up();
}

} // namespace quarn_protocol
