// The window block's per-frame and per-reconciliation journal lines, and the prediction thread's
// per-step input copy while the window writes the input at 1 kHz.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <quarn_client/interactive_shared.hpp>
#include <quarn_client/predict/predictor.hpp>

namespace {

// A block whose journals go to a fresh folder, removed afterwards.
struct SharedBenchBlock {
    // The process id keeps concurrent runs apart. Blocks within one process share the path, so two
    // must not be alive at once: the first to go would delete the other's folder.
    std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                   ("quarn-shared-bench-" + std::to_string(::getpid()));
    // Initialised from folder, so it must stay declared after it.
    std::shared_ptr<quarn_client::InteractiveShared> shared =
        quarn_client::InteractiveShared::create({folder, [](std::string_view) {}});
    ~SharedBenchBlock() {
        // Members are destroyed only after this body, so the block is released by hand before its
        // folder is deleted.
        shared.reset();
        // The overload taking an error code reports failure without throwing, which would end the
        // program from a destructor.
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
};

void BM_frames_journal_line(benchmark::State& state) {
    SharedBenchBlock block;
    if (!block.shared->frames_journal_open()) {
        state.SkipWithError("journal not open");
        return;
    }
    float total = 16.6f;
    for (auto _ : state) {
        block.shared->log_frame(total, 0.42f, 1234u, 0.05f, 1.25f, 0.8f);
        total += 0.001f;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_frames_journal_line);

void BM_corrections_journal_line(benchmark::State& state) {
    SharedBenchBlock block;
    if (!block.shared->corrections_journal_open()) {
        state.SkipWithError("journal not open");
        return;
    }
    quarn_client::predict::ReconcileOutcome o;
    o.tick = 123456;
    o.server_tick_delta = 3;
    // The counts agree with each other: 9 entries less 3 removed leave 6 to replay, and the lead
    // drops from 9 to 6 likewise.
    o.history_len_before = 9;
    o.records_removed = 3;
    o.records_replayed = 6;
    o.prediction_tick_lead_before = 9;
    o.prediction_tick_lead_after = 6;
    o.comparison = quarn_client::predict::ReconcileComparison{4242, 0.012345, 0.001, 0.0123, false};
    o.old_state.position = {10.25, 4.0, -7.5};
    o.new_state.position = {10.26, 4.0, -7.49};
    for (auto _ : state) {
        block.shared->log_correction(o);
        ++o.tick;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_corrections_journal_line);

void BM_interactive_shared_input_copy_contended(benchmark::State& state) {
    quarn_client::InteractiveShared shared;
    std::atomic<bool> done{false};
    std::thread window([&] {
        float x = 0;
        // Relaxed order is enough, as the flag guards no other data and join does the final
        // synchronisation.
        while (!done.load(std::memory_order_relaxed)) {
            shared.set_movement({x, 0, 1});
            // Climbs in steps of 0.01 until it passes 0.5, then restarts at 0, so successive
            // writes differ.
            x = x > 0.5f ? 0.0f : x + 0.01f;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    for (auto _ : state) {
        auto input = shared.input();
        benchmark::DoNotOptimize(input);
    }
    // Must precede the join, which would otherwise wait forever on the loop.
    done.store(true);
    window.join();
    state.SetItemsProcessed(state.iterations());
}
// Wall time also counts any time the reading thread spends blocked, which its CPU time would miss.
BENCHMARK(BM_interactive_shared_input_copy_contended)->UseRealTime();

} // namespace
