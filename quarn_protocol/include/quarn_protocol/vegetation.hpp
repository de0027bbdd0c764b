#pragma once
// Vegetation keyframes: one encoded vegetation frame (at most 4 MiB) cut into chunks that travel
// as vegetation snapshot records (wire tag 19, server to client), and the client's assembler that
// joins them in order and checks the joined bytes against the keyframe's BLAKE3 hash.
//
// Body, compact encoding, in this order:
//   u16 encoding (1), u64 keyframe_id, u16 chunk_index (< chunk_count), u16 chunk_count (1..=86),
//   [u8; 32] keyframe_hash, byte string payload (1..=49152; exactly 49152 except in the last chunk)

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <quarn_protocol/encoding.hpp>
#include <quarn_protocol/wire.hpp>

namespace quarn_protocol {

inline constexpr std::size_t kVegetationChunkBytes = 49'152;
inline constexpr std::uint16_t kVegetationMaxChunks = 86;
inline constexpr std::size_t kVegetationKeyframeLimit = 4'194'304;

struct VegetationSnapshot {
    static constexpr WireTag kTag = WireTag::VegetationSnapshot;

    std::uint16_t encoding = 1;
    std::uint64_t keyframe_id = 0;
    std::uint16_t chunk_index = 0;
    std::uint16_t chunk_count = 1;
    std::array<std::uint8_t, 32> keyframe_hash{};
    std::vector<std::uint8_t> payload;

    void encode_body(BodyWriter& w) const;
    static std::expected<VegetationSnapshot, DecodeError> decode_body(BodyReader& r);
    /// Errors: Inconsistent "invalid vegetation chunk" (the rules are not told apart).
    Validation validate() const;

    friend bool operator==(const VegetationSnapshot&, const VegetationSnapshot&) = default;
};

/// Why a chunk did not join its keyframe.
struct VegetationKeyframeError {
    enum class Kind : std::uint8_t {
        InvalidChunk, ///< the chunk breaks the record's rules
        Inconsistent, ///< a gap, a repeat, or a chunk of another keyframe
        ByteLimit,    ///< the joined bytes would exceed 4 MiB
        Checksum,     ///< the joined bytes do not hash to the keyframe hash
    };
    Kind kind = Kind::Inconsistent;

    /// "record is internally inconsistent: invalid vegetation chunk",
    /// "inconsistent vegetation keyframe", "vegetation keyframe byte limit", "vegetation checksum".
    std::string message() const;

    friend bool operator==(const VegetationKeyframeError&, const VegetationKeyframeError&) = default;
};

/// Joins the chunks of one keyframe at a time (one assembler per connection).
class VegetationKeyframeAssembler {
public:
    /// Takes one chunk. Returns the joined keyframe when the chunk completes it and its hash
    /// matches, nullopt while more chunks are needed. Errors: InvalidChunk, Inconsistent and
    /// Checksum (each drops the joined bytes, so joining resumes at the next chunk 0), ByteLimit.
    std::expected<std::optional<std::vector<std::uint8_t>>, VegetationKeyframeError> push(VegetationSnapshot chunk);

    bool in_progress() const { return m_in_progress; }
    std::uint16_t chunks_received() const { return m_received; }
    std::size_t joined_bytes() const { return m_joined.size(); }

private:
    bool m_in_progress = false;
    std::uint64_t m_keyframe_id = 0;
    std::array<std::uint8_t, 32> m_keyframe_hash{};
    std::uint16_t m_chunk_count = 0;
    std::uint16_t m_received = 0;
    std::vector<std::uint8_t> m_joined;
};

} // namespace quarn_protocol
