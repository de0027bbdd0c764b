#pragma once
// GPU time of one pass in a benchmark (a begin and end timestamp around it, resolved and read back
// once the submission has been waited for) and the process's CPU time.

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>

#include <sys/resource.h>

#include <quarn_gpu/device.hpp>

namespace quarn_render::bench {

/// CPU seconds of every thread of the process: on a software device mostly the GPU work's own
/// cost, which a loaded machine stretches less than the wall time.
inline double process_cpu_s() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

class PassClock {
public:
    explicit PassClock(quarn_gpu::Device& device)
        : m_period_ns(static_cast<double>(device.timestamp_period())), m_mask(device.timestamp_mask()),
          m_queries(device.create_query_set({"quarn-bench-pass-timestamps", quarn_gpu::QueryType::Timestamp, 2})),
          m_resolve(device.create_buffer({"quarn-bench-timestamp-resolve", 256,
                                          quarn_gpu::BufferUsage::QueryResolve | quarn_gpu::BufferUsage::CopySrc})),
          m_readback(device.create_buffer({"quarn-bench-timestamp-readback", 16,
                                           quarn_gpu::BufferUsage::MapRead | quarn_gpu::BufferUsage::CopyDst})) {}

    quarn_gpu::PassTimestampWrites writes() const { return {m_queries, 0u, 1u}; }

    /// Records the resolve and the copy to the read-back buffer; last in the encoder.
    void resolve(quarn_gpu::CommandEncoder& encoder) const {
        encoder.resolve_query_set(m_queries, 0, 2, m_resolve, 0);
        encoder.copy_buffer_to_buffer(m_resolve, 0, m_readback, 0, 16);
    }

    /// The pass's milliseconds, after the submission that resolved them; waits for the mapping.
    std::optional<double> read(quarn_gpu::Device& device) {
        bool mapped = false;
        device.map_async(m_readback, quarn_gpu::MapMode::Read, 0, 16,
                         [&mapped](std::expected<void, quarn_gpu::MapError> result) { mapped = result.has_value(); });
        if (!device.wait() || !mapped)
            return std::nullopt;
        std::uint64_t ticks[2]{};
        if (auto range = m_readback->mapped_range(0, 16))
            std::memcpy(ticks, range->data(), sizeof ticks);
        m_readback->unmap();
        const std::uint64_t begin = ticks[0] & m_mask, end = ticks[1] & m_mask;
        return end < begin ? 0.0 : static_cast<double>(end - begin) * m_period_ns / 1e6;
    }

private:
    double m_period_ns;
    std::uint64_t m_mask;
    std::shared_ptr<quarn_gpu::QuerySet> m_queries;
    std::shared_ptr<quarn_gpu::Buffer> m_resolve, m_readback;
};

} // namespace quarn_render::bench
