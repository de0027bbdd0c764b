#pragma once
// Command recording. Render pass commands are gathered and written when the pass ends, so the
// barrier before the pass can move every texture the pass samples into its layout: Vulkan allows
// no layout changes inside dynamic rendering.

#include "objects.hpp"

#include <functional>
#include <optional>
#include <vector>

#include <quarn_core/expect.hpp>

namespace quarn_gpu::vulkan {

class VulkanDevice;

class VkEncoder final : public CommandEncoder {
public:
    VkEncoder(VulkanDevice& device, VkCommandBuffer cmd, std::uint64_t sequence, std::string label)
        : m_device(device), m_cmd(cmd), m_sequence(sequence), m_label(std::move(label)) {}
    ~VkEncoder() override;

    void begin_render_pass(const RenderPassDesc& desc) override;
    void end_render_pass() override;
    void copy_texture_to_buffer(const TextureCopySource& source, const BufferCopyLayout& destination,
                                std::uint32_t width, std::uint32_t height) override;
    void copy_buffer_to_buffer(const std::shared_ptr<Buffer>& source, std::uint64_t source_offset,
                               const std::shared_ptr<Buffer>& destination, std::uint64_t destination_offset,
                               std::uint64_t size) override;
    void copy_texture_to_texture(const TextureCopySource& source, const TextureCopyDestination& destination,
                                 std::uint32_t width, std::uint32_t height) override;
    void resolve_query_set(const std::shared_ptr<QuerySet>& set, std::uint32_t first, std::uint32_t count,
                           const std::shared_ptr<Buffer>& destination, std::uint64_t destination_offset) override;
    void begin_compute_pass(const ComputePassDesc& desc) override;
    void end_compute_pass() override;
    void set_compute_pipeline(const std::shared_ptr<ComputePipeline>& pipeline) override;
    void set_bind_group(std::uint32_t index, const std::shared_ptr<BindGroup>& group) override;
    void dispatch(std::uint32_t x, std::uint32_t y, std::uint32_t z) override;
    void set_render_pipeline(const std::shared_ptr<RenderPipeline>& pipeline) override;
    void set_vertex_buffer(std::uint32_t slot, const std::shared_ptr<Buffer>& buffer, std::uint64_t offset) override;
    void set_index_buffer(const std::shared_ptr<Buffer>& buffer, IndexFormat format, std::uint64_t offset) override;
    void draw(std::uint32_t vertex_count, std::uint32_t instance_count, std::uint32_t first_vertex,
              std::uint32_t first_instance) override;
    void draw_indexed(std::uint32_t index_count, std::uint32_t instance_count, std::uint32_t first_index,
                      std::int32_t base_vertex, std::uint32_t first_instance) override;
    void set_scissor_rect(std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height) override;
    void begin_occlusion_query(std::uint32_t index) override;
    void end_occlusion_query() override;
    void write_timestamp(const std::shared_ptr<QuerySet>& set, std::uint32_t index) override;

    VkBufferObject& use(const std::shared_ptr<Buffer>& buffer) {
        QUARN_EXPECT(buffer != nullptr, "commands name their buffers");
        m_keep.push_back(buffer);
        auto& object = static_cast<VkBufferObject&>(*buffer);
        m_buffers.push_back(&object);
        return object;
    }
    void keep(std::shared_ptr<void> object) { m_keep.push_back(std::move(object)); }
    /// Ends recording: every touched layer back at rest, then the host barrier.
    void finish();

    VulkanDevice& m_device;
    VkCommandBuffer m_cmd;
    std::uint64_t m_sequence;
    std::string m_label;
    bool m_in_pass = false;
    bool m_in_compute = false;
    VkPipelineLayout m_compute_layout = VK_NULL_HANDLE;
    bool m_submitted = false;
    std::optional<PassTimestampWrites> m_pass_timestamps;
    /// What this encoder's render passes draw, per label; the device adds it up on submission.
    std::vector<PassDraws> m_draws;
    std::vector<std::shared_ptr<void>> m_keep;
    std::vector<VkBufferObject*> m_buffers;
    SyncTracker m_sync;

private:
    void write_render_pass();
    void count_draw(std::uint32_t vertices, std::uint32_t instances);
    // A pass's debug label and beginning timestamp, written once its layers are in place.
    void open_pass_marks(const std::string& label, const std::optional<PassTimestampWrites>& timestamps);
    // A pass's end timestamp and the close of its label.
    void close_pass_marks(const std::optional<PassTimestampWrites>& timestamps);

    // The open render pass: its description, the commands to write, and the layers and buffers they use.
    std::optional<RenderPassDesc> m_pass;
    std::vector<std::function<void(VkCommandBuffer)>> m_pass_commands;
    std::vector<ImageUse> m_pass_images;
    std::vector<BufferUse> m_pass_buffers;
    std::shared_ptr<RenderPipeline> m_render_pipeline;
    std::size_t m_pass_draws = 0;  ///< the open pass's entry of m_draws
    bool m_index_bound = false;
    std::optional<std::uint32_t> m_occlusion_query;
    // The compute pass's bound groups, whose images each dispatch's barrier prepares.
    std::vector<std::shared_ptr<BindGroup>> m_compute_groups;
};

} // namespace quarn_gpu::vulkan
