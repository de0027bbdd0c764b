// Speed of the vegetation frame, the cover field and the living step (goals in goals.txt).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include <quarn_core/heap.hpp>
#include <quarn_protocol/encoding.hpp>

#include <quarn_ecology/cover/cover_field.hpp>
#include <quarn_ecology/living/vegetation_state.hpp>
#include <quarn_ecology/living/vegetation_visual.hpp>

#include "../tests/ecology_fixtures.hpp"

namespace {

using namespace quarn_ecology;

// The benchmarks of this executable run on the heap the program sets up at its start: with
// glibc's default trim each decode would fault the pages of the last one in again.
[[maybe_unused]] const bool ecology_bench_heap = (quarn_core::configure_process_heap(), true);

// Class, moisture, temperature, height and water each follow their own formula of x and z, so they
// change at different places. Column (40, 60) gets class 40 / 37 + 60 / 53 = 2. Heights stay in
// 100..159, so the water level of 140 is above the ground in some columns and below it in others.
quarn_worldgen::columns::ArenaColumns bench_varied_columns(std::uint32_t side) {
    auto c = test::flat_columns(side);
    for (std::uint32_t z = 0; z < side; ++z)
        for (std::uint32_t x = 0; x < side; ++x) {
            const std::size_t i = std::size_t{z} * side + x;
            c.classes[i] = static_cast<std::uint8_t>((x / 37 + z / 53) % 13);
            c.moisture[i] = static_cast<std::uint8_t>((x * 7 + z * 3) & 0xFF);
            // Multiplying first matters: z / side alone would be 0 in every row. At side 4096 the
            // largest product, 4095 * 255 = 1,044,225, fits 32 bits, and the last row gets 254.
            c.temperatures[i] = static_cast<std::uint8_t>((z * 255) / side);
            c.heights[i] = static_cast<std::uint16_t>(100 + ((x ^ z) % 60));
            c.water_levels[i] = ((x / 64 + z / 64) % 5 == 0) ? 140 : 0;
        }
    return c;
}

// A field of the given side whose planes change value every few cells, so runs are short.
cover::EncodedCoverField bench_busy_field(std::uint32_t side) {
    cover::EncodedCoverField f;
    f.side = side;
    const std::size_t c = std::size_t{side} * side;
    // The four planes follow one another with no mark between them, so the runs of each must add
    // up to exactly side * side cells.
    for (int plane = 0; plane < 4; ++plane)
        for (std::size_t at = 0; at < c;) {
            // Lengths stay in 1..9, and the cap at c - at ends the last run on the plane's edge.
            // Plane 0 alternates runs of 1 and 8, plane 1 of 2 and 7, so two runs cover nine
            // cells.
            const std::size_t n = std::min<std::size_t>(c - at, 1 + (at * 7 + plane) % 9);
            f.bytes.push_back(static_cast<std::uint8_t>(n));
            // Plane 0 stays within the 13 classes 0..12. Neighbouring runs may repeat a value: in
            // plane 0 the runs at cells 0 and 1 both hold 0.
            f.bytes.push_back(static_cast<std::uint8_t>(plane == 0 ? (at / 5) % 13 : at % 251));
            at += n;
        }
    return f;
}

void BM_encode_cover_field_4096(benchmark::State& state) {
    const auto columns = bench_varied_columns(4096);
    for (auto _ : state)
        benchmark::DoNotOptimize(cover::encode_cover_field(columns));
}
BENCHMARK(BM_encode_cover_field_4096)->Unit(benchmark::kMillisecond);

void BM_decode_cover_field(benchmark::State& state, std::uint32_t side) {
    const auto field = bench_busy_field(side);
    for (auto _ : state) {
        // The result dies at the end of each iteration, so freeing its planes is timed along with
        // the decode.
        auto decoded = cover::decode_cover_field(field);
        benchmark::DoNotOptimize(decoded);
    }
}
BENCHMARK_CAPTURE(BM_decode_cover_field, 256, 256u)->Name("BM_decode_cover_field_256")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_decode_cover_field, 512, 512u)->Name("BM_decode_cover_field_512")->Unit(benchmark::kMicrosecond);

void BM_cover_sample(benchmark::State& state) {
    const auto field = *cover::decode_cover_field(cover::encode_cover_field(bench_varied_columns(4096)));
    std::int64_t x = 0;
    std::int64_t z = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(field.sample(x, z));
        // The mask wraps the walk inside 0..4095: after 43 steps x is 4171 & 4095 = 75. As 97 and
        // 61 are odd, both coordinates pass through all 4096 values before they repeat.
        x = (x + 97) & 4095;
        z = (z + 61) & 4095;
    }
}
BENCHMARK(BM_cover_sample);

// A frame just under 4 MiB: organisms of 32 skeleton cells each, then a full cover field.
std::vector<std::uint8_t> bench_visual_frame() {
    // The buffer starts at the full limit because the writer fills it in place; the unused tail is
    // cut off at the end.
    std::vector<std::uint8_t> out(living::kVisualByteLimit);
    quarn_protocol::BodyWriter w(out);
    const std::size_t organisms = 16'000;
    // These writes must keep the field order and widths that decode_vegetation_visual reads; a
    // change to the frame format has to be repeated here.
    w.u16(10);
    w.u64(123'456);
    w.u32(1);
    w.u64(99);
    w.count(1);
    w.u16(1);
    w.boolean(true);
    w.u16(8);
    for (int i = 0; i < 4; ++i)
        w.u16(2);
    for (int i = 0; i < 4; ++i)
        w.u8(0);
    w.u16(5);
    w.u8(1);
    w.u8(1);
    w.u16(8);
    w.u16(5);
    w.u16(6);
    w.boolean(false);
    for (int i = 0; i < 4; ++i)
        w.u8(3);
    w.u8(4);
    w.u64(1000);
    w.u64(5000);
    w.count(organisms);
    for (std::size_t o = 0; o < organisms; ++o) {
        // Both steps repeat after 4000 organisms, so the 16,000 share 4000 roots, four at each;
        // only their ids differ. Organisms 0 and 4000 both stand at (40, 40).
        const auto x = static_cast<std::int64_t>(40 + (o * 13) % 4000);
        const auto z = static_cast<std::int64_t>(40 + (o * 29) % 4000);
        w.u64(o + 1);
        w.u16(1);
        w.i64(x);
        w.i64(300);
        w.i64(z);
        w.u16(1000);
        w.count(32);
        // The number of cells written must equal the count of 32 above. Cell 7 lies at x + 3, y
        // 301, z - 1.
        for (std::int64_t c = 0; c < 32; ++c) {
            w.i64(x + c % 4);
            w.i64(300 + c / 4);
            w.i64(z - c % 3);
        }
    }
    w.count(0);
    const auto field = bench_busy_field(256);
    w.u32(field.side);
    w.byte_string(field.bytes);
    w.count(0);
    // The single writes are not checked, so the writer's state is asked once here, before its size
    // is used.
    if (!w.ok())
        throw std::runtime_error("the benchmark frame does not fit 4 MiB");
    out.resize(w.size());
    return out;
}

void BM_decode_vegetation_visual_4MiB(benchmark::State& state) {
    const auto frame = bench_visual_frame();
    state.counters["bytes"] = static_cast<double>(frame.size());
    for (auto _ : state) {
        auto v = living::decode_vegetation_visual(frame);
        if (!v)
            state.SkipWithError("frame refused");
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(BM_decode_vegetation_visual_4MiB)->Unit(benchmark::kMillisecond);

// A 4096-column arena on flat soil below y 32. Bricks y 1 (cells 32..63) are wood in the western
// half, where grown trees stand, and air in the eastern half, for small plants and new sites.
struct BenchWorld {
    living::VegetationState state;
    quarn_worldgen::columns::ArenaColumns columns = test::flat_columns(4096);
    quarn_voxel::Volume terrain{quarn_core::VolumeId{1}};

    BenchWorld() {
        state.seed = 7;
        state.arena_size = 4096;
        state.season_length_ms = 1'000'000'000;
        auto tree = test::tree_species(1);
        tree.seed_interval_ms = UINT64_MAX;  // a pass of grown trees without seed drops
        // Species are named by id but stored by position: id 2, the small plant, is species[1].
        state.species = {tree, test::small_species(2)};
        state.species[1].seed_interval_ms = UINT64_MAX;
        const auto soil = quarn_voxel::Brick::uniform(test::kSoil, quarn_voxel::Revision{1});
        const auto wood = quarn_voxel::Brick::uniform(test::kWood, quarn_voxel::Revision{1});
        const auto air = quarn_voxel::Brick::uniform(quarn_voxel::kAir, quarn_voxel::Revision{1});
        // 128 bricks of 32 cells span the 4096 columns. The wood ends at x 2047, so trees must
        // stay below that and small plants above it.
        for (std::int64_t z = 0; z < 128; ++z)
            for (std::int64_t x = 0; x < 128; ++x) {
                (void)terrain.insert_brick({x, 0, z}, soil);
                (void)terrain.insert_brick({x, 1, z}, x < 64 ? wood : air);
                (void)terrain.insert_brick({x, 2, z}, air);
            }
    }

    // A grown tree of 64 cells: a 4 x 4 x 4 block above its root walked row by row, each cell
    // hanging from the one before.
    void add_grown_tree(std::int64_t x, std::int64_t z) {
        std::vector<quarn_voxel::GlobalCell> cells;
        std::vector<std::uint16_t> parents;
        // Cells and parents run in parallel, and a parent is an index into cells. Cell 37 lies at
        // (x + 1, 34, z + 1) with parent 36; cell 0 names itself.
        for (std::int64_t i = 0; i < 64; ++i) {
            cells.push_back({x + i % 4, 32 + i / 16, z + (i / 4) % 4});
            parents.push_back(static_cast<std::uint16_t>(i == 0 ? 0 : i - 1));
        }
        add({x, 32, z}, 1, std::move(cells), std::move(parents));
        state.organisms.back().grown = 64;
    }
    void add_small_plant(std::int64_t x, std::int64_t z) { add({x, 32, z}, 2, {}, {}); }

    // The organism goes to the end of the list but not into state.index, so a benchmark that
    // relies on the index rebuilds it after its last add.
    void add(quarn_voxel::GlobalCell root, std::uint16_t species, std::vector<quarn_voxel::GlobalCell> cells,
             std::vector<std::uint16_t> parents) {
        living::Organism o;
        o.id = state.next_organism_id++;
        o.species = species;
        o.root = root;
        // This must come before the move of cells below, which would leave no size to read.
        o.lost = std::make_shared<std::vector<std::uint8_t>>(cells.size(), 0);
        o.cells = std::make_shared<const std::vector<quarn_voxel::GlobalCell>>(std::move(cells));
        o.parents = std::make_shared<const std::vector<std::uint16_t>>(std::move(parents));
        state.organisms.push_back(std::move(o));
    }
};

void BM_vegetation_step_idle(benchmark::State& state) {
    BenchWorld w;
    for (std::int64_t i = 0; i < 1000; ++i)
        w.add_small_plant(2100 + 10 * (i % 190), 40 + 10 * (i / 190));
    for (auto _ : state) {
        // Without this reset the 16 ms steps could add up from one iteration to the next.
        w.state.pending_ms = 0;
        benchmark::DoNotOptimize(w.state.step(w.columns, w.terrain, 16));
    }
}
BENCHMARK(BM_vegetation_step_idle);

void BM_vegetation_step_pass(benchmark::State& state) {
    BenchWorld w;
    // 200 trees a row reach x 2033, still inside the wood, and the 10-column spacing keeps the
    // 4-wide blocks apart.
    for (std::int64_t i = 0; i < 24'576; ++i)
        w.add_grown_tree(40 + 10 * (i % 200), 40 + 10 * (i / 200));
    for (std::int64_t i = 0; i < 32'768; ++i)
        w.add_small_plant(2100 + 10 * (i % 190), 40 + 10 * (i / 190));
    w.state.index.rebuild(w.state.organisms);
    for (auto _ : state) {
        auto requests = w.state.step(w.columns, w.terrain, 1000);
        benchmark::DoNotOptimize(requests);
    }
    // With seed drops off for both species, a changed count points to deaths, which would make
    // later passes cheaper.
    if (w.state.organisms.size() != 24'576 + 32'768)
        state.SkipWithError("organisms died in the pass");
}
BENCHMARK(BM_vegetation_step_pass)->Unit(benchmark::kMicrosecond);

void BM_plant_tree(benchmark::State& state) {
    BenchWorld w;
    for (std::int64_t i = 0; i < 10'000; ++i)
        w.add_small_plant(2100 + 10 * (i % 190), 40 + 10 * (i / 190));
    w.state.index.rebuild(w.state.organisms);
    std::int64_t site = 0;
    for (auto _ : state) {
        // Fresh sites 10 columns apart, between the small plants' rows.
        const std::int64_t x = 2105 + 10 * (site % 190);
        // The offset of 5 in x and z keeps sites off the small plants' roots: site 191 is (2115,
        // 55).
        const std::int64_t z = 45 + 10 * (site / 190);
        if (!w.state.plant(w.columns, w.terrain, 1, {x, 32, z}))
            state.SkipWithError("the site was refused");
        if (++site == 1900) {
            state.PauseTiming();
            // The small plants were added first, so cutting the list to 10,000 drops the planted
            // trees. The index must be rebuilt afterwards, or it would still describe them.
            w.state.organisms.resize(10'000);
            w.state.index.rebuild(w.state.organisms);
            site = 0;
            state.ResumeTiming();
        }
    }
}
BENCHMARK(BM_plant_tree);

// A tick's worth of cover marks, 6,000 new columns, on a full list of 65,536 disturbed columns:
// every mark drops an entry first.
void BM_disturb_cover_tick_full(benchmark::State& state) {
    auto plants = test::vegetation_state();
    plants.arena_size = 4096;
    // Listed columns have x 0..31 and odd z, without duplicates: entry 5000 is (2, 1809).
    for (std::uint32_t i = 0; i < living::kMaxDisturbed; ++i)
        plants.disturbed.push_back({static_cast<std::uint16_t>(i / 2048), static_cast<std::uint16_t>(2 * (i % 2048) + 1),
                                    1000 + (i * 7919) % 90'000});
    std::vector<std::uint32_t> marks;
    std::uint64_t random = 1;
    for (int n = 0; n < 6000; ++n) {
        random = random * 6364136223846793005ull + 1442695040888963407ull;
        // A mark packs x into the high 16 bits and z into the low ones. Its z is even, so it never
        // matches a column of the starting list.
        marks.push_back(static_cast<std::uint32_t>((random >> 40) % 32) << 16 |
                        static_cast<std::uint32_t>(2 * ((random >> 20) % 2048)));
    }
    const std::vector<cover::DisturbedCover> full = plants.disturbed;
    for (auto _ : state) {
        state.PauseTiming();
        // disturb_covers changes the list, so each iteration restores the same full one outside
        // the timing.
        plants.disturbed.assign(full.begin(), full.end());
        state.ResumeTiming();
        plants.disturb_covers(marks);
        benchmark::DoNotOptimize(plants.disturbed.data());
    }
    if (plants.disturbed.size() != living::kMaxDisturbed)
        state.SkipWithError("the list is no longer full");
}
BENCHMARK(BM_disturb_cover_tick_full)->Unit(benchmark::kMicrosecond);

} // namespace
