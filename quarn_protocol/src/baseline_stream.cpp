/*
 * Cuts a received byte stream into frames, checks the manifest that declares the totals, and holds
 * the segments to those totals. Bytes wait in the receive buffer until peek sees a whole frame
 * behind its 5-byte head; take copies the body out and consumes the frame, whereas peek leaves
 * consuming to its caller. BaselineAssembly accepts segments strictly by index, carrying the open
 * volume and running sums from one to the next, and finish compares those sums with the manifest
 * at the end. Failures are values in std::expected, turned into text by one visitor.
 */
#include <quarn_protocol/baseline.hpp>

#include <fmt/format.h>

#include <quarn_core/expect.hpp>

namespace quarn_protocol {

namespace {

// Inner variants are visited with *this as well, so a message builds up by prefix. std::visit
// needs one return type across a variant: both manifest causes return string_view, while the
// segment rules, Fault included, return std::string.
struct BaselineStreamErrorText {
    using E = BaselineStreamError;
    std::string operator()(const E::BudgetBelowDenseCost& e) const {
        return fmt::format("baseline segment budget {} bytes is below the cost of one dense brick", e.budget);
    }
    std::string operator()(const E::BrickOverBudget& e) const {
        return fmt::format("one brick costs {} decoded bytes but the segment budget is {}", e.cost, e.budget);
    }
    std::string operator()(const E::UnknownFrameKind& e) const { return fmt::format("unknown frame kind {}", e.kind); }
    std::string operator()(const E::FrameBodyTooLarge& e) const {
        return fmt::format("frame body of {} bytes exceeds the {} byte limit", e.length, e.limit);
    }
    std::string operator()(const E::FirstFrameNotManifest&) const { return "first frame is not the manifest"; }
    std::string operator()(const E::Manifest& e) const {
        return fmt::format("manifest: {}", std::visit(*this, e.cause));
    }
    std::string_view operator()(DecodeError e) const { return to_string(e); }
    std::string_view operator()(E::ManifestFault fault) const {
        switch (fault) {
        case E::ManifestFault::UnsupportedSegmentSchema: return "unsupported segment schema";
        case E::ManifestFault::SegmentCountOutOfRange: return "segment count out of range";
        case E::ManifestFault::VolumeCountOutOfRange: return "volume count out of range";
        case E::ManifestFault::SegmentBudgetOutOfRange: return "segment budget out of range";
        case E::ManifestFault::DecodedBytesOverCeiling: return "total decoded bytes over the ceiling";
        case E::ManifestFault::FewerBricksThanVolumes: return "fewer bricks than volumes";
        case E::ManifestFault::DeclaredBytesOverSegments: return "declared bytes exceed segment_count x budget";
        case E::ManifestFault::InvalidTerrainDigest: return "invalid or unnegotiated terrain digest";
        }
        return {};
    }
    std::string operator()(const E::SegmentShorterThanHash&) const { return "segment frame is shorter than its hash"; }
    std::string operator()(const E::Zstd& e) const { return fmt::format("zstd: {}", e.text); }
    std::string operator()(const E::SegmentOverRawCap& e) const {
        return fmt::format("segment decompresses past its {} byte raw cap", e.cap);
    }
    std::string operator()(const E::SegmentHashMismatch&) const { return "segment hash mismatch"; }
    std::string operator()(const E::BodyDecode& e) const {
        return fmt::format("{}: {}", kBodyEncodingName, to_string(e.error));
    }
    std::string operator()(const E::Segment& e) const {
        return fmt::format("segment {}: {}", e.index, std::visit(*this, e.rule));
    }
    std::string operator()(E::Segment::Fault fault) const {
        switch (fault) {
        case E::Segment::Fault::MoreSegmentsThanDeclared: return "more segments than the manifest declared";
        case E::Segment::Fault::Empty: return "empty segment";
        case E::Segment::Fault::SecondTerrain: return "a second terrain volume";
        case E::Segment::Fault::MoreDataThanDeclared: return "more data than the manifest declared";
        }
        return {};
    }
    std::string operator()(const E::Segment::OutOfSequence& e) const {
        return fmt::format("expected segment {} (missing, duplicate or reordered)", e.expected);
    }
    std::string operator()(const E::Segment::Volume& e) const {
        using Kind = E::Segment::Volume::Kind;
        switch (e.kind) {
        case Kind::RunWithoutBricks: return fmt::format("volume {} run has no bricks", e.volume_id);
        case Kind::RepeatedHeader: return fmt::format("volume {} repeats its header", e.volume_id);
        case Kind::OutOfOrder: return fmt::format("volume {} is duplicated or out of order", e.volume_id);
        case Kind::MissingHeader: return fmt::format("volume {} has no header in its first range", e.volume_id);
        case Kind::NotFromOrdinalZero: return fmt::format("volume {} does not start at ordinal 0", e.volume_id);
        case Kind::OrdinalOverflow: return fmt::format("volume {} ordinal overflow", e.volume_id);
        }
        return {};
    }
    std::string operator()(const E::Segment::NotClosed& e) const {
        return fmt::format("volume {} was not closed before volume {}", e.open, e.next);
    }
    std::string operator()(const E::Segment::OrdinalMismatch& e) const {
        return fmt::format("volume {} range starts at ordinal {} but {} was expected (gap, overlap or reorder)",
                           e.volume_id, e.first, e.expected);
    }
    std::string operator()(const E::Segment::CountsOverBudget& e) const {
        return fmt::format("more ranges or bricks than the manifest budget {} allows", e.budget);
    }
    std::string operator()(const E::Segment::DenseCells& e) const {
        return fmt::format("dense brick with {} cells", e.cells);
    }
    std::string operator()(const E::Segment::CostOverBudget& e) const {
        return fmt::format("decoded cost {} exceeds the manifest budget {}", e.cost, e.budget);
    }
    std::string operator()(const E::Incomplete& e) const {
        return fmt::format("baseline incomplete: {}", std::visit(*this, e.missing));
    }
    std::string operator()(const E::Incomplete::Segments& e) const {
        return fmt::format("{} of {} segments arrived", e.arrived, e.declared);
    }
    std::string operator()(const E::Incomplete::VolumeOpen& e) const {
        return fmt::format("volume {} was left open", e.volume_id);
    }
    std::string operator()(const E::Incomplete::Volumes& e) const {
        return fmt::format("{} of {} volumes closed", e.closed, e.declared);
    }
    std::string operator()(const E::Incomplete::Bricks& e) const {
        return fmt::format("{} of {} bricks arrived", e.arrived, e.declared);
    }
    std::string operator()(const E::Incomplete::DecodedBytes& e) const {
        return fmt::format("{} of {} decoded bytes arrived", e.arrived, e.declared);
    }
    std::string operator()(const E::Incomplete::NoTerrain&) const { return "no terrain volume"; }
};

} // namespace

std::string BaselineStreamError::message() const { return std::visit(BaselineStreamErrorText{}, value); }

// The field order is the wire layout and must match decode_body. Range rules are not applied here
// but in decode.
void BaselineManifest::encode_body(BodyWriter& w) const {
    w.u16(segment_schema);
    w.u32(segment_count);
    w.u32(volume_count);
    w.u64(brick_count);
    w.u64(declared_bytes);
    w.u32(segment_budget);
}

// The reads run without a test between them; the reader's finish gives the value or the error.
// Ranges are left to decode.
std::expected<BaselineManifest, DecodeError> BaselineManifest::decode_body(BodyReader& r) {
    BaselineManifest m;
    m.segment_schema = r.u16();
    m.segment_count = r.u32();
    m.volume_count = r.u32();
    m.brick_count = r.u64();
    m.declared_bytes = r.u64();
    m.segment_budget = r.u32();
    return r.finish(std::move(m));
}

// Stops at the first fault. A manifest returned from here has at least one segment and one volume,
// and a budget in range.
std::expected<BaselineManifest, BaselineStreamError> BaselineManifest::decode(std::span<const std::uint8_t> body) {
    using Fault = BaselineStreamError::ManifestFault;
    const auto manifest_fault = [](Fault fault) { return std::unexpected(BaselineStreamError::manifest(fault)); };
    BodyReader r(body);
    auto decoded = decode_body(r);
    if (!decoded)
        return std::unexpected(BaselineStreamError::manifest(decoded.error()));
    const BaselineManifest& m = *decoded;
    if (m.segment_schema != 2 && m.segment_schema != 3)
        return manifest_fault(Fault::UnsupportedSegmentSchema);
    if (m.segment_count < 1 || m.segment_count > 16'384)
        return manifest_fault(Fault::SegmentCountOutOfRange);
    if (m.volume_count < 1 || m.volume_count > 1'048'576)
        return manifest_fault(Fault::VolumeCountOutOfRange);
    if (m.segment_budget < kMinSegmentBudget || m.segment_budget > kMaxSegmentBudget)
        return manifest_fault(Fault::SegmentBudgetOutOfRange);
    if (m.declared_bytes > kDeclaredBytesCeiling)
        return manifest_fault(Fault::DecodedBytesOverCeiling);
    // push_segment refuses a range without bricks, so 5 volumes need at least 5 bricks; a manifest
    // declaring 4 could not be completed.
    if (m.brick_count < m.volume_count)
        return manifest_fault(Fault::FewerBricksThanVolumes);
    // Widening the count first keeps the product exact: at most 16,384 times a 32-bit budget stays
    // below 2^46. A smaller total is fine, as segments need not be full.
    if (m.declared_bytes > std::uint64_t{m.segment_count} * m.segment_budget)
        return manifest_fault(Fault::DeclaredBytesOverSegments);
    return m;
}

// Advances a read offset and shifts the rest only when over half is read. With 100 bytes held,
// consuming 40 just moves m_read; 20 more make 60 > 50, so the last 40 move to the front. Views
// into the buffer must not be used after this call.
void BaselineReceiveBuffer::consume(std::size_t n) {
    QUARN_EXPECT(n <= size(), "a frame is consumed only once whole");
    m_read += n;
    if (m_read == m_bytes.size()) {
        m_bytes.clear();
        m_read = 0;
    } else if (m_read > m_bytes.size() / 2) {
        // Moving the rest costs less than the bytes already taken: linear in all.
        m_bytes.erase(m_bytes.begin(), m_bytes.begin() + static_cast<std::ptrdiff_t>(m_read));
        m_read = 0;
    }
}

// Makes room for n bytes counted from the first unread one, not n beyond those held. Views into
// the buffer may dangle afterwards.
void BaselineReceiveBuffer::reserve(std::size_t n) {
    if (m_bytes.capacity() - m_read >= n)
        return;
    // Closing the gap first can spare a reallocation: with capacity 100, 30 bytes read and n = 80,
    // only 70 are usable, but after the shift 100 are.
    if (m_read > 0) {
        m_bytes.erase(m_bytes.begin(), m_bytes.begin() + static_cast<std::ptrdiff_t>(m_read));
        m_read = 0;
    }
    m_bytes.reserve(n);
}

// Judges a frame by its head alone, so an unknown kind or an oversized length is refused before
// the body is awaited. The caller must already hold all five bytes.
std::expected<std::uint64_t, BaselineStreamError> BaselineFrame::check_head(std::span<const std::uint8_t, 5> head,
                                                                           std::uint64_t segment_limit) {
    const std::uint8_t kind = head[0];
    if (kind >= 2)
        return std::unexpected(BaselineStreamError{BaselineStreamError::UnknownFrameKind{kind}});
    // Little-endian: hex bytes 10 27 00 00 give 0x2710, which is 10,000. Each byte is widened
    // before its shift, because promotion to int alone would leave too little room for a high top
    // byte.
    const std::uint64_t length = std::uint64_t{head[1]} | std::uint64_t{head[2]} << 8 |
                                 std::uint64_t{head[3]} << 16 | std::uint64_t{head[4]} << 24;
    const std::uint64_t limit = kind == 0 ? kManifestFrameLimit : segment_limit;
    if (length > limit)
        return std::unexpected(BaselineStreamError{BaselineStreamError::FrameBodyTooLarge{length, limit}});
    return length;
}

// Gives an error for a bad head, an empty optional while the frame is partial, or a view of the
// whole frame. Nothing is consumed, so a repeated call finds the same frame. The view must be
// dropped before the buffer is consumed, reserved or grown.
std::expected<std::optional<BaselineFrameView>, BaselineStreamError> BaselineFrame::peek(
    BaselineReceiveBuffer& buffer, std::uint64_t segment_limit) {
    auto bytes = buffer.unread();
    if (bytes.size() < 5)
        return std::optional<BaselineFrameView>{};
    const std::uint8_t kind = bytes[0];
    const auto checked = check_head(bytes.first<5>(), segment_limit);
    if (!checked)
        return std::unexpected(checked.error());
    const std::uint64_t length = *checked;
    // Five bytes are known to be there, so the subtraction cannot wrap. Length 10 waits for 15
    // unread bytes in all; length 0 passes at once with an empty body.
    if (bytes.size() - 5 < length) {
        // The limit bounds what this reserves; the rest of the frame then lands without moves.
        buffer.reserve(5 + static_cast<std::size_t>(length));
        return std::optional<BaselineFrameView>{};
    }
    return std::optional<BaselineFrameView>{BaselineFrameView{kind, bytes.subspan(5, static_cast<std::size_t>(length))}};
}

// Copies the body before consuming, since consume may clear or shift the bytes the view points to.
// A partial frame stays buffered.
std::expected<std::optional<BaselineFrame>, BaselineStreamError> BaselineFrame::take(BaselineReceiveBuffer& buffer,
                                                                                    std::uint64_t segment_limit) {
    auto peeked = peek(buffer, segment_limit);
    if (!peeked)
        return std::unexpected(std::move(peeked.error()));
    if (!*peeked)
        return std::optional<BaselineFrame>{};
    BaselineFrame frame;
    frame.kind = (*peeked)->kind;
    frame.body.assign((*peeked)->body.begin(), (*peeked)->body.end());
    buffer.consume((*peeked)->size());
    return std::optional<BaselineFrame>{std::move(frame)};
}

// Walks the ranges with one piece of state, the open volume, which outlives the segment. A range
// that continues it must have no header and begin at the expected ordinal; a range that starts a
// new volume must have a header, a higher id and ordinal 0.
std::expected<void, BaselineStreamError> BaselineAssembly::push_segment(const BaselineSegment& segment) {
    using Segment = BaselineStreamError::Segment;
    using Volume = Segment::Volume;
    const auto fail = [&](Segment::Rule rule) {
        return std::unexpected(BaselineStreamError::segment(segment.segment_index, rule));
    };
    const auto volume_fail = [&](Volume::Kind kind, std::uint64_t id) { return fail(Volume{kind, id}); };
    // m_segments counts the accepted segments and so is the next index due. After 0 and 1 it is 2,
    // and a repeated 1 or an early 3 fails here.
    if (segment.segment_index != m_segments)
        return fail(Segment::OutOfSequence{m_segments});
    if (segment.segment_index >= m_manifest.segment_count)
        return fail(Segment::Fault::MoreSegmentsThanDeclared);
    if (segment.ranges.empty())
        return fail(Segment::Fault::Empty);

    // Work on copies so a failed segment leaves the assembly as it was.
    auto previous = m_previous_volume;
    auto open = m_open;
    auto bricks = m_bricks;
    auto closed = m_closed;
    auto terrain_seen = m_terrain_seen;
    for (const auto& range : segment.ranges) {
        const std::uint64_t id = range.volume_id;
        if (range.bricks.empty())
            return volume_fail(Volume::Kind::RunWithoutBricks, id);
        std::uint64_t base = 0;
        // A volume may span segments, so even the first range of a segment can be a continuation.
        // No other volume may start until it closes.
        if (open) {
            if (open->id != id)
                return fail(Segment::NotClosed{open->id, id});
            if (range.header)
                return volume_fail(Volume::Kind::RepeatedHeader, id);
            if (range.first_ordinal != open->next_ordinal)
                return fail(Segment::OrdinalMismatch{id, range.first_ordinal, open->next_ordinal});
            base = open->next_ordinal;
        } else {
            // Ids rise strictly, with gaps allowed. previous outlives the closing of a volume, so
            // after 3 and 7 neither another 7 nor a 5 can start.
            if (previous && *previous >= id)
                return volume_fail(Volume::Kind::OutOfOrder, id);
            if (!range.header)
                return volume_fail(Volume::Kind::MissingHeader, id);
            if (range.first_ordinal != 0)
                return volume_fail(Volume::Kind::NotFromOrdinalZero, id);
            if (range.header->owner.is_terrain()) {
                if (terrain_seen)
                    return fail(Segment::Fault::SecondTerrain);
                terrain_seen = true;
            }
            previous = id;
        }
        // Summed in 64 bits and limited to 32, which keeps the narrowing to next_ordinal below
        // lossless. If a volume's first range has 3 bricks and does not close it, the next range
        // must start at ordinal 3.
        const std::uint64_t end = base + range.bricks.size();
        if (end > 0xffffffffull)
            return volume_fail(Volume::Kind::OrdinalOverflow, id);
        bricks += range.bricks.size();
        if (range.closes_volume) {
            ++closed;
            open.reset();
        } else {
            open = OpenVolume{id, static_cast<std::uint32_t>(end)};
        }
    }
    // Overruns are caught with the segment that causes them. Falling short is normal until the
    // last segment, so equality is left to finish.
    const std::uint64_t decoded = m_decoded + baseline_decoded_cost(segment.ranges);
    if (decoded > m_manifest.declared_bytes || bricks > m_manifest.brick_count)
        return fail(Segment::Fault::MoreDataThanDeclared);

    m_previous_volume = previous;
    m_open = open;
    m_bricks = bricks;
    m_closed = closed;
    m_terrain_seen = terrain_seen;
    m_decoded = decoded;
    m_segments = segment.segment_index + 1;
    return {};
}

// Call it after the last push_segment. Broad shortfalls come before narrow ones: a missing segment
// usually leaves bricks and bytes short too, and naming the segment says more.
std::expected<void, BaselineStreamError> BaselineAssembly::finish() const {
    using Incomplete = BaselineStreamError::Incomplete;
    const auto incomplete = [](Incomplete::Missing missing) {
        return std::unexpected(BaselineStreamError::incomplete(missing));
    };
    const auto& m = m_manifest;
    if (m_segments != m.segment_count)
        return incomplete(Incomplete::Segments{m_segments, m.segment_count});
    if (m_open)
        return incomplete(Incomplete::VolumeOpen{m_open->id});
    // push_segment caps bricks and decoded bytes but not closed volumes, so this inequality
    // catches too many as well as too few.
    if (m_closed != m.volume_count)
        return incomplete(Incomplete::Volumes{m_closed, m.volume_count});
    if (m_bricks != m.brick_count)
        return incomplete(Incomplete::Bricks{m_bricks, m.brick_count});
    if (m_decoded != m.declared_bytes)
        return incomplete(Incomplete::DecodedBytes{m_decoded, m.declared_bytes});
    if (!m_terrain_seen)
        return incomplete(Incomplete::NoTerrain{});
    return {};
}

// Takes the manifest bytes as given, then the segment hashes in order, so swapping two differing
// hashes changes the result. The hashes have one fixed size and need no separators.
quarn_core::Hash32 baseline_chain_hash(std::span<const std::uint8_t> manifest_body,
                                       std::span<const quarn_core::Hash32> segment_hashes) {
    quarn_core::Blake3 h;
    h.update(manifest_body);
    for (const auto& s : segment_hashes)
        h.update(s);
    return h.finalize();
}

quarn_core::Hash32 streamed_capability() { return quarn_core::blake3("quarn.baseline.capability.streamed.v3"); }

// The radius is part of the hashed text, so radius 8 and radius 9 give different capabilities; the
// deferred variant differs in its prefix.
quarn_core::Hash32 regional_capability(std::int64_t radius) {
    return quarn_core::blake3(fmt::format("quarn.baseline.capability.regional.v4.radius.{}", radius));
}

quarn_core::Hash32 regional_deferred_capability(std::int64_t radius) {
    return quarn_core::blake3(fmt::format("quarn.baseline.capability.regional.deferred.v5.radius.{}", radius));
}

} // namespace quarn_protocol
