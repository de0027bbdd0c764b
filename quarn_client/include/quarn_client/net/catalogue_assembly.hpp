#pragma once
// The terrain catalogue that follows a regional baseline: CatalogueChunk records collected in
// order into one transfer parser, checked against their declared hash at the last chunk, and the
// bookkeeping that lets a delta catalogue resume one that was only partly received.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <quarn_protocol/terrain_sync_records.hpp>

#include <quarn_client/net/transfer_parser.hpp>
#include <quarn_replica/replica.hpp>

namespace quarn_client::net {

/// Every chunk but the last carries exactly this many payload bytes.
inline constexpr std::uint64_t CATALOGUE_CHUNK_BYTES = 32'768;
inline constexpr std::uint64_t kCatalogueCompressedCap = 268'435'456;
inline constexpr std::uint32_t kCataloguePartLimit = 4096;

/// Per decoded segment: where it ended in the payload and the digests it yielded.
using CatalogueLedger = std::vector<TransferDigestIndexEntry>;

/// A catalogue refused: its chunks, its payload or its resume.
struct CatalogueError {
    struct OtherTransfer {
        std::uint64_t transfer = 0;
        std::uint64_t receiving = 0;
        friend bool operator==(const OtherTransfer&, const OtherTransfer&) = default;
    };
    struct OutOfOrder {
        std::uint32_t index = 0;
        std::uint32_t expected = 0;
        friend bool operator==(const OutOfOrder&, const OutOfOrder&) = default;
    };
    struct HeaderDisagrees {
        friend bool operator==(const HeaderDisagrees&, const HeaderDisagrees&) = default;
    };
    struct AlreadyCompleted {
        friend bool operator==(const AlreadyCompleted&, const AlreadyCompleted&) = default;
    };
    /// The transfer parser's refusal of the payload.
    struct Transfer {
        TransferError error;
        friend bool operator==(const Transfer&, const Transfer&) = default;
    };
    struct HashMismatch {
        friend bool operator==(const HashMismatch&, const HashMismatch&) = default;
    };
    /// A resume from more chunks than this client processed.
    struct ResumedPast {
        std::uint32_t resume = 0;
        std::uint32_t processed = 0;
        friend bool operator==(const ResumedPast&, const ResumedPast&) = default;
    };
    struct ResumesUnknown {
        friend bool operator==(const ResumesUnknown&, const ResumesUnknown&) = default;
    };

    std::variant<OtherTransfer, OutOfOrder, HeaderDisagrees, AlreadyCompleted, Transfer, HashMismatch, ResumedPast,
                 ResumesUnknown>
        value;

    template <typename T>
    bool is() const {
        return std::holds_alternative<T>(value);
    }
    /// "catalogue chunk 1 arrived where 0 was expected", "the assembled catalogue does not match
    /// its declared hash", the parser's text and alike.
    std::string message() const;
    friend bool operator==(const CatalogueError&, const CatalogueError&) = default;
};

struct CatalogueChunkOutcome {
    struct Complete {
        TransferFinish catalogue;
    };
    struct Incomplete {};
    struct Failed {
        CatalogueError error;
    };
    std::variant<Complete, Incomplete, Failed> value;
};

class CatalogueAssembly {
public:
    CatalogueAssembly(std::uint64_t transfer_id, std::uint64_t baseline_tick);

    /// Adds the next chunk. Failed: OtherTransfer, OutOfOrder, HeaderDisagrees, AlreadyCompleted,
    /// Transfer, HashMismatch.
    CatalogueChunkOutcome accept_chunk(const quarn_protocol::CatalogueChunk& chunk);

    std::uint64_t transfer_id() const { return m_transfer_id; }
    /// The number of chunks accepted.
    std::uint32_t next_index() const { return m_next_index; }
    bool taken() const { return !m_parser.has_value(); }
    /// The digests decoded so far, segment by segment.
    const CatalogueLedger& ledger() const;

private:
    struct Header {
        std::array<std::uint8_t, 32> declared_hash{};
        bool delta = false;
        std::optional<std::array<std::uint8_t, 32>> expected_world_hash;
        std::optional<std::uint32_t> resume;
        friend bool operator==(const Header&, const Header&) = default;
    };

    std::optional<TransferParser> m_parser;
    CatalogueLedger m_taken_ledger;
    std::uint64_t m_transfer_id;
    std::uint32_t m_next_index = 0;
    std::optional<Header> m_header;
};

/// A partly received catalogue kept as the base of a later delta.
struct CarriedCatalogue {
    CatalogueLedger ledger;
    std::uint32_t processed_chunks = 0;
    quarn_replica::DigestMap base;
};

/// The catalogue being received after a regional baseline.
struct PendingCatalogue {
    std::uint64_t catalogue_id = 0;
    std::optional<CarriedCatalogue> partial;
    std::optional<quarn_replica::DigestMap> digests;
    std::uint32_t part_limit = kCataloguePartLimit;
    std::uint64_t byte_limit = kCatalogueCompressedCap;
    std::optional<CatalogueAssembly> assembly;
    std::chrono::steady_clock::time_point started{};

    /// The digests of every brick whose segment lies wholly within the first `resume` chunks,
    /// over the carried base. Error: ResumedPast ("the server resumed from N catalogue chunks but
    /// this client processed P").
    static std::expected<quarn_replica::DigestMap, CatalogueError> resume_base(const CatalogueLedger& ledger, const quarn_replica::DigestMap* base,
                                                             std::uint32_t processed, std::uint32_t resume);
    /// Keeps a partly received catalogue across a baseline install; none when it accepted no
    /// chunk or no base map is given.
    static std::optional<CarriedCatalogue> carry_over(const PendingCatalogue* previous,
                                                      std::optional<quarn_replica::DigestMap> base);
    /// At the first chunk: a resuming chunk builds its base from the partial assembly, any other
    /// drops it. Error: ResumesUnknown ("a delta catalogue resumes one this client was not
    /// receiving"), or the resume refusal.
    std::expected<void, CatalogueError> resume(const quarn_protocol::CatalogueChunk& header);
};

} // namespace quarn_client::net
