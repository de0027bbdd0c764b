#include "segment_decode.hpp"

#include <condition_variable>
#include <cstring>
#include <exception>
#include <future>
#include <mutex>
#include <thread>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include <quarn_core/zstd.hpp>

#include "behind_thread.hpp"
#include "segment_cell_arena.hpp"

namespace quarn_protocol::detail {

RawBufferPool& raw_buffer_pool() {
    // Never destroyed: buffers may be released by statics torn down after this one.
    static auto* pool = new RawBufferPool;
    return *pool;
}

BehindPool& behind_pool() {
    static auto* pool = new BehindPool;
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

namespace {

// How far a stepped decode of a segment body has come, so another thread can go on from there.
struct SegmentSteps {
    enum class At : std::uint8_t { Start, Range, Brick, RangeEnd, Done };
    At at = At::Start;
    std::size_t pos = 0;      // body bytes read
    std::uint64_t ranges = 0; // declared
    std::uint64_t range = 0;  // ranges begun
    std::uint64_t bricks = 0; // declared in the range begun last
    std::uint64_t brick = 0;  // read of those
    std::uint64_t ranges_left = 0;
    std::uint64_t bricks_left = 0;
};

enum class Stepped : std::uint8_t { Done, Failed, Abandoned };

SegmentSteps first_steps(std::uint64_t allowance) {
    SegmentSteps s;
    s.ranges_left = allowance;
    s.bricks_left = allowance;
    return s;
}

// Decodes the body from `s` on, brick by brick, each step only once enough bytes for any
// well-formed brick are final, hashing what arrives meanwhile. Each step's change to the segment
// goes through `commit(s, change)`, which applies `change(segment)` or refuses it (the decode
// was taken over). Failed says nothing of the error: the caller decodes the whole body for it.
// Dense cells go to an arena of this call's own, so a thread taking the decode over never writes
// where the one it took over from still may.
template <typename Commit>
Stepped run_steps(RawFeed& feed, SegmentSteps& s, const std::shared_ptr<const void>& owner, Commit&& commit) {
    // The most a well-formed dense brick takes (every cell a 3-byte varint) and the fields around it.
    constexpr std::size_t kStepBytes = 3 * kDenseCells + 1024;
    constexpr std::size_t kWakeBatch = 256 << 10;
    using At = SegmentSteps::At;
    SegmentCellArena arena;
    arena.raw_owner = owner;
    arena.ranges_left = s.ranges_left;
    arena.bricks_left = s.bricks_left;
    t_arena = &arena;
    struct Reset {
        ~Reset() { t_arena = nullptr; }
    } reset;
    while (s.at != At::Done) {
        const std::size_t ready = feed.await(s.pos + kStepBytes, kWakeBatch);
        if (ready == RawFeed::kAbandoned)
            return Stepped::Abandoned;
        const std::uint8_t* const from = feed.data + s.pos;
        BodyReader r(std::span(from, ready - s.pos));
        const auto moved = [&] { s.pos += static_cast<std::size_t>(r.unread().data() - from); };
        bool committed = true;
        switch (s.at) {
        case At::Start: {
            const std::uint32_t index = r.u32();
            const std::uint64_t ranges = r.count();
            if (!r.ok() || !admit(r, &SegmentCellArena::ranges_left, ranges))
                return Stepped::Failed;
            const std::size_t room = r.reserve_for(ranges, sizeof(VolumeRange));
            s.ranges = ranges;
            s.at = ranges == 0 ? At::Done : At::Range;
            s.ranges_left = arena.ranges_left;
            moved();
            committed = commit(s, [&](BaselineSegment& segment) {
                segment.segment_index = index;
                segment.ranges.reserve(room);
            });
            break;
        }
        case At::Range: {
            VolumeRange range;
            range.volume_id = r.nonzero_u64();
            if (r.option_tag())
                range.header = r.record<VolumeHeader>();
            range.first_ordinal = r.u32();
            const std::uint64_t bricks = r.count();
            if (!r.ok() || !admit(r, &SegmentCellArena::bricks_left, bricks))
                return Stepped::Failed;
            range.bricks.reserve(r.reserve_for(bricks, sizeof(BaselineBrick)));
            s.bricks = bricks;
            s.brick = 0;
            s.at = bricks == 0 ? At::RangeEnd : At::Brick;
            s.bricks_left = arena.bricks_left;
            moved();
            committed = commit(s, [&](BaselineSegment& segment) { segment.ranges.push_back(std::move(range)); });
            break;
        }
        case At::Brick: {
            BaselineBrick brick = r.record<BaselineBrick>();
            if (!r.ok())
                return Stepped::Failed;
            if (++s.brick == s.bricks)
                s.at = At::RangeEnd;
            moved();
            committed = commit(s, [&](BaselineSegment& segment) {
                segment.ranges.back().bricks.push_back(std::move(brick));
            });
            break;
        }
        case At::RangeEnd: {
            const bool closes = r.boolean();
            if (!r.ok())
                return Stepped::Failed;
            s.at = ++s.range == s.ranges ? At::Done : At::Range;
            moved();
            committed = commit(s, [&](BaselineSegment& segment) { segment.ranges.back().closes_volume = closes; });
            break;
        }
        case At::Done:
            break;
        }
        if (!committed)
            return Stepped::Abandoned;
    }
    return Stepped::Done;
}

// Goes on with the steps from `s` on this thread into `segment`, then waits for the whole body
// (hashed on the way); after a failed step decodes the whole body instead, so the result is
// always a plain decode's. False when the feed is abandoned.
bool finish_steps(HashedBody& out, BaselineSegment&& segment, SegmentSteps& s, RawFeed& feed,
                  const std::shared_ptr<const void>& owner, std::uint64_t allowance) {
    const Stepped stepped = run_steps(feed, s, owner, [&segment](const SegmentSteps&, auto&& change) {
        change(segment);
        return true;
    });
    if (stepped == Stepped::Abandoned || feed.await(feed.size, 0) == RawFeed::kAbandoned)
        return false;
    if (stepped == Stepped::Done)
        out.segment = std::move(segment);
    else
        decode_segment_body(out, std::span(feed.data, feed.size), owner, allowance);
    return true;
}

} // namespace

std::optional<HashedBody> hash_and_decode_behind(RawFeed& feed, const std::shared_ptr<const void>& owner,
                                                 std::uint64_t allowance) {
    SegmentSteps s = first_steps(allowance);
    HashedBody out;
    if (!finish_steps(out, BaselineSegment{}, s, feed, owner, allowance))
        return std::nullopt;
    out.hash = feed.hash();
    return out;
}

namespace {

// What the decompressing thread shares with the helper behind it, owned by both: the helper may
// still be running, or not have started at all, when the decompressing thread is done with it.
// The one hand-off: the decompressing thread takes the decode over under the mutex, and from then
// on every step the helper tries is refused; the helper only ever reads the buffer.
struct DecodeBehind {
    RawFeed feed;
    RawBuffer buffer;
    std::uint64_t allowance = 0;
    std::mutex mutex;
    std::condition_variable ended_changed;
    bool taken = false;      // guarded by mutex: the decompressing thread goes on alone
    bool failed = false;     // guarded by mutex: a step failed; the whole body decides
    bool ended = false;      // guarded by mutex: the helper reads the buffer no more
    SegmentSteps steps;      // guarded by mutex: how far the helper has published
    BaselineSegment segment; // guarded by mutex: what it decoded up to there

    // The helper: hashes and decodes, publishing each step, until done or taken over.
    void help() {
        SegmentSteps s = first_steps(allowance);
        try {
            const Stepped stepped = run_steps(feed, s, buffer, [this](const SegmentSteps& now, auto&& change) {
                const std::lock_guard lock(mutex);
                if (taken)
                    return false;
                change(segment);
                steps = now;
                return true;
            });
            if (stepped == Stepped::Failed) {
                const std::lock_guard lock(mutex);
                failed = true;
            }
        } catch (...) {
            // The decompressing thread goes on from the last step and meets the same trouble.
        }
        end();
    }

    // The helper is done with the buffer (or never ran).
    void end() {
        {
            const std::lock_guard lock(mutex);
            ended = true;
        }
        ended_changed.notify_all();
    }

    // Takes the decode over: what the helper published so far, and whether a step failed.
    void take(SegmentSteps& s, BaselineSegment& out, bool& step_failed) {
        const std::lock_guard lock(mutex);
        taken = true;
        s = steps;
        out = std::move(segment);
        step_failed = failed;
    }

    // Takes the decode over, stops the helper and waits until it reads the buffer no more, so the
    // buffer can be written again. The helper is at most one step from noticing.
    void give_up() {
        SegmentSteps s;
        BaselineSegment dropped;
        bool step_failed = false;
        take(s, dropped, step_failed);
        feed.wanted.store(0);
        feed.publish(RawFeed::kAbandoned);
        std::unique_lock lock(mutex);
        ended_changed.wait(lock, [this] { return ended; });
    }
};

// How far the helper stays behind the newest decompressed bytes until all are out. zstd reads its
// recent output back for its matches, and a helper reading those lines on another core at the
// same time slowed the decompression by a quarter to a third; a megabyte back, about a tenth,
// while the decompressing thread's share at the end stays a megabyte's hash.
constexpr std::size_t kLagBytes = 1 << 20;

// The body decompressed by `decompress(out, progress)` with the hash and decode running behind
// on a helper thread, which publishes each step; once decompressed, this thread goes on from the
// last step published instead of waiting for the helper, which may not have had a core at all,
// so the helper never makes the decode slower than doing it here alone. Nothing when the stream
// does not declare a size within the cap (or is small, or `decompress` finds it is not one frame
// of exactly that size), for the general path, once the helper has let go of `buffer`.
// `header` is the front of the zstd stream, holding its frame header.
template <typename Decompress>
std::optional<HashedBody> decode_streamed(std::span<const std::uint8_t> header, std::uint64_t cap,
                                          std::uint64_t allowance, const RawBuffer& buffer, Decompress&& decompress) {
    std::vector<std::uint8_t>& raw = *buffer;
    const auto declared = quarn_core::zstd_frame_content_size(header);
    if (!declared || *declared > cap || *declared < kParallelBytes)
        return std::nullopt;
    if (raw.size() < *declared)
        raw.resize(static_cast<std::size_t>(*declared));
    const auto behind = std::make_shared<DecodeBehind>();
    RawFeed& feed = behind->feed;
    feed.reset(raw.data(), static_cast<std::size_t>(*declared), kLagBytes);
    behind->buffer = buffer;
    behind->allowance = allowance;
    behind->steps = first_steps(allowance);
    // Without a helper this thread does it all below.
    if (!behind_pool().run([behind] { behind->help(); }))
        behind->end();
    // The whole-body decode that follows a refusal decompresses into the same buffer.
    if (!decompress(std::span(raw.data(), feed.size), [&](std::size_t n) { feed.publish(n); })) {
        behind->give_up();
        return std::nullopt;
    }
    feed.publish(feed.size);
    feed.take_over();
    SegmentSteps s;
    BaselineSegment segment;
    bool failed = false;
    behind->take(s, segment, failed);
    HashedBody out;
    if (failed)
        decode_segment_body(out, std::span(feed.data, feed.size), buffer, allowance);
    else if (!finish_steps(out, std::move(segment), s, feed, buffer, allowance))
        return std::nullopt;
    out.hash = feed.hash();
    return out;
}

// Decompresses into `raw` (errors as the stream error), then hashes beside the body decode.
std::expected<HashedBody, BaselineStreamError> decode_general(std::span<const std::uint8_t> compressed,
                                                              std::uint64_t cap, std::uint64_t allowance,
                                                              const RawBuffer& buffer) {
    std::vector<std::uint8_t>& raw = *buffer;
    if (auto r = quarn_core::zstd_decompress_bounded_into(raw, compressed, cap); !r) {
        if (r.error().is<quarn_core::ZstdError::TooLarge>())
            return std::unexpected(BaselineStreamError{BaselineStreamError::SegmentOverRawCap{cap}});
        return std::unexpected(BaselineStreamError{BaselineStreamError::Zstd{r.error().reason()}});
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
    DecodedSegment out;
    out.hash = hashed.hash;
    if (std::memcmp(out.hash.data(), body.data(), 32) != 0)
        return std::unexpected(BaselineStreamError{BaselineStreamError::SegmentHashMismatch{}});
    auto& segment = hashed.segment;
    if (hashed.over_budget)
        return std::unexpected(BaselineStreamError::segment(
            *hashed.over_budget, BaselineStreamError::Segment::CountsOverBudget{manifest.segment_budget}));
    if (!segment)
        return std::unexpected(BaselineStreamError{BaselineStreamError::BodyDecode{segment.error()}});
    out.segment = std::move(*segment);
    std::uint64_t cost = 0;
    for (const auto& range : out.segment.ranges) {
        for (const auto& brick : range.bricks) {
            if (const auto* d = std::get_if<BrickPayload::Dense>(&brick.payload.value)) {
                if (d->cells.size() != kDenseCells)
                    return std::unexpected(BaselineStreamError::segment(
                        out.segment.segment_index, BaselineStreamError::Segment::DenseCells{d->cells.size()}));
            } else if (const auto* g = std::get_if<BrickPayload::Digest>(&brick.payload.value)) {
                if (manifest.segment_schema == 2 || g->solid_cells > kDenseCells)
                    return std::unexpected(
                        BaselineStreamError::manifest(BaselineStreamError::ManifestFault::InvalidTerrainDigest));
            }
            cost += brick.payload.decoded_cost();
        }
    }
    if (cost > manifest.segment_budget)
        return std::unexpected(BaselineStreamError::segment(
            out.segment.segment_index, BaselineStreamError::Segment::CostOverBudget{cost, manifest.segment_budget}));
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
    if (body.size() < 32)
        return std::unexpected(BaselineStreamError{BaselineStreamError::SegmentShorterThanHash{}});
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
