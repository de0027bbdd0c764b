#pragma once
// What the whole-body segment decode and the decoder of arriving bodies share: the pooled
// decompression buffers, the hash and decode behind a decompression, and the checks on a body.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include <quarn_protocol/baseline.hpp>

#include "raw_feed.hpp"

namespace quarn_protocol::detail {

// Decompressed segments outlive the call when bricks read their cells from them; a freed one is
// kept for the next segment, whose pages are then already mapped.
using RawBuffer = std::shared_ptr<std::vector<std::uint8_t>>;

class RawBufferPool {
public:
    RawBuffer take() {
        std::unique_ptr<std::vector<std::uint8_t>> buffer;
        {
            const std::lock_guard lock(m_mutex);
            if (!m_free.empty()) {
                buffer = std::move(m_free.back());
                m_free.pop_back();
            }
        }
        if (!buffer)
            buffer = std::make_unique<std::vector<std::uint8_t>>();
        return {buffer.release(), [this](std::vector<std::uint8_t>* p) { give_back(p); }};
    }

private:
    static constexpr std::size_t kKept = 4; // a transfer decodes up to four segments at once

    void give_back(std::vector<std::uint8_t>* p) {
        std::unique_ptr<std::vector<std::uint8_t>> buffer(p);
        const std::lock_guard lock(m_mutex);
        if (m_free.size() < kKept)
            m_free.push_back(std::move(buffer));
    }

    std::mutex m_mutex;
    std::vector<std::unique_ptr<std::vector<std::uint8_t>>> m_free;
};

RawBufferPool& raw_buffer_pool();

// Below this a helper thread costs more than it saves.
constexpr std::size_t kParallelBytes = 1 << 20;

struct HashedBody {
    quarn_core::Hash32 hash;
    std::expected<BaselineSegment, DecodeError> segment;
    // The decode stopped at a count the budget cannot hold (the segment's index, when so).
    std::optional<std::uint32_t> over_budget;
};

// How many ranges, and how many bricks in all, a segment of this budget can hold.
std::uint64_t segment_allowance(std::uint64_t budget);

// Hashes and decodes the body while it is still being decompressed, each piece while it is
// fresh in cache. Brick by brick, a step starts only once enough bytes for any well-formed
// brick are final; a step that fails anyway (an odd body, or a real error) falls back to
// decoding the whole body once it is complete, so the result is always a plain decode's.
// Nothing when the feed is abandoned.
std::optional<HashedBody> hash_and_decode_behind(RawFeed& feed, const std::shared_ptr<const void>& owner,
                                                 std::uint64_t allowance);

// The checks on a decompressed, hashed and decoded body, in their order of precedence: the hash
// is checked before anything the decode found, so a mismatch wins over any decode error and no
// unverified segment leaves.
std::expected<DecodedSegment, BaselineStreamError> checked_segment(HashedBody&& hashed,
                                                                  std::span<const std::uint8_t> body,
                                                                  const BaselineManifest& manifest);

} // namespace quarn_protocol::detail
