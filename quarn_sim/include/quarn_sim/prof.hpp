#pragma once
// Named spans timed on every thread of the local world. Each finished span becomes one sample in a
// list that belongs to the thread that ran it: no lock, no atomic, one clock read and one append.
// A list keeps the first 4,096 samples of its thread and silently drops the rest.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace quarn_sim::prof {

using Clock = std::chrono::steady_clock;

/// One finished span. `name` is static text, one of the names below.
struct SpanSample {
    std::string_view name;
    std::uint64_t seconds = 0;
    std::uint32_t nanoseconds = 0;  // 0..999,999,999

    friend bool operator==(const SpanSample&, const SpanSample&) = default;
};

inline constexpr std::size_t kSamplesPerThread = 4096;

/// Span names, by the code that records them.
namespace names {
inline constexpr std::string_view kStartupWorldAndCollision = "startup.world_and_collision";
inline constexpr std::string_view kStartupColumnWater = "startup.column_water";
inline constexpr std::string_view kStartupLocalLabelsAndHashes = "startup.local_labels_and_hashes";
inline constexpr std::string_view kStartupVegetationInstall = "startup.vegetation_install";

inline constexpr std::string_view kTickPipeline = "tick.pipeline";
inline constexpr std::string_view kTickWater = "tick.water";
inline constexpr std::string_view kTickVegetation = "tick.vegetation";
inline constexpr std::string_view kTickWeather = "tick.weather";
inline constexpr std::string_view kTickSnow = "tick.snow";
inline constexpr std::string_view kTickSnowRefresh = "tick.snow_refresh";
inline constexpr std::string_view kTickPhysics = "tick.physics";
inline constexpr std::string_view kTickPlayers = "tick.players";
inline constexpr std::string_view kTickIce = "tick.ice";

inline constexpr std::string_view kPlayersDepenetrate = "players.depenetrate";
inline constexpr std::string_view kPlayersWindows = "players.windows";
inline constexpr std::string_view kPlayersSweep = "players.sweep";
/// Recorded as measured durations, not as open spans.
inline constexpr std::string_view kPlayersWindowExtraction = "players.window.extraction";
inline constexpr std::string_view kPlayersWindowCollider = "players.window.collider";
inline constexpr std::string_view kPlayersWindowQuerySync = "players.window.query_sync";

inline constexpr std::string_view kScheduleWarmIndexBuild = "schedule.warm_index_build";

inline constexpr std::string_view kStageTotal = "stage.total";
inline constexpr std::string_view kStageStructureIndexBuild = "stage.structure_index_build";
inline constexpr std::string_view kStageReadToken = "stage.read_token";
inline constexpr std::string_view kStageDryRunAndReclassify = "stage.dry_run_and_reclassify";
inline constexpr std::string_view kStageDryRunVolumeClone = "stage.dry_run.volume_clone";
inline constexpr std::string_view kStageDryRunApplyEdit = "stage.dry_run.apply_edit";
inline constexpr std::string_view kStageDryRunReclassify = "stage.dry_run.reclassify";

inline constexpr std::string_view kCommitTotal = "commit.total";
inline constexpr std::string_view kCommitPublish = "commit.publish";
inline constexpr std::string_view kCommitPrepare = "commit.prepare";
inline constexpr std::string_view kCommitValidate = "commit.validate";
inline constexpr std::string_view kCommitCandidateEdit = "commit.candidate_edit";
inline constexpr std::string_view kCommitChildren = "commit.children";
inline constexpr std::string_view kCommitRemoveDetached = "commit.remove_detached";
inline constexpr std::string_view kCommitColliders = "commit.colliders";
inline constexpr std::string_view kCommitResultHashes = "commit.result_hashes";
inline constexpr std::string_view kCommitEncoding = "commit.encoding";

inline constexpr std::string_view kWaterStep = "water.step";
inline constexpr std::string_view kWaterExchange = "water.exchange";
inline constexpr std::string_view kWaterFrames = "water.frames";
inline constexpr std::string_view kWaterFramesRegions = "water.frames.regions";
inline constexpr std::string_view kWaterTotals = "water.totals";
} // namespace names

/// Records the span `name` opened at `start` on this thread's list; elapsed time saturates at zero.
/// Invariant failures: re-entrant use of the list, or use while the thread's storage is torn down.
void end_span(std::string_view name, Clock::time_point start);

/// Records a duration measured elsewhere as if a span of that length had closed; negative is 0.
void record_duration(std::string_view name, Clock::duration elapsed);

/// As end_span, but never throws: where end_span would fail an invariant (or cannot make the
/// thread's list), the sample is dropped. For destructors, which may run while an invariant
/// failure unwinds.
void end_span_quietly(std::string_view name, Clock::time_point start) noexcept;

/// A span open from construction until its scope ends, also when the scope is left by an
/// unwinding invariant failure. Closing it never throws (end_span_quietly).
class Span {
public:
    explicit Span(std::string_view name) : m_name(name), m_start(Clock::now()) {}
    ~Span() noexcept { end_span_quietly(m_name, m_start); }
    Span(const Span&) = delete;
    Span& operator=(const Span&) = delete;

private:
    std::string_view m_name;
    Clock::time_point m_start;
};

/// A copy of the calling thread's list, for tests and benchmarks; the system never reads it.
std::vector<SpanSample> thread_samples();

} // namespace quarn_sim::prof
