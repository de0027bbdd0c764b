#pragma once
// The incremental reader of a baseline transfer stream (a manifest frame, then segment frames):
// pieces of any size are pushed as they arrive, every complete frame is decoded at once and its
// volumes and bricks staged, so a large baseline is never held twice. Whether the bytes arrive
// one at a time or whole, the result is the same. Without a digest index, large segments are
// decoded on helper threads, a few at once, while later ones arrive; they are staged in stream
// order and the earliest part's error is the one reported, so results and errors are a plain
// one-by-one parse's.

#include <array>
#include <cstdint>
#include <deque>
#include <expected>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <quarn_core/blake3.hpp>
#include <quarn_protocol/baseline.hpp>

#include <quarn_replica/staged_baseline.hpp>

namespace quarn_client::net {

/// One brick entry sent as a digest only.
struct TransferDigestRecord {
    quarn_voxel::BrickHash content_hash;
    quarn_voxel::BrickCoord coord;
    std::uint64_t revision = 0;
    std::uint32_t solid_cells = 0;
    /// Kept only when the brick has no solid cell.
    bool modified_air = false;
    friend bool operator==(const TransferDigestRecord&, const TransferDigestRecord&) = default;
};

/// Per accepted segment: the transfer offset at which its frame ended and its digest records.
struct TransferDigestIndexEntry {
    std::uint64_t end_offset = 0;
    std::vector<TransferDigestRecord> records;
    friend bool operator==(const TransferDigestIndexEntry&, const TransferDigestIndexEntry&) = default;
};

struct TransferParserSettings {
    std::uint64_t tick = 0;
    /// Largest total the transfer may carry.
    std::uint64_t compressed_cap = 0;
    /// Whether the memory budget is checked on the manifest.
    bool budget_check = false;
    std::uint64_t client_budget = 0;
    /// Dense bytes the replica already holds, counted into the budget check.
    std::uint64_t existing_replica_bytes = 0;
    bool collect_digest_index = false;
};

struct TransferFinish {
    quarn_replica::StagedBaseline staged;
    quarn_core::Hash32 chained_hash{};
    std::uint64_t decoded_cost = 0;
    std::uint64_t peak_segment_cost = 0;
    std::uint64_t peak_buffered = 0;
    std::uint32_t segments = 0;
};

/// Why a baseline transfer failed.
struct TransferError {
    /// More bytes arrived than the transfer may carry.
    struct OverCompressedCap {
        std::uint64_t cap = 0;
        std::uint64_t received = 0;
        friend bool operator==(const OverCompressedCap&, const OverCompressedCap&) = default;
    };
    struct SecondManifest {
        friend bool operator==(const SecondManifest&, const SecondManifest&) = default;
    };
    /// The manifest's needs (staged, existing replica and segment buffers) against the budget.
    struct OverClientBudget {
        std::uint64_t needs = 0;
        std::uint64_t declared_bytes = 0;
        std::uint64_t existing_bytes = 0;
        std::uint32_t segment_budget = 0;
        std::uint64_t client_budget = 0;
        friend bool operator==(const OverClientBudget&, const OverClientBudget&) = default;
    };
    /// The stream's own refusal: frames, manifest, segments and their assembly.
    struct Stream {
        quarn_protocol::BaselineStreamError error;
        friend bool operator==(const Stream&, const Stream&) = default;
    };
    /// The staging refused a segment's volume or brick.
    struct Staging {
        std::uint32_t segment_index = 0;
        quarn_replica::StagingError error;
        friend bool operator==(const Staging&, const Staging&) = default;
    };
    struct EndedInsideFrame {
        friend bool operator==(const EndedInsideFrame&, const EndedInsideFrame&) = default;
    };
    struct NoManifest {
        friend bool operator==(const NoManifest&, const NoManifest&) = default;
    };

    std::variant<OverCompressedCap, SecondManifest, OverClientBudget, Stream, Staging, EndedInsideFrame, NoManifest>
        value;

    template <typename T>
    bool is() const {
        return std::holds_alternative<T>(value);
    }
    /// "the transfer exceeds its C byte compressed cap (R bytes received)", "a second manifest
    /// frame", "baseline needs ... but the client budget is B bytes", the stream error's text,
    /// "segment I: {staging text}", "the payload ended inside a frame", "the transfer carried no
    /// manifest".
    std::string message() const;
    friend bool operator==(const TransferError&, const TransferError&) = default;
};

class TransferParser {
public:
    explicit TransferParser(const TransferParserSettings& settings);

    /// Takes one piece. Errors: OverCompressedCap, SecondManifest, OverClientBudget, Staging, and
    /// Stream (frame size, unknown kind, first frame not the manifest, manifest, segment and
    /// assembly errors). After an error the transfer has failed.
    std::expected<void, TransferError> push(std::span<const std::uint8_t> piece);
    /// Ends the transfer. Errors: EndedInsideFrame, NoManifest, Stream (the assembly's
    /// incompleteness).
    std::expected<TransferFinish, TransferError> finish() &&;
    /// Waits for the segments still decoding and stages them; their first error, if any. A caller
    /// checks this before reporting an error of its own about later bytes, so that the earlier
    /// part's error wins as in a one-by-one parse. Called again after an error, the same error.
    std::expected<void, TransferError> settle();

    std::uint64_t received() const { return m_received; }
    std::uint64_t frame_limit() const { return m_frame_limit; }
    bool has_manifest() const { return m_assembly.has_value(); }
    /// The manifest's segment schema once the manifest has been read.
    std::optional<std::uint16_t> segment_schema() const {
        return m_assembly ? std::optional<std::uint16_t>(m_assembly->manifest().segment_schema) : std::nullopt;
    }
    /// Present when collected.
    const std::optional<std::vector<TransferDigestIndexEntry>>& digest_index() const { return m_digest_index; }
    /// Moves the collected index out (for a caller that keeps it past the finish).
    std::optional<std::vector<TransferDigestIndexEntry>> take_digest_index() { return std::exchange(m_digest_index, {}); }
    /// Segments still decoding on helper threads are not in it until they are settled.
    const quarn_replica::StagedBaseline& staged() const { return m_staged; }

private:
    using Decoded = std::expected<quarn_protocol::DecodedSegment, quarn_protocol::BaselineStreamError>;
    struct FrameStorage {
        std::unique_ptr<std::uint8_t[]> bytes;
        std::size_t capacity = 0;
    };
    // A whole segment frame handed to a helper thread. The future is declared last so that
    // destruction waits for the decode before the body it reads is freed.
    struct Decoding {
        FrameStorage body;
        std::uint64_t end_offset = 0;
        std::future<Decoded> decoded;
    };

    std::expected<void, TransferError> take_manifest(std::span<const std::uint8_t> body);
    std::expected<void, TransferError> take_segment();
    /// Stages one decoded segment (assembly, staging, hashes, index) whose frame ended at `end_offset`.
    std::expected<void, TransferError> stage_segment(Decoded decoded, std::uint64_t end_offset);
    /// Stages the oldest segment still decoding, waiting for it.
    std::expected<void, TransferError> stage_oldest();
    /// `error`, unless a segment still decoding fails first.
    std::unexpected<TransferError> fail_after_pending(TransferError error);
    /// A buffer of at least `size` bytes: recycled from this or an earlier transfer where one fits.
    FrameStorage take_storage(std::size_t size, std::size_t room);
    void give_back(FrameStorage storage);
    /// Checks a whole frame head and readies the body storage for its frame.
    std::expected<void, TransferError> begin_frame();
    /// Bytes of a frame not yet whole.
    std::size_t pending() const { return m_head_bytes + m_body_bytes; }

    quarn_replica::StagedBaseline m_staged;
    TransferParserSettings m_settings;
    std::optional<quarn_protocol::BaselineAssembly> m_assembly;
    // The frame being received: its head, then its body, in storage that stays put while the
    // segment decoder reads the arrived part. Large segment bodies are decoded as they arrive.
    std::array<std::uint8_t, 5> m_head{};
    std::size_t m_head_bytes = 0;
    std::unique_ptr<std::uint8_t[]> m_body;
    std::size_t m_body_capacity = 0;
    std::size_t m_body_size = 0;
    std::size_t m_body_bytes = 0;
    // Whether the frame arriving is decoded on a helper thread once whole.
    bool m_ahead = false;
    std::unique_ptr<quarn_protocol::BaselineSegmentDecoder> m_decoder;
    std::uint64_t m_frame_limit = quarn_protocol::kManifestFrameLimit;
    std::vector<quarn_core::Hash32> m_segment_hashes;
    std::optional<std::vector<std::uint8_t>> m_manifest_bytes;
    std::optional<std::vector<TransferDigestIndexEntry>> m_digest_index;
    std::uint64_t m_received = 0;
    // Transfer offset just past the bytes taken into frames.
    std::uint64_t m_taken = 0;
    std::uint64_t m_peak_segment_cost = 0;
    std::uint64_t m_peak_buffered = 0;
    // Segments that may decode at once: fewer where the client budget has little room to spare.
    std::size_t m_max_decoding = 0;
    std::vector<FrameStorage> m_spare;
    std::optional<TransferError> m_failed;
    // Declared last: destroyed first, waiting for every helper before the parser's state goes.
    std::deque<Decoding> m_decoding;
};

/// The digest records of every kind-2 brick entry of a segment's ranges, in entry order.
std::vector<TransferDigestRecord> transfer_kind2_entries(std::span<const quarn_protocol::VolumeRange> ranges);

/// 4 x segment budget + existing + (declared / 10) x 11, saturating.
std::uint64_t transfer_budget_need(std::uint64_t declared_bytes, std::uint64_t existing_bytes,
                                   std::uint32_t segment_budget);

} // namespace quarn_client::net
