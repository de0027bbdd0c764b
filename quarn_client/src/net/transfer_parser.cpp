#include <quarn_client/net/transfer_parser.hpp>

#include <cstring>
#include <limits>
#include <mutex>
#include <utility>

#include <fmt/format.h>

namespace quarn_client::net {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
    return b != 0 && a > kMax / b ? kMax : a * b;
}

// The frame buffer of the last transfer that finished, handed to the next one: a segment frame
// is megabytes, and a fresh buffer faults in every page of it as the frame arrives. At most one
// is kept, of at most the frame limit a manifest and the client budget admitted.
struct IdleFrameBuffer {
    std::mutex mutex;
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t capacity = 0;
};

IdleFrameBuffer& idle_frame_buffer() {
    // Never destroyed: a parser may finish while statics are torn down.
    static auto* idle = new IdleFrameBuffer;
    return *idle;
}

} // namespace

std::uint64_t transfer_budget_need(std::uint64_t declared_bytes, std::uint64_t existing_bytes,
                                   std::uint32_t segment_budget) {
    // Server-declared sizes: a wrapped sum must never pass the check.
    return sat_add(sat_add(sat_mul(4, segment_budget), existing_bytes),
                   sat_mul(declared_bytes / 10, 11));
}

TransferParser::TransferParser(const TransferParserSettings& settings) : m_settings(settings) {
    m_staged.tick = settings.tick;
    if (settings.collect_digest_index)
        m_digest_index.emplace();
}

std::expected<void, std::string> TransferParser::push(std::span<const std::uint8_t> piece) {
    m_received = sat_add(m_received, piece.size());
    if (m_received > m_settings.compressed_cap)
        return std::unexpected(fmt::format("the transfer exceeds its {} byte compressed cap ({} bytes received)",
                                           m_settings.compressed_cap, m_received));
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
                return begun;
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
                return taken;
        } else if (auto taken = take_segment(); !taken) {
            return taken;
        }
    }
    return {};
}

std::expected<void, std::string> TransferParser::begin_frame() {
    auto length = quarn_protocol::BaselineFrame::check_head(m_head, m_frame_limit);
    if (!length)
        return std::unexpected(length.error().message());
    // The limit bounds the storage: a manifest's 4096 bytes, or the manifest's segment limit.
    m_body_size = static_cast<std::size_t>(*length);
    m_body_bytes = 0;
    if (m_body_size > m_body_capacity) {
        m_body.reset();
        m_body_capacity = 0;
        {
            IdleFrameBuffer& idle = idle_frame_buffer();
            const std::lock_guard lock(idle.mutex);
            if (idle.capacity >= m_body_size) {
                m_body = std::move(idle.bytes);
                m_body_capacity = std::exchange(idle.capacity, 0);
            }
        }
        if (!m_body) {
            // Segment frames take room for the largest the manifest allows, so that a larger
            // one later does not move to fresh pages again; pages never written stay unmapped.
            const std::size_t room = m_head[0] == 1 ? static_cast<std::size_t>(m_frame_limit) : m_body_size;
            m_body = std::make_unique_for_overwrite<std::uint8_t[]>(room);
            m_body_capacity = room;
        }
    }
    if (m_head[0] == 1 && m_assembly) {
        if (!m_decoder)
            m_decoder = std::make_unique<quarn_protocol::BaselineSegmentDecoder>();
        m_decoder->begin(std::span<const std::uint8_t>(m_body.get(), m_body_size), m_assembly->manifest());
    }
    return {};
}

std::expected<void, std::string> TransferParser::take_manifest(std::span<const std::uint8_t> body) {
    if (m_assembly)
        return std::unexpected(std::string("a second manifest frame"));
    auto manifest = quarn_protocol::BaselineManifest::decode(body);
    if (!manifest)
        return std::unexpected(manifest.error().message());
    if (m_settings.budget_check) {
        const std::uint64_t needs = transfer_budget_need(
            manifest->declared_bytes, m_settings.existing_replica_bytes, manifest->segment_budget);
        if (m_settings.client_budget < needs)
            return std::unexpected(fmt::format(
                "baseline needs {} bytes ({} staged x1.10 + {} existing replica + 4 x {} segment buffers) "
                "but the client budget is {} bytes",
                needs, manifest->declared_bytes, m_settings.existing_replica_bytes, manifest->segment_budget,
                m_settings.client_budget));
    }
    m_frame_limit = manifest->segment_frame_limit();
    m_manifest_bytes.emplace(body.begin(), body.end());
    m_assembly.emplace(*manifest);
    return {};
}

std::expected<void, std::string> TransferParser::take_segment() {
    using quarn_protocol::BaselineStreamError;
    if (!m_assembly)
        return std::unexpected(BaselineStreamError{BaselineStreamError::Kind::FirstFrameNotManifest, 0, 0, {}}.message());
    auto decoded = m_decoder->finish();
    // The compressed frame is done with, whatever the decode found.
    m_head_bytes = m_body_size = m_body_bytes = 0;
    if (!decoded)
        return std::unexpected(decoded.error().message());
    quarn_protocol::BaselineSegment& segment = decoded->segment;
    if (auto pushed = m_assembly->push_segment(segment); !pushed)
        return std::unexpected(pushed.error().message());
    m_peak_segment_cost = std::max(m_peak_segment_cost, quarn_protocol::baseline_decoded_cost(segment.ranges));

    auto fail = [&](const std::string& text) {
        return std::unexpected(fmt::format("segment {}: {}", segment.segment_index, text));
    };
    // The digest records are read before the bricks hand their cells over to the staged volumes.
    std::optional<std::vector<TransferDigestRecord>> digests;
    if (m_digest_index)
        digests = transfer_kind2_entries(segment.ranges);
    for (quarn_protocol::VolumeRange& range : segment.ranges) {
        const VolumeId id{range.volume_id};
        if (range.header)
            if (auto opened = Replica::check_baseline_volumes(m_staged, id, *range.header); !opened)
                return fail(opened.error());
        for (quarn_protocol::BaselineBrick& brick : range.bricks)
            if (auto inserted = m_staged.insert_brick(id, std::move(brick)); !inserted)
                return fail(inserted.error());
        if (range.closes_volume)
            m_staged.close_volume(id);
    }
    m_segment_hashes.push_back(decoded->hash);
    if (m_digest_index)
        m_digest_index->push_back({m_taken, std::move(*digests)});
    return {};
}

std::expected<TransferFinish, std::string> TransferParser::finish() && {
    // Whatever the outcome, the buffers and hashes go with the parser.
    TransferParser self = std::move(*this);
    if (self.pending() > 0)
        return std::unexpected(std::string("the payload ended inside a frame"));
    if (!self.m_assembly || !self.m_manifest_bytes)
        return std::unexpected(std::string("the transfer carried no manifest"));
    if (auto done = self.m_assembly->finish(); !done)
        return std::unexpected(done.error().message());
    TransferFinish result;
    result.chained_hash = quarn_protocol::baseline_chain_hash(*self.m_manifest_bytes, self.m_segment_hashes);
    result.decoded_cost = self.m_assembly->decoded_bytes_received();
    result.peak_segment_cost = self.m_peak_segment_cost;
    result.peak_buffered = self.m_peak_buffered;
    result.segments = self.m_assembly->segments_received();
    result.staged = std::move(self.m_staged);
    if (self.m_body_capacity > 0) {
        IdleFrameBuffer& idle = idle_frame_buffer();
        const std::lock_guard lock(idle.mutex);
        if (self.m_body_capacity > idle.capacity) {
            idle.bytes = std::move(self.m_body);
            idle.capacity = self.m_body_capacity;
        }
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
