/*
 * Checks how a terrain catalogue is put together from chunks and how an interrupted one is
 * resumed. One test stream is cut into chunks and fed to an assembly in and out of order, and each
 * outcome is flattened to a string, so a test can state the exact refusal text or the word
 * complete or incomplete. The later tests take what an assembly has recorded, its ledger of
 * segments and its count of processed chunks, and check what a second catalogue may build on. An
 * assembly is stateful, so the calls within a test depend on their order.
 */
#include <quarn_client/net/catalogue_assembly.hpp>

#include <gtest/gtest.h>

#include "transfer_fixture.hpp"

namespace qn = quarn_client::net;
namespace qp = quarn_protocol;
using namespace quarn_client::net::testing;

namespace {

struct Catalogue {
    TestStream stream;
    std::vector<qp::CatalogueChunk> chunks;
};

// A digest-only terrain catalogue cut into `pieces` chunks.
Catalogue catalogue(std::uint32_t pieces) {
    Catalogue c{make_stream({{digest_brick(0, 1, 5), digest_brick(1, 2, 0)}, {digest_brick(2, 3, 9)}}), {}};
    const auto hash = chained(c.stream);
    const std::size_t n = c.stream.bytes.size();
    for (std::uint32_t i = 0; i < pieces; ++i) {
        qp::CatalogueChunk chunk;
        chunk.transfer = 77;
        chunk.index = i;
        chunk.count = pieces;
        std::copy(hash.begin(), hash.end(), chunk.catalogue_hash.begin());
        // Both ends use the same formula, so a chunk ends where the next begins and the last one
        // ends at n: 100 bytes in 3 pieces are cut at 0, 33, 66 and 100.
        chunk.payload.assign(c.stream.bytes.begin() + static_cast<std::ptrdiff_t>(n * i / pieces),
                             c.stream.bytes.begin() + static_cast<std::ptrdiff_t>(n * (i + 1) / pieces));
        c.chunks.push_back(chunk);
    }
    return c;
}

std::string failure(const qn::CatalogueChunkOutcome& o) {
    if (const auto* f = std::get_if<qn::CatalogueChunkOutcome::Failed>(&o.value))
        return f->error.message();
    return std::holds_alternative<qn::CatalogueChunkOutcome::Complete>(o.value) ? "complete" : "incomplete";
}

TEST(CatalogueAssembly, SingleChunkCompletes) {
    const Catalogue c = catalogue(1);
    qn::CatalogueAssembly a(77, 5);
    const auto out = a.accept_chunk(c.chunks[0]);
    ASSERT_EQ(failure(out), "complete");
    const auto& done = std::get<qn::CatalogueChunkOutcome::Complete>(out.value).catalogue;
    EXPECT_EQ(done.staged.staged_bricks, 3u);
    EXPECT_EQ(done.staged.tick, 5u);
    // The ledger has one entry per segment of the stream, here a segment of two bricks and one of
    // a single brick.
    ASSERT_EQ(a.ledger().size(), 2u);
    EXPECT_EQ(a.ledger()[0].records.size(), 2u);

    // A further chunk in sequence with the same header finds the parser taken.
    auto more = c.chunks[0];
    more.index = 1;
    more.count = 2;
    EXPECT_EQ(failure(a.accept_chunk(more)), "catalogue already completed");
}

TEST(CatalogueAssembly, OrderedChecks) {
    const Catalogue c = catalogue(3);
    qn::CatalogueAssembly a(77, 0);

    // Neither refusal moves the assembly on: chunk 0 is still accepted after a foreign transfer
    // and an early index.
    auto foreign = c.chunks[0];
    foreign.transfer = 78;
    EXPECT_EQ(failure(a.accept_chunk(foreign)), "catalogue chunk for transfer 78 while receiving 77");
    EXPECT_EQ(failure(a.accept_chunk(c.chunks[1])), "catalogue chunk 1 arrived where 0 was expected");
    EXPECT_EQ(failure(a.accept_chunk(c.chunks[0])), "incomplete");

    struct Variant {
        const char* name;
        void (*change)(qp::CatalogueChunk&);
    };
    // Each variant changes one header field of an otherwise acceptable chunk 1. A resume basis of
    // 0 differs from an absent one, so it counts as a disagreement too.
    const Variant variants[] = {
        {"declared hash", [](qp::CatalogueChunk& k) { k.catalogue_hash[3] ^= 1; }},
        {"delta flag", [](qp::CatalogueChunk& k) { k.delta = true; }},
        {"world hash presence", [](qp::CatalogueChunk& k) { k.expected_world_hash.emplace(); }},
        {"resume presence", [](qp::CatalogueChunk& k) { k.resume_basis = 0; }},
    };
    for (const auto& v : variants) {
        auto changed = c.chunks[1];
        v.change(changed);
        EXPECT_EQ(failure(a.accept_chunk(changed)), "catalogue chunks disagree on their header") << v.name;
        EXPECT_EQ(a.next_index(), 1u) << v.name;
    }
    // A later chunk count is not part of the header; completion follows the count being accepted.
    auto recount = c.chunks[1];
    recount.count = 4;
    // Chunk 1 of 4 is not the last, so the result is incomplete; chunk 2 then says 3 in all and
    // completes.
    EXPECT_EQ(failure(a.accept_chunk(recount)), "incomplete");
    EXPECT_EQ(failure(a.accept_chunk(c.chunks[1])), "catalogue chunk 1 arrived where 2 was expected");
    EXPECT_EQ(failure(a.accept_chunk(c.chunks[2])), "complete");
}

TEST(CatalogueAssembly, DeclaredHashAndParserFailures) {
    auto c = catalogue(2);
    // All chunks get the same wrong hash, so their headers agree and the mismatch shows only once
    // the last chunk is in.
    for (auto& k : c.chunks)
        k.catalogue_hash[0] ^= 0xff;
    qn::CatalogueAssembly a(77, 0);
    EXPECT_EQ(failure(a.accept_chunk(c.chunks[0])), "incomplete");
    EXPECT_EQ(failure(a.accept_chunk(c.chunks[1])), "the assembled catalogue does not match its declared hash");

    auto bad = catalogue(1).chunks[0];
    bad.payload[0] = 1; // a segment frame before any manifest
    qn::CatalogueAssembly b(77, 0);
    EXPECT_EQ(failure(b.accept_chunk(bad)), "first frame is not the manifest");
    EXPECT_EQ(b.next_index(), 0u);
}

qn::TransferDigestRecord record(std::int64_t x, std::uint64_t revision) {
    return {quarn_voxel::BrickHash{}, quarn_voxel::BrickCoord{x, 0, 0}, revision, 1, false};
}

TEST(CatalogueAssembly, ResumeBase) {
    // Each entry pairs the stream offset where a segment ends with that segment's records.
    // Resuming after 2 chunks keeps segments ending by 65,536, so only the first; after 3 the
    // limit is 98,304, which the second just meets.
    const qn::CatalogueLedger ledger{
        {40'000, {record(1, 1), record(2, 1)}},
        {98'304, {record(2, 2), record(3, 1)}}, // ends exactly at 3 x 32,768
        {120'000, {record(4, 1)}},
    };
    quarn_replica::DigestMap base;
    base[quarn_voxel::BrickCoord{9, 0, 0}] = quarn_voxel::BrickDigest{};

    const auto r0 = qn::PendingCatalogue::resume_base(ledger, &base, 3, 0);
    ASSERT_TRUE(r0);
    EXPECT_EQ(*r0, base);
    const auto r2 = qn::PendingCatalogue::resume_base(ledger, &base, 3, 2);
    ASSERT_TRUE(r2);
    EXPECT_EQ(r2->size(), 3u);
    EXPECT_FALSE(r2->contains(quarn_voxel::BrickCoord{3, 0, 0}));
    const auto r3 = qn::PendingCatalogue::resume_base(ledger, &base, 3, 3);
    ASSERT_TRUE(r3);
    EXPECT_EQ(r3->size(), 4u);
    EXPECT_EQ(r3->at(quarn_voxel::BrickCoord{2, 0, 0}).revision.value, 2u); // the later pair wins
    // The server cannot resume past what was processed, and this is the error reported even though
    // the base map is missing as well.
    EXPECT_EQ(qn::PendingCatalogue::resume_base(ledger, nullptr, 3, 4).error().message(),
              "the server resumed from 4 catalogue chunks but this client processed 3");
}

TEST(CatalogueAssembly, CarryOverAndResume) {
    const Catalogue c = catalogue(2);
    qn::PendingCatalogue previous;
    previous.assembly.emplace(77, 0);
    // Carrying over needs a previous catalogue, at least one processed chunk and a base map; each
    // of the three refusals here lacks one of them.
    EXPECT_FALSE(qn::PendingCatalogue::carry_over(&previous, quarn_replica::DigestMap{})); // no chunk yet
    EXPECT_EQ(failure(previous.assembly->accept_chunk(c.chunks[0])), "incomplete");
    EXPECT_FALSE(qn::PendingCatalogue::carry_over(&previous, std::nullopt));
    EXPECT_FALSE(qn::PendingCatalogue::carry_over(nullptr, quarn_replica::DigestMap{}));
    const auto carried = qn::PendingCatalogue::carry_over(&previous, quarn_replica::DigestMap{});
    ASSERT_TRUE(carried);
    EXPECT_EQ(carried->processed_chunks, 1u);
    EXPECT_EQ(carried->ledger, previous.assembly->ledger());

    qn::PendingCatalogue pending;
    auto resuming = c.chunks[0];
    resuming.delta = true;
    resuming.resume_basis = 1;
    EXPECT_EQ(pending.resume(resuming).error().message(), "a delta catalogue resumes one this client was not receiving");

    pending.partial = carried;
    EXPECT_TRUE(pending.resume(c.chunks[0])); // not resuming: the partial goes silently
    EXPECT_FALSE(pending.partial);
    EXPECT_FALSE(pending.digests);

    pending.partial = carried;
    // Resuming from zero chunks keeps nothing of the ledger, which leaves just the carried base:
    // empty here, but present.
    resuming.resume_basis = 0;
    ASSERT_TRUE(pending.resume(resuming));
    EXPECT_EQ(pending.digests, quarn_replica::DigestMap{});
}

} // namespace
