#pragma once
// Whole baselines: a BaselineWorld (every volume with all its bricks) compressed with zstd, and a
// single BaselineVolume travelling as a split baseline blob inside topology operations.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <quarn_protocol/baseline.hpp>

namespace quarn_protocol {

inline constexpr std::uint64_t kWorldDecompressedCap = 268'435'456;
inline constexpr std::uint64_t kBlobCompressedCap = 28'672;
inline constexpr std::uint64_t kBlobDecompressedCap = 4'194'304;

struct BaselineError {
    /// "digest requires regional segments": a digest brick where none may be.
    struct DigestNotAllowed {
        friend bool operator==(const DigestNotAllowed&, const DigestNotAllowed&) = default;
    };
    /// The body encoding refused the bytes, or a digest brick where none may be.
    struct Decode {
        std::variant<DecodeError, DigestNotAllowed> cause;
        friend bool operator==(const Decode&, const Decode&) = default;
    };
    struct UnsupportedSchema {
        std::uint64_t schema = 0;
        friend bool operator==(const UnsupportedSchema&, const UnsupportedSchema&) = default;
    };
    struct DenseCellCount {
        std::uint64_t cells = 0;
        friend bool operator==(const DenseCellCount&, const DenseCellCount&) = default;
    };
    struct EmptyVolume {
        std::uint64_t volume_id = 0;
        friend bool operator==(const EmptyVolume&, const EmptyVolume&) = default;
    };
    struct VolumesNotSorted {
        friend bool operator==(const VolumesNotSorted&, const VolumesNotSorted&) = default;
    };
    /// The bytes (compressed, or what decompression would reach) against the cap.
    struct BlobTooLarge {
        std::uint64_t size = 0;
        std::uint64_t cap = 0;
        friend bool operator==(const BlobTooLarge&, const BlobTooLarge&) = default;
    };
    struct Zstd {
        std::string text;
        friend bool operator==(const Zstd&, const Zstd&) = default;
    };

    std::variant<Decode, UnsupportedSchema, DenseCellCount, EmptyVolume, VolumesNotSorted, BlobTooLarge, Zstd> value;

    static BaselineError decode(std::variant<DecodeError, DigestNotAllowed> cause) { return {Decode{cause}}; }
    template <typename T>
    bool is() const {
        return std::holds_alternative<T>(value);
    }
    /// "baseline world schema {schema} is not supported", "split baseline blob is {size} compressed
    /// bytes; the cap is {cap}", ...
    std::string message() const;
    friend bool operator==(const BaselineError&, const BaselineError&) = default;
};

struct BaselineVolume {
    std::uint64_t volume_id = 0; // non-zero
    std::uint8_t cell_size_code = 0;
    VolumeOwner owner;
    std::optional<BrickBounds> bounds;
    std::vector<BaselineBrick> bricks;

    void encode_body(BodyWriter& w) const;
    static std::expected<BaselineVolume, DecodeError> decode_body(BodyReader& r);

    /// The compact encoding compressed as one zstd stream at the default level (cap not checked).
    std::vector<std::uint8_t> encode_blob() const;
    friend bool operator==(const BaselineVolume&, const BaselineVolume&) = default;
};

struct BaselineWorld {
    std::uint16_t schema = 26;
    std::uint64_t tick = 0;
    std::vector<BaselineVolume> volumes;

    void encode_body(BodyWriter& w) const;
    static std::expected<BaselineWorld, DecodeError> decode_body(BodyReader& r);

    /// The compact body encoding, uncompressed.
    std::vector<std::uint8_t> encode() const;
    /// Errors: UnsupportedSchema, VolumesNotSorted, EmptyVolume, DenseCellCount, Decode (digest brick).
    std::expected<void, BaselineError> check() const;
    std::uint64_t brick_count() const;
    friend bool operator==(const BaselineWorld&, const BaselineWorld&) = default;
};

/// Decompresses (at most 256 MiB), decodes and checks a whole world. Errors: Zstd, BlobTooLarge,
/// Decode, and those of BaselineWorld::check.
std::expected<BaselineWorld, BaselineError> decode_baseline_world(std::span<const std::uint8_t> compressed);
/// The same, decompressing at most `decompressed_cap` bytes (and never more than 256 MiB).
std::expected<BaselineWorld, BaselineError> decode_baseline_world(std::span<const std::uint8_t> compressed,
                                                                  std::uint64_t decompressed_cap);

/// Refuses more than 28672 compressed bytes before decompressing, then at most 4 MiB. Errors:
/// BlobTooLarge, Zstd, Decode, EmptyVolume, DenseCellCount.
std::expected<BaselineVolume, BaselineError> decode_split_baseline_blob(std::span<const std::uint8_t> compressed);

/// The outcome of estimating what installing a world costs.
struct WorldWorkError {
    enum class Kind : std::uint8_t { OverBudget, InvalidDenseCells };
    Kind kind = Kind::OverBudget;
    std::uint64_t work = 0; // the work reached when the budget was passed
    /// "over budget" or "dense brick has an invalid cell count".
    std::string message() const;
    friend bool operator==(const WorldWorkError&, const WorldWorkError&) = default;
};

/// 40 + 208 per volume + 160 per brick + 131072 per dense brick, overflow-checked, within `budget`
/// and the caps on volumes (4096), bricks (4194304) and dense cells (134217728).
std::expected<std::uint64_t, WorldWorkError> baseline_world_work(const BaselineWorld& world, std::uint64_t budget);
/// The same plus 2 x `extra`.
std::expected<std::uint64_t, WorldWorkError> baseline_world_work_with_extra(const BaselineWorld& world,
                                                                           std::uint64_t extra, std::uint64_t budget);

} // namespace quarn_protocol
