// One inline cycle of the edit schedule's scheduler: submit, schedule, run and complete, take.

#include <benchmark/benchmark.h>

#include <quarn_jobs/scheduler.hpp>

namespace {

void BM_scheduler_cycle(benchmark::State& state) {
    quarn_jobs::JobScheduler<int> scheduler;
    const auto jobs = static_cast<int>(state.range(0));
    for (auto _ : state) {
        for (int i = 0; i < jobs; ++i)
            (void)scheduler.submit(quarn_jobs::JobRequest<int>{{}, {}, [i] { return i; }, 0, 1, 128});
        for (auto& job : scheduler.schedule())
            scheduler.complete(job.sequence, job.body());
        auto completed = scheduler.take_completed();
        benchmark::DoNotOptimize(completed.data());
    }
}
BENCHMARK(BM_scheduler_cycle)->ArgName("jobs")->Arg(16);

} // namespace
