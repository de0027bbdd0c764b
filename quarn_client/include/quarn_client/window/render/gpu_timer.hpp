#pragma once
// The GPU time of the window's interface pass: two timestamps around it, resolved into one of three
// read-back slots and read back a few frames later, so that no frame waits for the GPU.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include <quarn_core/channel.hpp>
#include <quarn_gpu/device.hpp>

namespace quarn_client::window {

/// One poll's answer: the lowest idle slot (none while all three wait), and a measurement that
/// completed during the poll.
struct GpuTimerPoll {
    std::optional<std::uint32_t> free_slot;
    std::optional<float> new_reading_ms;
    friend bool operator==(const GpuTimerPoll&, const GpuTimerPoll&) = default;
};

class GpuTimer {
public:
    static constexpr std::uint32_t kSlots = 3;

    /// The query set "quarn-hud-timestamps" (2 timestamps) and three slots of 16-byte
    /// "quarn-hud-query-resolve" and "quarn-hud-query-readback" buffers, all idle.
    GpuTimer(quarn_gpu::Device& device, float period_ns);

    /// Takes in the slots whose read-back finished (a failed mapping or a vanished callback frees
    /// the slot without a reading) and names the first idle slot. Never blocks.
    GpuTimerPoll poll();

    /// Timestamp 0 into the encoder (before the measured work).
    void write_start(quarn_gpu::CommandEncoder& encoder) const;
    /// Timestamp 1, the resolve into the slot's resolve buffer and its copy to the read-back buffer.
    void write_end(quarn_gpu::CommandEncoder& encoder, std::uint32_t slot) const;
    /// After the submission: maps the slot's read-back buffer and makes the slot pending.
    void begin_readback(quarn_gpu::Device& device, std::uint32_t slot);

    std::optional<float> last_reading_ms() const { return m_last; }
    float period_ns() const { return m_period; }
    const std::shared_ptr<quarn_gpu::QuerySet>& query_set() const { return m_queries; }
    const std::shared_ptr<quarn_gpu::Buffer>& readback_buffer(std::uint32_t slot) const;

private:
    using Outcome = std::expected<void, quarn_gpu::MapError>;
    struct Slot {
        std::shared_ptr<quarn_gpu::Buffer> resolve;
        std::shared_ptr<quarn_gpu::Buffer> readback;
        std::optional<quarn_core::Receiver<Outcome>> pending;
    };
    std::shared_ptr<quarn_gpu::QuerySet> m_queries;
    std::array<Slot, kSlots> m_slots;
    float m_period = 1;
    std::optional<float> m_last;
};

} // namespace quarn_client::window
