// Topology digests after a one-brick edit against from-scratch digests, and baseline segment
// decoding against plain zstd decompression of the same bytes.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include <quarn_core/blake3.hpp>
#include <quarn_core/expect.hpp>
#include <quarn_core/splitmix.hpp>
#include <quarn_core/zstd.hpp>
#include <quarn_protocol/baseline.hpp>
#include <quarn_protocol/canonical.hpp>
#include <quarn_voxel/brick.hpp>
#include <quarn_voxel/residency.hpp>
#include <quarn_voxel/volume.hpp>

namespace {

using quarn_voxel::Brick;
using quarn_voxel::BrickCoord;
using quarn_voxel::kBrickCells;
using quarn_voxel::MaterialId;

using quarn_core::splitmix;

// Rolling ground through the brick: stone under dirt under grass, air above, a sprinkle of ores.
void terrain_cells(std::uint64_t seed, std::vector<MaterialId>& cells) {
    cells.resize(kBrickCells);
    for (std::uint32_t z = 0; z < 32; ++z) {
        for (std::uint32_t x = 0; x < 32; ++x) {
            const std::uint64_t n = splitmix(seed * 1031 + (x >> 2) * 37 + (z >> 2));
            const std::uint32_t height = 8 + static_cast<std::uint32_t>((x + z + (n & 7)) % 16);
            for (std::uint32_t y = 0; y < 32; ++y) {
                MaterialId m = quarn_voxel::kAir;
                if (y + 4 < height)
                    m = 1; // stone
                else if (y + 1 < height)
                    m = 2; // dirt
                else if (y < height)
                    m = 3; // grass
                if (m == 1) {
                    const std::uint64_t r = splitmix(seed ^ (x + 32 * y + 1024 * z));
                    if ((r & 31) == 0)
                        m = static_cast<MaterialId>(4 + ((r >> 5) % 4)); // ores 4..7
                }
                cells[x + 32 * y + 1024 * z] = m;
            }
        }
    }
}

// 16 x 16 x 16 bricks (eight chunks), every brick holding terrain; one in four stored dense,
// the rest as palettes.
quarn_voxel::Volume terrain_volume() {
    quarn_voxel::Volume volume(quarn_core::VolumeId{1});
    std::vector<MaterialId> cells;
    std::uint64_t seed = 0;
    for (std::int64_t z = 0; z < 16; ++z)
        for (std::int64_t y = 0; y < 16; ++y)
            for (std::int64_t x = 0; x < 16; ++x) {
                terrain_cells(++seed, cells);
                Brick brick = Brick::from_cells(cells, quarn_voxel::Revision{seed}, false, seed % 4 != 0);
                QUARN_EXPECT(volume.insert_brick({x, y, z}, std::move(brick)).has_value(), "bench brick inserts");
            }
    return volume;
}

void BM_topology_digest_incremental(benchmark::State& state) {
    auto volume = terrain_volume();
    const quarn_voxel::RetainedDigests retained;
    quarn_protocol::ChunkDigestMemo memo;
    benchmark::DoNotOptimize(quarn_protocol::topology_digest(memo, volume, retained, std::nullopt));
    std::uint64_t step = 0;
    for (auto _ : state) {
        // The edit is the caller's work (a palette brick rebuilds its palette): only the digest
        // after it is timed, as the full digest times only the digest.
        state.PauseTiming();
        ++step;
        const BrickCoord coord{static_cast<std::int64_t>(step % 16), static_cast<std::int64_t>((step / 16) % 16),
                               static_cast<std::int64_t>((step / 256) % 16)};
        Brick brick = **volume.brick(coord);
        brick.set_cell_at_index(static_cast<std::uint32_t>(step % kBrickCells), static_cast<MaterialId>(8 + step % 2));
        brick.set_revision(quarn_voxel::Revision{brick.revision().value + 1});
        benchmark::DoNotOptimize(volume.insert_brick(coord, std::move(brick)));
        state.ResumeTiming();
        auto digest = quarn_protocol::topology_digest(memo, volume, retained, std::nullopt);
        benchmark::DoNotOptimize(digest);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    state.counters["chunks_rehashed_per_digest"] =
        static_cast<double>(memo.computed()) / static_cast<double>(state.iterations() + 1);
}
BENCHMARK(BM_topology_digest_incremental)->Unit(benchmark::kMicrosecond);

void BM_topology_digest_full(benchmark::State& state) {
    auto volume = terrain_volume();
    const quarn_voxel::RetainedDigests retained;
    const auto coords = volume.brick_coords();
    for (auto _ : state) {
        // A server without caches: every brick hashed anew. Toggling the flag twice gives each
        // brick a fresh cache while keeping its cells.
        state.PauseTiming();
        for (const auto& coord : coords) {
            Brick brick = **volume.brick(coord);
            brick.set_modified_air(true);
            brick.set_modified_air(false);
            (void)volume.insert_brick(coord, std::move(brick));
        }
        state.ResumeTiming();
        quarn_protocol::ChunkDigestMemo memo;
        auto digest = quarn_protocol::topology_digest(memo, volume, retained, std::nullopt);
        benchmark::DoNotOptimize(digest);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_topology_digest_full)->Unit(benchmark::kMicrosecond);

// One 32 MiB-budget segment of one terrain volume: 500 dense terrain bricks and 500 uniform ones
// (stone below, air above), interleaved as a column walk meets them.
struct SegmentFixture {
    quarn_protocol::BaselineManifest manifest;
    std::vector<std::uint8_t> body; // hash, then the zstd stream
    std::size_t raw_size = 0;

    SegmentFixture() {
        quarn_protocol::VolumeRange range;
        range.volume_id = 1;
        range.header = quarn_protocol::VolumeHeader{0, quarn_protocol::VolumeOwner::terrain(), std::nullopt};
        range.closes_volume = true;
        std::vector<MaterialId> cells;
        for (std::int64_t i = 0; i < 1000; ++i) {
            quarn_protocol::BaselineBrick brick;
            brick.coord = {i % 10, (i / 10) % 10, i / 100};
            brick.revision = static_cast<std::uint64_t>(i + 1);
            if (i % 2 == 0) {
                terrain_cells(static_cast<std::uint64_t>(i), cells);
                brick.payload.value = quarn_protocol::BrickPayload::Dense{cells};
            } else {
                brick.payload.value = quarn_protocol::BrickPayload::Uniform{static_cast<MaterialId>(i % 4 == 1 ? 1 : 0)};
            }
            range.bricks.push_back(std::move(brick));
        }
        quarn_protocol::BaselineSegment segment{0, {std::move(range)}};
        auto size = quarn_protocol::BodyWriter::size_pass();
        segment.encode_body(size);
        std::vector<std::uint8_t> raw(size.size());
        quarn_protocol::BodyWriter w(raw);
        segment.encode_body(w);
        QUARN_EXPECT(w.ok(), "bench segment encodes");
        raw_size = raw.size();
        const auto hash = quarn_core::blake3(raw);
        body.assign(hash.begin(), hash.end());
        quarn_core::zstd_compress_into(body, raw, 3);

        manifest.segment_schema = 3;
        manifest.segment_count = 1;
        manifest.volume_count = 1;
        manifest.brick_count = 1000;
        manifest.declared_bytes = raw_size;
        manifest.segment_budget = quarn_protocol::kMaxSegmentBudget;
    }
};

const SegmentFixture& segment_fixture() {
    static const SegmentFixture fixture;
    return fixture;
}

// Both benchmarks below treat the decompressed bytes as a caller decoding segment after segment
// does: into a buffer kept from the call before, sized by what the frame declares, its pages
// already mapped (the decoder takes one from its pool; the reference keeps one vector). Neither
// reserves more than the segment needs, and one untimed call before the loop maps the pages, so
// neither pays first touches in its timing.

// The whole decode of one 16 MiB segment from its compressed body: zstd, the BLAKE3 check, the
// body decode into bricks (its hashing and decoding run on a helper behind the decompression),
// the budget checks, and dropping the decoded segment.
void BM_decode_baseline_segment(benchmark::State& state) {
    const auto& f = segment_fixture();
    benchmark::DoNotOptimize(quarn_protocol::decode_baseline_segment(f.body, f.manifest));
    for (auto _ : state) {
        auto decoded = quarn_protocol::decode_baseline_segment(f.body, f.manifest);
        if (!decoded)
            state.SkipWithError(decoded.error().message().c_str());
        benchmark::DoNotOptimize(decoded);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.raw_size));
    state.counters["compressed_bytes"] = static_cast<double>(f.body.size());
    state.counters["raw_bytes"] = static_cast<double>(f.raw_size);
}
BENCHMARK(BM_decode_baseline_segment)->Unit(benchmark::kMillisecond);

// Plain zstd decompression of the same compressed bytes on one thread, with the cap check the
// segment decode applies: the floor under the decode above.
void BM_zstd_decompress_same_segment(benchmark::State& state) {
    const auto& f = segment_fixture();
    const std::span<const std::uint8_t> compressed = std::span(f.body).subspan(32);
    std::vector<std::uint8_t> out;
    (void)quarn_core::zstd_decompress_bounded_into(out, compressed, f.manifest.segment_raw_cap());
    for (auto _ : state) {
        auto r = quarn_core::zstd_decompress_bounded_into(out, compressed, f.manifest.segment_raw_cap());
        if (!r)
            state.SkipWithError(r.error().message().c_str());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.raw_size));
}
BENCHMARK(BM_zstd_decompress_same_segment)->Unit(benchmark::kMillisecond);

// The decode against plain zstd in one process, the two timed alternately on the same bytes (each
// iteration runs both, and which goes first alternates), so both meet the same machine: counter
// ratio is the decode's time over zstd's, speed_vs_zstd its inverse. Figures of two processes
// swung from 0.9 to 1.5 times on a shared machine.
void BM_decode_baseline_segment_vs_zstd(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    const auto& f = segment_fixture();
    const std::span<const std::uint8_t> compressed = std::span(f.body).subspan(32);
    std::vector<std::uint8_t> out;
    benchmark::DoNotOptimize(quarn_protocol::decode_baseline_segment(f.body, f.manifest));
    (void)quarn_core::zstd_decompress_bounded_into(out, compressed, f.manifest.segment_raw_cap());
    Clock::duration decode{};
    Clock::duration zstd{};
    bool decode_first = true;
    const auto time_decode = [&] {
        const auto start = Clock::now();
        {
            // Dropped inside the timing, as in the decode benchmark above.
            auto decoded = quarn_protocol::decode_baseline_segment(f.body, f.manifest);
            if (!decoded)
                state.SkipWithError(decoded.error().message().c_str());
            benchmark::DoNotOptimize(decoded);
        }
        decode += Clock::now() - start;
    };
    const auto time_zstd = [&] {
        const auto start = Clock::now();
        auto r = quarn_core::zstd_decompress_bounded_into(out, compressed, f.manifest.segment_raw_cap());
        if (!r)
            state.SkipWithError(r.error().message().c_str());
        benchmark::DoNotOptimize(out.data());
        zstd += Clock::now() - start;
    };
    for (auto _ : state) {
        if (decode_first) {
            time_decode();
            time_zstd();
        } else {
            time_zstd();
            time_decode();
        }
        decode_first = !decode_first;
    }
    const double decode_s = std::chrono::duration<double>(decode).count();
    const double zstd_s = std::chrono::duration<double>(zstd).count();
    const double n = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["decode_ms"] = decode_s * 1e3 / n;
    state.counters["zstd_ms"] = zstd_s * 1e3 / n;
    state.counters["ratio"] = zstd_s > 0 ? decode_s / zstd_s : 0;
    state.counters["speed_vs_zstd"] = decode_s > 0 ? zstd_s / decode_s : 0;
}
BENCHMARK(BM_decode_baseline_segment_vs_zstd)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

namespace {

// The parts of a segment decode beside decompression: the hash check and the body decode alone.
void BM_blake3_same_segment(benchmark::State& state) {
    const auto& f = segment_fixture();
    std::vector<std::uint8_t> raw;
    (void)quarn_core::zstd_decompress_bounded_into(raw, std::span(f.body).subspan(32), f.manifest.segment_raw_cap());
    for (auto _ : state)
        benchmark::DoNotOptimize(quarn_core::blake3(raw));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.raw_size));
}
BENCHMARK(BM_blake3_same_segment)->Unit(benchmark::kMillisecond);

void BM_segment_body_decode_only(benchmark::State& state) {
    const auto& f = segment_fixture();
    std::vector<std::uint8_t> raw;
    (void)quarn_core::zstd_decompress_bounded_into(raw, std::span(f.body).subspan(32), f.manifest.segment_raw_cap());
    for (auto _ : state) {
        quarn_protocol::BodyReader r(raw);
        auto segment = quarn_protocol::BaselineSegment::decode_body(r);
        benchmark::DoNotOptimize(segment);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.raw_size));
}
BENCHMARK(BM_segment_body_decode_only)->Unit(benchmark::kMillisecond);

} // namespace
