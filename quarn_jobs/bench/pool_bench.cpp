#include <benchmark/benchmark.h>

#include <quarn_jobs/parallel_pool.hpp>

namespace {

// One empty pass: what a pass costs beyond its work (a water step makes about twenty).
void BM_pool_fork_join(benchmark::State& state) {
    auto pool = quarn_jobs::ParallelPool::create(static_cast<std::size_t>(state.range(1)), "bench-pool-");
    const auto chunks = static_cast<std::size_t>(state.range(0));
    for (auto _ : state)
        pool->for_each_chunk(chunks, 1, [](std::size_t b, std::size_t e) { benchmark::DoNotOptimize(b + e); });
}
BENCHMARK(BM_pool_fork_join)->ArgNames({"chunks", "threads"})->Args({64, 1})->Args({64, 4})->UseRealTime();

// The same pass on the serial executor: the baseline of the figure above.
void BM_serial_fork_join(benchmark::State& state) {
    quarn_jobs::SerialExecutor serial;
    const auto chunks = static_cast<std::size_t>(state.range(0));
    for (auto _ : state)
        serial.for_each_chunk(chunks, 1, [](std::size_t b, std::size_t e) { benchmark::DoNotOptimize(b + e); });
}
BENCHMARK(BM_serial_fork_join)->ArgNames({"chunks"})->Arg(64);

} // namespace
