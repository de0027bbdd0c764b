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
    w.nonzero_u64(t.id);
    w.u64(t.tick);
    w.u32(t.aux);
    w.list(t.dependencies, [](BodyWriter& ww, std::uint64_t d) { ww.nonzero_u64(d); });
    w.list(t.before);
    w.list(t.after);
    w.list(t.ops);
    w.list(t.result_hashes);
}

void append_varint(std::vector<std::uint8_t>& out, std::uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<std::uint8_t>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(v));
}

AttachmentError error(AttachmentError::Kind kind, std::string detail = {}) { return {kind, std::move(detail)}; }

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
        return std::unexpected(BoundedCompressError{BoundedCompressError::Kind::Zstd, ZSTD_getErrorName(code)});
    };
    const std::size_t start = out.size();
    const auto restore = [&] { out.resize(start); };
    if (std::size_t r = ZSTD_CCtx_reset(cctx, ZSTD_reset_session_and_parameters); ZSTD_isError(r))
        return zstd_error(r);
    if (std::size_t r = ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level); ZSTD_isError(r))
        return zstd_error(r);
    if (std::size_t r = ZSTD_CCtx_setPledgedSrcSize(cctx, input.size()); ZSTD_isError(r))
        return zstd_error(r);
    ZSTD_inBuffer in{input.data(), input.size(), 0};
    for (;;) {
        ZSTD_outBuffer block{chunk.data(), chunk.size(), 0};
        const std::size_t remaining = ZSTD_compressStream2(cctx, &block, &in, ZSTD_e_end);
        if (ZSTD_isError(remaining)) {
            restore();
            return zstd_error(remaining);
        }
        if (block.pos > limit - (out.size() - start)) {
            restore();
            return std::unexpected(BoundedCompressError{BoundedCompressError::Kind::OverLimit, {}});
        }
        out.insert(out.end(), chunk.data(), chunk.data() + block.pos);
        if (remaining == 0)
            return {};
    }
}

struct Compressor {
    CctxPtr cctx{ZSTD_createCCtx()};
    std::vector<std::uint8_t> chunk = std::vector<std::uint8_t>(ZSTD_CStreamOutSize());
};

// The compact encoding of a world through the exact size pass, reporting a field-rule failure
// instead of stopping the program.
std::expected<std::vector<std::uint8_t>, DecodeError> serialize_world(const BaselineWorld& world) {
    BodyWriter size = BodyWriter::size_pass();
    world.encode_body(size);
    if (auto e = size.error())
        return std::unexpected(*e);
    std::vector<std::uint8_t> out(size.size());
    BodyWriter w(out);
    world.encode_body(w);
    if (auto e = w.error())
        return std::unexpected(*e);
    if (w.size() != out.size())
        return std::unexpected(DecodeError::OutputBufferFull);
    return out;
}

AttachmentError work_error(const WorldWorkError& e) {
    if (e.kind == WorldWorkError::Kind::OverBudget)
        return error(AttachmentError::Kind::DecodedWorkBudget);
    return error(AttachmentError::Kind::InvalidPayload, e.message());
}

} // namespace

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

    auto stream = CanonicalWriter::length_prefixed(kTransactionReplayDomain);
    stream.reserve(4 + kTransactionReplayDomain.size() + 4 + body.size());
    stream.put_bytes(body);
    return stream.finish();
}

std::string AttachmentError::message() const {
    switch (kind) {
    case Kind::InvalidHeader: return "attachment-set schema or transaction id is invalid";
    case Kind::CountMismatch: return "attachment count does not match transaction markers";
    case Kind::Malformed: return "attachment encoding is malformed: " + detail;
    case Kind::CompressedBudget: return "attachment compressed-byte budget exceeded";
    case Kind::DecodedWorkBudget: return "attachment decoded-work budget exceeded";
    case Kind::Correlation: return "attachment marker family, transfer id, or payload correlation differs";
    case Kind::DuplicateOrUnreferenced: return "duplicate or unreferenced attachment";
    case Kind::InvalidPayload: return "baseline payload is invalid: " + detail;
    }
    return {};
}

std::string attachment_commit_message(const AttachmentError& error) {
    return "typed transaction attachments: " + error.message();
}

std::string BoundedCompressError::message() const {
    if (kind == Kind::OverLimit)
        return "compressed attachment exceeds remaining budget";
    return fmt::format("zstd: {}", text);
}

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
            if (patch->transfer == transfer && !add(patch->volume.value, std::nullopt))
                return false;
        }
    }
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

std::expected<void, BoundedCompressError> zstd_compress_bounded(std::span<const std::uint8_t> input, int level,
                                                                std::uint64_t limit, std::vector<std::uint8_t>& out) {
    Compressor c;
    if (!c.cctx)
        return std::unexpected(BoundedCompressError{BoundedCompressError::Kind::Zstd, "cannot create a context"});
    return compress_bounded(c.cctx.get(), c.chunk, input, level, limit, out);
}

std::expected<std::vector<std::uint8_t>, AttachmentError> encode_attachment_set(const AttachmentSet& set,
                                                                               const TopologyTransaction& transaction) {
    using Kind = AttachmentError::Kind;
    if (auto digest = replay_hash(transaction); !digest)
        return std::unexpected(error(Kind::Malformed, digest.error().message()));
    if (set.schema != SCHEMA_VERSION || set.transaction != transaction.id)
        return std::unexpected(error(Kind::InvalidHeader));

    std::vector<std::uint64_t> markers;
    for (const auto& op : transaction.ops) {
        std::optional<std::uint64_t> transfer;
        if (const auto* split = std::get_if<TopologyOp::BulkSplitBaseline>(&op.value))
            transfer = split->transfer;
        else if (const auto* patch = std::get_if<TopologyOp::BulkSourcePatch>(&op.value))
            transfer = patch->transfer;
        if (!transfer)
            continue;
        if (*transfer == 0)
            return std::unexpected(error(Kind::Correlation));
        markers.push_back(*transfer);
    }
    std::sort(markers.begin(), markers.end());
    markers.erase(std::unique(markers.begin(), markers.end()), markers.end());
    if (markers.size() > kMaxAttachments || set.attachments.size() > kMaxAttachments ||
        set.attachments.size() != markers.size())
        return std::unexpected(error(Kind::CountMismatch));

    std::vector<bool> seen(markers.size(), false);
    for (const auto& attachment : set.attachments) {
        const auto it = std::lower_bound(markers.begin(), markers.end(), attachment.transfer);
        if (it == markers.end() || *it != attachment.transfer)
            return std::unexpected(error(Kind::DuplicateOrUnreferenced));
        const auto index = static_cast<std::size_t>(it - markers.begin());
        if (seen[index])
            return std::unexpected(error(Kind::DuplicateOrUnreferenced));
        seen[index] = true;
        if (auto work = baseline_world_work(attachment.payload, kAttachmentDecodedWorkBudget); !work)
            return std::unexpected(work_error(work.error()));
        if (!check_attachment_payload(transaction, attachment.transfer, attachment.payload))
            return std::unexpected(error(Kind::Correlation));
    }

    std::vector<std::uint8_t> out;
    out.push_back(static_cast<std::uint8_t>(SCHEMA_VERSION)); // 26 is a one-byte varint
    append_varint(out, set.transaction);
    append_varint(out, set.attachments.size());
    if (set.attachments.empty())
        return out;

    Compressor compressor;
    if (!compressor.cctx)
        return std::unexpected(error(Kind::Malformed, "zstd: cannot create a context"));
    std::vector<std::uint8_t> frame;
    std::uint64_t remaining = kAttachmentDecodedWorkBudget;
    for (const auto& attachment : set.attachments) {
        if (auto checked = attachment.payload.check(); !checked)
            return std::unexpected(error(Kind::InvalidPayload, checked.error().message()));
        auto raw = serialize_world(attachment.payload);
        if (!raw)
            return std::unexpected(error(Kind::Malformed, std::string(to_string(raw.error()))));

        auto work = baseline_world_work(attachment.payload, remaining);
        if (!work)
            return std::unexpected(work_error(work.error()));
        const std::uint64_t buffer_charge = std::max<std::uint64_t>(2 * std::uint64_t{raw->size()}, raw->capacity());
        const auto charge = quarn_core::checked_add(*work, buffer_charge);
        if (!charge || *charge > remaining)
            return std::unexpected(error(Kind::DecodedWorkBudget));
        remaining -= *charge;

        if (out.size() > kAttachmentFrameBudget)
            return std::unexpected(error(Kind::CompressedBudget));
        frame.clear();
        auto compressed = compress_bounded(compressor.cctx.get(), compressor.chunk, *raw, 0,
                                           kAttachmentFrameBudget - out.size(), frame);
        if (!compressed) {
            if (compressed.error().kind == BoundedCompressError::Kind::OverLimit)
                return std::unexpected(error(Kind::CompressedBudget));
            return std::unexpected(error(Kind::Malformed, compressed.error().message()));
        }
        const std::uint64_t entry = varint::size_u64(attachment.transfer) + 1 + varint::size_u64(frame.size()) +
                                    std::uint64_t{frame.size()};
        if (out.size() + entry > kAttachmentEncodedBudget)
            return std::unexpected(error(Kind::CompressedBudget));
        append_varint(out, attachment.transfer);
        out.push_back(0x00);
        append_varint(out, frame.size());
        out.insert(out.end(), frame.begin(), frame.end());
    }
    return out;
}

} // namespace quarn_protocol
