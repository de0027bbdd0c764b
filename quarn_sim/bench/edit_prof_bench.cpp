// The cost of one span: a clock read at each end and one append to this thread's list.

#include <quarn_sim/prof.hpp>

#include <benchmark/benchmark.h>

#include <thread>

namespace quarn_sim::prof {
namespace {

// A list stops growing after its first 4,096 samples, so every iteration fills the empty list of
// a fresh thread and times only the spans.
void BM_span_record(benchmark::State& state) {
    double total_seconds = 0;
    for (auto _ : state) {
        Clock::duration elapsed{};
        std::thread thread([&] {
            (void)thread_samples();  // creates and reserves the list outside the timed loop
            const Clock::time_point start = Clock::now();
            for (std::size_t i = 0; i < kSamplesPerThread; ++i) {
                Span span(names::kStageTotal);
            }
            elapsed = Clock::now() - start;
        });
        thread.join();
        const double seconds = std::chrono::duration<double>(elapsed).count();
        total_seconds += seconds;
        state.SetIterationTime(seconds);
    }
    const double spans = static_cast<double>(state.iterations()) * static_cast<double>(kSamplesPerThread);
    state.counters["ns_per_span"] = total_seconds * 1e9 / spans;
}
BENCHMARK(BM_span_record)->UseManualTime();

// Baseline: the two clock reads of a span alone. On a kvm-clock machine one read costs about
// 30 ns, so a span's own share is the difference between the two figures.
void BM_span_record_clock_baseline(benchmark::State& state) {
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        for (std::size_t i = 0; i < kSamplesPerThread; ++i) {
            benchmark::DoNotOptimize(Clock::now());
            benchmark::DoNotOptimize(Clock::now());
        }
        const Clock::duration elapsed = Clock::now() - start;
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    }
}
BENCHMARK(BM_span_record_clock_baseline)->UseManualTime();

} // namespace
} // namespace quarn_sim::prof
