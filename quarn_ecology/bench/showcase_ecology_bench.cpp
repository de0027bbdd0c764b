// Speed of the showcase ecology's step (goals in goals.txt).

#include <benchmark/benchmark.h>

#include <quarn_ecology/core/ecology_probes.hpp>
#include <quarn_ecology/core/ecology_state.hpp>

#include "../tests/ecology_fixtures.hpp"
#include "../tests/showcase_fixtures.hpp"

namespace {

using namespace quarn_ecology;
namespace sc = quarn_ecology::test::showcase;

// One step of the example scene after 30 s of committed growth, from the same state each time.
void BM_showcase_ecology_step(benchmark::State& state) {
    sc::Scene scene;
    scene.run(30'000);
    const core::EcologyState start = scene.state;
    core::EcologyState s = start;
    for (auto _ : state) {
        auto report = s.step(scene.terrain, scene.species, scene.inputs, scene.config, scene.config.step_ms);
        if (!report) {
            state.SkipWithError(report.error().message().c_str());
            break;
        }
        benchmark::DoNotOptimize(report);
        state.PauseTiming();
        s = start;
        state.ResumeTiming();
    }
    state.counters["trees"] = static_cast<double>(start.trees.size());
    state.counters["seeds"] = static_cast<double>(start.seeds.size());
}
BENCHMARK(BM_showcase_ecology_step)->Unit(benchmark::kMicrosecond);

// 16,384 fresh trees and 65,536 patches on flat open ground of 256 x 256 columns, 128 work items
// a step: most ids only pass through the queue. The trees share the 262,144 skeleton cells: 16
// each, the first cells of the initial skeleton.
void BM_showcase_ecology_step_large(benchmark::State& state) {
    const auto terrain = test::flat_volume(8, 8, test::kGround, test::kSoil, 2);
    core::SpeciesTable species{{1, sc::tree_species()}};
    species.at(1).soil = {test::kSoil, test::kSoil, test::kSoil, test::kSoil};
    core::EcologyConfig config = sc::config();
    config.bounds = core::CellBox{{0, 0, 0}, {255, 95, 255}};
    config.max_trees = core::kMaxEcologyTrees;
    core::EcologyInputs inputs;
    core::EcologyState s;
    for (std::int64_t z = 0; z < 256; ++z)
        for (std::int64_t x = 0; x < 256; ++x) {
            inputs.soil_values.emplace(quarn_voxel::GlobalCell{x, test::kGround - 1, z}, 128);
            (void)s.add_patch(1, {x, test::kGround, z}, 100);
        }
    for (std::int64_t z = 0; z < 128; ++z)
        for (std::int64_t x = 0; x < 128; ++x) {
            const quarn_voxel::GlobalCell root{2 * x, test::kGround, 2 * z};
            auto cells = core::initial_skeleton(root);
            cells.resize(core::kMaxEcologyCells / core::kMaxEcologyTrees);
            s.insert_tree(root, 1, std::move(cells));
        }
    for (auto _ : state) {
        auto report = s.step(terrain, species, inputs, config, config.step_ms);
        if (!report) {
            state.SkipWithError(report.error().message().c_str());
            break;
        }
        benchmark::DoNotOptimize(report);
    }
    state.counters["queued"] = static_cast<double>(s.queue.size());
}
BENCHMARK(BM_showcase_ecology_step_large)->Unit(benchmark::kMicrosecond);

} // namespace
