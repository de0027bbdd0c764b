#pragma once
// A voxel asset read from the chunked "QNVX" container.
//
// File layout (little-endian):
//   header, 12 bytes: "QNVX", major u16 (= 1), minor u16, flags u32 (= 0)
//   chunks back to back to the end of the file, each:
//     FourCC [4], codec u8 (0 raw, 1 zstd), reserved [3] (= 0), stored length u32,
//     raw length u32 (<= 128 MiB), payload [stored length]
//   canonical order META MTRL PALT PART VOXL STRC ANIM, extensions bytewise, then HASH.
// HASH holds BLAKE3("quarn.asset.v1" || per chunk: FourCC, raw length u32, decoded payload), so
// the digest covers decoded content only and survives recompression.

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <quarn_asset/asset_error.hpp>

namespace quarn_asset {

using Digest = std::array<std::uint8_t, 32>;
using FourCC = std::array<std::uint8_t, 4>;

inline constexpr std::uint64_t kMaxFileBytes = 268'435'456;
inline constexpr std::size_t kMaxChunks = 64;
inline constexpr std::uint32_t kMaxChunkBytes = 134'217'728;
inline constexpr std::uint64_t kMaxDecodedBytes = 536'870'912;

/// Decoded transform relative to the parent: translation, unit quaternion (x, y, z, w), scale.
struct Transform {
    std::array<float, 3> translation{0.0f, 0.0f, 0.0f};
    std::array<float, 4> rotation{0.0f, 0.0f, 0.0f, 1.0f};
    std::array<float, 3> scale{1.0f, 1.0f, 1.0f};

    /// From stored fixed point: translation / 256, rotation / 32767 renormalised, scale / 1024.
    static Transform from_fixed(const std::array<std::int32_t, 3>& translation,
                                const std::array<std::int16_t, 4>& rotation,
                                const std::array<std::uint16_t, 3>& scale);

    friend bool operator==(const Transform&, const Transform&) = default;
};

struct Part {
    std::uint32_t id = 0;
    std::uint32_t parent_id = 0;
    std::string name{};
    Transform rest;
    std::uint16_t structural_profile_slot = 0;

    /// Id 1, parent 0, "root", identity rest transform.
    static Part default_root();
    friend bool operator==(const Part&, const Part&) = default;
};

/// Cells (start.x + k, start.y, start.z) for k in 0..length_x of one part.
struct VoxelRun {
    std::uint32_t part_id = 0;
    std::array<std::int32_t, 3> start{};
    std::uint32_t length_x = 0;
    std::uint16_t material_slot = 0; ///< 1-based into material_keys
    std::uint16_t tint_slot = 0;     ///< 0 untinted, else 1-based into tints_srgb
    friend bool operator==(const VoxelRun&, const VoxelRun&) = default;
};

enum class LoopMode : std::uint8_t { Once = 0, Loop = 1, PingPong = 2 };
enum class Interpolation : std::uint8_t { Step = 0, Linear = 1, Spherical = 2 };

/// Stored fixed-point values of one key; the interpolation leads to the next key of a channel.
struct Keyframe {
    std::uint32_t tick = 0;
    Interpolation interpolation = Interpolation::Step;
    std::optional<std::array<std::int32_t, 3>> translation;
    std::optional<std::array<std::int16_t, 4>> rotation;
    std::optional<std::array<std::uint16_t, 3>> scale;
    std::optional<bool> visibility;
    friend bool operator==(const Keyframe&, const Keyframe&) = default;
};

struct Track {
    std::uint32_t part_id = 0;
    std::vector<Keyframe> keys{};
    friend bool operator==(const Track&, const Track&) = default;
};

struct AnimationEvent {
    std::uint32_t tick = 0;
    std::string name{};
    friend bool operator==(const AnimationEvent&, const AnimationEvent&) = default;
};

struct Clip {
    std::string name{};
    std::uint32_t duration_ticks = 0;
    LoopMode loop_mode = LoopMode::Once;
    std::vector<Track> tracks{};
    std::vector<AnimationEvent> events{};
    friend bool operator==(const Clip&, const Clip&) = default;
};

/// One chunk as decoded, in file order.
struct RawChunk {
    FourCC fourcc{};
    std::vector<std::uint8_t> payload{};
};

struct Asset {
    std::array<std::uint8_t, 16> uuid{};
    std::string name{};
    std::uint8_t cell_size_code = 0;
    std::array<std::int32_t, 3> pivot_subcells{};
    std::map<std::string, std::string> tags{};
    std::vector<std::string> material_keys{};
    std::vector<std::array<std::uint8_t, 3>> tints_srgb{};
    std::vector<Part> parts{};
    std::vector<VoxelRun> runs{};
    std::vector<Clip> clips{};
    Digest content_hash{}; ///< the container's integrity digest

    /// Reads and fully validates one asset held in memory; returns the first fault met, in the
    /// container's check order, as AssetError::Invalid.
    static std::expected<Asset, AssetError> parse(std::span<const std::uint8_t> bytes);

    friend bool operator==(const Asset&, const Asset&) = default;
};

/// The integrity digest over the given chunks (every chunk but the final HASH).
Digest content_digest(std::span<const RawChunk> chunks);

/// Canonical chunk order; errors "chunks are not in canonical FourCC order" and "extension chunks
/// are not bytewise sorted".
std::expected<void, AssetError> check_chunk_order(std::span<const RawChunk> chunks);

} // namespace quarn_asset
