/*
 * Measures where time goes in the network loops and logs it in windows. Scoped timers add section
 * durations to counters held elsewhere, and after a fixed number of iterations the mover's sums
 * are logged and reset. The control reader brackets each handler with a begin and an end call,
 * which split its time into waiting and busy time per label, and an end call past the window
 * reports both. A mutex-guarded slot mirrors the running handler for other holders of it.
 */
#include <quarn_client/net/profiles.hpp>

#include <quarn_core/log.hpp>
#include <quarn_core/time.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace quarn_client::net {

// Whole seconds and the remainder are converted apart and then added: 1.5 s gives 1 * 1000 plus
// 500000000 / 1e6, so 1500.
double duration_ms(Duration d) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
    const auto nanos = d - secs;
    return static_cast<double>(secs.count()) * 1000.0 + static_cast<double>(nanos.count()) / 1e6;
}

using quarn_core::whole_ms;

SectionTimer::SectionTimer(Duration& total, Duration& max, std::uint64_t& count,
                           Clock::time_point start)
    : m_total(total), m_max(max), m_count(count), m_start(start) {}

// The destructor does the recording, so a section left by an early return or an exception still
// counts. The three targets must outlive the timer.
SectionTimer::~SectionTimer() {
    const Duration elapsed = Clock::now() - m_start;
    m_total += elapsed;
    if (elapsed > m_max)
        m_max = elapsed;
    ++m_count;
}

// The first call opens the window, so wall time runs from that call. The call that reaches the
// limit logs and then resets, and the next one opens a new window.
void MoverProfile::record_iteration(Clock::time_point now) {
    if (!window_start)
        window_start = now;
    ++iterations;
    if (iterations < kIterationsPerReport)
        return;
    using quarn_core::log::kv;
    QUARN_LOG_INFO(kNetLogTarget, "mover profile", kv("iterations", iterations),
                   kv("wall_ms", whole_ms(now - *window_start)),
                   kv("snapshot_ms", duration_ms(snapshot_total)),
                   kv("snapshot_max_ms", duration_ms(snapshot_max)),
                   kv("bodies_ms", duration_ms(bodies_total)),
                   kv("bodies_max_ms", duration_ms(bodies_max)),
                   kv("predictor_ms", duration_ms(predictor_total)),
                   kv("predictor_max_ms", duration_ms(predictor_max)),
                   kv("residency_ms", duration_ms(residency_total)),
                   kv("residency_max_ms", duration_ms(residency_max)));
    *this = MoverProfile{};
}

// The limit is inclusive: exactly 30 ms warns and returns true.
bool warn_mover_section_stalled(std::string_view section, Duration elapsed) {
    if (elapsed < std::chrono::milliseconds(30))
        return false;
    using quarn_core::log::kv;
    QUARN_LOG_WARN(kNetLogTarget, "mover loop section stalled (input delivery delayed)",
                   kv("section", section), kv("ms", duration_ms(elapsed)));
    return true;
}

ControlReaderProfile::ControlReaderProfile(std::shared_ptr<ControlHandlerSlot> slot,
                                           Clock::time_point now)
    : m_slot(std::move(slot)), m_last_end(now), m_window_start(now) {}

// The gap since the last handler ended counts as waiting, so this must be paired with end_handler,
// which moves that mark forward.
void ControlReaderProfile::begin_handler(std::string_view label, Clock::time_point now) {
    m_waiting += now - m_last_end;
    m_label = label;
    m_started = now;
    std::lock_guard lock(m_slot->mutex);
    m_slot->label = label;
    m_slot->started = now;
}

void ControlReaderProfile::add_busy(ProfileStages& stages, std::string_view label, Duration busy) {
    auto& entry = stages[label];
    ++entry.count;
    entry.total += busy;
    if (busy > entry.max)
        entry.max = busy;
}

// Returns the summary lines only when the window has run out, otherwise nullopt. A handler that
// spans the window's end is counted whole in the window where it finishes.
std::optional<std::vector<std::string>> ControlReaderProfile::end_handler(Clock::time_point now) {
    {
        std::lock_guard lock(m_slot->mutex);
        m_slot->started.reset();
    }
    // An end without a begin adds no busy time but still moves the waiting mark.
    if (m_started) {
        add_busy(m_stages, m_label, now - *m_started);
        m_started.reset();
    }
    m_last_end = now;
    if (now - m_window_start < kWindow)
        return std::nullopt;
    std::vector<std::string> summary = format_profile_stages(m_stages);
    using quarn_core::log::kv;
    QUARN_LOG_INFO(kNetLogTarget, "control reader profile",
                   kv("wall_ms", whole_ms(now - m_window_start)),
                   kv("waiting_ms", whole_ms(m_waiting)),
                   kv("summary", fmt::format("[{}]", fmt::join(summary, ", "))));
    m_stages.clear();
    m_waiting = Duration{};
    m_label = {};
    m_last_end = m_window_start = now;
    return summary;
}

std::vector<std::string> format_profile_stages(const ProfileStages& stages) {
    std::vector<std::string> lines;
    lines.reserve(stages.size());
    for (const auto& [label, s] : stages)
        lines.push_back(fmt::format("{}: n={} total_ms={} max_ms={:.1f}", label, s.count,
                                    duration_ms(s.total), duration_ms(s.max)));
    return lines;
}

std::vector<std::string> profile_phase_lines(std::span<const ProfilePhase> phases) {
    std::vector<std::string> lines;
    lines.reserve(phases.size());
    for (const ProfilePhase& phase : phases) {
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(phase.total);
        const double seconds =
            static_cast<double>(secs.count()) + static_cast<double>((phase.total - secs).count()) / 1e9;
        lines.push_back(fmt::format("phase {}: total_ms={}", phase.name, seconds * 1000.0));
    }
    return lines;
}

} // namespace quarn_client::net
