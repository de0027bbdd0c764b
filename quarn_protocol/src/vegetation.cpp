/*
 * Carries a vegetation keyframe as a run of chunks and joins them back into one byte buffer.
 * Encoding and decoding handle a single chunk and share one field order, so the two must change
 * together. Decoding does not check the chunk's bounds; push() does, before it touches the
 * assembler. Chunks must arrive in index order from 0, and the joined bytes are released only
 * after their BLAKE3 hash matches the one the chunks carry.
 */
#include <quarn_protocol/vegetation.hpp>

#include <quarn_core/blake3.hpp>

namespace quarn_protocol {

void VegetationSnapshot::encode_body(BodyWriter& w) const {
    w.u16(encoding);
    w.u64(keyframe_id);
    w.u16(chunk_index);
    w.u16(chunk_count);
    w.raw(keyframe_hash);
    w.byte_string(payload);
}

std::expected<VegetationSnapshot, DecodeError> VegetationSnapshot::decode_body(BodyReader& r) {
    VegetationSnapshot s;
    s.encoding = r.u16();
    s.keyframe_id = r.u64();
    s.chunk_index = r.u16();
    s.chunk_count = r.u16();
    s.keyframe_hash = r.array<32>();
    s.payload = r.byte_string();
    return r.finish(std::move(s));
}

Validation VegetationSnapshot::validate() const {
    // Only the last chunk may be shorter than full size: with a count of 3, chunks 0 and 1 must be
    // exactly kVegetationChunkBytes long, while chunk 2 may be any non-empty size up to that.
    const bool last = chunk_index + 1 >= chunk_count;
    const bool ok = encoding == 1 && chunk_count >= 1 && chunk_count <= kVegetationMaxChunks &&
                    chunk_index < chunk_count && !payload.empty() && payload.size() <= kVegetationChunkBytes &&
                    (payload.size() == kVegetationChunkBytes || last);
    if (!ok)
        return std::unexpected(RecordValidationError::inconsistent("invalid vegetation chunk"));
    return {};
}

std::string VegetationKeyframeError::message() const {
    switch (kind) {
    case Kind::InvalidChunk:
        return RecordValidationError::inconsistent("invalid vegetation chunk").message();
    case Kind::Inconsistent:
        return "inconsistent vegetation keyframe";
    case Kind::ByteLimit:
        return "vegetation keyframe byte limit";
    case Kind::Checksum:
        return "vegetation checksum";
    }
    return {};
}

std::expected<std::optional<std::vector<std::uint8_t>>, VegetationKeyframeError>
VegetationKeyframeAssembler::push(VegetationSnapshot chunk) {
    using Kind = VegetationKeyframeError::Kind;
    if (!chunk.validate())
        return std::unexpected(VegetationKeyframeError{Kind::InvalidChunk});

    // Chunk 0 starts afresh even in the middle of a keyframe and drops what was joined so far.
    if (chunk.chunk_index == 0) {
        m_in_progress = true;
        m_keyframe_id = chunk.keyframe_id;
        m_keyframe_hash = chunk.keyframe_hash;
        m_chunk_count = chunk.chunk_count;
        m_joined.clear();
        m_received = 0;
    } else if (!m_in_progress || chunk.keyframe_id != m_keyframe_id ||
               chunk.keyframe_hash != m_keyframe_hash || chunk.chunk_count != m_chunk_count ||
               chunk.chunk_index != m_received) {
        // Joining resumes only at the next chunk 0.
        m_in_progress = false;
        m_joined.clear();
        return std::unexpected(VegetationKeyframeError{Kind::Inconsistent});
    }

    if (m_joined.size() + chunk.payload.size() > kVegetationKeyframeLimit)
        return std::unexpected(VegetationKeyframeError{Kind::ByteLimit});
    // Validation rejects empty payloads, so an empty buffer here means this is the first chunk and
    // its storage can be taken over without copying.
    if (m_joined.empty())
        m_joined = std::move(chunk.payload);
    else
        m_joined.insert(m_joined.end(), chunk.payload.begin(), chunk.payload.end());
    ++m_received;

    if (m_received < m_chunk_count)
        return std::optional<std::vector<std::uint8_t>>{};

    // The state is reset before the hash is compared, so a checksum failure also needs a new chunk
    // 0, and a repeat of the last chunk of a multi-chunk keyframe is Inconsistent.
    std::vector<std::uint8_t> keyframe = std::move(m_joined);
    m_joined = {};
    m_in_progress = false;
    if (quarn_core::blake3(keyframe) != m_keyframe_hash)
        return std::unexpected(VegetationKeyframeError{Kind::Checksum});
    return std::optional<std::vector<std::uint8_t>>(std::move(keyframe));
}

} // namespace quarn_protocol
