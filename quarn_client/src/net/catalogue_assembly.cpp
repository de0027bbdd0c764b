/*
 * Joins catalogue chunks into one hash-checked catalogue and decides which digests survive when a
 * transfer is interrupted and then resumed. CatalogueAssembly feeds payloads to its parser in
 * index order and compares the chained hash with the declared one after the last chunk. While
 * parsing, it gathers a ledger of digests by byte offset; PendingCatalogue::carry_over saves that
 * ledger, and resume replays the part of it that the server counts as delivered over the saved
 * base.
 */
#include <quarn_client/net/catalogue_assembly.hpp>

#include <algorithm>

#include <fmt/format.h>

namespace quarn_client::net {

namespace {

// std::visit needs an overload for each alternative, so a new CatalogueError kind without a text
// here fails to compile.
struct CatalogueText {
    using E = CatalogueError;
    std::string operator()(const E::OtherTransfer& e) const {
        return fmt::format("catalogue chunk for transfer {} while receiving {}", e.transfer, e.receiving);
    }
    std::string operator()(const E::OutOfOrder& e) const {
        return fmt::format("catalogue chunk {} arrived where {} was expected", e.index, e.expected);
    }
    std::string operator()(const E::HeaderDisagrees&) const { return "catalogue chunks disagree on their header"; }
    std::string operator()(const E::AlreadyCompleted&) const { return "catalogue already completed"; }
    std::string operator()(const E::Transfer& e) const { return e.error.message(); }
    std::string operator()(const E::HashMismatch&) const {
        return "the assembled catalogue does not match its declared hash";
    }
    std::string operator()(const E::ResumedPast& e) const {
        return fmt::format("the server resumed from {} catalogue chunks but this client processed {}", e.resume,
                           e.processed);
    }
    std::string operator()(const E::ResumesUnknown&) const {
        return "a delta catalogue resumes one this client was not receiving";
    }
};

} // namespace

std::string CatalogueError::message() const { return std::visit(CatalogueText{}, value); }

CatalogueAssembly::CatalogueAssembly(std::uint64_t transfer_id, std::uint64_t baseline_tick)
    : m_transfer_id(transfer_id) {
    m_parser.emplace(TransferParserSettings{.tick = baseline_tick,
                                            .compressed_cap = kCatalogueCompressedCap,
                                            .collect_digest_index = true});
}

// The reference points into the live parser during a receive and at m_taken_ledger afterwards. The
// chunk that completes the transfer destroys the parser, so a caller that needs the ledger for
// longer has to copy it, as carry_over does.
const CatalogueLedger& CatalogueAssembly::ledger() const {
    if (m_parser && m_parser->digest_index())
        return *m_parser->digest_index();
    return m_taken_ledger;
}

// m_next_index advances only after the parser has accepted the payload. With count 3, chunks 0 and
// 1 return Incomplete and chunk 2 goes on to the final hash check.
CatalogueChunkOutcome CatalogueAssembly::accept_chunk(const quarn_protocol::CatalogueChunk& chunk) {
    auto failed = [](auto error) {
        return CatalogueChunkOutcome{CatalogueChunkOutcome::Failed{CatalogueError{std::move(error)}}};
    };
    if (chunk.transfer != m_transfer_id)
        return failed(CatalogueError::OtherTransfer{chunk.transfer, m_transfer_id});
    if (chunk.index != m_next_index)
        return failed(CatalogueError::OutOfOrder{chunk.index, m_next_index});
    const Header header{chunk.catalogue_hash, chunk.delta, chunk.expected_world_hash, chunk.resume_basis};
    // The first chunk fixes the header, and each later one has to repeat it in full, including the
    // resume basis.
    if (!m_header)
        m_header = header;
    else if (*m_header != header)
        return failed(CatalogueError::HeaderDisagrees{});
    if (!m_parser)
        return failed(CatalogueError::AlreadyCompleted{});
    if (auto pushed = m_parser->push(chunk.payload); !pushed)
        return failed(CatalogueError::Transfer{std::move(pushed.error())});
    ++m_next_index;
    if (m_next_index < chunk.count)
        return {CatalogueChunkOutcome::Incomplete{}};

    // finish consumes the parser, so the ledger is taken out first; the empty m_parser then marks
    // the transfer as completed for later calls.
    TransferParser parser = std::move(*m_parser);
    m_parser.reset();
    if (auto index = parser.take_digest_index())
        m_taken_ledger = std::move(*index);
    auto finished = std::move(parser).finish();
    if (!finished)
        return failed(CatalogueError::Transfer{std::move(finished.error())});
    if (!std::equal(finished->chained_hash.begin(), finished->chained_hash.end(), m_header->declared_hash.begin()))
        return failed(CatalogueError::HashMismatch{});
    return {CatalogueChunkOutcome::Complete{std::move(*finished)}};
}

std::expected<quarn_replica::DigestMap, CatalogueError> PendingCatalogue::resume_base(const CatalogueLedger& ledger,
                                                                       const quarn_replica::DigestMap* base, std::uint32_t processed,
                                                                       std::uint32_t resume) {
    if (resume > processed)
        return std::unexpected(CatalogueError{CatalogueError::ResumedPast{resume, processed}});
    quarn_replica::DigestMap map = base ? *base : quarn_replica::DigestMap{};
    const std::uint64_t limit = std::uint64_t{resume} * CATALOGUE_CHUNK_BYTES;
    // Entries must be in rising end_offset order, as the loop stops at the first one beyond the
    // limit. An entry that ends exactly at the limit counts as delivered; one that straddles it is
    // left for the resumed chunks.
    for (const auto& entry : ledger) {
        if (entry.end_offset > limit)
            break;
        for (const auto& r : entry.records)
            map.insert_or_assign(r.coord, quarn_voxel::BrickDigest{quarn_voxel::Revision{r.revision}, r.content_hash,
                                                      r.solid_cells, r.modified_air});
    }
    return map;
}

std::optional<CarriedCatalogue> PendingCatalogue::carry_over(const PendingCatalogue* previous,
                                                             std::optional<quarn_replica::DigestMap> base) {
    if (!previous || !base || !previous->assembly || previous->assembly->next_index() == 0)
        return std::nullopt;
    return CarriedCatalogue{previous->assembly->ledger(), previous->assembly->next_index(), std::move(*base)};
}

std::expected<void, CatalogueError> PendingCatalogue::resume(const quarn_protocol::CatalogueChunk& header) {
    // The carried state is taken out even when the header resumes nothing, so it serves one
    // attempt at most.
    std::optional<CarriedCatalogue> taken = std::exchange(partial, std::nullopt);
    if (!header.resume_basis)
        return {};
    if (!taken)
        return std::unexpected(CatalogueError{CatalogueError::ResumesUnknown{}});
    auto merged = resume_base(taken->ledger, &taken->base, taken->processed_chunks, *header.resume_basis);
    if (!merged)
        return std::unexpected(std::move(merged.error()));
    digests = std::move(*merged);
    return {};
}

} // namespace quarn_client::net
