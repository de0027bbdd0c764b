/*
 * Measures GPU pass durations by having passes write timestamps into one shared query set and
 * reading the ticks back in a later frame without waiting. A frame runs begin_frame, pass_writes,
 * resolve, the submit, then after_submit; begin_frame picks the slot the later calls rely on.
 * Finished mappings are collected at the next begin_frame and turned into milliseconds by
 * take_result. If the chosen slot still waits for its mapping, the frame goes untimed.
 */
#include <quarn_render/gpu_timing.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include <quarn_core/expect.hpp>
#include <quarn_render/diagnostics.hpp>

namespace quarn_render {

using namespace quarn_gpu;

namespace {

// One query resolves to one 64-bit tick count, hence 8 bytes apiece; begin_frame copies the
// readback into an array of the same size.
constexpr std::uint64_t kSlotBytes = 8 * pass_timestamp::kCount;

} // namespace

std::expected<GpuTiming, AllocationError> GpuTiming::create(Device& device, float timestamp_period_ns) {
    GpuTiming timing;
    timing.m_queries = device.create_query_set({"quarn-game-pass-timestamps", QueryType::Timestamp, pass_timestamp::kCount});
    for (Slot& slot : timing.m_slots) {
        auto resolve = device.try_create_buffer(
            {"quarn-game-timestamp-resolve", kSlotBytes, BufferUsage::QueryResolve | BufferUsage::CopySrc});
        if (!resolve)
            return std::unexpected(std::move(resolve.error()));
        slot.resolve = std::move(*resolve);
        auto readback = device.try_create_buffer(
            {"quarn-game-timestamp-readback", kSlotBytes, BufferUsage::MapRead | BufferUsage::CopyDst});
        if (!readback)
            return std::unexpected(std::move(readback.error()));
        slot.readback = std::move(*readback);
    }
    timing.m_period_ns = static_cast<double>(timestamp_period_ns);
    timing.m_mask = device.timestamp_mask();
    return timing;
}

void GpuTiming::take_result(Slot& slot, std::span<const std::uint64_t, pass_timestamp::kCount> raw) {
    std::array<std::uint64_t, pass_timestamp::kCount> t;
    // Bits outside the device's mask are cleared before subtracting, so they cannot distort a
    // difference.
    for (std::size_t i = 0; i < t.size(); ++i)
        t[i] = raw[i] & m_mask;
    auto ms = [&](std::uint32_t a, std::uint32_t b) {
        // An end tick below its begin tick gives 0 instead of wrapping to a huge unsigned value.
        // With a period of 1 ns, 2,000,000 ticks become 2.0 ms.
        std::uint64_t ticks = t[b] < t[a] ? 0 : t[b] - t[a];
        return static_cast<double>(ticks) * m_period_ns / 1'000'000.0;
    };
    using namespace pass_timestamp;
    if (slot.bounce_timed)
        m_bounce_times.push_back(ms(kBounceBegin, kBounceEnd));
    double shadow = slot.shadow_timed ? ms(kShadowBegin, kShadowEnd) : 0.0, opaque = ms(kOpaqueBegin, kOpaqueEnd), tone = ms(kToneBegin, kToneEnd);
    if (std::getenv(kFrameTraceVariable) != nullptr) {
        double scene = shadow + opaque + tone;
        // Cheap frames stay out of the trace: 1 + 2 + 1 = 4 ms with neither sky nor bounce prints
        // nothing.
        if (slot.sky_timed || slot.bounce_timed || scene > 5.0) {
            std::string line = fmt::format("quarn-gpu-trace: t={:.1f} scene {:.1f} ms (shadow {:.1f}, opaque {:.1f}, tone {:.1f})",
                                           trace_time_ms(), scene, shadow, opaque, tone);
            if (slot.sky_timed)
                line += fmt::format(" + sky {:.1f}", ms(kSkyBegin, kSkyEnd));
            if (slot.bounce_timed)
                line += fmt::format(" + bounce {:.1f}", ms(kBounceBegin, kBounceEnd));
            line += "\n";
            if (m_trace)
                m_trace(line);
            else
                std::fputs(line.c_str(), stderr);
        }
    }
    PassTimes times{shadow, opaque, tone, std::nullopt, std::nullopt};
    // Sky and bounce keep their last measured value through frames that did not time them; they
    // are empty only until a first measurement.
    if (const auto* previous = std::get_if<PassTimes>(&m_times)) {
        times.sky = previous->sky;
        times.bounce = previous->bounce;
    }
    if (slot.sky_timed)
        times.sky = ms(kSkyBegin, kSkyEnd);
    if (slot.bounce_timed)
        times.bounce = ms(kBounceBegin, kBounceEnd);
    m_times = times;
}

void GpuTiming::begin_frame() {
    for (Slot& slot : m_slots) {
        // A null pending means no mapping is outstanding; a non-null one without a value means the
        // callback has not run yet.
        if (!slot.pending || !slot.pending->has_value())
            continue;
        auto outcome = std::move(*slot.pending);
        slot.pending.reset();
        if (!*outcome)
            continue;  // a failed mapping is dropped
        if (auto range = slot.readback->mapped_range(0, kSlotBytes); range && range->size() == kSlotBytes) {
            std::array<std::uint64_t, pass_timestamp::kCount> ticks;
            // The ticks are copied out first because the mapped range is no longer valid after
            // unmap.
            std::memcpy(ticks.data(), range->data(), kSlotBytes);
            slot.readback->unmap();
            take_result(slot, ticks);
        } else {
            slot.readback->unmap();
        }
    }
    m_timed_slot = static_cast<std::uint32_t>(m_frame_counter % kTimestampSlots);
    // The counter advances even when the slot is busy, so the next frame tries the following slot.
    m_frame_counter += 1;
    m_timed_this_frame = m_slots[m_timed_slot].pending == nullptr;
    m_shadow_drawn = true;
}

std::optional<PassTimestampWrites> GpuTiming::pass_writes(std::optional<std::uint32_t> beginning,
                                                          std::optional<std::uint32_t> end) const {
    if (!m_timed_this_frame)
        return std::nullopt;
    return PassTimestampWrites{m_queries, beginning, end};
}

void GpuTiming::resolve(CommandEncoder& encoder, bool sky_timed, bool bounce_timed) {
    if (!m_timed_this_frame)
        return;
    Slot& slot = m_slots[m_timed_slot];
    // The flags travel with the slot because its ticks are read in a later frame, when the current
    // frame's flags may differ.
    slot.sky_timed = sky_timed;
    slot.bounce_timed = bounce_timed;
    slot.shadow_timed = m_shadow_drawn;
    encoder.resolve_query_set(m_queries, 0, pass_timestamp::kCount, slot.resolve, 0);
    encoder.copy_buffer_to_buffer(slot.resolve, 0, slot.readback, 0, kSlotBytes);
}

void GpuTiming::after_submit(Device& device) {
    if (!m_timed_this_frame)
        return;
    // Clearing the flag makes a repeated call do nothing until begin_frame picks a slot again.
    m_timed_this_frame = false;
    Slot& slot = m_slots[m_timed_slot];
    // A receiver still held from before is dropped with the old pointer.
    auto outcome = std::make_shared<Outcome>();
    slot.pending = outcome;
    // The callback holds its own share of the outcome, so its target stays alive even if the slot
    // lets go first.
    device.map_async(slot.readback, MapMode::Read, 0, kSlotBytes,
                     [outcome](std::expected<void, MapError> result) { *outcome = result; });
}

} // namespace quarn_render
