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
#include <quarn_client/replica.hpp>

namespace quarn_client::net {

/// Every chunk but the last carries exactly this many payload bytes.
inline constexpr std::uint64_t CATALOGUE_CHUNK_BYTES = 32'768;
inline constexpr std::uint64_t kCatalogueCompressedCap = 268'435'456;
inline constexpr std::uint32_t kCataloguePartLimit = 4096;

/// Per decoded segment: where it ended in the payload and the digests it yielded.
using CatalogueLedger = std::vector<TransferDigestIndexEntry>;

struct CatalogueChunkOutcome {
    struct Complete {
        TransferFinish catalogue;
    };
    struct Incomplete {};
    struct Failed {
        std::string text;
    };
    std::variant<Complete, Incomplete, Failed> value;
};

class CatalogueAssembly {
public:
    CatalogueAssembly(std::uint64_t transfer_id, std::uint64_t baseline_tick);

    /// Adds the next chunk. Failed texts: "catalogue chunk for transfer T while receiving E",
    /// "catalogue chunk I arrived where E was expected", "catalogue chunks disagree on their
    /// header", "catalogue already completed", the parser's texts, "the assembled catalogue does
    /// not match its declared hash".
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
    DigestMap base;
};

/// The catalogue being received after a regional baseline.
struct PendingCatalogue {
    std::uint64_t catalogue_id = 0;
    std::optional<CarriedCatalogue> partial;
    std::optional<DigestMap> digests;
    std::uint32_t part_limit = kCataloguePartLimit;
    std::uint64_t byte_limit = kCatalogueCompressedCap;
    std::optional<CatalogueAssembly> assembly;
    std::chrono::steady_clock::time_point started{};

    /// The digests of every brick whose segment lies wholly within the first `resume` chunks,
    /// over the carried base. Error: "the server resumed from N catalogue chunks but this client
    /// processed P".
    static std::expected<DigestMap, std::string> resume_base(const CatalogueLedger& ledger, const DigestMap* base,
                                                             std::uint32_t processed, std::uint32_t resume);
    /// Keeps a partly received catalogue across a baseline install; none when it accepted no
    /// chunk or no base map is given.
    static std::optional<CarriedCatalogue> carry_over(const PendingCatalogue* previous,
                                                      std::optional<DigestMap> base);
    /// At the first chunk: a resuming chunk builds its base from the partial assembly, any other
    /// drops it. Error: "a delta catalogue resumes one this client was not receiving", or the
    /// resume refusal.
    std::expected<void, std::string> resume(const quarn_protocol::CatalogueChunk& header);
};

} // namespace quarn_client::net
