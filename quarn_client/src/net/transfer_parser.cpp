#include <quarn_client/net/transfer_parser.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace quarn_client::net {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
    return b != 0 && a > kMax / b ? kMax : a * b;
}

// Below this a segment is decoded on the receiving thread: a helper costs more than it saves.
constexpr std::size_t kAheadBytes = 256 << 10;
// Most segments decoding at once beside the one arriving.
constexpr std::size_t kMaxDecoding = 4;
constexpr std::size_t kKeptBuffers = kMaxDecoding + 1;

// Frame buffers of the last transfers that finished, handed to the next ones: a segment frame is
// megabytes, and a fresh buffer faults in every page of it as the frame arrives. At most one per
// segment a parser holds at once, each of at most the frame limit a manifest and the client
// budget admitted.
struct IdleFrameBuffers {
    std::mutex mutex;
    std::vector<std::pair<std::unique_ptr<std::uint8_t[]>, std::size_t>> buffers;
};

IdleFrameBuffers& idle_frame_buffers() {
    // Never destroyed: a parser may finish while statics are torn down.
    static auto* idle = new IdleFrameBuffers;
    return *idle;
}

TransferError stream_error(quarn_protocol::BaselineStreamError error) {
    return TransferError{TransferError::Stream{std::move(error)}};
}

struct TransferErrorText {
    std::string operator()(const TransferError::OverCompressedCap& e) const {
        return fmt::format("the transfer exceeds its {} byte compressed cap ({} bytes received)", e.cap, e.received);
    }
    std::string operator()(const TransferError::SecondManifest&) const { return "a second manifest frame"; }
    std::string operator()(const TransferError::OverClientBudget& e) const {
        return fmt::format("baseline needs {} bytes ({} staged x1.10 + {} existing replica + 4 x {} segment buffers) "
                           "but the client budget is {} bytes",
                           e.needs, e.declared_bytes, e.existing_bytes, e.segment_budget, e.client_budget);
    }
    std::string operator()(const TransferError::Stream& e) const { return e.error.message(); }
    std::string operator()(const TransferError::Staging& e) const {
        return fmt::format("segment {}: {}", e.segment_index, e.error.message());
    }
    std::string operator()(const TransferError::EndedInsideFrame&) const { return "the payload ended inside a frame"; }
    std::string operator()(const TransferError::NoManifest&) const { return "the transfer carried no manifest"; }
};

} // namespace

std::string TransferError::message() const { return std::visit(TransferErrorText{}, value); }

std::uint64_t transfer_budget_need(std::uint64_t declared_bytes, std::uint64_t existing_bytes,
                                   std::uint32_t segment_budget) {
    // Server-declared sizes: a wrapped sum must never pass the check.
    return sat_add(sat_add(sat_mul(4, segment_budget), existing_bytes),
                   sat_mul(declared_bytes / 10, 11));
}

TransferParser::TransferParser(const TransferParserSettings& settings)
    : m_settings(settings), m_max_decoding(kMaxDecoding) {
    m_staged.tick = settings.tick;
    if (settings.collect_digest_index)
        m_digest_index.emplace();
}

std::expected<void, TransferError> TransferParser::push(std::span<const std::uint8_t> piece) {
    m_received = sat_add(m_received, piece.size());
    if (m_received > m_settings.compressed_cap)
        return fail_after_pending(TransferError{TransferError::OverCompressedCap{m_settings.compressed_cap, m_received}});
    // What would wait in one buffer holding the unfinished frame and the whole piece.
    m_peak_buffered = std::max<std::uint64_t>(m_peak_buffered, pending() + piece.size());
    while (!piece.empty()) {
        if (m_head_bytes < m_head.size()) {
            const std::size_t n = std::min(m_head.size() - m_head_bytes, piece.size());
            std::memcpy(m_head.data() + m_head_bytes, piece.data(), n);
            m_head_bytes += n;
            m_taken = sat_add(m_taken, n);
            piece = piece.subspan(n);
            if (m_head_bytes < m_head.size())
                return {};
            if (auto begun = begin_frame(); !begun)
                return fail_after_pending(std::move(begun.error()));
        }
        const std::size_t n = std::min(m_body_size - m_body_bytes, piece.size());
        if (n > 0) {
            std::memcpy(m_body.get() + m_body_bytes, piece.data(), n);
            m_body_bytes += n;
            m_taken = sat_add(m_taken, n);
            piece = piece.subspan(n);
            if (m_decoder && m_decoder->active())
                m_decoder->arrived(m_body_bytes);
        }
        if (m_body_bytes < m_body_size)
            return {};
        if (m_head[0] == 0) {
            // The frame is let go of once taken.
            auto taken = take_manifest(std::span(m_body.get(), m_body_size));
            m_head_bytes = m_body_size = m_body_bytes = 0;
            if (!taken)
                return fail_after_pending(std::move(taken.error()));
        } else if (auto taken = take_segment(); !taken) {
            return taken;
        }
    }
    return {};
}

TransferParser::FrameStorage TransferParser::take_storage(std::size_t size, std::size_t room) {
    const auto fits = [size](std::size_t capacity) { return capacity >= size; };
    for (auto it = m_spare.begin(); it != m_spare.end(); ++it)
        if (fits(it->capacity)) {
            FrameStorage out = std::move(*it);
            m_spare.erase(it);
            return out;
        }
    {
        IdleFrameBuffers& idle = idle_frame_buffers();
        const std::lock_guard lock(idle.mutex);
        for (auto it = idle.buffers.begin(); it != idle.buffers.end(); ++it)
            if (fits(it->second)) {
                FrameStorage out{std::move(it->first), it->second};
                idle.buffers.erase(it);
                return out;
            }
    }
    return {std::make_unique_for_overwrite<std::uint8_t[]>(room), room};
}

void TransferParser::give_back(FrameStorage storage) {
    if (storage.bytes && m_spare.size() < kKeptBuffers)
        m_spare.push_back(std::move(storage));
}

std::expected<void, TransferError> TransferParser::begin_frame() {
    auto length = quarn_protocol::BaselineFrame::check_head(m_head, m_frame_limit);
    if (!length)
        return std::unexpected(stream_error(std::move(length.error())));
    // The limit bounds the storage: a manifest's 4096 bytes, or the manifest's segment limit.
    m_body_size = static_cast<std::size_t>(*length);
    m_body_bytes = 0;
    if (m_body_size > m_body_capacity) {
        give_back({std::move(m_body), m_body_capacity});
        // Segment frames take room for the largest the manifest allows, so that a larger one
        // later does not move to fresh pages again; pages never written stay unmapped.
        const std::size_t room = m_head[0] == 1 ? static_cast<std::size_t>(m_frame_limit) : m_body_size;
        FrameStorage storage = take_storage(m_body_size, room);
        m_body = std::move(storage.bytes);
        m_body_capacity = storage.capacity;
    }
    // Without an index to keep current, a large segment is decoded whole on a helper thread
    // once it has arrived, beside the ones after it; the index's offsets are read while the
    // transfer goes on, so there every segment is staged before the next byte is taken.
    m_ahead = m_head[0] == 1 && !m_digest_index && m_body_size >= kAheadBytes && m_max_decoding > 0;
    if (m_head[0] == 1 && m_assembly && !m_ahead) {
        if (!m_decoder)
            m_decoder = std::make_unique<quarn_protocol::BaselineSegmentDecoder>();
        m_decoder->begin(std::span<const std::uint8_t>(m_body.get(), m_body_size), m_assembly->manifest());
    }
    return {};
}

std::expected<void, TransferError> TransferParser::take_manifest(std::span<const std::uint8_t> body) {
    if (m_assembly)
        return std::unexpected(TransferError{TransferError::SecondManifest{}});
    auto manifest = quarn_protocol::BaselineManifest::decode(body);
    if (!manifest)
        return std::unexpected(stream_error(std::move(manifest.error())));
    if (m_settings.budget_check) {
        const std::uint64_t needs = transfer_budget_need(
            manifest->declared_bytes, m_settings.existing_replica_bytes, manifest->segment_budget);
        if (m_settings.client_budget < needs)
            return std::unexpected(TransferError{TransferError::OverClientBudget{
                needs, manifest->declared_bytes, m_settings.existing_replica_bytes, manifest->segment_budget,
                m_settings.client_budget}});
    }
    m_frame_limit = manifest->segment_frame_limit();
    if (m_settings.budget_check) {
        // A segment decoded ahead holds its frame and its decompressed bytes, each at most about
        // the frame limit, beside what the check reserved: only the budget's spare room is used.
        const std::uint64_t needs = transfer_budget_need(manifest->declared_bytes, m_settings.existing_replica_bytes,
                                                         manifest->segment_budget);
        m_max_decoding = static_cast<std::size_t>(
            std::min<std::uint64_t>(kMaxDecoding, (m_settings.client_budget - needs) / sat_mul(2, m_frame_limit)));
    }
    m_manifest_bytes.emplace(body.begin(), body.end());
    m_assembly.emplace(*manifest);
    return {};
}

std::expected<void, TransferError> TransferParser::take_segment() {
    using quarn_protocol::BaselineStreamError;
    if (!m_assembly)
        return fail_after_pending(
            stream_error(BaselineStreamError{BaselineStreamError::FirstFrameNotManifest{}}));
    if (m_ahead) {
        // Room for this one first: the oldest is waited for and staged.
        while (m_decoding.size() >= m_max_decoding)
            if (auto staged = stage_oldest(); !staged)
                return staged;
        Decoding decoding{{std::move(m_body), std::exchange(m_body_capacity, 0)}, m_taken, {}};
        const std::span<const std::uint8_t> body(decoding.body.bytes.get(), m_body_size);
        m_head_bytes = m_body_size = m_body_bytes = 0;
        auto decode = [body, manifest = m_assembly->manifest()] {
            return quarn_protocol::decode_baseline_segment(body, manifest);
        };
        try {
            decoding.decoded = std::async(std::launch::async, decode);
        } catch (const std::system_error&) {
            // No thread to spare: decoded here, and staged after the ones before it.
            std::promise<Decoded> now;
            now.set_value(decode());
            decoding.decoded = now.get_future();
        }
        m_decoding.push_back(std::move(decoding));
        // What has finished is staged at once, so its cells are not held beside the next ones.
        while (!m_decoding.empty() &&
               m_decoding.front().decoded.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
            if (auto staged = stage_oldest(); !staged)
                return staged;
        return {};
    }
    // The segments before this one are staged first.
    if (auto settled = settle(); !settled) {
        m_decoder->abandon();
        return settled;
    }
    auto decoded = m_decoder->finish();
    // The compressed frame is done with, whatever the decode found.
    m_head_bytes = m_body_size = m_body_bytes = 0;
    return stage_segment(std::move(decoded), m_taken);
}

std::expected<void, TransferError> TransferParser::stage_segment(Decoded decoded, std::uint64_t end_offset) {
    if (!decoded)
        return std::unexpected(stream_error(std::move(decoded.error())));
    quarn_protocol::BaselineSegment& segment = decoded->segment;
    if (auto pushed = m_assembly->push_segment(segment); !pushed)
        return std::unexpected(stream_error(std::move(pushed.error())));
    m_peak_segment_cost = std::max(m_peak_segment_cost, quarn_protocol::baseline_decoded_cost(segment.ranges));

    auto fail = [&](quarn_replica::StagingError error) {
        return std::unexpected(TransferError{TransferError::Staging{segment.segment_index, std::move(error)}});
    };
    // The digest records are read before the bricks hand their cells over to the staged volumes.
    std::optional<std::vector<TransferDigestRecord>> digests;
    if (m_digest_index)
        digests = transfer_kind2_entries(segment.ranges);
    for (quarn_protocol::VolumeRange& range : segment.ranges) {
        const quarn_core::VolumeId id{range.volume_id};
        if (range.header)
            if (auto opened = quarn_replica::Replica::check_baseline_volumes(m_staged, id, *range.header); !opened)
                return fail(std::move(opened.error()));
        for (quarn_protocol::BaselineBrick& brick : range.bricks)
            if (auto inserted = m_staged.insert_brick(id, std::move(brick)); !inserted)
                return fail(std::move(inserted.error()));
        if (range.closes_volume)
            m_staged.close_volume(id);
    }
    m_segment_hashes.push_back(decoded->hash);
    if (m_digest_index)
        m_digest_index->push_back({end_offset, std::move(*digests)});
    return {};
}

std::expected<void, TransferError> TransferParser::stage_oldest() {
    Decoding decoding = std::move(m_decoding.front());
    m_decoding.pop_front();
    Decoded decoded = decoding.decoded.get();
    give_back(std::move(decoding.body));
    auto staged = stage_segment(std::move(decoded), decoding.end_offset);
    if (!staged)
        m_failed = staged.error();
    return staged;
}

std::expected<void, TransferError> TransferParser::settle() {
    if (m_failed)
        return std::unexpected(*m_failed);
    while (!m_decoding.empty())
        if (auto staged = stage_oldest(); !staged)
            return staged;
    return {};
}

std::unexpected<TransferError> TransferParser::fail_after_pending(TransferError error) {
    if (auto settled = settle(); !settled)
        return std::unexpected(std::move(settled.error()));
    m_failed = error;
    return std::unexpected(std::move(error));
}

std::expected<TransferFinish, TransferError> TransferParser::finish() && {
    // Whatever the outcome, the buffers and hashes go with the parser.
    TransferParser self = std::move(*this);
    // Segments still decoding came before anything the finish checks.
    if (auto settled = self.settle(); !settled)
        return std::unexpected(std::move(settled.error()));
    if (self.pending() > 0)
        return std::unexpected(TransferError{TransferError::EndedInsideFrame{}});
    if (!self.m_assembly || !self.m_manifest_bytes)
        return std::unexpected(TransferError{TransferError::NoManifest{}});
    if (auto done = self.m_assembly->finish(); !done)
        return std::unexpected(stream_error(std::move(done.error())));
    TransferFinish result;
    result.chained_hash = quarn_protocol::baseline_chain_hash(*self.m_manifest_bytes, self.m_segment_hashes);
    result.decoded_cost = self.m_assembly->decoded_bytes_received();
    result.peak_segment_cost = self.m_peak_segment_cost;
    result.peak_buffered = self.m_peak_buffered;
    result.segments = self.m_assembly->segments_received();
    result.staged = std::move(self.m_staged);
    self.give_back({std::move(self.m_body), self.m_body_capacity});
    IdleFrameBuffers& idle = idle_frame_buffers();
    const std::lock_guard lock(idle.mutex);
    for (FrameStorage& spare : self.m_spare) {
        // The largest are kept.
        idle.buffers.emplace_back(std::move(spare.bytes), spare.capacity);
        std::ranges::sort(idle.buffers, std::greater{}, [](const auto& b) { return b.second; });
        if (idle.buffers.size() > kKeptBuffers)
            idle.buffers.pop_back();
    }
    return result;
}

std::vector<TransferDigestRecord> transfer_kind2_entries(std::span<const quarn_protocol::VolumeRange> ranges) {
    std::vector<TransferDigestRecord> out;
    for (const auto& range : ranges)
        for (const auto& brick : range.bricks)
            if (const auto* digest = std::get_if<quarn_protocol::BrickPayload::Digest>(&brick.payload.value))
                out.push_back({digest->hash, brick.coord, brick.revision, digest->solid_cells,
                               digest->solid_cells == 0 && brick.modified_air});
    return out;
}

} // namespace quarn_client::net
