#pragma once
// The client's measurements of itself and the plain-text lines built from them: the frame-time
// summary, the performance and headroom lines, the sky-occupancy line and the periodic report.
// Every number is printed in fixed notation with the stated decimals.

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <quarn_client/interactive_shared.hpp>

namespace quarn_client::window::hud {

inline constexpr std::size_t kMaxSeriesSamples = 2400;

/// The newest samples of one per-frame measurement in a ring allocated once, so recording a
/// frame never allocates; a push into a full series overwrites the oldest.
template <class T>
class SampleSeries {
public:
    /// The samples oldest first.
    class Samples {
    public:
        class iterator {
        public:
            using iterator_category = std::forward_iterator_tag;
            using value_type = T;
            using difference_type = std::ptrdiff_t;
            using pointer = const T*;
            using reference = const T&;

            iterator() = default;
            reference operator*() const { return m_series->at(m_index); }
            pointer operator->() const { return &m_series->at(m_index); }
            iterator& operator++() {
                ++m_index;
                return *this;
            }
            iterator operator++(int) {
                iterator before = *this;
                ++m_index;
                return before;
            }
            friend bool operator==(const iterator& a, const iterator& b) { return a.m_index == b.m_index; }

        private:
            friend class Samples;
            iterator(const SampleSeries* series, std::size_t index) : m_series(series), m_index(index) {}
            const SampleSeries* m_series = nullptr;
            std::size_t m_index = 0;
        };

        iterator begin() const { return {m_series, 0}; }
        iterator end() const { return {m_series, m_series->size()}; }
        std::size_t size() const { return m_series->size(); }
        bool empty() const { return m_series->empty(); }
        const T& front() const { return m_series->at(0); }
        const T& back() const { return m_series->at(m_series->size() - 1); }

    private:
        friend class SampleSeries;
        explicit Samples(const SampleSeries* series) : m_series(series) {}
        const SampleSeries* m_series;
    };

    SampleSeries() : m_slots(kMaxSeriesSamples) {}

    void push(T sample) {
        m_slots[(m_first + m_size) % kMaxSeriesSamples] = std::move(sample);
        if (m_size == kMaxSeriesSamples)
            m_first = (m_first + 1) % kMaxSeriesSamples;
        else
            ++m_size;
    }
    std::size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    /// The `i`-th oldest sample, `i` below `size()`.
    const T& at(std::size_t i) const { return m_slots[(m_first + i) % kMaxSeriesSamples]; }
    Samples samples() const { return Samples(this); }

private:
    std::vector<T> m_slots;
    std::size_t m_first = 0;
    std::size_t m_size = 0;
};

/// Milliseconds a frame waited on the GPU or driver: to acquire the surface, at submission.
using WaitSample = std::array<float, 2>;

/// The interval statistics of the window application; `hud_perf_line` reads and resets them.
struct HudStats {
    std::optional<InteractiveClock::time_point> last_frame;
    std::optional<InteractiveClock::time_point> last_report;
    std::uint64_t changed_chunks = 0;
    std::uint64_t sky_resident = 0;
    std::uint64_t sky_unknown = 0;
    std::uint64_t sky_solid_cells = 0;
    double hud_cpu_total_ms = 0;
    double gpu_total_ms = 0;
    std::uint64_t corrections_seen = 0;
    std::uint64_t idle_corrections_seen = 0;
    std::uint64_t unmatched_seen = 0;
    /// Sweeps, rebuilt, terrain fallbacks.
    std::array<std::uint64_t, 3> window_cache_seen{};
    float frame_avg_ms = 0;
    std::uint32_t frames = 0;
    float rebuild_ms = 0;
    float frame_max_ms = 0;
    float upload_max_ms = 0;
    float hud_cpu_max_ms = 0;
    float gpu_max_ms = 0;
    std::uint32_t gpu_samples = 0;
};

/// What one frame measured.
struct FrameTimes {
    InteractiveClock::time_point start{};
    float frame_ms = 0;
    float hud_cpu_ms = 0;
    /// Present only when the frame uploaded buffers.
    std::optional<float> upload_ms;
    /// Present only when the frame has a GPU time.
    std::optional<float> gpu_ms;
};

/// Folds one frame into the interval statistics: the smoothed interval (the first interval as it
/// is, then 0.9 old + 0.1 new), the frame count, the maxima (a NaN leaves one unchanged) and sums.
void record_frame(HudStats& stats, const FrameTimes& frame);

/// The counters of the latest predicted player state (all zero before the first prediction).
struct PredictionCounters {
    std::uint64_t server_tick = 0;
    std::uint64_t corrections = 0;
    std::uint64_t idle_corrections = 0;
    double max_error_m = 0;
    double max_idle_error_m = 0;
    double max_vertical_error_m = 0;
    double max_horizontal_error_m = 0;
    std::uint64_t unmatched = 0;
    double max_unmatched_displacement_m = 0;
    std::uint64_t prediction_steps = 0;
    double prediction_span_ms = 0;
    std::uint64_t backlog_max = 0;
    std::uint64_t dropped_inputs = 0;
    /// Sweeps, rebuilt, terrain fallbacks.
    std::array<std::uint64_t, 3> window_cache{};
};

/// "last {n} frames: …" and "over 8 ms …"; no lines for an empty series.
std::vector<std::string> frame_time_summary(const SampleSeries<float>& frame_times);

/// The performance line of the interval that ends at `now`; resets the interval fields.
std::string hud_perf_line(HudStats& stats, InteractiveClock::time_point now, const PredictionCounters& counters);

/// "headroom ~{fps} fps (…)" from the CPU-time series and the latest scene GPU total; none for an
/// empty series.
std::optional<std::string> hud_headroom_line(const SampleSeries<float>& cpu_times, std::optional<double> gpu_ms);

std::string sky_occupancy_line(std::uint64_t resident, std::uint64_t unknown, std::uint64_t solid_cells);
inline std::string sky_occupancy_line(const HudStats& stats) {
    return sky_occupancy_line(stats.sky_resident, stats.sky_unknown, stats.sky_solid_cells);
}

/// The text before and after the first " | ", or none without one.
std::optional<std::pair<std::string_view, std::string_view>> split_once_bar(std::string_view text);

/// What the window renderer adds to the periodic report.
struct ReportRendererLines {
    std::string scene_gpu_line;
    std::string sky_occupancy_line;
};

/// The periodic report's text: the performance line and the body statistics, the headroom right
/// after the fps field, then the feet, and the renderer's lines.
std::string compose_hud_report(std::string_view perf_line, std::string_view body_stats,
                               const std::optional<std::string>& headroom,
                               const std::optional<std::array<double, 3>>& feet,
                               const std::optional<ReportRendererLines>& renderer);

/// The window title that shows a report.
std::string hud_report_title(std::string_view report);

/// Whether the periodic report is due: none made yet, or the last at least 0.5 s before `now`.
bool hud_report_due(const HudStats& stats, InteractiveClock::time_point now);

} // namespace quarn_client::window::hud
