// A 64 MiB transfer of dense terrain bricks pushed through the parser in 64 KiB pieces, against
// plain zstd decompression of the same segments in the same binary.

#include <benchmark/benchmark.h>

#include <random>

#include <quarn_client/net/transfer_parser.hpp>
#include <quarn_core/zstd.hpp>

#include "../../tests/net/transfer_fixture.hpp"

namespace {

namespace qp = quarn_protocol;
using namespace quarn_client::net::testing;

struct BigStream {
    std::vector<std::uint8_t> bytes;
    std::uint64_t staged_bytes = 0;
};

// Random cells, so the segments do not shrink under compression.
const BigStream& big_stream() {
    static const BigStream s = [] {
        constexpr std::uint32_t kBricks = 1024; // 1024 x 64 KiB of cells = 64 MiB
        constexpr std::uint32_t kPerSegment = 64;
        constexpr std::uint32_t kSegments = kBricks / kPerSegment;
        std::mt19937_64 rng(7);
        BigStream out;
        qp::BaselineManifest manifest{3, kSegments, 1, kBricks, std::uint64_t{kBricks} * qp::kDenseBrickCost,
                                      static_cast<std::uint32_t>(kPerSegment * qp::kDenseBrickCost)};
        out.bytes = frame(0, body_of(manifest));
        for (std::uint32_t s = 0; s < kSegments; ++s) {
            qp::VolumeRange range{1, std::nullopt, s * kPerSegment, {}, s + 1 == kSegments};
            if (s == 0)
                range.header = qp::VolumeHeader{0, qp::VolumeOwner::terrain(), std::nullopt};
            for (std::uint32_t b = 0; b < kPerSegment; ++b) {
                const std::uint32_t i = s * kPerSegment + b;
                qp::BrickPayload::Dense dense;
                dense.cells.resize(qp::kDenseCells);
                std::vector<std::uint16_t> cells(qp::kDenseCells);
                for (auto& c : cells)
                    c = static_cast<std::uint16_t>(rng());
                for (std::size_t k = 0; k < cells.size(); ++k)
                    dense.cells[k] = cells[k];
                range.bricks.push_back({quarn_voxel::BrickCoord{i % 16, (i / 16) % 8, i / 128}, 1, false,
                                        qp::BrickPayload{std::move(dense)}});
            }
            quarn_core::Hash32 h;
            const auto f = frame(1, segment_body(qp::BaselineSegment{s, {std::move(range)}}, &h));
            out.bytes.insert(out.bytes.end(), f.begin(), f.end());
        }
        out.staged_bytes = std::uint64_t{kBricks} * qp::kDenseCells * 2;
        return out;
    }();
    return s;
}

void BM_transfer_parser_64mib(benchmark::State& state) {
    const BigStream& s = big_stream();
    constexpr std::size_t kPiece = 64 * 1024;
    std::uint64_t peak_buffered = 0;
    for (auto _ : state) {
        quarn_client::net::TransferParser parser({.compressed_cap = s.bytes.size()});
        for (std::size_t at = 0; at < s.bytes.size(); at += kPiece) {
            const auto piece = std::span(s.bytes).subspan(at, std::min(kPiece, s.bytes.size() - at));
            if (!parser.push(piece)) {
                state.SkipWithError("push failed");
                return;
            }
        }
        auto done = std::move(parser).finish();
        if (!done) {
            state.SkipWithError(done.error().c_str());
            return;
        }
        peak_buffered = done->peak_buffered;
        benchmark::DoNotOptimize(done->chained_hash);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.bytes.size()));
    state.counters["peak_buffered_MiB"] = static_cast<double>(peak_buffered) / (1 << 20);
    state.counters["staged_MiB"] = static_cast<double>(s.staged_bytes) / (1 << 20);
}
BENCHMARK(BM_transfer_parser_64mib)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);

} // namespace
