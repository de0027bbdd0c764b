/*
 * Builds the compressed attachment set that accompanies a topology transaction, and computes the
 * replay hash of a transaction. encode_attachment_set first puts the transaction through
 * replay_hash, then matches the attachments against the transfer ids named by its operations, and
 * only then serializes and compresses each payload into one output buffer. A decoded-work budget
 * shared by the whole set and two byte budgets are enforced along the way. Failures are returned
 * as AttachmentError values that keep their cause, and message() turns them into text.
 */
#include <quarn_protocol/attachments.hpp>

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <zstd.h>

#include <quarn_core/numeric.hpp>

namespace quarn_protocol {

namespace {

// The transaction body without seq, field for field as TopologyTransaction::encode_body.
void encode_replay_body(BodyWriter& w, const TopologyTransaction& t) {
    // These bytes feed replay_hash, so a change of field, order or width changes the digest.
    // Without seq, two valid transactions that differ only in seq get the same one.
    w.nonzero_u64(t.id);
    w.u64(t.tick);
    w.u32(t.aux);
    w.list(t.dependencies, [](BodyWriter& ww, std::uint64_t d) { ww.nonzero_u64(d); });
    w.list(t.before);
    w.list(t.after);
    w.list(t.ops);
    w.list(t.result_hashes);
}

// Writes seven bits per byte, lowest first, with the top bit set on every byte but the last. 300
// becomes 0xAC 0x02, and 0 becomes a single 0x00.
void append_varint(std::vector<std::uint8_t>& out, std::uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<std::uint8_t>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(v));
}

using AE = AttachmentError;

std::unexpected<AttachmentError> refuse(auto error) { return std::unexpected(AttachmentError{std::move(error)}); }

struct CctxDeleter {
    void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
using CctxPtr = std::unique_ptr<ZSTD_CCtx, CctxDeleter>;

// Compression into a byte-limited sink: output leaves the compressor in blocks of at most
// `chunk.size()` bytes, and a block that would take the frame past the limit is refused.
std::expected<void, BoundedCompressError> compress_bounded(ZSTD_CCtx* cctx, std::vector<std::uint8_t>& chunk,
                                                           std::span<const std::uint8_t> input, int level,
                                                           std::uint64_t limit, std::vector<std::uint8_t>& out) {
    const auto zstd_error = [](std::size_t code) {
        return std::unexpected(BoundedCompressError{
            BoundedCompressError::Zstd{quarn_core::ZstdError{quarn_core::ZstdError::Corrupt{ZSTD_getErrorName(code)}}}});
    };
    // The caller's buffer may already hold data, so a failure in the loop cuts it back to this
    // length and drops only the bytes of this frame.
    const std::size_t start = out.size();
    const auto restore = [&] { out.resize(start); };
    // The context is reused from one attachment to the next, so the reset must come first: it
    // clears the earlier frame's state and settings, and would also wipe a level or size set
    // before it.
    if (std::size_t r = ZSTD_CCtx_reset(cctx, ZSTD_reset_session_and_parameters); ZSTD_isError(r))
        return zstd_error(r);
    if (std::size_t r = ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level); ZSTD_isError(r))
        return zstd_error(r);
    // Pledging the size lets zstd store it in the frame header, and zstd reports an error if the
    // input turns out to have another length.
    if (std::size_t r = ZSTD_CCtx_setPledgedSrcSize(cctx, input.size()); ZSTD_isError(r))
        return zstd_error(r);
    ZSTD_inBuffer in{input.data(), input.size(), 0};
    for (;;) {
        ZSTD_outBuffer block{chunk.data(), chunk.size(), 0};
        // The whole input is offered with ZSTD_e_end, so the result is what is still to be
        // flushed: 0 means the frame is complete, anything else needs another round with an
        // emptied block.
        const std::size_t remaining = ZSTD_compressStream2(cctx, &block, &in, ZSTD_e_end);
        if (ZSTD_isError(remaining)) {
            restore();
            return zstd_error(remaining);
        }
        // The subtraction cannot wrap, because each block accepted so far passed this same test.
        // With a limit of 100 and 90 bytes written, a block of 10 fits and one of 11 is refused.
        if (block.pos > limit - (out.size() - start)) {
            restore();
            return std::unexpected(BoundedCompressError{BoundedCompressError::OverLimit{}});
        }
        out.insert(out.end(), chunk.data(), chunk.data() + block.pos);
        if (remaining == 0)
            return {};
    }
}

// Keeps the context and its output block together so that one set of attachments can share them.
// Creating the context can fail and leave cctx null, so it must be tested before use.
struct Compressor {
    CctxPtr cctx{ZSTD_createCCtx()};
    std::vector<std::uint8_t> chunk = std::vector<std::uint8_t>(ZSTD_CStreamOutSize());
};

// The compact encoding of a world through the exact size pass, reporting a field-rule failure
// instead of stopping the program.
std::expected<std::vector<std::uint8_t>, DecodeError> serialize_world(const BaselineWorld& world) {
    // The first pass only counts, the second fills a buffer of exactly that length. Both rely on
    // encode_body producing the same bytes each time.
    BodyWriter size = BodyWriter::size_pass();
    world.encode_body(size);
    if (auto e = size.error())
        return std::unexpected(*e);
    std::vector<std::uint8_t> out(size.size());
    BodyWriter w(out);
    world.encode_body(w);
    if (auto e = w.error())
        return std::unexpected(*e);
    // A shorter second pass would leave zero bytes at the end of out, so a difference in length is
    // an error.
    if (w.size() != out.size())
        return std::unexpected(DecodeError::OutputBufferFull);
    return out;
}

// Running over the budget gets its own error kind; any other work error is passed on as the cause
// of an invalid payload.
std::unexpected<AttachmentError> work_error(const WorldWorkError& e) {
    if (e.kind == WorldWorkError::Kind::OverBudget)
        return refuse(AE::DecodedWorkBudget{});
    return refuse(AE::InvalidPayload{e});
}

} // namespace

// Validates the transaction and measures its full record, seq included, before hashing the body
// without seq. A transaction that is invalid or larger than kReplayRecordLimit therefore gets an
// error and no digest.
std::expected<Digest32, FrameError> replay_hash(const TopologyTransaction& transaction) {
    if (auto v = transaction.validate(); !v)
        return std::unexpected(FrameError{FrameError::Invalid{v.error()}});
    auto full = encoded_body_size(transaction);
    if (!full)
        return std::unexpected(FrameError::body(full.error()));
    const std::uint64_t record = std::uint64_t{*full} + kRecordHeaderBytes;
    if (record > kReplayRecordLimit)
        return std::unexpected(FrameError{LimitError::encoded_bytes(kControlRecordName, record, kReplayRecordLimit)});

    BodyWriter size = BodyWriter::size_pass();
    encode_replay_body(size, transaction);
    if (auto e = size.error())
        return std::unexpected(FrameError::body(*e));
    std::vector<std::uint8_t> body(size.size());
    BodyWriter w(body);
    encode_replay_body(w, transaction);
    if (auto e = w.error())
        return std::unexpected(FrameError::body(*e));

    // The domain string goes in ahead of the body, so equal bytes hashed under another domain give
    // another digest. The reserve allows for a 4-byte length before each of the two.
    auto stream = CanonicalWriter::length_prefixed(kTransactionReplayDomain);
    stream.reserve(4 + kTransactionReplayDomain.size() + 4 + body.size());
    stream.put_bytes(body);
    return stream.finish();
}

namespace {

// DecodeError is converted through to_string, and the exact overload wins over the generic one.
// Any other cause type must offer message().
struct CauseText {
    std::string operator()(DecodeError e) const { return std::string(to_string(e)); }
    std::string operator()(const auto& e) const { return e.message(); }
};

// std::visit needs an overload for every alternative, so a new error kind does not compile until
// it has its text here.
struct AttachmentErrorText {
    std::string operator()(const AE::InvalidHeader&) const { return "attachment-set schema or transaction id is invalid"; }
    std::string operator()(const AE::CountMismatch&) const { return "attachment count does not match transaction markers"; }
    std::string operator()(const AE::Malformed& e) const {
        return "attachment encoding is malformed: " + std::visit(CauseText{}, e.cause);
    }
    std::string operator()(const AE::CompressedBudget&) const { return "attachment compressed-byte budget exceeded"; }
    std::string operator()(const AE::DecodedWorkBudget&) const { return "attachment decoded-work budget exceeded"; }
    std::string operator()(const AE::Correlation&) const {
        return "attachment marker family, transfer id, or payload correlation differs";
    }
    std::string operator()(const AE::DuplicateOrUnreferenced&) const { return "duplicate or unreferenced attachment"; }
    std::string operator()(const AE::InvalidPayload& e) const {
        return "baseline payload is invalid: " + std::visit(CauseText{}, e.cause);
    }
};

} // namespace

std::string AttachmentError::message() const { return std::visit(AttachmentErrorText{}, value); }

std::string attachment_commit_message(const AttachmentError& error) {
    return "typed transaction attachments: " + error.message();
}

std::string BoundedCompressError::message() const {
    if (is<OverLimit>())
        return "compressed attachment exceeds remaining budget";
    if (is<NoContext>())
        return "zstd: cannot create a context";
    // Zstd is assumed to be the only alternative left; std::get would throw for a further one
    // without its own test above.
    return std::get<Zstd>(value).error.message();
}

// Compares a payload with what the operations say about its transfer. The tick must match, and no
// volume may be named twice for the transfer. If a split names the transfer, the volume count must
// match too, and each payload volume must be one of the named ones, with the owner the split
// gives. If only patches name it, the volumes of the payload are not compared.
bool check_attachment_payload(const TopologyTransaction& transaction, std::uint64_t transfer,
                              const BaselineWorld& payload) {
    if (payload.tick != transaction.tick)
        return false;
    struct Expected {
        std::uint64_t volume;
        std::optional<std::uint64_t> entity;
    };
    std::vector<Expected> expected;
    bool named_by_split = false;
    // Returns false for a volume already noted, whether it came from a split or a patch, and the
    // caller then rejects the payload.
    const auto add = [&expected](std::uint64_t volume, std::optional<std::uint64_t> entity) {
        for (const auto& e : expected)
            if (e.volume == volume)
                return false;
        expected.push_back({volume, entity});
        return true;
    };
    for (const auto& op : transaction.ops) {
        if (const auto* split = std::get_if<TopologyOp::BulkSplitBaseline>(&op.value)) {
            if (split->transfer != transfer)
                continue;
            named_by_split = true;
            if (!add(split->volume.value, split->entity))
                return false;
        } else if (const auto* patch = std::get_if<TopologyOp::BulkSourcePatch>(&op.value)) {
            // A patch names no entity, so the owner of its volume is left unchecked below.
            if (patch->transfer == transfer && !add(patch->volume.value, std::nullopt))
                return false;
        }
    }
    // This test has to wait until all operations are seen, since a split may follow a patch for
    // the same transfer.
    if (!named_by_split)
        return true;
    if (payload.volumes.size() != expected.size())
        return false;
    for (const auto& volume : payload.volumes) {
        const auto it = std::find_if(expected.begin(), expected.end(),
                                     [&](const Expected& e) { return e.volume == volume.volume_id; });
        if (it == expected.end())
            return false;
        if (it->entity && volume.owner.entity != *it->entity)
            return false;
    }
    return true;
}

// Appends one frame to out, using a context made for this call alone. When an error is returned,
// out has its earlier length and contents.
std::expected<void, BoundedCompressError> zstd_compress_bounded(std::span<const std::uint8_t> input, int level,
                                                                std::uint64_t limit, std::vector<std::uint8_t>& out) {
    Compressor c;
    if (!c.cctx)
        return std::unexpected(BoundedCompressError{BoundedCompressError::NoContext{}});
    return compress_bounded(c.cctx.get(), c.chunk, input, level, limit, out);
}

std::expected<std::vector<std::uint8_t>, AttachmentError> encode_attachment_set(const AttachmentSet& set,
                                                                               const TopologyTransaction& transaction) {
    // The digest itself is not used; the call is made for its checks of validity and record size.
    if (auto digest = replay_hash(transaction); !digest)
        return refuse(AE::Malformed{digest.error()});
    if (set.schema != SCHEMA_VERSION || set.transaction != transaction.id)
        return refuse(AE::InvalidHeader{});

    // Collects the transfer ids that the operations refer to. Several operations may share one
    // transfer, so ids 7, 3, 7 end up as 3, 7 and call for two attachments.
    std::vector<std::uint64_t> markers;
    for (const auto& op : transaction.ops) {
        std::optional<std::uint64_t> transfer;
        if (const auto* split = std::get_if<TopologyOp::BulkSplitBaseline>(&op.value))
            transfer = split->transfer;
        else if (const auto* patch = std::get_if<TopologyOp::BulkSourcePatch>(&op.value))
            transfer = patch->transfer;
        if (!transfer)
            continue;
        // Transfer id 0 is refused even if an attachment carries the same id.
        if (*transfer == 0)
            return refuse(AE::Correlation{});
        markers.push_back(*transfer);
    }
    // std::unique removes only neighbouring duplicates and the lower_bound below needs sorted ids,
    // so the sort must come before both.
    std::sort(markers.begin(), markers.end());
    markers.erase(std::unique(markers.begin(), markers.end()), markers.end());
    if (markers.size() > kMaxAttachments || set.attachments.size() > kMaxAttachments ||
        set.attachments.size() != markers.size())
        return refuse(AE::CountMismatch{});

    // The counts are equal by now, so once each attachment has claimed a different marker, no
    // marker can be left without one. That is why there is no separate test for a missing
    // attachment.
    std::vector<bool> seen(markers.size(), false);
    for (const auto& attachment : set.attachments) {
        const auto it = std::lower_bound(markers.begin(), markers.end(), attachment.transfer);
        if (it == markers.end() || *it != attachment.transfer)
            return refuse(AE::DuplicateOrUnreferenced{});
        const auto index = static_cast<std::size_t>(it - markers.begin());
        if (seen[index])
            return refuse(AE::DuplicateOrUnreferenced{});
        seen[index] = true;
        // Each payload is measured here against the whole budget, before anything is serialized.
        // The loop further down charges them all against one shared remainder.
        if (auto work = baseline_world_work(attachment.payload, kAttachmentDecodedWorkBudget); !work)
            return work_error(work.error());
        if (!check_attachment_payload(transaction, attachment.transfer, attachment.payload))
            return refuse(AE::Correlation{});
    }

    // The output starts with schema, transaction id and attachment count; each entry is then its
    // transfer id, a 0x00 byte, the frame length and the frame. Pushing the schema as one byte
    // works only for versions below 128.
    std::vector<std::uint8_t> out;
    out.push_back(static_cast<std::uint8_t>(SCHEMA_VERSION)); // 26 is a one-byte varint
    append_varint(out, set.transaction);
    append_varint(out, set.attachments.size());
    // A transaction without markers ends here, with the count of 0 as its last byte.
    if (set.attachments.empty())
        return out;

    Compressor compressor;
    if (!compressor.cctx)
        return refuse(AE::Malformed{BoundedCompressError{BoundedCompressError::NoContext{}}});
    std::vector<std::uint8_t> frame;
    std::uint64_t remaining = kAttachmentDecodedWorkBudget;
    for (const auto& attachment : set.attachments) {
        if (auto checked = attachment.payload.check(); !checked)
            return refuse(AE::InvalidPayload{checked.error()});
        auto raw = serialize_world(attachment.payload);
        if (!raw)
            return refuse(AE::Malformed{raw.error()});

        // Measured again because earlier attachments have used up part of the budget.
        auto work = baseline_world_work(attachment.payload, remaining);
        if (!work)
            return work_error(work.error());
        // The serialized buffer is charged at twice its size, or at its capacity if that is
        // larger: 1000 bytes with a capacity of 1000 cost 2000. A sum that overflows counts as
        // over budget.
        const std::uint64_t buffer_charge = std::max<std::uint64_t>(2 * std::uint64_t{raw->size()}, raw->capacity());
        const auto charge = quarn_core::checked_add(*work, buffer_charge);
        if (!charge || *charge > remaining)
            return refuse(AE::DecodedWorkBudget{});
        remaining -= *charge;

        // The limit passed below is an unsigned difference, which would wrap to a huge value if
        // out were already past the frame budget.
        if (out.size() > kAttachmentFrameBudget)
            return refuse(AE::CompressedBudget{});
        // compress_bounded appends, so the previous frame has to be cleared; the vector keeps its
        // capacity for the next one. Level 0 selects zstd's default level.
        frame.clear();
        auto compressed = compress_bounded(compressor.cctx.get(), compressor.chunk, *raw, 0,
                                           kAttachmentFrameBudget - out.size(), frame);
        if (!compressed) {
            if (compressed.error().is<BoundedCompressError::OverLimit>())
                return refuse(AE::CompressedBudget{});
            return refuse(AE::Malformed{compressed.error()});
        }
        // The frame limit did not cover the bytes around the frame, so the complete entry is
        // measured before any of it is written. Transfer 300 with a frame of 1000 bytes takes 2 +
        // 1 + 2 + 1000 = 1005 bytes.
        const std::uint64_t entry = varint::size_u64(attachment.transfer) + 1 + varint::size_u64(frame.size()) +
                                    std::uint64_t{frame.size()};
        if (out.size() + entry > kAttachmentEncodedBudget)
            return refuse(AE::CompressedBudget{});
        append_varint(out, attachment.transfer);
        out.push_back(0x00);
        append_varint(out, frame.size());
        out.insert(out.end(), frame.begin(), frame.end());
    }
    return out;
}

} // namespace quarn_protocol
