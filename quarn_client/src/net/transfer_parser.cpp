#include <quarn_client/net/transfer_parser.hpp>

#include <limits>

#include <fmt/format.h>

namespace quarn_client::net {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
    return b != 0 && a > kMax / b ? kMax : a * b;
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
    m_buffer.append(piece);
    m_peak_buffered = std::max<std::uint64_t>(m_peak_buffered, m_buffer.size());
    for (;;) {
        // Frames are read where they lie in the buffer and let go of once taken.
        auto peeked = quarn_protocol::BaselineFrame::peek(m_buffer, m_frame_limit);
        if (!peeked)
            return std::unexpected(peeked.error().message());
        if (!*peeked)
            return {};
        const quarn_protocol::BaselineFrameView frame = **peeked;
        auto step = frame.kind == 0 ? take_manifest(frame.body) : take_segment(frame.body, frame.size());
        if (!step)
            return step;
        if (frame.kind == 0)
            m_buffer.consume(frame.size());
    }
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

std::expected<void, std::string> TransferParser::take_segment(std::span<const std::uint8_t> body,
                                                             std::size_t frame_size) {
    using quarn_protocol::BaselineStreamError;
    if (!m_assembly)
        return std::unexpected(BaselineStreamError{BaselineStreamError::Kind::FirstFrameNotManifest, 0, 0, {}}.message());
    auto decoded = quarn_protocol::decode_baseline_segment(body, m_assembly->manifest());
    if (!decoded)
        return std::unexpected(decoded.error().message());
    // The compressed frame is done with: consumed before staging, so the offsets below see it gone.
    m_buffer.consume(frame_size);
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
        m_digest_index->push_back({m_received - m_buffer.size(), std::move(*digests)});
    return {};
}

std::expected<TransferFinish, std::string> TransferParser::finish() && {
    // Whatever the outcome, the buffers and hashes go with the parser.
    TransferParser self = std::move(*this);
    if (!self.m_buffer.empty())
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
