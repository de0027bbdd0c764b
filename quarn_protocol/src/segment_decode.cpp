#include "segment_decode.hpp"

#include <cstring>
#include <exception>
#include <future>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include <quarn_core/zstd.hpp>

#include "segment_cell_arena.hpp"

namespace quarn_protocol::detail {

RawBufferPool& raw_buffer_pool() {
    // Never destroyed: buffers may be released by statics torn down after this one.
    static auto* pool = new RawBufferPool;
    return *pool;
}

std::uint64_t segment_allowance(std::uint64_t budget) { return budget / kUniformBrickCost; }

namespace {

// Decodes a body with this thread's dense cells going to one segment arena.
void decode_segment_body(HashedBody& out, std::span<const std::uint8_t> raw, std::shared_ptr<const void> owner,
                         std::uint64_t allowance) {
    SegmentCellArena arena;
    arena.raw_owner = std::move(owner);
    arena.ranges_left = allowance;
    arena.bricks_left = allowance;
    t_arena = &arena;
    struct Reset {
        ~Reset() { t_arena = nullptr; }
    } reset;
    BodyReader r(raw);
    out.segment = BaselineSegment::decode_body(r);
    if (arena.over_budget)
        out.over_budget = arena.segment_index;
}

} // namespace

std::optional<HashedBody> hash_and_decode_behind(RawFeed& feed, const std::shared_ptr<const void>& owner,
                                                 std::uint64_t allowance) {
    // The most a well-formed dense brick takes (every cell a 3-byte varint) and the fields around it.
    constexpr std::size_t kStepBytes = 3 * kDenseCells + 1024;
    constexpr std::size_t kWakeBatch = 256 << 10;
    // Waits until `want` bytes are final (or all of them), hashing what arrives.
    const auto await = [&](std::size_t want) -> std::size_t { return feed.await(want, kWakeBatch); };

    SegmentCellArena arena;
    arena.raw_owner = owner;
    arena.ranges_left = allowance;
    arena.bricks_left = allowance;
    t_arena = &arena;
    struct Reset {
        ~Reset() { t_arena = nullptr; }
    } reset;

    std::size_t pos = 0;
    // A reader over the final bytes from `pos`, or nothing when abandoned.
    const auto reader = [&]() -> std::optional<BodyReader> {
        const std::size_t ready = await(pos + kStepBytes);
        if (ready == RawFeed::kAbandoned)
            return std::nullopt;
        return BodyReader(std::span(feed.data + pos, ready - pos));
    };
    const auto moved_to = [&](const BodyReader& r) { pos = static_cast<std::size_t>(r.unread().data() - feed.data); };

    HashedBody out;
    bool stepped = [&] {
        auto r = reader();
        if (!r)
            return false;
        BaselineSegment& segment = *out.segment;
        segment.segment_index = r->u32();
        const std::uint64_t ranges = r->count();
        if (!r->ok() || !admit(*r, &SegmentCellArena::ranges_left, ranges))
            return false;
        segment.ranges.reserve(r->reserve_for(ranges, sizeof(VolumeRange)));
        moved_to(*r);
        for (std::uint64_t i = 0; i < ranges; ++i) {
            r = reader();
            if (!r)
                return false;
            VolumeRange& range = segment.ranges.emplace_back();
            range.volume_id = r->nonzero_u64();
            if (r->option_tag())
                range.header = r->record<VolumeHeader>();
            range.first_ordinal = r->u32();
            const std::uint64_t bricks = r->count();
            if (!r->ok() || !admit(*r, &SegmentCellArena::bricks_left, bricks))
                return false;
            range.bricks.reserve(r->reserve_for(bricks, sizeof(BaselineBrick)));
            moved_to(*r);
            for (std::uint64_t j = 0; j < bricks; ++j) {
                r = reader();
                if (!r)
                    return false;
                range.bricks.push_back(r->record<BaselineBrick>());
                if (!r->ok())
                    return false;
                moved_to(*r);
            }
            r = reader();
            if (!r)
                return false;
            range.closes_volume = r->boolean();
            if (!r->ok())
                return false;
            moved_to(*r);
        }
        return true;
    }();
    // The whole body is hashed whatever the decode met.
    if (await(feed.size) == RawFeed::kAbandoned)
        return std::nullopt;
    if (!stepped) {
        t_arena = nullptr;
        out.segment = {};
        decode_segment_body(out, std::span(feed.data, feed.size), owner, allowance);
    }
    out.hash = feed.hash();
    return out;
}

namespace {

// The body decompressed by `decompress(out, progress)` with the hash and decode running behind
// on a thread of its own; nothing when the stream does not declare
// a size within the cap (or is small, or no thread is free, or `decompress` finds it is not one
// frame of exactly that size), for the general path. `header` is the front of the zstd stream,
// holding its frame header.
template <typename Decompress>
std::optional<HashedBody> decode_streamed(std::span<const std::uint8_t> header, std::uint64_t cap,
                                          std::uint64_t allowance, const RawBuffer& buffer, Decompress&& decompress) {
    std::vector<std::uint8_t>& raw = *buffer;
    const auto declared = quarn_core::zstd_frame_content_size(header);
    if (!declared || *declared > cap || *declared < kParallelBytes)
        return std::nullopt;
    if (raw.size() < *declared)
        raw.resize(static_cast<std::size_t>(*declared));
    RawFeed feed;
    feed.reset(raw.data(), static_cast<std::size_t>(*declared));
    std::optional<HashedBody> result;
    std::exception_ptr failure; // rethrown here, as a future would
    std::future<void> behind;
    const auto work = [&feed, &buffer, &result, &failure, allowance] {
        try {
            result = hash_and_decode_behind(feed, buffer, allowance);
        } catch (...) {
            failure = std::current_exception();
        }
    };
    try {
        behind = std::async(std::launch::async, work);
    } catch (const std::system_error&) {
        return std::nullopt;
    }
    const auto join = [&] {
        behind.get();
        if (failure)
            std::rethrow_exception(failure);
    };
    const bool whole = decompress(std::span(raw.data(), feed.size), [&](std::size_t n) { feed.publish(n); });
    if (!whole) {
        feed.wanted.store(0);
        feed.publish(RawFeed::kAbandoned);
        join();
        return std::nullopt;
    }
    feed.publish(feed.size);
    // Rather than wait, this thread hashes what the reader has not.
    feed.take_over();
    join();
    return result;
}

// Decompresses into `raw` (errors as the stream error), then hashes beside the body decode.
std::expected<HashedBody, BaselineStreamError> decode_general(std::span<const std::uint8_t> compressed,
                                                              std::uint64_t cap, std::uint64_t allowance,
                                                              const RawBuffer& buffer) {
    std::vector<std::uint8_t>& raw = *buffer;
    using Kind = BaselineStreamError::Kind;
    if (auto r = quarn_core::zstd_decompress_bounded_into(raw, compressed, cap); !r) {
        if (r.error().kind == quarn_core::ZstdError::Kind::TooLarge)
            return std::unexpected(BaselineStreamError{Kind::SegmentOverRawCap, cap, 0, {}});
        const std::string text =
            r.error().kind == quarn_core::ZstdError::Kind::Incomplete ? r.error().message() : r.error().detail;
        return std::unexpected(BaselineStreamError{Kind::Zstd, 0, 0, text});
    }
    std::future<quarn_core::Hash32> hashing;
    if (raw.size() >= kParallelBytes) {
        try {
            const std::span<const std::uint8_t> bytes(raw);
            hashing = std::async(std::launch::async, [bytes] { return quarn_core::blake3(bytes); });
        } catch (const std::system_error&) {
            // No thread to spare: hash below on this one.
        }
    }
    HashedBody out;
    decode_segment_body(out, raw, buffer, allowance);
    out.hash = hashing.valid() ? hashing.get() : quarn_core::blake3(raw);
    return out;
}

} // namespace

std::expected<DecodedSegment, BaselineStreamError> checked_segment(HashedBody&& hashed,
                                                                  std::span<const std::uint8_t> body,
                                                                  const BaselineManifest& manifest) {
    using Kind = BaselineStreamError::Kind;
    DecodedSegment out;
    out.hash = hashed.hash;
    if (std::memcmp(out.hash.data(), body.data(), 32) != 0)
        return std::unexpected(BaselineStreamError{Kind::SegmentHashMismatch, 0, 0, {}});
    auto& segment = hashed.segment;
    if (hashed.over_budget)
        return std::unexpected(BaselineStreamError::segment(
            *hashed.over_budget,
            fmt::format("more ranges or bricks than the manifest budget {} allows", manifest.segment_budget)));
    if (!segment)
        return std::unexpected(BaselineStreamError{Kind::BodyDecode, 0, 0, std::string(to_string(segment.error()))});
    out.segment = std::move(*segment);
    std::uint64_t cost = 0;
    for (const auto& range : out.segment.ranges) {
        for (const auto& brick : range.bricks) {
            if (const auto* d = std::get_if<BrickPayload::Dense>(&brick.payload.value)) {
                if (d->cells.size() != kDenseCells)
                    return std::unexpected(BaselineStreamError::segment(
                        out.segment.segment_index, fmt::format("dense brick with {} cells", d->cells.size())));
            } else if (const auto* g = std::get_if<BrickPayload::Digest>(&brick.payload.value)) {
                if (manifest.segment_schema == 2 || g->solid_cells > kDenseCells)
                    return std::unexpected(BaselineStreamError::manifest("invalid or unnegotiated terrain digest"));
            }
            cost += brick.payload.decoded_cost();
        }
    }
    if (cost > manifest.segment_budget)
        return std::unexpected(BaselineStreamError::segment(
            out.segment.segment_index,
            fmt::format("decoded cost {} exceeds the manifest budget {}", cost, manifest.segment_budget)));
    return out;
}

} // namespace quarn_protocol::detail

namespace quarn_protocol {

using detail::checked_segment;
using detail::decode_general;
using detail::decode_streamed;
using detail::HashedBody;
using detail::raw_buffer_pool;
using detail::RawBuffer;
using detail::segment_allowance;

std::expected<DecodedSegment, BaselineStreamError> decode_baseline_segment(std::span<const std::uint8_t> body,
                                                                          const BaselineManifest& manifest) {
    using Kind = BaselineStreamError::Kind;
    if (body.size() < 32)
        return std::unexpected(BaselineStreamError{Kind::SegmentShorterThanHash, 0, 0, {}});
    const std::uint64_t cap = manifest.segment_raw_cap();
    const RawBuffer raw = raw_buffer_pool().take();
    const std::uint64_t allowance = segment_allowance(manifest.segment_budget);
    const auto compressed = body.subspan(32);
    std::optional<HashedBody> hashed =
        decode_streamed(compressed, cap, allowance, raw, [&](std::span<std::uint8_t> out, const auto& progress) {
            return quarn_core::zstd_decompress_exact_in_steps(out, compressed, progress);
        });
    if (!hashed) {
        auto general = decode_general(compressed, cap, allowance, raw);
        if (!general)
            return std::unexpected(std::move(general.error()));
        hashed = std::move(*general);
    }
    return checked_segment(std::move(*hashed), body, manifest);
}

} // namespace quarn_protocol
