#pragma once

#include <functional>
#include <thread>
#include <vector>

#include <quarn_sim/prof.hpp>

namespace quarn_sim::prof {

// Runs `body` on a fresh thread and returns what it recorded: a thread's list keeps only its first
// samples, so a test on the test thread would see nothing once earlier tests in the process filled it.
inline std::vector<SpanSample> prof_samples_on_fresh_thread(const std::function<void()>& body) {
    std::vector<SpanSample> samples;
    std::thread thread([&] {
        body();
        samples = thread_samples();
    });
    thread.join();
    return samples;
}

} // namespace quarn_sim::prof
