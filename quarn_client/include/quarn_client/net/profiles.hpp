#pragma once
// Timing instruments of the session's tasks: the mover profile (one event per 300 iterations),
// the control reader profile (per record label, one event per window of at least 5 s), the
// stalled-section warning and a scoped section timer. They only count and log.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_client::net {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;

inline constexpr std::string_view kNetLogTarget = "quarn_client::net";

/// Milliseconds as seconds × 1000 + nanoseconds / 1,000,000 in f64.
double duration_ms(Duration d);

/// Adds one span to a total, raises a max and counts it when dropped.
class SectionTimer {
public:
    SectionTimer(Duration& total, Duration& max, std::uint64_t& count,
                 Clock::time_point start = Clock::now());
    ~SectionTimer();
    SectionTimer(const SectionTimer&) = delete;
    SectionTimer& operator=(const SectionTimer&) = delete;

private:
    Duration& m_total;
    Duration& m_max;
    std::uint64_t& m_count;
    Clock::time_point m_start;
};

struct MoverProfile {
    static constexpr std::uint32_t kIterationsPerReport = 300;

    std::optional<Clock::time_point> window_start;
    Duration snapshot_total{}, snapshot_max{}, bodies_total{}, bodies_max{};
    Duration predictor_total{}, predictor_max{}, residency_total{}, residency_max{};
    std::uint32_t iterations = 0;

    void record_iteration(Clock::time_point now = Clock::now());
};

/// Warns when one mover-loop section took 30 ms or more; true when it warned.
bool warn_mover_section_stalled(std::string_view section, Duration elapsed);

/// The running handler's label and start, shared with the control reader watchdog.
struct ControlHandlerSlot {
    std::mutex mutex;
    std::string_view label;
    std::optional<Clock::time_point> started;
};

struct ProfileStageStats {
    std::uint64_t count = 0;
    Duration total{};
    Duration max{};
};

using ProfileStages = std::map<std::string_view, ProfileStageStats>;

class ControlReaderProfile {
public:
    static constexpr Duration kWindow = std::chrono::seconds(5);

    explicit ControlReaderProfile(std::shared_ptr<ControlHandlerSlot> slot,
                                  Clock::time_point now = Clock::now());

    void begin_handler(std::string_view label, Clock::time_point now = Clock::now());
    /// Returns the summary lines when this call closed a window.
    std::optional<std::vector<std::string>> end_handler(Clock::time_point now = Clock::now());
    static void add_busy(ProfileStages& stages, std::string_view label, Duration busy);
    /// Adds a span of a handler's own stages (such as a repair patch's) to this window's report.
    void add_busy(std::string_view label, Duration busy) { add_busy(m_stages, label, busy); }

    const ProfileStages& stages() const { return m_stages; }
    const std::shared_ptr<ControlHandlerSlot>& slot() const { return m_slot; }

private:
    std::shared_ptr<ControlHandlerSlot> m_slot;
    std::string_view m_label;
    std::optional<Clock::time_point> m_started;
    ProfileStages m_stages;
    Duration m_waiting{};
    Clock::time_point m_last_end;
    Clock::time_point m_window_start;
};

/// One line per stage, in label order: "label: n=C total_ms=T max_ms=M.M" (the phase lines carry
/// the count and the maximum beside the total, so a slow record kind shows whether it is one stall).
std::vector<std::string> format_profile_stages(const ProfileStages& stages);

/// A named phase of a profile and the time it took in all.
struct ProfilePhase {
    std::string_view name;
    Duration total{};
};
/// "phase {name}: total_ms={ms}" for each phase, in order, the milliseconds in their shortest form.
std::vector<std::string> profile_phase_lines(std::span<const ProfilePhase> phases);

} // namespace quarn_client::net
