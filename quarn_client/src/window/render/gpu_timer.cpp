/*
 * Measures a stretch of GPU work with two timestamps and gives the result in milliseconds a few
 * frames later, without waiting for the GPU. Both marks go to one shared query set, while each
 * slot has its own resolve and readback buffers, so a new measurement can start while an older one
 * is in flight. A caller polls for a free slot, records the start and the end, submits, and then
 * begins the readback of that slot.
 */
#include <quarn_client/window/render/gpu_timer.hpp>

#include <cstring>

#include <quarn_core/expect.hpp>

namespace quarn_client::window {

using quarn_gpu::BufferUsage;

GpuTimer::GpuTimer(quarn_gpu::Device& device, float period_ns) : m_period(period_ns) {
    m_queries = device.create_query_set({"quarn-hud-timestamps", quarn_gpu::QueryType::Timestamp, 2});
    for (Slot& slot : m_slots) {
        slot.resolve = device.create_buffer({"quarn-hud-query-resolve", 16, BufferUsage::QueryResolve | BufferUsage::CopySrc});
        slot.readback = device.create_buffer({"quarn-hud-query-readback", 16, BufferUsage::MapRead | BufferUsage::CopyDst});
    }
}

const std::shared_ptr<quarn_gpu::Buffer>& GpuTimer::readback_buffer(std::uint32_t slot) const {
    QUARN_EXPECT(slot < kSlots, "a GPU timer slot index is below 3");
    return m_slots[slot].readback;
}

GpuTimerPoll GpuTimer::poll() {
    GpuTimerPoll out;
    for (Slot& slot : m_slots) {
        if (!slot.pending)
            continue;
        auto outcome = slot.pending->try_recv();
        if (!outcome && outcome.error() == quarn_core::RecvError::Empty)
            continue;  // still in flight
        // Clearing the receiver is what marks the slot as free, so a failed mapping does not hold
        // it for good.
        slot.pending.reset();
        if (!outcome || !*outcome)
            continue;  // the callback vanished or the mapping failed: the slot is free, nothing read
        if (auto bytes = slot.readback->mapped_range(); bytes && bytes->size() > 8) {
            std::uint64_t start = 0, end = 0;
            std::memcpy(&start, bytes->data(), 8);
            std::memcpy(&end, bytes->data() + 8, 8);
            // The difference is unsigned: an end at or before the start would wrap to a huge
            // reading, so it counts as zero.
            const std::uint64_t ticks = end > start ? end - start : 0;
            // The period is in nanoseconds per tick: 2,000,000 ticks at 1.0 ns make 2 ms.
            const float ms = static_cast<float>(ticks) * m_period / 1'000'000.0f;
            m_last = ms;
            out.new_reading_ms = ms;
        }
        // The buffer has to be unmapped before a later frame can copy into it again.
        slot.readback->unmap();
    }
    // Searched after the loop above, so a slot whose result came in during this poll can be handed
    // out at once.
    for (std::uint32_t i = 0; i < kSlots; ++i)
        if (!m_slots[i].pending) {
            out.free_slot = i;
            break;
        }
    return out;
}

void GpuTimer::write_start(quarn_gpu::CommandEncoder& encoder) const { encoder.write_timestamp(m_queries, 0); }

void GpuTimer::write_end(quarn_gpu::CommandEncoder& encoder, std::uint32_t slot) const {
    QUARN_EXPECT(slot < kSlots, "a GPU timer slot index is below 3");
    encoder.write_timestamp(m_queries, 1);
    encoder.resolve_query_set(m_queries, 0, 2, m_slots[slot].resolve, 0);
    encoder.copy_buffer_to_buffer(m_slots[slot].resolve, 0, m_slots[slot].readback, 0, 16);
}

void GpuTimer::begin_readback(quarn_gpu::Device& device, std::uint32_t slot) {
    QUARN_EXPECT(slot < kSlots, "a GPU timer slot index is below 3");
    Slot& s = m_slots[slot];
    s.pending.reset();
    auto [sender, receiver] = quarn_core::make_channel<Outcome>(1);
    // From here the slot counts as busy, until a poll finds an outcome or a vanished sender.
    s.pending = std::move(receiver);
    device.map_async(s.readback, quarn_gpu::MapMode::Read, 0, s.readback->size(),
                     [sender = std::move(sender)](Outcome result) mutable { (void)sender.try_send(result); });
}

} // namespace quarn_client::window
