// Parsing a 16 MiB asset with zstd chunks, beside plain zstd decompression of the same chunks.
#include <quarn_asset/asset.hpp>

#include <random>

#include <benchmark/benchmark.h>
#include <zstd.h>

#include "qnvx_writer.hpp"

using namespace qnvx_test;

namespace {

// Rows of runs over eight parts, with gaps and mixed materials as authored models have.
std::vector<Chunk> big_asset_chunks() {
    // The fixed seed gives the same runs every time, so timings of different builds compare the
    // same asset.
    std::mt19937 rng(7);
    std::vector<PartRec> parts{PartRec{}};
    for (std::uint32_t id = 2; id <= 8; ++id) parts.push_back(PartRec{id, 1, "p" + std::to_string(id)});
    Out runs;
    std::uint32_t count = 0;
    // One VOXL run record takes 24 bytes (part 4, start 12, length 4, material 2, tint 2), so 16
    // MiB holds 699050 of them. The loops below can make 8 * 512 * 64 * 3 = 786432, so the target
    // is reached within part 8.
    const std::uint32_t target = (16u << 20) / 24;
    // Encoding 0, then a placeholder count that is patched once the runs are written.
    runs.u8(0).u32(0);
    for (std::uint32_t part = 1; part <= 8 && count < target; ++part) {
        for (std::int32_t z = 0; z < 512 && count < target; ++z) {
            for (std::int32_t y = 0; y < 64 && count < target; ++y) {
                std::int32_t x = -64 + std::int32_t(rng() % 8);
                for (int k = 0; k < 3 && count < target; ++k) {
                    const std::uint32_t len = 1 + rng() % 12;
                    // Materials 1 to 4 and tints 0 to 2 must stay within the four MTRL keys and
                    // two PALT colours below, or validation refuses the asset.
                    run_bytes(runs, Run{part, x, y, z, len, std::uint16_t(1 + rng() % 4), std::uint16_t(rng() % 3)});
                    // The extra 1 leaves at least one empty cell, so runs stay sorted and neither
                    // overlap nor need merging: a run at -64 of length 5 ends at -60, and the next
                    // starts at -58 or later.
                    x += std::int32_t(len) + 1 + std::int32_t(rng() % 6);
                    ++count;
                }
            }
        }
    }
    // Bytes 1 to 4 follow the encoding byte, low byte first: 699050 becomes AA AA 0A 00.
    for (int i = 0; i < 4; ++i) runs.b[1 + i] = std::uint8_t(count >> (8 * i));
    std::vector<Chunk> chunks{
        Chunk{"META", meta()},
        Chunk{"MTRL", mtrl({"bark", "fur", "leaf", "stone"}), 1},
        Chunk{"PALT", palt({{10, 20, 30}, {200, 100, 0}}), 1},
        Chunk{"PART", part(parts), 1},
        Chunk{"VOXL", runs.b, 1},
    };
    return chunks;
}

const Bytes& big_asset() {
    // Built on the first call and shared by both benchmarks, which fetch it before their timed
    // loops.
    static const Bytes bytes = [] {
        File f;
        f.chunks = big_asset_chunks();
        return write(f);
    }();
    return bytes;
}

void BM_asset_parse(benchmark::State& state) {
    const Bytes& bytes = big_asset();
    for (auto _ : state) {
        auto asset = quarn_asset::Asset::parse(bytes);
        if (!asset) state.SkipWithError(asset.error().message().c_str());
        benchmark::DoNotOptimize(asset);
    }
    // The rate counts stored file bytes, not decoded ones, in both benchmarks, so their figures
    // compare directly.
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(bytes.size()));
    state.counters["decoded_MiB"] = 16;
}

// Walks the same file's frames and only decompresses the zstd payloads into reused buffers.
void BM_zstd_decompress_asset_chunks(benchmark::State& state) {
    const Bytes& bytes = big_asset();
    ZSTD_DCtx* ctx = ZSTD_createDCtx();
    // Kept outside the loop so that resize allocates only in the first pass; i restarts at 0 and
    // gives each chunk the same buffer again.
    std::vector<std::vector<std::uint8_t>> outs(8);
    for (auto _ : state) {
        // Chunk frames start after the 12-byte file header.
        std::size_t pos = 12, i = 0;
        while (pos < bytes.size()) {
            auto u32 = [&](std::size_t at) {
                return std::uint32_t(bytes[at]) | std::uint32_t(bytes[at + 1]) << 8 | std::uint32_t(bytes[at + 2]) << 16 |
                       std::uint32_t(bytes[at + 3]) << 24;
            };
            const std::uint8_t codec = bytes[pos + 4];
            const std::uint32_t stored = u32(pos + 8), raw = u32(pos + 12);
            if (codec == 1) {
                auto& out = outs[i++];
                out.resize(raw);
                const std::size_t n = ZSTD_decompressDCtx(ctx, out.data(), out.size(), bytes.data() + pos + 16, stored);
                if (ZSTD_isError(n) || n != raw) state.SkipWithError("zstd");
                benchmark::DoNotOptimize(out.data());
            }
            // Raw chunks are stepped over too: 16 bytes of frame header, then the stored length,
            // not the decoded one.
            pos += 16 + stored;
        }
    }
    ZSTD_freeDCtx(ctx);
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(bytes.size()));
}

} // namespace

BENCHMARK(BM_asset_parse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_zstd_decompress_asset_chunks)->Unit(benchmark::kMillisecond);
