// Record codec throughput: a full control record of mixed topology operations, and one input
// frame datagram, against a plain copy of the same bytes as the baseline.

// GCC 12 reports a false maybe-uninitialized inside vector growth of variants holding vectors.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <cstring>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include <quarn_protocol/input_records.hpp>
#include <quarn_protocol/topology_transaction.hpp>

namespace quarn_protocol {
namespace {

// Mostly brushes and cell runs, as edits produce them, with touched bricks, a split group and
// a few small inline blobs; grown until the record nearly fills the 64 KiB control cap.
TopologyTransaction mixed_transaction() {
    std::mt19937_64 rng(42);
    auto coord = [&] { return static_cast<std::int64_t>(rng() % 200000) - 100000; };
    TopologyTransaction t;
    t.id = 77;
    t.tick = 123456;
    t.seq = 99;
    t.aux = 3;
    t.dependencies = {70, 71, 72};
    t.ops.push_back(TopologyOp{TopologyOp::BulkSourcePatch{quarn_core::VolumeId{1}, 5}});
    t.ops.push_back(TopologyOp{TopologyOp::BulkSplitBaseline{quarn_core::VolumeId{1}, quarn_core::VolumeId{40}, 900, 5}});
    t.ops.push_back(TopologyOp{TopologyOp::SplitChild{quarn_core::VolumeId{1}, quarn_core::VolumeId{41}, 901}});
    for (int i = 0; i < 4; ++i) {
        TopologyOp::SourcePatch patch;
        patch.blob.assign(200, 7);
        t.ops.emplace_back().value = std::move(patch);
    }
    // Grow in steps and measure now and then; trim back to the last size that fits.
    auto fits = [&] { return *encoded_body_size(t) + 4 <= 65536 - 64; };
    for (std::size_t i = 0; fits(); ++i) {
        for (std::size_t step = 0; step < 64; ++step, ++i) {
            switch (i % 4) {
            case 0:
                t.ops.push_back(TopologyOp{TopologyOp::Brush{quarn_core::VolumeId{1},
                                                             {coord() * 256, coord() * 256, coord() * 256},
                                                             static_cast<std::int64_t>(rng() % 65537),
                                                             static_cast<std::uint16_t>(rng() % 300)}});
                break;
            case 1: {
                TopologyOp::CellRun run;
                run.volume.value = 1 + rng() % 50;
                run.start = {coord(), coord() % 512, coord()};
                run.len = static_cast<std::uint32_t>(1 + rng() % 64);
                run.material = static_cast<std::uint16_t>(rng() % 300);
                t.ops.push_back(TopologyOp{run});
                break;
            }
            default: {
                BrickRevision b{quarn_core::VolumeId{1}, {coord() >> 5, coord() >> 9, coord() >> 5},
                                quarn_voxel::Revision{rng() % 1000000}};
                if (i % 4 == 2)
                    t.before.push_back(b);
                else
                    t.after.push_back(b);
                break;
            }
            }
        }
    }
    while (!fits()) {
        if (t.before.size() > t.ops.size() / 2)
            t.before.pop_back();
        else if (t.after.size() > t.ops.size() / 2)
            t.after.pop_back();
        else
            t.ops.pop_back();
    }
    t.result_hashes.push_back({quarn_core::VolumeId{1}, {}});
    return t;
}

void BM_decode_topology_transaction_64k(benchmark::State& state) {
    const TopologyTransaction tx = mixed_transaction();
    const std::vector<std::uint8_t> frame = *encode_record(tx, kControlRecordCap);
    for (auto _ : state) {
        auto decoded = decode_record<TopologyTransaction>(frame, kControlRecordCap);
        benchmark::DoNotOptimize(decoded);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
    state.counters["ops"] = static_cast<double>(tx.ops.size());
    state.counters["frame_bytes"] = static_cast<double>(frame.size());
}
BENCHMARK(BM_decode_topology_transaction_64k);

void BM_encode_topology_transaction_64k(benchmark::State& state) {
    const TopologyTransaction tx = mixed_transaction();
    std::vector<std::uint8_t> out;
    out.reserve(kControlRecordCap);
    for (auto _ : state) {
        auto r = encode_record_into(tx, kControlRecordCap, kControlRecordName, out);
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_encode_topology_transaction_64k);

// Baseline in the same binary: copying the frame's bytes.
void BM_memcpy_64k(benchmark::State& state) {
    std::vector<std::uint8_t> src(65472, 3), dst(65472);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), src.size());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * src.size()));
}
BENCHMARK(BM_memcpy_64k);

void BM_input_frame_round_trip(benchmark::State& state) {
    InputFrame f;
    f.session_id = 0x1234567;
    f.entity = 42;
    f.seq = 100000;
    f.tick = 99990;
    f.movement = {0.5f, 0.0f, -1.0f};
    f.view_dir = {0.0f, 0.0f, -1.0f};
    f.buttons = kButtonSprint;
    for (int i = 0; i < 3; ++i)
        f.recent.push_back({f.seq - 3 + i, f.tick - 3 + i, f.movement, f.view_dir, 0});
    std::vector<std::uint8_t> out;
    out.reserve(kDatagramCap);
    // A receiver decodes every datagram into the same frame.
    InputFrame back;
    for (auto _ : state) {
        f.seq++;
        auto r = encode_input_frame_datagram(f, out);
        benchmark::DoNotOptimize(r);
        auto d = decode_input_frame_datagram(out, back);
        benchmark::DoNotOptimize(d);
        benchmark::DoNotOptimize(back);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_input_frame_round_trip);

} // namespace
} // namespace quarn_protocol
