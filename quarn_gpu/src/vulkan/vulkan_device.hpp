#pragma once
// The Vulkan device and its queue: object creation, the queue's own transfers recorded into a
// pending command buffer that runs before the next submission, and the retirement of submissions.
// The queue itself belongs to a submission thread; a submission is recorded and fenced here and
// handed over, so it returns before the driver has looked at it.

#include "objects.hpp"
#include "submission_thread.hpp"

#include <array>
#include <deque>
#include <mutex>

#include <quarn_gpu/map_tracker.hpp>

namespace quarn_gpu::vulkan {

struct StagingChunk {
    std::shared_ptr<VkBufferObject> buffer;
    std::uint64_t used = 0;
};

struct InFlight {
    SubmissionIndex index;
    VkFence fence;
    QueueTicket ticket = 0;
    std::vector<VkCommandBuffer> commands;
    std::vector<std::shared_ptr<void>> keep;
    std::vector<StagingChunk> staging;
    /// Semaphores the submission waited on, free again once it retires.
    std::vector<VkSemaphore> semaphores;
};

/// A swapchain image acquired and not yet waited for: the next submission waits on the semaphore
/// and runs the transition out of the undefined layout first.
struct SurfaceWait {
    VkSemaphore semaphore;
    VkCommandBuffer transition;
    std::shared_ptr<void> keep;
};

inline constexpr std::uint64_t kStagingChunk = 4u << 20;

class VulkanDevice final : public Device {
public:
    VulkanDevice(std::shared_ptr<DeviceCore> core, AdapterInfo info, Limits limits, Features features, float period,
                 std::uint32_t bits);
    ~VulkanDevice() override;

    const AdapterInfo& adapter_info() const override { return m_info; }
    Features features() const override { return m_features; }
    const Limits& limits() const override { return m_limits; }
    float timestamp_period() const override { return m_period; }
    std::uint32_t timestamp_valid_bits() const override { return m_bits; }
    std::uint64_t validation_errors() const override {
        return m_core->instance->validation_errors.load(std::memory_order_relaxed);
    }
    std::uint64_t validation_warnings() const override {
        return m_core->instance->validation_warnings.load(std::memory_order_relaxed);
    }
    std::vector<PassDraws> pass_draws() const override {
        std::lock_guard lock(m_draws_mutex);
        return m_draws;
    }
    std::optional<double> queue_thread_cpu_seconds() const override;
    /// The driver's queue thread whose CPU time queue_thread_cpu_seconds adds; none when the
    /// driver started no unnamed thread with the device.
    std::optional<std::int64_t> driver_queue_thread() const { return m_core->driver_queue_thread; }

    std::expected<std::shared_ptr<Buffer>, AllocationError> try_create_buffer(const BufferDesc& desc) override;
    std::expected<std::shared_ptr<Texture>, AllocationError> try_create_texture(const TextureDesc& desc) override;
    std::shared_ptr<Sampler> create_sampler(const SamplerDesc& desc) override;
    bool linear_filterable(TextureFormat format) const override {
        return m_linear_filterable[static_cast<std::size_t>(format)];
    }
    std::shared_ptr<QuerySet> create_query_set(const QuerySetDesc& desc) override;
    std::unique_ptr<CommandEncoder> create_command_encoder(std::string_view label) override;
    std::shared_ptr<ShaderModule> create_shader_module(std::string_view label,
                                                       std::span<const std::uint32_t> spirv) override;
    std::shared_ptr<BindGroupLayout> create_bind_group_layout(const BindGroupLayoutDesc& desc) override;
    std::expected<std::shared_ptr<PipelineLayout>, LayoutLimitError>
    create_pipeline_layout(const PipelineLayoutDesc& desc) override;
    std::shared_ptr<ComputePipeline> create_compute_pipeline(const ComputePipelineDesc& desc) override;
    std::shared_ptr<RenderPipeline> create_render_pipeline(const RenderPipelineDesc& desc) override;
    std::shared_ptr<BindGroup> create_bind_group(const BindGroupDesc& desc) override;
    void write_buffer(const std::shared_ptr<Buffer>& buffer, std::uint64_t offset, std::span<const std::byte> bytes) override;
    void write_texture(const TextureCopyDestination& destination, std::span<const std::byte> texels, std::uint32_t width,
                       std::uint32_t height) override;
    void write_texture_filled(const TextureCopyDestination& destination, std::uint32_t width, std::uint32_t height,
                              std::size_t bytes, const std::function<void(std::span<std::byte>)>& fill) override;
    SubmissionIndex submit(std::unique_ptr<CommandEncoder> encoder) override;
    void map_async(const std::shared_ptr<Buffer>& buffer, MapMode mode, std::uint64_t offset, std::uint64_t size,
                   MapCallback callback) override;
    void poll() override;
    std::expected<void, WaitError> wait() override;
    std::expected<void, WaitError> wait_for(SubmissionIndex index) override;

    // The swapchain's side of the queue.
    /// A binary semaphore, unsignalled.
    VkSemaphore take_semaphore();
    /// Gives back a semaphore that nothing signals or waits on.
    void return_semaphore(VkSemaphore semaphore);
    /// The image behind `texture` was acquired with `semaphore` signalled on its release.
    void surface_acquired(VkSemaphore semaphore, const std::shared_ptr<VkTextureObject>& texture);
    /// Moves the image into the present layout after everything submitted, then presents it on the
    /// submission thread under `swapchain_lock`; returns the presentation's ticket.
    QueueTicket present(VkSwapchainKHR swapchain, std::uint32_t image, VkTextureObject& texture, VkSemaphore rendered,
                        std::shared_ptr<std::mutex> swapchain_lock);
    /// Submits the waits of acquired images that no submission took (their images are given up).
    void flush_surface_waits();
    /// Waits for the whole queue, presentation included, and retires everything.
    void wait_idle();

    /// Hands a queue operation to the submission thread, after everything handed over before.
    QueueTicket push_queue_job(SubmissionThread::Job job) { return m_thread->push(std::move(job)); }
    bool queue_done(QueueTicket ticket) const { return m_thread->done(ticket); }
    void wait_queue(QueueTicket ticket) { m_thread->wait(ticket); }
    /// The queue's first failure; every submission after it was dropped.
    std::optional<QueueError> queue_failure() const { return m_thread->failure(); }

    VkCommandBuffer allocate_command_buffer();
    void free_command_buffer(VkCommandBuffer cmd);
    const DeviceCore& core() const { return *m_core; }
    const std::shared_ptr<DeviceCore>& core_ptr() const { return m_core; }

private:
    VkCommandBuffer pending_locked();
    StagingChunk& staging_locked(std::uint64_t bytes);
    void retire_locked(bool everything);
    // The mappings that can complete: at m_completed, or all of them failed once the queue failed.
    std::vector<std::function<void()>> complete_maps_locked();
    // Blocks on the submissions up to `index` (all of them without one), then retires and
    // completes mappings.
    std::expected<void, WaitError> wait_through(std::optional<SubmissionIndex> index);
    // Takes the pending surface waits into a submission.
    void take_surface_waits_locked(InFlight& flight, std::vector<VkSemaphoreSubmitInfo>& waits,
                                   std::vector<VkCommandBufferSubmitInfo>& commands);
    void flush_surface_waits_locked();
    // One batch with its own fence, kept in flight until it retires.
    void queue_submit_locked(InFlight flight, std::span<const VkSemaphoreSubmitInfo> waits,
                             std::span<const VkCommandBufferSubmitInfo> commands,
                             std::span<const VkSemaphoreSubmitInfo> signals);

    std::shared_ptr<DeviceCore> m_core;
    AdapterInfo m_info;
    Limits m_limits;
    Features m_features;
    float m_period;
    std::uint32_t m_bits;
    std::array<bool, 16> m_linear_filterable{};
    VkCommandPool m_pool = VK_NULL_HANDLE;
    std::mutex m_pool_mutex;

    std::mutex m_mutex;
    VkCommandBuffer m_pending = VK_NULL_HANDLE;
    SyncTracker m_pending_sync;
    std::vector<std::shared_ptr<void>> m_pending_keep;
    std::vector<VkBufferObject*> m_pending_buffers;
    std::vector<StagingChunk> m_staging;
    std::vector<StagingChunk> m_free_staging;
    std::deque<InFlight> m_in_flight;
    SubmissionIndex m_submitted = 0;
    SubmissionIndex m_completed = 0;
    std::uint64_t m_encoder_sequence = 0;
    std::uint64_t m_last_submitted_sequence = 0;
    MapTracker m_maps;
    std::vector<SurfaceWait> m_surface_waits;
    std::vector<VkSemaphore> m_free_semaphores;
    std::vector<VkSemaphore> m_all_semaphores;
    // Read from other threads than the one that submits.
    mutable std::mutex m_draws_mutex;
    std::vector<PassDraws> m_draws;
    // Owns the queue; destroyed first, once everything handed over has run.
    std::unique_ptr<SubmissionThread> m_thread;
};

} // namespace quarn_gpu::vulkan
