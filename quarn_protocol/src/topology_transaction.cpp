/*
 * Encodes, measures, decodes and validates topology transactions and the ops they carry. The wire
 * form of an op is spelled out three times, in TopologyOp::encode_body, read_op and add_op_size,
 * and the three must change together. body_size adds up the encoded length without writing
 * anything and refuses the field values the encoder refuses. Decoding fills list elements in place
 * for speed, while list limits, run lengths, blob sizes and transfer reuse are left to validate,
 * which decode_body does not call.
 */
#include <quarn_protocol/topology_transaction.hpp>

#include <algorithm>
#include <memory>
#include <type_traits>

namespace quarn_protocol {
namespace {

void write_material(BodyWriter& w, quarn_voxel::MaterialId m) { w.u16(m); }

} // namespace

// Writes the alternative's index first, then its fields. read_op switches on that index, so
// reordering the alternatives of value changes the wire format.
void TopologyOp::encode_body(BodyWriter& w) const {
    w.variant(static_cast<std::uint32_t>(value.index()));
    std::visit(
        [&w](const auto& op) {
            using Op = std::decay_t<decltype(op)>;
            if constexpr (std::is_same_v<Op, Brush>) {
                w.nonzero_u64(op.volume.value);
                for (std::int64_t c : op.centre)
                    w.i64(c);
                // The failure is recorded on the writer and the remaining fields are still
                // written, so the caller has to look at the writer's state. read_op and
                // add_op_size apply the same range.
                if (op.radius < 0 || op.radius > Brush::kMaxRadius)
                    w.fail(DecodeError::EncodeFieldRule);
                w.i64(op.radius);
                write_material(w, op.material);
            } else if constexpr (std::is_same_v<Op, CellRun>) {
                w.nonzero_u64(op.volume.value);
                w.i64(op.start.x);
                w.i64(op.start.y);
                w.i64(op.start.z);
                w.u32(op.len);
                write_material(w, op.material);
            } else if constexpr (std::is_same_v<Op, SplitChild>) {
                w.nonzero_u64(op.source.value);
                w.nonzero_u64(op.volume.value);
                w.nonzero_u64(op.entity);
            } else if constexpr (std::is_same_v<Op, SplitBaseline>) {
                w.nonzero_u64(op.source.value);
                w.nonzero_u64(op.volume.value);
                w.nonzero_u64(op.entity);
                w.byte_string(op.blob);
            } else if constexpr (std::is_same_v<Op, SourcePatch>) {
                w.nonzero_u64(op.volume.value);
                w.byte_string(op.blob);
            } else if constexpr (std::is_same_v<Op, BulkSplitBaseline>) {
                w.nonzero_u64(op.source.value);
                w.nonzero_u64(op.volume.value);
                w.nonzero_u64(op.entity);
                w.u64(op.transfer);
            } else {
                // A new alternative without a branch of its own ends up here and stops the build,
                // instead of being written as a patch.
                static_assert(std::is_same_v<Op, BulkSourcePatch>);
                w.nonzero_u64(op.volume.value);
                w.u64(op.transfer);
            }
        },
        value);
}

namespace {

// Ops and brick revisions are decoded straight into their list slots: a transaction holds
// thousands of them, and a temporary per element costs more than the reading. Each reads through
// the checked reader or, away from the body's end, the bounded one.
// The slots read_op fills were just made and hold the default brush, which has nothing to
// destroy: building over it spares the variant's generic reset on each of thousands of ops.
template <typename Op>
Op& replace_value(TopologyOp& op) {
    // Building over a live brush skips its destructor, which is harmless only while that
    // destructor does nothing. Giving Brush a member that owns memory stops the build here rather
    // than leaking.
    static_assert(std::is_trivially_destructible_v<TopologyOp::Brush>);
    // Index 0 is the brush, the alternative a default TopologyOp starts with.
    if (op.value.index() == 0) [[likely]]
        return std::get<Op>(*std::construct_at(&op.value, std::in_place_type<Op>));
    // A slot that holds another kind may own a blob, so emplace destroys the old value first.
    return op.value.emplace<Op>();
}

// Reads the tag, builds the matching alternative in the slot and fills it field by field in
// encode_body's order. A bad field does not end the read: the error stays with the reader, and the
// slot may hold a half-meaningful op that must not be used until the reader's result has been
// checked.
template <typename Reader>
void read_op(Reader& r, TopologyOp& op) {
    switch (r.variant(TopologyOp::kVariantCount)) {
    case 0: {
        auto& b = replace_value<TopologyOp::Brush>(op);
        b.volume.value = r.nonzero_u64();
        for (std::int64_t& c : b.centre)
            c = r.i64();
        b.radius = r.i64();
        // The same bounds as the encoder's, so a radius of exactly kMaxRadius passes both ways.
        // The value stays in the slot even when refused.
        if (b.radius < 0 || b.radius > TopologyOp::Brush::kMaxRadius)
            r.fail(DecodeError::InvalidValue);
        b.material = r.u16();
        break;
    }
    case 1: {
        auto& c = replace_value<TopologyOp::CellRun>(op);
        c.volume.value = r.nonzero_u64();
        c.start.x = r.i64();
        c.start.y = r.i64();
        c.start.z = r.i64();
        c.len = r.u32();
        c.material = r.u16();
        break;
    }
    case 2: {
        auto& s = replace_value<TopologyOp::SplitChild>(op);
        s.source.value = r.nonzero_u64();
        s.volume.value = r.nonzero_u64();
        s.entity = r.nonzero_u64();
        break;
    }
    case 3: {
        auto& s = replace_value<TopologyOp::SplitBaseline>(op);
        s.source.value = r.nonzero_u64();
        s.volume.value = r.nonzero_u64();
        s.entity = r.nonzero_u64();
        s.blob = r.byte_string();
        break;
    }
    case 4: {
        auto& s = replace_value<TopologyOp::SourcePatch>(op);
        s.volume.value = r.nonzero_u64();
        s.blob = r.byte_string();
        break;
    }
    case 5: {
        auto& s = replace_value<TopologyOp::BulkSplitBaseline>(op);
        s.source.value = r.nonzero_u64();
        s.volume.value = r.nonzero_u64();
        s.entity = r.nonzero_u64();
        s.transfer = r.u64();
        break;
    }
    case 6: {
        auto& s = replace_value<TopologyOp::BulkSourcePatch>(op);
        s.volume.value = r.nonzero_u64();
        s.transfer = r.u64();
        break;
    }
    // No alternative is built for any other tag; a fresh slot keeps its default brush.
    default:
        break;
    }
}

// The widest op without a blob, a brush: variant u32 (5), volume u64 (10), three i64 (30),
// radius i64 (10), material u16 (3).
constexpr std::size_t kMaxBoundedOpBytes = 5 + 10 + 30 + 10 + 3;

// Five varints of at most 10 bytes each, which is where the bound of 50 bytes below comes from. A
// field added here has to be added to that bound and to add_brick_revisions_size.
template <typename Reader>
void read_brick_revision(Reader& r, BrickRevision& b) {
    b.volume.value = r.nonzero_u64();
    b.brick.x = r.i64();
    b.brick.y = r.i64();
    b.brick.z = r.i64();
    b.revision.value = r.u64();
}

// Volume u64, three i64, revision u64.
constexpr std::size_t kMaxBrickRevisionBytes = 5 * 10;

} // namespace

std::expected<TopologyOp, DecodeError> TopologyOp::decode_body(BodyReader& r) {
    TopologyOp op;
    read_op(r, op);
    return r.finish(std::move(op));
}

void TopologyTransaction::encode_body(BodyWriter& w) const {
    w.nonzero_u64(id);
    w.u64(tick);
    w.u64(seq);
    w.u32(aux);
    // The elements are bare integers, so the lambda is what applies the nonzero rule to each
    // dependency; the decoder and body_size apply it too.
    w.list(dependencies, [](BodyWriter& ww, std::uint64_t d) { ww.nonzero_u64(d); });
    w.list(before);
    w.list(after);
    w.list(ops);
    w.list(result_hashes);
}

namespace {

// Byte counts of the encoder's fields; `bad` collects the field rules `encode_body` checks, so a
// size can be refused exactly where the encoder would fail.
struct SizeSum {
    // Bytes counted so far. It goes on growing after a broken rule, but body_size then discards
    // it.
    std::size_t n = 0;
    bool bad = false;

    // Also used for the narrower unsigned fields, since a varint's length depends on the value and
    // not on its declared width: 300 takes two bytes either way.
    void u64(std::uint64_t v) { n += varint::size_u64(v); }
    // Signed values are zigzagged first, so small negatives stay short: -64 becomes 127 and takes
    // one byte, 64 becomes 128 and takes two.
    void i64(std::int64_t v) { n += varint::size_i64(v); }
    void nonzero(std::uint64_t v) {
        bad |= v == 0;
        u64(v);
    }
    // A length prefix and then the bytes themselves: a blob of 300 bytes counts 2 + 300 = 302.
    void bytes(std::size_t size) { n += varint::size_u64(size) + size; }
};

// The source, volume and entity of the split kinds.
template <typename Split>
void split_ids(SizeSum& s, const Split& c) {
    s.nonzero(c.source.value);
    s.nonzero(c.volume.value);
    s.nonzero(c.entity);
}

// Mirrors TopologyOp::encode_body field by field. The case numbers are the positions of the
// alternatives, which is why each get_if can be dereferenced without a null check.
void add_op_size(SizeSum& s, const TopologyOp& op) {
    // Every variant index is below 128: one byte.
    s.n += 1;
    switch (op.value.index()) {
    case 0: {
        const auto& b = *std::get_if<TopologyOp::Brush>(&op.value);
        s.nonzero(b.volume.value);
        s.i64(b.centre[0]);
        s.i64(b.centre[1]);
        s.i64(b.centre[2]);
        s.bad |= b.radius < 0 || b.radius > TopologyOp::Brush::kMaxRadius;
        s.i64(b.radius);
        s.u64(b.material);
        break;
    }
    case 1: {
        const auto& c = *std::get_if<TopologyOp::CellRun>(&op.value);
        s.nonzero(c.volume.value);
        s.i64(c.start.x);
        s.i64(c.start.y);
        s.i64(c.start.z);
        s.u64(c.len);
        s.u64(c.material);
        break;
    }
    case 2: {
        const auto& c = *std::get_if<TopologyOp::SplitChild>(&op.value);
        split_ids(s, c);
        break;
    }
    case 3: {
        const auto& c = *std::get_if<TopologyOp::SplitBaseline>(&op.value);
        split_ids(s, c);
        s.bytes(c.blob.size());
        break;
    }
    case 4: {
        const auto& c = *std::get_if<TopologyOp::SourcePatch>(&op.value);
        s.nonzero(c.volume.value);
        s.bytes(c.blob.size());
        break;
    }
    case 5: {
        const auto& c = *std::get_if<TopologyOp::BulkSplitBaseline>(&op.value);
        split_ids(s, c);
        s.u64(c.transfer);
        break;
    }
    // Stands for index 6. A new alternative needs a case of its own, or get_if would give null
    // here.
    default: {
        const auto& c = *std::get_if<TopologyOp::BulkSourcePatch>(&op.value);
        s.nonzero(c.volume.value);
        s.u64(c.transfer);
        break;
    }
    }
}

// The element count comes first, so an empty list still takes one byte.
void add_brick_revisions_size(SizeSum& s, const std::vector<BrickRevision>& list) {
    s.u64(list.size());
    for (const BrickRevision& b : list) {
        s.nonzero(b.volume.value);
        s.i64(b.brick.x);
        s.i64(b.brick.y);
        s.i64(b.brick.z);
        s.u64(b.revision.value);
    }
}

} // namespace

// Walks the fields in encode_body's order and returns the exact length of the body, or
// EncodeFieldRule when an id, dependency or volume is zero or a brush radius is out of range.
std::expected<std::size_t, DecodeError> TopologyTransaction::body_size() const {
    // Keeps the single byte add_op_size counts for the tag true: a varint holds up to 127 in one
    // byte, and 128 would need two.
    static_assert(TopologyOp::kVariantCount <= 0x80);
    SizeSum s;
    s.nonzero(id);
    s.u64(tick);
    s.u64(seq);
    s.u64(aux);
    s.u64(dependencies.size());
    for (const std::uint64_t d : dependencies)
        s.nonzero(d);
    add_brick_revisions_size(s, before);
    add_brick_revisions_size(s, after);
    s.u64(ops.size());
    for (const TopologyOp& op : ops)
        add_op_size(s, op);
    s.u64(result_hashes.size());
    for (const VolumeHash& h : result_hashes) {
        s.nonzero(h.volume.value);
        // The digest has a fixed size, so it is counted without a length prefix.
        s.n += h.digest.size();
    }
    if (s.bad)
        return std::unexpected(DecodeError::EncodeFieldRule);
    return s.n;
}

std::expected<TopologyTransaction, DecodeError> TopologyTransaction::decode_body(BodyReader& r) {
    TopologyTransaction t;
    t.id = r.nonzero_u64();
    t.tick = r.u64();
    t.seq = r.u64();
    t.aux = r.u32();
    r.list(t.dependencies, [](BodyReader& rr) { return rr.nonzero_u64(); });
    // Lambdas rather than function pointers, so the element reads inline into the loops.
    auto brick_revision = [](auto& rr, BrickRevision& b) { read_brick_revision(rr, b); };
    r.list_in_place_bounded(t.before, brick_revision, kMaxBrickRevisionBytes);
    r.list_in_place_bounded(t.after, brick_revision, kMaxBrickRevisionBytes);
    // The bound of 58 covers the fixed fields of every kind: a cell run needs at most 5 + 10 + 30
    // + 5 + 3 = 53, and a split baseline 5 + 30 + 10 = 45 up to the end of its blob's length. The
    // blob's own bytes come on top and are not part of the bound.
    r.list_in_place_bounded(t.ops, [](auto& rr, TopologyOp& op) { read_op(rr, op); }, kMaxBoundedOpBytes);
    r.list(t.result_hashes);
    return r.finish(std::move(t));
}

// Checks the list sizes first, then each op by itself, then the ops against each other. Brush
// radii and zero ids are not looked at here, since the encoding and decoding functions deal with
// them.
Validation TopologyTransaction::validate() const {
    using E = RecordValidationError;
    constexpr std::size_t kMax = kMaxTransactionListEntries;
    if (dependencies.size() > kMax)
        return std::unexpected(E::count("TopologyTransaction.dependencies", dependencies.size(), kMax));
    if (before.size() > kMax)
        return std::unexpected(E::count("TopologyTransaction.before", before.size(), kMax));
    if (after.size() > kMax)
        return std::unexpected(E::count("TopologyTransaction.after", after.size(), kMax));
    if (ops.size() > kMax)
        return std::unexpected(E::count("TopologyTransaction.ops", ops.size(), kMax));
    if (result_hashes.size() > kMax)
        return std::unexpected(E::count("TopologyTransaction.result_hashes", result_hashes.size(), kMax));
    if (ops.empty())
        return std::unexpected(E::inconsistent("transaction has no operations"));

    // Counts only bulk source patches; those with an inline blob name no transfer.
    std::size_t source_patches = 0;
    for (const TopologyOp& op : ops) {
        if (const auto* run = std::get_if<TopologyOp::CellRun>(&op.value)) {
            // The rule adds len - 1 in signed arithmetic, so len 0 subtracts one.
            std::int64_t last;
            // A run of length 1 starting at the largest i64 ends where it starts and fits, while
            // length 2 overflows. This test comes before the length check, so a zero length at the
            // smallest i64 is reported as a bad start.
            if (__builtin_add_overflow(run->start.x, static_cast<std::int64_t>(run->len) - 1, &last))
                return std::unexpected(E::out_of_range("TopologyOp.CellRun.start", "last +X cell must fit i64"));
            if (run->len == 0 || run->len > MAX_CELL_RUN_LEN)
                return std::unexpected(
                    E::out_of_range("TopologyOp.CellRun.len", "run length must be 1..=MAX_CELL_RUN_LEN"));
        } else if (const auto* split = std::get_if<TopologyOp::SplitBaseline>(&op.value)) {
            if (split->blob.empty() || split->blob.size() > MAX_SPLIT_BASELINE_BLOB)
                return std::unexpected(E::out_of_range("TopologyOp split baseline blob",
                                                       "blob length must be 1..=MAX_SPLIT_BASELINE_BLOB"));
        } else if (const auto* patch = std::get_if<TopologyOp::SourcePatch>(&op.value)) {
            if (patch->blob.empty() || patch->blob.size() > MAX_SPLIT_BASELINE_BLOB)
                return std::unexpected(E::out_of_range("TopologyOp split baseline blob",
                                                       "blob length must be 1..=MAX_SPLIT_BASELINE_BLOB"));
        } else if (std::holds_alternative<TopologyOp::BulkSourcePatch>(op.value)) {
            ++source_patches;
        }
    }

    // Only a transfer named by two source patches breaks a geometry split group; any number of
    // split baselines may share a transfer with at most one patch.
    if (source_patches > 1) {
        // With fewer than two patches nothing can repeat, so the common case needs no allocation.
        std::vector<std::uint64_t> transfers;
        transfers.reserve(source_patches);
        for (const TopologyOp& op : ops)
            if (const auto* patch = std::get_if<TopologyOp::BulkSourcePatch>(&op.value))
                transfers.push_back(patch->transfer);
        // Sorting brings equal ids together, so one pass over neighbours finds any repeat: 7, 3, 7
        // becomes 3, 7, 7.
        std::sort(transfers.begin(), transfers.end());
        if (std::adjacent_find(transfers.begin(), transfers.end()) != transfers.end())
            return std::unexpected(E::inconsistent("bulk transfer id is reused outside one geometry split group"));
    }
    return {};
}

} // namespace quarn_protocol
