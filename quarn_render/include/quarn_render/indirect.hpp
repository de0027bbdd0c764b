#pragma once
// The older indirect-light cache: its three compute pipelines, built at start, and its resources,
// which without an occupancy source are one-cell placeholders marked disabled.

#include <expected>
#include <cstdint>
#include <memory>

#include <quarn_gpu/device.hpp>
#include <quarn_render/occupancy_cache.hpp>

namespace quarn_render {

struct IndirectPipeline {
    std::shared_ptr<quarn_gpu::BindGroupLayout> compute_layout;
    std::shared_ptr<quarn_gpu::BindGroupLayout> display_layout;
    std::shared_ptr<quarn_gpu::PipelineLayout> pipeline_layout;
    std::shared_ptr<quarn_gpu::ComputePipeline> trace;
    std::shared_ptr<quarn_gpu::ComputePipeline> denoise;
    std::shared_ptr<quarn_gpu::ComputePipeline> temporal;

    /// Writes a probe-log line before each pipeline and one after the last.
    static IndirectPipeline create(quarn_gpu::Device& device);
};

struct IndirectResources {
    std::shared_ptr<quarn_gpu::Buffer> cells;
    std::shared_ptr<quarn_gpu::Buffer> traced, denoised, history;
    std::shared_ptr<quarn_gpu::Buffer> unused_trace_source;
    std::shared_ptr<quarn_gpu::Buffer> globals;
    std::shared_ptr<quarn_gpu::BindGroup> trace_bind, denoise_bind, temporal_bind;
    std::shared_ptr<quarn_gpu::BindGroup> display_bind, history_display_bind;
    double build_ms = 0;
    std::uint64_t cell_count = 0;
    bool has_source = false;

    /// The buffers (with their contents queued), then the five groups. Errors: the device cannot
    /// back a buffer.
    static std::expected<IndirectResources, quarn_gpu::AllocationError>
    create(quarn_gpu::Device& device, const IndirectPipeline& pipeline, const OccupancyCache* source,
           const std::shared_ptr<quarn_gpu::Buffer>& materials);
};

} // namespace quarn_render
