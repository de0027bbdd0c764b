/*
 * Encodes and decodes baseline segments, which nest volume ranges, bricks and brick payloads, and
 * manages the cell storage of dense bricks. While decoding, the length of a range or brick list is
 * put to admit, along with the matching allowance of the cell arena, before the list is read. A
 * DenseCellList either owns a vector or points into memory held by a shared owner, as one-byte or
 * wide cells, and its methods copy, convert or hand over that memory.
 */
#include <quarn_protocol/baseline.hpp>

#include <algorithm>
#include <utility>

#include <quarn_core/expect.hpp>

#include "dense_cells.hpp"
#include "segment_cell_arena.hpp"

namespace quarn_protocol {

using quarn_voxel::BrickCoord;
using detail::admit;
using detail::decode_dense_cells;
using detail::peek_count;
using detail::SegmentCellArena;
using detail::t_arena;

// The order x, y, z must match decode_brick_coord. Bricks, bounds and the regions of BaselineBegin
// all use this pair, so a change here alters each of them.
void encode_brick_coord(BodyWriter& w, const BrickCoord& c) {
    w.i64(c.x);
    w.i64(c.y);
    w.i64(c.z);
}

BrickCoord decode_brick_coord(BodyReader& r) {
    BrickCoord c;
    c.x = r.i64();
    c.y = r.i64();
    c.z = r.i64();
    return c;
}

void VolumeOwner::encode_body(BodyWriter& w) const {
    // Entity 0 stands for no owner and is expressed by the tag alone, so a zero id is not written.
    if (entity == 0) {
        w.variant(0);
    } else {
        w.variant(1);
        w.nonzero_u64(entity);
    }
}

std::expected<VolumeOwner, DecodeError> VolumeOwner::decode_body(BodyReader& r) {
    VolumeOwner owner;
    if (r.variant(2) == 1)
        owner.entity = r.nonzero_u64();
    return r.finish(std::move(owner));
}

void encode_bounds(BodyWriter& w, const std::optional<BrickBounds>& bounds) {
    w.option(bounds, [](BodyWriter& w, const BrickBounds& b) {
        encode_brick_coord(w, b.first);
        encode_brick_coord(w, b.second);
    });
}

// Returns a plain optional, so a read failure stays in r until the caller's finish reports it.
std::optional<BrickBounds> decode_bounds(BodyReader& r) {
    if (!r.option_tag())
        return std::nullopt;
    BrickBounds b;
    b.first = decode_brick_coord(r);
    b.second = decode_brick_coord(r);
    return b;
}

// The out span needs room for size() cells. A set m_owner means borrowed cells, and m_narrow then
// decides the width; one-byte cells are widened as they are copied.
void DenseCellList::copy_to(std::span<value_type> out) const {
    QUARN_EXPECT(out.size() >= size(), "cell copy has room");
    if (!m_owner)
        std::copy(m_own.begin(), m_own.end(), out.begin());
    else if (m_narrow)
        std::copy(m_narrow, m_narrow + m_size, out.begin());
    else
        std::copy(m_wide, m_wide + m_size, out.begin());
}

void DenseCellList::make_owned() {
    if (!m_owner)
        return;
    // The copy reads memory that m_owner keeps alive, so it must be done before the owner is
    // released. m_size describes borrowed cells only and goes back to 0.
    std::vector<value_type> own(m_size);
    copy_to(own);
    m_own = std::move(own);
    m_owner.reset();
    m_wide = nullptr;
    m_narrow = nullptr;
    m_size = 0;
}

// Hands the borrowed cells over without copying them. This works only for wide cells that fill a
// whole brick; otherwise it returns null and leaves the list as it was.
std::shared_ptr<quarn_voxel::DenseCells> DenseCellList::release_wide_cells() {
    if (!m_owner || !m_wide || m_size != quarn_voxel::kBrickCells)
        return nullptr;
    // Blocks are made of writable cells; each slice belongs to one brick.
    auto* cells = reinterpret_cast<quarn_voxel::DenseCells*>(const_cast<value_type*>(m_wide));
    // The deleter frees nothing itself. It holds the former owner, so the memory block lives at
    // least as long as the returned pointer and its copies.
    std::shared_ptr<quarn_voxel::DenseCells> out(cells, [owner = std::move(m_owner)](quarn_voxel::DenseCells*) {});
    m_wide = nullptr;
    m_size = 0;
    return out;
}

bool operator==(const DenseCellList& a, const DenseCellList& b) {
    if (a.size() != b.size())
        return false;
    if (!a.m_owner && !b.m_owner)
        return a.m_own == b.m_own;
    // Going through the iterators compares cell values, so a narrow and a wide list with the same
    // cells are equal.
    return std::equal(a.begin(), a.end(), b.begin());
}

std::uint64_t BrickPayload::decoded_cost() const {
    // The entries must stay in the order of the variant's alternatives. The cost depends on the
    // kind alone, not on how many cells a dense brick holds.
    static constexpr std::uint64_t kCost[] = {kUniformBrickCost, kDenseBrickCost, kDigestBrickCost};
    return kCost[value.index()];
}

void BrickPayload::encode_body(BodyWriter& w) const {
    w.variant(static_cast<std::uint32_t>(value.index()));
    if (const auto* u = std::get_if<Uniform>(&value)) {
        w.u16(u->material);
    } else if (const auto* d = std::get_if<Dense>(&value)) {
        w.count(d->cells.size());
        // One-byte cells are their own varints.
        if (const auto narrow = d->cells.narrow_cells(); !narrow.empty())
            w.raw(narrow);
        else
            w.u16s(d->cells.wide_cells());
    } else {
        // Digest is taken to be the only alternative left; std::get would throw for a further one.
        const auto& g = std::get<Digest>(value);
        w.raw(g.hash.bytes);
        w.u32(g.solid_cells);
    }
}

std::expected<BrickPayload, DecodeError> BrickPayload::decode_body(BodyReader& r) {
    BrickPayload p;
    // The case numbers mirror the variant index written by encode_body: 0 uniform, 1 dense, and 2
    // for the digest in the default branch.
    switch (r.variant(3)) {
    case 0: p.value = Uniform{r.u16()}; break;
    case 1: {
        Dense d;
        decode_dense_cells(r, d.cells);
        p.value = std::move(d);
        break;
    }
    default: {
        Digest g;
        g.hash.bytes = r.array<32>();
        g.solid_cells = r.u32();
        p.value = g;
        break;
    }
    }
    return r.finish(std::move(p));
}

void BaselineBrick::encode_body(BodyWriter& w) const {
    encode_brick_coord(w, coord);
    w.u64(revision);
    w.boolean(modified_air);
    w.record(payload);
}

std::expected<BaselineBrick, DecodeError> BaselineBrick::decode_body(BodyReader& r) {
    BaselineBrick b;
    b.coord = decode_brick_coord(r);
    b.revision = r.u64();
    b.modified_air = r.boolean();
    b.payload = r.record<BrickPayload>();
    return r.finish(std::move(b));
}

void VolumeHeader::encode_body(BodyWriter& w) const {
    w.u8(cell_size_code);
    w.record(owner);
    encode_bounds(w, bounds);
}

std::expected<VolumeHeader, DecodeError> VolumeHeader::decode_body(BodyReader& r) {
    VolumeHeader h;
    h.cell_size_code = r.u8();
    h.owner = r.record<VolumeOwner>();
    h.bounds = decode_bounds(r);
    return r.finish(std::move(h));
}

void VolumeRange::encode_body(BodyWriter& w) const {
    w.nonzero_u64(volume_id);
    w.option(header, [](BodyWriter& w, const VolumeHeader& h) { w.record(h); });
    w.u32(first_ordinal);
    w.list(bricks);
    w.boolean(closes_volume);
}

std::expected<VolumeRange, DecodeError> VolumeRange::decode_body(BodyReader& r) {
    VolumeRange v;
    v.volume_id = r.nonzero_u64();
    if (r.option_tag())
        v.header = r.record<VolumeHeader>();
    v.first_ordinal = r.u32();
    // The count is judged before r.list reads it, so an excessive one is caught before the vector
    // grows.
    if (admit(r, &SegmentCellArena::bricks_left, peek_count(r)))
        r.list(v.bricks);
    v.closes_volume = r.boolean();
    return r.finish(std::move(v));
}

void BaselineSegment::encode_body(BodyWriter& w) const {
    w.u32(segment_index);
    w.list(ranges);
}

std::expected<BaselineSegment, DecodeError> BaselineSegment::decode_body(BodyReader& r) {
    BaselineSegment s;
    s.segment_index = r.u32();
    // The index is stored before the ranges are read, so it is in place while their bricks decode.
    // Without an arena on this thread there is nothing to note.
    if (t_arena != nullptr)
        t_arena->segment_index = s.segment_index;
    if (admit(r, &SegmentCellArena::ranges_left, peek_count(r)))
        r.list(s.ranges);
    return r.finish(std::move(s));
}

// Adds up the fixed cost of each brick, so two uniform bricks and a dense one give 2 ×
// kUniformBrickCost + kDenseBrickCost. Without bricks the result is 0.
std::uint64_t baseline_decoded_cost(std::span<const VolumeRange> ranges) {
    std::uint64_t cost = 0;
    for (const auto& range : ranges)
        for (const auto& brick : range.bricks)
            cost += brick.payload.decoded_cost();
    return cost;
}

} // namespace quarn_protocol
