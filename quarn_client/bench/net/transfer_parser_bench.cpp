// A 64 MiB transfer of dense terrain bricks pushed through the parser in 64 KiB pieces, and a
// world of 64 MiB of dense bricks received over loopback QUIC from the test server as a world
// version 2 bulk baseline, verified and installed.

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <fstream>
#include <random>
#include <string>

#include <quarn_client/net/baseline_receive.hpp>
#include <quarn_client/net/control_reader.hpp>
#include <quarn_client/net/transfer_parser.hpp>
#include <quarn_core/zstd.hpp>

#include "../../tests/net/loopback_link.hpp"
#include "../../tests/net/transfer_fixture.hpp"

namespace {

namespace qp = quarn_protocol;
using namespace quarn_client::net::testing;

// Resident and peak resident memory of this process, from /proc/self/status (bytes).
std::uint64_t status_bytes(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0)
            return std::stoull(line.substr(std::string(key).size())) * 1024;
    return 0;
}
// CPU time of every thread of this process so far (seconds).
double process_cpu_seconds() {
    rusage use{};
    getrusage(RUSAGE_SELF, &use);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(use.ru_utime) + seconds(use.ru_stime);
}

// Starts a new peak: the peak resident size becomes the current one.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A stream of one terrain volume of 1024 dense bricks (64 MiB of cells) in 16 segments, each
// cell drawn by `cell` from a generator seeded with `seed`, and its chained hash.
struct DenseWorld {
    std::vector<std::uint8_t> bytes;
    quarn_core::Hash32 chained{};
    std::uint64_t decoded_bytes = 0;
};

template <typename Cell>
DenseWorld dense_world(std::uint16_t segment_schema, std::uint64_t seed, Cell cell) {
    constexpr std::uint32_t kBricks = 1024;
    constexpr std::uint32_t kPerSegment = 64;
    constexpr std::uint32_t kSegments = kBricks / kPerSegment;
    std::mt19937_64 rng(seed);
    DenseWorld out;
    qp::BaselineManifest manifest{segment_schema, kSegments, 1, kBricks, std::uint64_t{kBricks} * qp::kDenseBrickCost,
                                  static_cast<std::uint32_t>(kPerSegment * qp::kDenseBrickCost)};
    const auto manifest_body = body_of(manifest);
    out.bytes = frame(0, manifest_body);
    std::vector<quarn_core::Hash32> hashes;
    for (std::uint32_t s = 0; s < kSegments; ++s) {
        qp::VolumeRange range{1, std::nullopt, s * kPerSegment, {}, s + 1 == kSegments};
        if (s == 0)
            range.header = qp::VolumeHeader{0, qp::VolumeOwner::terrain(), std::nullopt};
        for (std::uint32_t b = 0; b < kPerSegment; ++b) {
            const std::uint32_t i = s * kPerSegment + b;
            std::vector<quarn_voxel::MaterialId> cells(qp::kDenseCells);
            for (auto& c : cells)
                c = cell(rng);
            range.bricks.push_back({quarn_voxel::BrickCoord{i % 16, (i / 16) % 8, i / 128}, 1, false,
                                    qp::BrickPayload{qp::BrickPayload::Dense{std::move(cells)}}});
        }
        quarn_core::Hash32 h;
        const auto f = frame(1, segment_body(qp::BaselineSegment{s, {std::move(range)}}, &h));
        hashes.push_back(h);
        out.bytes.insert(out.bytes.end(), f.begin(), f.end());
    }
    out.chained = qp::baseline_chain_hash(manifest_body, hashes);
    out.decoded_bytes = std::uint64_t{kBricks} * qp::kDenseCells * sizeof(quarn_voxel::MaterialId);
    return out;
}

// Random cells, so the segments do not shrink under compression.
const DenseWorld& big_stream() {
    static const DenseWorld s =
        dense_world(3, 7, [](std::mt19937_64& rng) { return static_cast<quarn_voxel::MaterialId>(rng()); });
    return s;
}

void BM_transfer_parser_64mib(benchmark::State& state) {
    const DenseWorld& s = big_stream();
    constexpr std::size_t kPiece = 64 * 1024;
    std::uint64_t peak_buffered = 0;
    std::uint64_t peak_rss = 0;
    // Taken once, before the first run: later runs count the cell blocks earlier ones left pooled.
    static const std::uint64_t start_rss = status_bytes("VmRSS:");
    const double cpu_start = process_cpu_seconds();
    for (auto _ : state) {
        reset_peak_rss();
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
        if (done->chained_hash != s.chained) {
            state.SkipWithError("wrong chained hash");
            return;
        }
        peak_buffered = done->peak_buffered;
        peak_rss = std::max(peak_rss, status_bytes("VmHWM:"));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.bytes.size()));
    state.counters["peak_buffered_MiB"] = static_cast<double>(peak_buffered) / (1 << 20);
    state.counters["staged_MiB"] = static_cast<double>(s.decoded_bytes) / (1 << 20);
    // All threads' CPU time per run (the decompressing, hashing and decoding helpers included):
    // on a loaded machine the wall time stretches, this does not.
    state.counters["cpu_ms_all_threads"] =
        (process_cpu_seconds() - cpu_start) * 1e3 / static_cast<double>(std::max<std::int64_t>(1, state.iterations()));
    // Peak resident memory above what the process held before the first run, idle pooled cell
    // blocks included.
    state.counters["peak_rss_over_start_MiB"] = static_cast<double>(peak_rss - std::min(peak_rss, start_rss)) / (1 << 20);
}
BENCHMARK(BM_transfer_parser_64mib)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);

// The floor under the parser: the same stream's segment bodies decompressed one after another on
// one thread into one reused buffer, with nothing hashed, decoded or staged.
void BM_transfer_parser_64mib_zstd_only(benchmark::State& state) {
    const DenseWorld& s = big_stream();
    std::vector<std::span<const std::uint8_t>> compressed;
    for (std::size_t at = 0; at + 5 <= s.bytes.size();) {
        const std::size_t length = std::size_t{s.bytes[at + 1]} | std::size_t{s.bytes[at + 2]} << 8 |
                                   std::size_t{s.bytes[at + 3]} << 16 | std::size_t{s.bytes[at + 4]} << 24;
        if (s.bytes[at] == 1)
            compressed.push_back(std::span(s.bytes).subspan(at + 5 + 32, length - 32));
        at += 5 + length;
    }
    std::vector<std::uint8_t> raw;
    for (auto _ : state) {
        for (const auto body : compressed)
            if (!quarn_core::zstd_decompress_bounded_into(raw, body, std::size_t{64} << 20)) {
                state.SkipWithError("zstd failed");
                return;
            }
        benchmark::DoNotOptimize(raw.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.bytes.size()));
}
BENCHMARK(BM_transfer_parser_64mib_zstd_only)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);

// A world version 2 stream whose cells take two varint bytes and compress to well under the
// version's 64 MiB cap, cut into bulk parts of the largest payload, as the world server cuts them.
struct BulkWorld {
    DenseWorld world;
    std::vector<std::vector<std::uint8_t>> parts;
};

const BulkWorld& bulk_world() {
    static const BulkWorld w = [] {
        constexpr std::uint64_t kTransfer = 77;
        BulkWorld out;
        out.world = dense_world(2, 11, [](std::mt19937_64& rng) {
            return static_cast<quarn_voxel::MaterialId>(128 + rng() % 1024);
        });
        const std::vector<std::uint8_t>& bytes = out.world.bytes;
        constexpr std::size_t kPart = qp::kBaselinePartPayloadLimit;
        for (std::size_t at = 0, i = 0; at < bytes.size(); at += kPart, ++i) {
            const std::size_t n = std::min(kPart, bytes.size() - at);
            out.parts.push_back(quarn_testsupport::baseline_part_frame(
                kTransfer, static_cast<std::uint32_t>(i), {bytes.begin() + at, bytes.begin() + at + n}));
        }
        return out;
    }();
    return w;
}

void BM_bulk_baseline_receive_64mib(benchmark::State& state) {
    using namespace quarn_client::net;
    const BulkWorld& w = bulk_world();
    if (w.world.bytes.size() > 67'108'864) {
        state.SkipWithError("the stream is over the world version 2 cap");
        return;
    }
    auto server = quarn_testsupport::TestServer::start();
    quarn_client_test::LoopbackClient client;
    auto conn = client.join(*server);
    auto peer = server->next_peer();
    auto link = start_control_reader(client.rt.executor(), conn);
    const auto next_ack = [&]() -> std::optional<qp::BaselineAck> {
        for (;;) {
            auto env = peer->next_envelope(std::chrono::seconds(20));
            if (!env)
                return std::nullopt;
            if (auto* inner = std::get_if<quarn_net::ControlEnvelope::InnerRecord>(&env->value))
                if (auto* ack = std::get_if<qp::BaselineAck>(&inner->record))
                    return *ack;
        }
    };
    qp::BaselineBegin begin;
    begin.transfer_id = 77;
    begin.tick = 900;
    begin.end_stamp = 5;
    begin.world_version = 2;
    begin.total_bytes = w.world.bytes.size();
    begin.part_count = static_cast<std::uint32_t>(w.parts.size());
    std::uint64_t peak_rss = 0;
    // Taken once, before the first run: later runs count the cell blocks earlier ones left pooled.
    static const std::uint64_t start_rss = status_bytes("VmRSS:");
    for (auto _ : state) {
        state.PauseTiming();
        auto replica = std::make_unique<SharedReplica>(quarn_client::Replica::create());
        SessionCounters counters;
        PendingCatalogueSlot pending;
        // The server's copy of the parts: it holds them until written, in this same process.
        auto parts = w.parts;
        reset_peak_rss();
        state.ResumeTiming();
        auto done = client.rt.spawn(wait_for_baseline({std::chrono::steady_clock::now(), link.get(), replica.get(),
                                                       &counters, qp::streamed_capability(), &pending, 256ull << 20}));
        if (!next_ack()) {
            state.SkipWithError("no baseline request");
            return;
        }
        peer->send_record(begin);
        peer->open_bulk(std::move(parts));
        peer->send_record(qp::BaselineEnd{77, w.world.chained, 5});
        auto result = done.get();
        if (!result) {
            state.SkipWithError(result.error().message().c_str());
            return;
        }
        peak_rss = std::max(peak_rss, status_bytes("VmHWM:"));
        state.PauseTiming();
        (void)next_ack();
        replica.reset();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * w.world.bytes.size()));
    state.counters["compressed_MiB"] = static_cast<double>(w.world.bytes.size()) / (1 << 20);
    state.counters["decoded_MiB"] = static_cast<double>(w.world.decoded_bytes) / (1 << 20);
    // The test server runs in this process: its copy of the parts and its send queue count here.
    state.counters["peak_rss_over_start_MiB"] = static_cast<double>(peak_rss - std::min(peak_rss, start_rss)) / (1 << 20);
    conn->close("benchmark complete");
    client.rt.run(conn->closed());
}
BENCHMARK(BM_bulk_baseline_receive_64mib)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)->Repetitions(5);

} // namespace
