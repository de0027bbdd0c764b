#pragma once
// GPU pass timing: ten timestamps per timed frame, resolved into one of three read-back slots and
// read two or three frames later, never waiting for the GPU.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <utility>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include <quarn_gpu/device.hpp>

namespace quarn_render {

/// Timestamp indices of one frame.
namespace pass_timestamp {
inline constexpr std::uint32_t kShadowBegin = 0, kShadowEnd = 1, kOpaqueBegin = 2, kOpaqueEnd = 3, kToneBegin = 4,
                               kToneEnd = 5, kSkyBegin = 6, kSkyEnd = 7, kBounceBegin = 8, kBounceEnd = 9;
inline constexpr std::uint32_t kCount = 10;
} // namespace pass_timestamp

inline constexpr std::size_t kTimestampSlots = 3;
/// The variable whose presence switches on the "quarn-gpu-trace: " lines.
inline constexpr const char* kFrameTraceVariable = "QUARN_FRAME_TRACE";

struct TimingOff {
    friend bool operator==(const TimingOff&, const TimingOff&) = default;
};
struct TimingWaiting {
    friend bool operator==(const TimingWaiting&, const TimingWaiting&) = default;
};
/// The last measurement in milliseconds.
struct PassTimes {
    double shadow = 0, opaque = 0, tone = 0;
    std::optional<double> sky, bounce;
    friend bool operator==(const PassTimes&, const PassTimes&) = default;
};
using GpuPassTimes = std::variant<TimingOff, TimingWaiting, PassTimes>;

class GpuTiming {
public:
    /// The query set "quarn-game-pass-timestamps" and three slots of resolve and read-back buffers.
    /// Errors: the device cannot back a buffer.
    static std::expected<GpuTiming, quarn_gpu::AllocationError> create(quarn_gpu::Device& device,
                                                                       float timestamp_period_ns);

    /// Frame start: takes in every slot result that has arrived (without blocking), then picks this
    /// frame's slot; the frame is timed when that slot is idle.
    void begin_frame();

    bool timed_this_frame() const { return m_timed_this_frame; }
    std::uint32_t timed_slot() const { return m_timed_slot; }
    std::uint64_t frame_counter() const { return m_frame_counter; }

    /// The writes a pass records when the frame is timed (none otherwise).
    std::optional<quarn_gpu::PassTimestampWrites> pass_writes(std::optional<std::uint32_t> beginning,
                                                              std::optional<std::uint32_t> end) const;
    const std::shared_ptr<quarn_gpu::QuerySet>& query_set() const { return m_queries; }

    /// Whether this frame recorded a shadow pass (it does unless told otherwise). A frame that kept
    /// every cached layer writes no shadow timestamps, and reports 0 ms instead of whatever an
    /// earlier frame left in the queries.
    void set_shadow_drawn(bool drawn) { m_shadow_drawn = drawn; }

    /// End of a timed frame: keeps whether the light cache timed its passes and records the resolve
    /// and copy into the frame's slot. Nothing when the frame is not timed.
    void resolve(quarn_gpu::CommandEncoder& encoder, bool sky_timed, bool bounce_timed);

    /// After the frame's submission: requests the mapping of the timed slot's read-back buffer.
    void after_submit(quarn_gpu::Device& device);

    const GpuPassTimes& gpu_pass_times() const { return m_times; }

    /// Bounce pass durations in arrival order, for the light cache; empties the list.
    std::vector<double> take_bounce_times() { return std::exchange(m_bounce_times, {}); }

    /// Where trace lines go (standard error unless replaced).
    void set_trace_sink(std::function<void(std::string_view)> sink) { m_trace = std::move(sink); }

private:
    using Outcome = std::optional<std::expected<void, quarn_gpu::MapError>>;
    struct Slot {
        std::shared_ptr<quarn_gpu::Buffer> resolve;
        std::shared_ptr<quarn_gpu::Buffer> readback;
        /// The receiving end while a mapping is requested; none while idle.
        std::shared_ptr<Outcome> pending;
        bool sky_timed = false;
        bool bounce_timed = false;
        bool shadow_timed = true;
    };

    void take_result(Slot& slot, std::span<const std::uint64_t, pass_timestamp::kCount> ticks);

    std::shared_ptr<quarn_gpu::QuerySet> m_queries;
    std::array<Slot, kTimestampSlots> m_slots;
    double m_period_ns = 1;
    std::uint64_t m_mask = ~std::uint64_t{0};
    GpuPassTimes m_times = TimingWaiting{};
    std::vector<double> m_bounce_times;
    std::uint64_t m_frame_counter = 0;
    bool m_timed_this_frame = false;
    bool m_shadow_drawn = true;
    std::uint32_t m_timed_slot = 0;
    std::function<void(std::string_view)> m_trace;
};

} // namespace quarn_render
