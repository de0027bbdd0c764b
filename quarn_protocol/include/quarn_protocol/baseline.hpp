#pragma once
// The baseline stream: a manifest frame declaring the shape of what follows, then segment frames,
// each a BLAKE3-checked zstd batch of volume ranges and bricks. The receiver feeds the concatenated
// bulk payloads through BaselineFrame::take, decodes and assembles segments, and binds the stream
// to its end record through the chain hash.
//
// Frame: u8 kind (0 manifest, 1 segment), u32 LE body length, body.
// Segment body: 32-byte BLAKE3 of the decompressed segment, then one zstd stream.

#include <algorithm>
#include <array>
#include <cstdint>
#include <compare>
#include <cstddef>
#include <expected>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <quarn_core/blake3.hpp>
#include <quarn_protocol/encoding.hpp>
#include <quarn_voxel/brick.hpp>
#include <quarn_voxel/brick_digest.hpp>
#include <quarn_voxel/cell.hpp>

namespace quarn_protocol {

/// Decoded cost units of one installed brick, by payload kind.
inline constexpr std::uint64_t kUniformBrickCost = 64;
inline constexpr std::uint64_t kDenseBrickCost = 65'600;
inline constexpr std::uint64_t kDigestBrickCost = 128;
inline constexpr std::uint32_t kDenseCells = 32'768;

inline constexpr std::uint64_t kManifestFrameLimit = 4'096;
inline constexpr std::uint32_t kMinSegmentBudget = 65'600;
inline constexpr std::uint32_t kMaxSegmentBudget = 33'554'432;
inline constexpr std::uint64_t kDeclaredBytesCeiling = 17'179'869'184ull;

/// Brick coordinates on the wire: three zigzag i64.
void encode_brick_coord(BodyWriter& w, const quarn_voxel::BrickCoord& c);
quarn_voxel::BrickCoord decode_brick_coord(BodyReader& r);

/// Who owns a volume: the world's terrain (entity 0) or an entity's body (entity non-zero).
struct VolumeOwner {
    std::uint64_t entity = 0;

    static VolumeOwner terrain() { return {}; }
    static VolumeOwner of_entity(std::uint64_t id) { return {id}; }
    bool is_terrain() const { return entity == 0; }

    void encode_body(BodyWriter& w) const;
    static std::expected<VolumeOwner, DecodeError> decode_body(BodyReader& r);
    friend bool operator==(const VolumeOwner&, const VolumeOwner&) = default;
};

using BrickBounds = std::pair<quarn_voxel::BrickCoord, quarn_voxel::BrickCoord>;

void encode_bounds(BodyWriter& w, const std::optional<BrickBounds>& bounds);
std::optional<BrickBounds> decode_bounds(BodyReader& r);

struct UniformBrickPayload {
    quarn_voxel::MaterialId material = 0;
    friend bool operator==(const UniformBrickPayload&, const UniformBrickPayload&) = default;
};
/// The cells of a dense brick (x + 32y + 1024z order). Either owned, or a view into memory that
/// the dense bricks of one decoded segment share: cells all below 128 are read straight from the
/// segment's decompressed bytes (one byte each), others from a shared block of wide cells. A
/// segment's cells then cost no allocation and no fresh pages per brick; the shared memory
/// returns to a pool once its last brick is gone (a kept brick keeps it alive: `make_owned`
/// lets a keeper let go of it). Reads never copy; writing through a shared brick first copies it.
class DenseCellList {
public:
    using value_type = quarn_voxel::MaterialId;

    /// Yields cells by value (narrow views hold no 16-bit cells to point at).
    class const_iterator {
    public:
        using iterator_category = std::random_access_iterator_tag;
        using iterator_concept = std::random_access_iterator_tag;
        using value_type = quarn_voxel::MaterialId;
        using difference_type = std::ptrdiff_t;
        using reference = value_type;
        using pointer = void;

        const_iterator() = default;
        const_iterator(const DenseCellList* cells, std::size_t i) : m_cells(cells), m_i(i) {}
        value_type operator*() const { return (*m_cells)[m_i]; }
        value_type operator[](difference_type n) const { return (*m_cells)[m_i + static_cast<std::size_t>(n)]; }
        const_iterator& operator++() { ++m_i; return *this; }
        const_iterator operator++(int) { auto t = *this; ++m_i; return t; }
        const_iterator& operator--() { --m_i; return *this; }
        const_iterator operator--(int) { auto t = *this; --m_i; return t; }
        const_iterator& operator+=(difference_type n) { m_i += static_cast<std::size_t>(n); return *this; }
        const_iterator& operator-=(difference_type n) { m_i -= static_cast<std::size_t>(n); return *this; }
        friend const_iterator operator+(const_iterator it, difference_type n) { return it += n; }
        friend const_iterator operator+(difference_type n, const_iterator it) { return it += n; }
        friend const_iterator operator-(const_iterator it, difference_type n) { return it -= n; }
        friend difference_type operator-(const const_iterator& a, const const_iterator& b) {
            return static_cast<difference_type>(a.m_i) - static_cast<difference_type>(b.m_i);
        }
        friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.m_i == b.m_i; }
        friend auto operator<=>(const const_iterator& a, const const_iterator& b) { return a.m_i <=> b.m_i; }

    private:
        const DenseCellList* m_cells = nullptr;
        std::size_t m_i = 0;
    };
    using iterator = const_iterator;

    DenseCellList() = default;
    DenseCellList(std::vector<value_type> cells) : m_own(std::move(cells)) {}
    /// `size` wide cells at `data`, which lives as long as `owner`.
    static DenseCellList shared_wide(std::shared_ptr<const void> owner, const value_type* data, std::size_t size) {
        return DenseCellList(std::move(owner), data, nullptr, size);
    }
    /// `size` cells of one byte each at `data`, which lives as long as `owner`.
    static DenseCellList shared_narrow(std::shared_ptr<const void> owner, const std::uint8_t* data, std::size_t size) {
        return DenseCellList(std::move(owner), nullptr, data, size);
    }

    std::size_t size() const { return m_owner ? m_size : m_own.size(); }
    bool empty() const { return size() == 0; }
    value_type operator[](std::size_t i) const {
        if (!m_owner)
            return m_own[i];
        return m_narrow ? m_narrow[i] : m_wide[i];
    }
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, size()}; }
    /// Writes all cells to `out` (at least size() long).
    void copy_to(std::span<value_type> out) const;
    /// The cells as one byte each when they are a segment's one-byte cells, else empty.
    std::span<const std::uint8_t> narrow_cells() const {
        return m_narrow ? std::span<const std::uint8_t>(m_narrow, m_size) : std::span<const std::uint8_t>();
    }
    /// The cells as sixteen-bit cells; empty when they are one byte each (narrow_cells).
    std::span<const value_type> wide_cells() const {
        if (!m_owner)
            return m_own;
        return m_narrow ? std::span<const value_type>() : std::span<const value_type>(m_wide, m_size);
    }

    /// Writable cell `i`; a shared brick copies its cells first.
    value_type& operator[](std::size_t i) {
        make_owned();
        return m_own[i];
    }
    void resize(std::size_t n, value_type fill = 0) {
        make_owned();
        m_own.resize(n, fill);
    }
    /// Copies shared cells into storage of this brick's own.
    void make_owned();
    /// Whether the cells live in memory shared with other bricks of a segment.
    bool is_shared() const { return m_owner != nullptr; }
    /// When the cells are sixteen-bit cells in a segment's shared block (a slice no other brick
    /// uses), hands that slice over as an array of its own, keeping the block alive as long as
    /// the array, and leaves this list empty; nullptr otherwise. The caller must hold the only
    /// copy of this list.
    std::shared_ptr<quarn_voxel::DenseCells> release_wide_cells();

    friend bool operator==(const DenseCellList& a, const DenseCellList& b);

private:
    DenseCellList(std::shared_ptr<const void> owner, const value_type* wide, const std::uint8_t* narrow, std::size_t size)
        : m_owner(std::move(owner)), m_wide(wide), m_narrow(narrow), m_size(size) {}

    std::vector<value_type> m_own;
    std::shared_ptr<const void> m_owner;
    const value_type* m_wide = nullptr;
    const std::uint8_t* m_narrow = nullptr;
    std::size_t m_size = 0;
};

struct DenseBrickPayload {
    DenseCellList cells;
    friend bool operator==(const DenseBrickPayload&, const DenseBrickPayload&) = default;
};
struct DigestBrickPayload {
    quarn_voxel::BrickHash hash;
    std::uint32_t solid_cells = 0;
    friend bool operator==(const DigestBrickPayload&, const DigestBrickPayload&) = default;
};

/// A brick on the wire: uniform, dense (exactly 32768 cells once checked), or a terrain digest.
struct BrickPayload {
    using Uniform = UniformBrickPayload;
    using Dense = DenseBrickPayload;
    using Digest = DigestBrickPayload;
    std::variant<Uniform, Dense, Digest> value;

    /// 64, 65600 or 128 by kind.
    std::uint64_t decoded_cost() const;

    void encode_body(BodyWriter& w) const;
    static std::expected<BrickPayload, DecodeError> decode_body(BodyReader& r);
    friend bool operator==(const BrickPayload&, const BrickPayload&) = default;
};

struct BaselineBrick {
    quarn_voxel::BrickCoord coord;
    std::uint64_t revision = 0;
    bool modified_air = false;
    BrickPayload payload;

    void encode_body(BodyWriter& w) const;
    static std::expected<BaselineBrick, DecodeError> decode_body(BodyReader& r);
    friend bool operator==(const BaselineBrick&, const BaselineBrick&) = default;
};

struct VolumeHeader {
    std::uint8_t cell_size_code = 0;
    VolumeOwner owner;
    std::optional<BrickBounds> bounds;

    void encode_body(BodyWriter& w) const;
    static std::expected<VolumeHeader, DecodeError> decode_body(BodyReader& r);
    friend bool operator==(const VolumeHeader&, const VolumeHeader&) = default;
};

/// A run of consecutive bricks of one volume.
struct VolumeRange {
    std::uint64_t volume_id = 0; // non-zero
    std::optional<VolumeHeader> header; // first range of a volume only
    std::uint32_t first_ordinal = 0;
    std::vector<BaselineBrick> bricks;
    bool closes_volume = false;

    void encode_body(BodyWriter& w) const;
    static std::expected<VolumeRange, DecodeError> decode_body(BodyReader& r);
    friend bool operator==(const VolumeRange&, const VolumeRange&) = default;
};

struct BaselineSegment {
    std::uint32_t segment_index = 0;
    std::vector<VolumeRange> ranges;

    void encode_body(BodyWriter& w) const;
    static std::expected<BaselineSegment, DecodeError> decode_body(BodyReader& r);
    friend bool operator==(const BaselineSegment&, const BaselineSegment&) = default;
};

/// The error of reading a baseline stream.
struct BaselineStreamError {
    struct BudgetBelowDenseCost {
        std::uint64_t budget = 0;
        friend bool operator==(const BudgetBelowDenseCost&, const BudgetBelowDenseCost&) = default;
    };
    struct BrickOverBudget {
        std::uint64_t cost = 0;
        std::uint64_t budget = 0;
        friend bool operator==(const BrickOverBudget&, const BrickOverBudget&) = default;
    };
    struct UnknownFrameKind {
        std::uint64_t kind = 0;
        friend bool operator==(const UnknownFrameKind&, const UnknownFrameKind&) = default;
    };
    struct FrameBodyTooLarge {
        std::uint64_t length = 0;
        std::uint64_t limit = 0;
        friend bool operator==(const FrameBodyTooLarge&, const FrameBodyTooLarge&) = default;
    };
    struct FirstFrameNotManifest {
        friend bool operator==(const FirstFrameNotManifest&, const FirstFrameNotManifest&) = default;
    };
    /// A manifest check that failed.
    enum class ManifestFault : std::uint8_t {
        UnsupportedSegmentSchema,
        SegmentCountOutOfRange,
        VolumeCountOutOfRange,
        SegmentBudgetOutOfRange,
        DecodedBytesOverCeiling,
        FewerBricksThanVolumes,
        DeclaredBytesOverSegments,
        InvalidTerrainDigest,
    };
    /// The manifest body did not decode, or decoded to values the stream cannot hold.
    struct Manifest {
        std::variant<DecodeError, ManifestFault> cause;
        friend bool operator==(const Manifest&, const Manifest&) = default;
    };
    struct SegmentShorterThanHash {
        friend bool operator==(const SegmentShorterThanHash&, const SegmentShorterThanHash&) = default;
    };
    struct Zstd {
        std::string text;
        friend bool operator==(const Zstd&, const Zstd&) = default;
    };
    struct SegmentOverRawCap {
        std::uint64_t cap = 0;
        friend bool operator==(const SegmentOverRawCap&, const SegmentOverRawCap&) = default;
    };
    struct SegmentHashMismatch {
        friend bool operator==(const SegmentHashMismatch&, const SegmentHashMismatch&) = default;
    };
    struct BodyDecode {
        DecodeError error = DecodeError::FeatureRefused;
        friend bool operator==(const BodyDecode&, const BodyDecode&) = default;
    };
    /// A segment that breaks an assembly rule or its manifest's budget.
    struct Segment {
        enum class Fault : std::uint8_t { MoreSegmentsThanDeclared, Empty, SecondTerrain, MoreDataThanDeclared };
        struct OutOfSequence {
            std::uint64_t expected = 0;
            friend bool operator==(const OutOfSequence&, const OutOfSequence&) = default;
        };
        /// A run of one volume that breaks a rule of how volumes start and end.
        struct Volume {
            enum class Kind : std::uint8_t {
                RunWithoutBricks,
                RepeatedHeader,
                OutOfOrder,
                MissingHeader,
                NotFromOrdinalZero,
                OrdinalOverflow,
            };
            Kind kind = Kind::RunWithoutBricks;
            std::uint64_t volume_id = 0;
            friend bool operator==(const Volume&, const Volume&) = default;
        };
        struct NotClosed {
            std::uint64_t open = 0;
            std::uint64_t next = 0;
            friend bool operator==(const NotClosed&, const NotClosed&) = default;
        };
        struct OrdinalMismatch {
            std::uint64_t volume_id = 0;
            std::uint64_t first = 0;
            std::uint64_t expected = 0;
            friend bool operator==(const OrdinalMismatch&, const OrdinalMismatch&) = default;
        };
        struct CountsOverBudget {
            std::uint64_t budget = 0;
            friend bool operator==(const CountsOverBudget&, const CountsOverBudget&) = default;
        };
        struct DenseCells {
            std::uint64_t cells = 0;
            friend bool operator==(const DenseCells&, const DenseCells&) = default;
        };
        struct CostOverBudget {
            std::uint64_t cost = 0;
            std::uint64_t budget = 0;
            friend bool operator==(const CostOverBudget&, const CostOverBudget&) = default;
        };
        using Rule = std::variant<Fault, OutOfSequence, Volume, NotClosed, OrdinalMismatch, CountsOverBudget,
                                  DenseCells, CostOverBudget>;

        std::uint64_t index = 0;
        Rule rule;
        friend bool operator==(const Segment&, const Segment&) = default;
    };
    /// The stream ended short of a manifest total: the first one missed.
    struct Incomplete {
        struct Segments {
            std::uint64_t arrived = 0;
            std::uint64_t declared = 0;
            friend bool operator==(const Segments&, const Segments&) = default;
        };
        struct VolumeOpen {
            std::uint64_t volume_id = 0;
            friend bool operator==(const VolumeOpen&, const VolumeOpen&) = default;
        };
        struct Volumes {
            std::uint64_t closed = 0;
            std::uint64_t declared = 0;
            friend bool operator==(const Volumes&, const Volumes&) = default;
        };
        struct Bricks {
            std::uint64_t arrived = 0;
            std::uint64_t declared = 0;
            friend bool operator==(const Bricks&, const Bricks&) = default;
        };
        struct DecodedBytes {
            std::uint64_t arrived = 0;
            std::uint64_t declared = 0;
            friend bool operator==(const DecodedBytes&, const DecodedBytes&) = default;
        };
        struct NoTerrain {
            friend bool operator==(const NoTerrain&, const NoTerrain&) = default;
        };
        using Missing = std::variant<Segments, VolumeOpen, Volumes, Bricks, DecodedBytes, NoTerrain>;
        Missing missing;
        friend bool operator==(const Incomplete&, const Incomplete&) = default;
    };

    std::variant<Manifest, BudgetBelowDenseCost, BrickOverBudget, UnknownFrameKind, FrameBodyTooLarge,
                 FirstFrameNotManifest, SegmentShorterThanHash, Zstd, SegmentOverRawCap, SegmentHashMismatch,
                 BodyDecode, Segment, Incomplete>
        value;

    static BaselineStreamError manifest(std::variant<DecodeError, ManifestFault> cause) { return {Manifest{cause}}; }
    static BaselineStreamError segment(std::uint32_t index, Segment::Rule rule) { return {Segment{index, rule}}; }
    static BaselineStreamError incomplete(Incomplete::Missing missing) { return {Incomplete{missing}}; }

    template <typename T>
    bool is() const {
        return std::holds_alternative<T>(value);
    }
    /// The fixed display texts ("frame body of {length} bytes exceeds the {limit} byte limit", ...).
    std::string message() const;
    friend bool operator==(const BaselineStreamError&, const BaselineStreamError&) = default;
};

/// The word in front of body-decoder texts of baselines.
inline constexpr std::string_view kBodyEncodingName = "record body";

struct BaselineManifest {
    std::uint16_t segment_schema = 3;
    std::uint32_t segment_count = 0;
    std::uint32_t volume_count = 0;
    std::uint64_t brick_count = 0;
    std::uint64_t declared_bytes = 0;
    std::uint32_t segment_budget = 0;

    void encode_body(BodyWriter& w) const;
    static std::expected<BaselineManifest, DecodeError> decode_body(BodyReader& r);

    /// Decodes and checks a manifest body. Errors: Manifest with the failed check or the decoder's error.
    static std::expected<BaselineManifest, BaselineStreamError> decode(std::span<const std::uint8_t> body);

    /// The segment frame limit once this manifest is accepted: 2 x budget + 66592.
    std::uint64_t segment_frame_limit() const { return 2 * std::uint64_t{segment_budget} + 66'592; }
    /// The largest decompressed segment: 2 x budget + 65536.
    std::uint64_t segment_raw_cap() const { return 2 * std::uint64_t{segment_budget} + 65'536; }
    friend bool operator==(const BaselineManifest&, const BaselineManifest&) = default;
};

/// The received stream bytes not yet taken as frames. Bytes are appended at the back and taken
/// from the front by moving a read offset; the taken prefix is dropped only once it outweighs
/// the rest, so taking many small frames costs time linear in the bytes.
class BaselineReceiveBuffer {
public:
    BaselineReceiveBuffer() = default;
    explicit BaselineReceiveBuffer(std::span<const std::uint8_t> bytes) { append(bytes); }

    void append(std::span<const std::uint8_t> bytes) { m_bytes.insert(m_bytes.end(), bytes.begin(), bytes.end()); }
    /// Makes room for `n` unread bytes, so a frame whose length is known grows the buffer once.
    void reserve(std::size_t n);
    /// The bytes not yet taken.
    std::span<const std::uint8_t> unread() const { return std::span(m_bytes).subspan(m_read); }
    std::size_t size() const { return m_bytes.size() - m_read; }
    bool empty() const { return size() == 0; }
    /// Drops `n` (at most size()) bytes from the front.
    void consume(std::size_t n);

private:
    std::vector<std::uint8_t> m_bytes;
    std::size_t m_read = 0;
};

/// A whole frame at the front of a receive buffer, read in place: valid until the buffer changes.
struct BaselineFrameView {
    std::uint8_t kind = 0;
    std::span<const std::uint8_t> body;
    /// The frame's bytes with its head, for `BaselineReceiveBuffer::consume`.
    std::size_t size() const { return 5 + body.size(); }
};

/// One frame taken off the front of the receive buffer.
struct BaselineFrame {
    std::uint8_t kind = 0;
    std::vector<std::uint8_t> body;

    /// The body length a frame's five head bytes declare, or UnknownFrameKind / FrameBodyTooLarge
    /// (the limit of `take`).
    static std::expected<std::uint64_t, BaselineStreamError> check_head(std::span<const std::uint8_t, 5> head,
                                                                       std::uint64_t segment_limit);

    /// The whole frame at the front of `buffer`, left in place, nothing while incomplete, or the
    /// errors of `take`. A frame whose head has arrived makes the buffer reserve room for it.
    static std::expected<std::optional<BaselineFrameView>, BaselineStreamError> peek(BaselineReceiveBuffer& buffer,
                                                                                    std::uint64_t segment_limit);

    /// A whole frame from the front of `buffer` (removed from it), nothing while incomplete, or
    /// UnknownFrameKind / FrameBodyTooLarge, checked as soon as the 5 head bytes are there.
    /// `segment_limit` applies to kind 1 (4096 until a manifest is accepted).
    static std::expected<std::optional<BaselineFrame>, BaselineStreamError> take(BaselineReceiveBuffer& buffer,
                                                                                std::uint64_t segment_limit);
};

/// A decoded segment and the BLAKE3 hash of its decompressed bytes.
struct DecodedSegment {
    BaselineSegment segment;
    quarn_core::Hash32 hash;
};

/// Verifies and decodes one segment frame body. Errors: SegmentShorterThanHash, Zstd,
/// SegmentOverRawCap, SegmentHashMismatch, BodyDecode, Segment (dense cell count, cost over the
/// budget), Manifest ("invalid or unnegotiated terrain digest"), in that order of precedence.
/// A segment of 1 MiB or more is hashed and decoded on one helper thread behind its
/// decompression; its dense bricks share the decompressed bytes and pooled cell blocks.
std::expected<DecodedSegment, BaselineStreamError> decode_baseline_segment(std::span<const std::uint8_t> body,
                                                                          const BaselineManifest& manifest);

/// Decodes segment frame bodies while they are still arriving: the body's bytes are written front
/// to back into storage that stays put, and each call to `arrived` decompresses, on the calling
/// thread, every block that has wholly arrived, with hashing and decoding behind it on a helper
/// thread the decoder keeps. The result is always exactly decode_baseline_segment's: a body that
/// cannot be taken block by block (small, no declared size, over the cap, not one clean frame,
/// any error) is decoded by decode_baseline_segment once it is complete, and the partial work is
/// dropped. One body at a time; not shared between threads apart from its own helper.
class BaselineSegmentDecoder {
public:
    BaselineSegmentDecoder();
    ~BaselineSegmentDecoder();
    BaselineSegmentDecoder(const BaselineSegmentDecoder&) = delete;
    BaselineSegmentDecoder& operator=(const BaselineSegmentDecoder&) = delete;

    /// Starts on a segment frame body that will fill `body`, which stays put and unchanged in
    /// what has arrived until finish or abandon.
    void begin(std::span<const std::uint8_t> body, const BaselineManifest& manifest);
    /// The first `n` bytes of the body are final; decompresses the blocks they complete.
    void arrived(std::size_t n);
    /// Once the whole body has arrived: decode_baseline_segment(body, manifest).
    std::expected<DecodedSegment, BaselineStreamError> finish();
    /// Drops the body being read, if any; its storage is free again once this returns.
    void abandon();
    bool active() const { return m_active; }

private:
    struct Shared;
    std::unique_ptr<Shared> m_shared;
    std::span<const std::uint8_t> m_body;
    BaselineManifest m_manifest;
    bool m_active = false;
};

/// The sum of the decoded costs of every brick of the ranges.
std::uint64_t baseline_decoded_cost(std::span<const VolumeRange> ranges);

/// Receiver-side bookkeeping of one stream: checks each segment against the manifest.
class BaselineAssembly {
public:
    explicit BaselineAssembly(const BaselineManifest& manifest) : m_manifest(manifest) {}

    /// Errors: Segment with the segment's index and the rule it broke.
    std::expected<void, BaselineStreamError> push_segment(const BaselineSegment& segment);
    /// Errors: Incomplete with the first total that does not match.
    std::expected<void, BaselineStreamError> finish() const;

    const BaselineManifest& manifest() const { return m_manifest; }
    std::uint64_t bricks_received() const { return m_bricks; }
    std::uint64_t decoded_bytes_received() const { return m_decoded; }
    std::uint32_t segments_received() const { return m_segments; }
    std::uint32_t volumes_closed() const { return m_closed; }

private:
    struct OpenVolume {
        std::uint64_t id;
        std::uint32_t next_ordinal;
    };
    BaselineManifest m_manifest;
    std::optional<std::uint64_t> m_previous_volume;
    std::optional<OpenVolume> m_open;
    std::uint64_t m_bricks = 0;
    std::uint64_t m_decoded = 0;
    std::uint32_t m_segments = 0;
    std::uint32_t m_closed = 0;
    bool m_terrain_seen = false;
};

/// BLAKE3 over the raw manifest body and then each segment hash in stream order.
quarn_core::Hash32 baseline_chain_hash(std::span<const std::uint8_t> manifest_body,
                                       std::span<const quarn_core::Hash32> segment_hashes);

/// BLAKE3 of "quarn.baseline.capability.streamed.v3".
quarn_core::Hash32 streamed_capability();
/// BLAKE3 of "quarn.baseline.capability.regional.v4.radius." and the radius in decimal.
quarn_core::Hash32 regional_capability(std::int64_t radius);
/// BLAKE3 of "quarn.baseline.capability.regional.deferred.v5.radius." and the radius in decimal.
quarn_core::Hash32 regional_deferred_capability(std::int64_t radius);

} // namespace quarn_protocol
