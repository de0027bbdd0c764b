/*
 * Collects timed spans into one list per thread, so recording needs no lock. A span's end is
 * turned into a duration, which is appended as whole seconds plus nanoseconds until the list is
 * full; later samples are dropped. The quiet path serves callers that must not throw, and it also
 * drops samples once the thread's list is gone. Reading returns a copy of the calling thread's
 * samples only.
 */
#include <quarn_sim/prof.hpp>

#include <quarn_core/expect.hpp>

#include <algorithm>

namespace quarn_sim::prof {
namespace {

// Trivially destructible, so it stays readable after the list itself has been destroyed.
thread_local bool t_list_torn_down = false;

class SampleList {
public:
    // With the full capacity reserved here, the bounded appends never reallocate.
    SampleList() { m_samples.reserve(kSamplesPerThread); }
    ~SampleList() { t_list_torn_down = true; }
    SampleList(const SampleList&) = delete;
    SampleList& operator=(const SampleList&) = delete;

    bool in_use() const { return m_in_use; }

    void append(std::string_view name, Clock::duration elapsed) {
        QUARN_EXPECT(!m_in_use, "span sample list is not used re-entrantly");
        m_in_use = true;
        if (m_samples.size() < kSamplesPerThread) {
            // A negative duration is stored as zero, which keeps the unsigned casts valid. 1.5 s
            // becomes 1 and 500000000.
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::max(elapsed, Clock::duration::zero()))
                                .count();
            m_samples.push_back({name, static_cast<std::uint64_t>(ns / 1'000'000'000),
                                 static_cast<std::uint32_t>(ns % 1'000'000'000)});
        }
        m_in_use = false;
    }

    std::vector<SpanSample> copy() const { return m_samples; }

private:
    std::vector<SpanSample> m_samples;
    bool m_in_use = false;
};

SampleList& this_thread_list() {
    QUARN_EXPECT(!t_list_torn_down, "span sample list of this thread is still alive");
    thread_local SampleList list;
    return list;
}

} // namespace

void end_span(std::string_view name, Clock::time_point start) {
    const Clock::time_point now = Clock::now();
    record_duration(name, now - start);
}

void record_duration(std::string_view name, Clock::duration elapsed) {
    this_thread_list().append(name, elapsed);
}

void end_span_quietly(std::string_view name, Clock::time_point start) noexcept {
    const Clock::time_point now = Clock::now();
    // Tested before the list is fetched, because fetching it expects a living list.
    if (t_list_torn_down)
        return;
    try {
        SampleList& list = this_thread_list();
        if (!list.in_use())
            list.append(name, now - start);
    } catch (...) {
        // The list could not be made: the sample is dropped, as a full list drops it.
    }
}

std::vector<SpanSample> thread_samples() { return this_thread_list().copy(); }

} // namespace quarn_sim::prof
