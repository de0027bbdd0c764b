#pragma once
// GPU objects, command recording and the queue. Objects are shared handles: a submission keeps
// every object it uses alive until the GPU has finished with it, so dropping a handle early is safe.
//
// Ordering rules the renderer relies on:
// - queue writes land in call order before the commands of the next submission;
// - new buffers and textures read as zero;
// - a buffer mapping requested with map_async completes inside a later poll() or wait(), after the
//   submissions that used the buffer finished; a buffer already mapped or pending fails at once;
// - encoders are submitted in the order they were created.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <quarn_gpu/pipeline.hpp>
#include <quarn_gpu/types.hpp>

namespace quarn_gpu {

enum class MapState : std::uint8_t { Unmapped, Pending, Mapped };

class Buffer {
public:
    virtual ~Buffer() = default;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    const std::string& label() const { return m_label; }
    std::uint64_t size() const { return m_size; }
    BufferUsage usage() const { return m_usage; }
    MapState map_state() const { return m_map_state; }

    /// The mapped bytes [offset, offset + size) while mapped and inside the mapped range.
    std::optional<std::span<std::byte>> mapped_range(std::uint64_t offset, std::uint64_t size);
    std::optional<std::span<std::byte>> mapped_range() { return mapped_range(m_map_offset, m_map_size); }
    /// Ends a mapping (or does nothing when unmapped); the next map_async may follow.
    void unmap();

protected:
    Buffer(std::string label, std::uint64_t size, BufferUsage usage)
        : m_label(std::move(label)), m_size(size), m_usage(usage) {}
    /// Host address of the buffer's bytes while mapped.
    virtual std::byte* host_bytes() = 0;

private:
    friend class MapTracker;
    std::string m_label;
    std::uint64_t m_size;
    BufferUsage m_usage;
    MapState m_map_state = MapState::Unmapped;
    std::uint64_t m_map_offset = 0;
    std::uint64_t m_map_size = 0;
};

class Texture;

class TextureView {
public:
    TextureView(std::shared_ptr<Texture> texture, std::uint32_t base_layer, std::uint32_t layer_count, bool array)
        : m_texture(std::move(texture)), m_base_layer(base_layer), m_layer_count(layer_count), m_array(array) {}
    virtual ~TextureView() = default;

    const std::shared_ptr<Texture>& texture() const { return m_texture; }
    std::uint32_t base_layer() const { return m_base_layer; }
    std::uint32_t layer_count() const { return m_layer_count; }
    bool array() const { return m_array; }

private:
    std::shared_ptr<Texture> m_texture;
    std::uint32_t m_base_layer;
    std::uint32_t m_layer_count;
    bool m_array;
};

class Texture : public std::enable_shared_from_this<Texture> {
public:
    virtual ~Texture() = default;
    Texture(const Texture&) = delete;
    Texture& operator=(const Texture&) = delete;

    const TextureDesc& desc() const { return m_desc; }
    const std::string& label() const { return m_desc.label; }
    std::uint32_t width() const { return m_desc.width; }
    std::uint32_t height() const { return m_desc.height; }
    TextureFormat format() const { return m_desc.format; }
    TextureDimension dimension() const { return m_desc.dimension; }
    /// Slices of a 3D texture (1 for 2D textures).
    std::uint32_t depth() const { return m_desc.depth; }

    /// A view of some or all array layers (the default: all of them).
    virtual std::shared_ptr<TextureView> create_view(const TextureViewDesc& desc = {}) = 0;

protected:
    explicit Texture(TextureDesc desc) : m_desc(std::move(desc)) {}

private:
    TextureDesc m_desc;
};

class Sampler {
public:
    virtual ~Sampler() = default;
    Sampler(const Sampler&) = delete;
    Sampler& operator=(const Sampler&) = delete;

    const SamplerDesc& desc() const { return m_desc; }
    const std::string& label() const { return m_desc.label; }
    /// Whether any of its filters is linear.
    bool filtering() const {
        return m_desc.mag_filter == FilterMode::Linear || m_desc.min_filter == FilterMode::Linear ||
               m_desc.mipmap_filter == FilterMode::Linear;
    }

protected:
    explicit Sampler(SamplerDesc desc) : m_desc(std::move(desc)) {}

private:
    SamplerDesc m_desc;
};

/// The view dimension a binding sees of a view.
TextureViewDimension view_dimension(const TextureView& view);

class QuerySet {
public:
    virtual ~QuerySet() = default;
    QuerySet(const QuerySet&) = delete;
    QuerySet& operator=(const QuerySet&) = delete;

    const QuerySetDesc& desc() const { return m_desc; }
    std::uint32_t count() const { return m_desc.count; }

protected:
    explicit QuerySet(QuerySetDesc desc) : m_desc(std::move(desc)) {}

private:
    QuerySetDesc m_desc;
};

struct ColorAttachment {
    std::shared_ptr<TextureView> view;
    LoadOp load = LoadOp::Clear;
    Color clear{};
    StoreOp store = StoreOp::Store;
};

struct DepthAttachment {
    std::shared_ptr<TextureView> view;
    LoadOp load = LoadOp::Clear;
    float clear = 1.0f;
    StoreOp store = StoreOp::Store;
    /// Depth tested but never written (the view may be sampled elsewhere in the same pass).
    bool read_only = false;
};

/// Timestamps written as the pass begins and ends.
struct PassTimestampWrites {
    std::shared_ptr<QuerySet> query_set;
    std::optional<std::uint32_t> beginning;
    std::optional<std::uint32_t> end;
};

struct RenderPassDesc {
    std::string label;
    std::vector<ColorAttachment> colors;
    std::optional<DepthAttachment> depth;
    std::optional<PassTimestampWrites> timestamps;
    /// The occlusion queries that begin_occlusion_query names inside the pass.
    std::shared_ptr<QuerySet> occlusion_query_set = nullptr;
};

struct ComputePassDesc {
    std::string label;
    std::optional<PassTimestampWrites> timestamps;
};

struct TextureCopySource {
    std::shared_ptr<Texture> texture;
    std::uint32_t layer = 0;
    std::uint32_t x = 0, y = 0;
};

struct TextureCopyDestination {
    std::shared_ptr<Texture> texture;
    std::uint32_t layer = 0;
    std::uint32_t x = 0, y = 0;
};

struct BufferCopyLayout {
    std::shared_ptr<Buffer> buffer;
    std::uint64_t offset = 0;
    std::uint32_t bytes_per_row = 0;  ///< a multiple of 256
    std::uint32_t rows_per_image = 0;
};

/// Records commands; nothing runs until the encoder is submitted.
class CommandEncoder {
public:
    virtual ~CommandEncoder() = default;

    virtual void begin_render_pass(const RenderPassDesc& desc) = 0;
    virtual void end_render_pass() = 0;
    virtual void copy_texture_to_buffer(const TextureCopySource& source, const BufferCopyLayout& destination,
                                        std::uint32_t width, std::uint32_t height) = 0;
    virtual void copy_buffer_to_buffer(const std::shared_ptr<Buffer>& source, std::uint64_t source_offset,
                                       const std::shared_ptr<Buffer>& destination, std::uint64_t destination_offset,
                                       std::uint64_t size) = 0;
    /// Copies a width × height region of one layer into one layer of a texture of the same format.
    virtual void copy_texture_to_texture(const TextureCopySource& source, const TextureCopyDestination& destination,
                                         std::uint32_t width, std::uint32_t height) = 0;
    virtual void begin_compute_pass(const ComputePassDesc& desc) = 0;
    virtual void end_compute_pass() = 0;
    virtual void set_compute_pipeline(const std::shared_ptr<ComputePipeline>& pipeline) = 0;
    /// Binds a group for the following dispatches or draws of the open pass.
    virtual void set_bind_group(std::uint32_t index, const std::shared_ptr<BindGroup>& group) = 0;
    virtual void dispatch(std::uint32_t x, std::uint32_t y, std::uint32_t z) = 0;

    // Inside a render pass:
    virtual void set_render_pipeline(const std::shared_ptr<RenderPipeline>& pipeline) = 0;
    /// The buffer behind the pipeline's vertex buffer slot, from `offset` on.
    virtual void set_vertex_buffer(std::uint32_t slot, const std::shared_ptr<Buffer>& buffer, std::uint64_t offset = 0) = 0;
    virtual void set_index_buffer(const std::shared_ptr<Buffer>& buffer, IndexFormat format, std::uint64_t offset = 0) = 0;
    virtual void draw(std::uint32_t vertex_count, std::uint32_t instance_count = 1, std::uint32_t first_vertex = 0,
                      std::uint32_t first_instance = 0) = 0;
    virtual void draw_indexed(std::uint32_t index_count, std::uint32_t instance_count = 1, std::uint32_t first_index = 0,
                              std::int32_t base_vertex = 0, std::uint32_t first_instance = 0) = 0;
    /// Limits the following draws of the open pass to a rectangle of its target in pixels, origin at
    /// the top left; a pass starts with its whole target. The rectangle lies inside the target.
    virtual void set_scissor_rect(std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height) = 0;
    /// Counts the samples of the following draws that pass the depth test into query `index` of the
    /// pass's occlusion query set, until end_occlusion_query (queries do not nest).
    virtual void begin_occlusion_query(std::uint32_t index) = 0;
    virtual void end_occlusion_query() = 0;
    /// Query values as u64 at destination_offset + 8 × (query − first); unwritten queries read 0.
    virtual void resolve_query_set(const std::shared_ptr<QuerySet>& set, std::uint32_t first, std::uint32_t count,
                                   const std::shared_ptr<Buffer>& destination, std::uint64_t destination_offset) = 0;
    /// Writes the GPU's time into timestamp query `index` once the commands before it finished;
    /// between passes only, on a device with Features::TimestampQueryInsideEncoders.
    virtual void write_timestamp(const std::shared_ptr<QuerySet>& set, std::uint32_t index) = 0;
};

using MapCallback = std::function<void(std::expected<void, MapError>)>;

/// Ordinal of a submission, counting from 1.
using SubmissionIndex = std::uint64_t;

/// What the render passes of one label drew: the passes begun, their draw calls and their
/// triangles (instances counted; a strip of n vertices is n − 2 triangles, lines and points none).
struct PassDraws {
    std::string label;
    std::uint64_t passes = 0;
    std::uint64_t draws = 0;
    std::uint64_t triangles = 0;
    friend bool operator==(const PassDraws&, const PassDraws&) = default;
};

/// What was drawn between two readings of Device::pass_draws, in the order of `after`; labels
/// that drew nothing in between are left out.
std::vector<PassDraws> pass_draws_between(const std::vector<PassDraws>& before, const std::vector<PassDraws>& after);

class Device {
public:
    virtual ~Device() = default;

    virtual const AdapterInfo& adapter_info() const = 0;
    virtual Features features() const = 0;
    virtual const Limits& limits() const = 0;
    /// Nanoseconds per timestamp tick.
    virtual float timestamp_period() const = 0;
    /// Raw timestamps keep only this many low bits; consumers mask with timestamp_mask().
    virtual std::uint32_t timestamp_valid_bits() const = 0;
    std::uint64_t timestamp_mask() const {
        auto bits = timestamp_valid_bits();
        return bits >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
    }

    /// A buffer whose size comes from outside input (meshes, instance lists). Errors: the
    /// device's memory cannot hold it (past its largest allocation, or the driver is out of memory).
    virtual std::expected<std::shared_ptr<Buffer>, AllocationError> try_create_buffer(const BufferDesc& desc) = 0;
    /// A buffer of a size the program fixes; a refused allocation is a bug then.
    std::shared_ptr<Buffer> create_buffer(const BufferDesc& desc);
    /// A texture, cleared to zero. Errors: the device cannot create or back its image (out of
    /// memory, or past a device limit).
    virtual std::expected<std::shared_ptr<Texture>, AllocationError> try_create_texture(const TextureDesc& desc) = 0;
    /// A texture of a size the program fixes; a refused one is a bug then.
    std::shared_ptr<Texture> create_texture(const TextureDesc& desc);
    virtual std::shared_ptr<Sampler> create_sampler(const SamplerDesc& desc) = 0;
    /// Whether samplers may filter the format linearly on this device.
    virtual bool linear_filterable(TextureFormat format) const = 0;
    virtual std::shared_ptr<QuerySet> create_query_set(const QuerySetDesc& desc) = 0;
    virtual std::unique_ptr<CommandEncoder> create_command_encoder(std::string_view label) = 0;
    /// A module from SPIR-V words (validated by the build that produced them).
    virtual std::shared_ptr<ShaderModule> create_shader_module(std::string_view label,
                                                               std::span<const std::uint32_t> spirv) = 0;
    virtual std::shared_ptr<BindGroupLayout> create_bind_group_layout(const BindGroupLayoutDesc& desc) = 0;
    /// Errors: the layout exceeds a device limit (check_layout_limits).
    virtual std::expected<std::shared_ptr<PipelineLayout>, LayoutLimitError>
    create_pipeline_layout(const PipelineLayoutDesc& desc) = 0;
    virtual std::shared_ptr<ComputePipeline> create_compute_pipeline(const ComputePipelineDesc& desc) = 0;
    /// A render pipeline; the layouts of its stages are the shaders' (a mismatch is a bug).
    virtual std::shared_ptr<RenderPipeline> create_render_pipeline(const RenderPipelineDesc& desc) = 0;
    /// Every layout entry bound once, as check_bind_group requires (a refusal is a bug).
    virtual std::shared_ptr<BindGroup> create_bind_group(const BindGroupDesc& desc) = 0;

    /// Copies the bytes into the buffer before the next submission's commands run.
    virtual void write_buffer(const std::shared_ptr<Buffer>& buffer, std::uint64_t offset,
                              std::span<const std::byte> bytes) = 0;
    /// Copies tightly packed texel rows into a width × height region of one layer (or slice `layer`
    /// of a 3D texture) before the next submission's commands run.
    virtual void write_texture(const TextureCopyDestination& destination, std::span<const std::byte> texels,
                               std::uint32_t width, std::uint32_t height) = 0;
    /// As write_texture, with `fill` writing every one of the region's texel bytes straight where
    /// the device keeps them until the copy: a caller that builds its texels anew spares its own
    /// buffer and a copy of it. `fill` runs at once and must not call the device.
    virtual void write_texture_filled(const TextureCopyDestination& destination, std::uint32_t width,
                                      std::uint32_t height, std::size_t bytes,
                                      const std::function<void(std::span<std::byte>)>& fill) {
        std::vector<std::byte> texels(bytes);
        fill(texels);
        write_texture(destination, texels, width, height);
    }
    virtual SubmissionIndex submit(std::unique_ptr<CommandEncoder> encoder) = 0;

    /// Requests a mapping of [offset, offset + size). The callback runs inside a later poll() or
    /// wait(); it runs at once with AlreadyMapped when the buffer is mapped or pending, and with
    /// Usage or OutOfRange for a buffer without the map usage or a range past its end.
    virtual void map_async(const std::shared_ptr<Buffer>& buffer, MapMode mode, std::uint64_t offset,
                           std::uint64_t size, MapCallback callback) = 0;
    /// Retires finished submissions and completes their mappings without blocking.
    virtual void poll() = 0;
    /// Blocks until all submitted work is complete, then completes mappings as poll() does.
    /// Errors: Fence when the wait itself fails; Queue once a submission or presentation failed,
    /// from then on at every wait.
    virtual std::expected<void, WaitError> wait() = 0;
    /// Blocks until submission `index` (and every one before it) is complete, then completes
    /// mappings as poll() does; later submissions may still run. Errors: as wait().
    virtual std::expected<void, WaitError> wait_for(SubmissionIndex index) = 0;

    /// Validation-layer errors reported on this device so far (0 without the layers).
    virtual std::uint64_t validation_errors() const { return 0; }
    /// Validation-layer warnings (performance ones included) reported so far (0 without the layers).
    virtual std::uint64_t validation_warnings() const { return 0; }
    /// What the render passes of every submission so far drew, per pass label in the order the
    /// labels were first submitted; empty on a device that does not count.
    virtual std::vector<PassDraws> pass_draws() const { return {}; }
    /// CPU seconds used so far by the threads that run this device's queue: the one it submits and
    /// presents on, and the driver's own queue thread where the driver started one for the device
    /// (on lavapipe that thread prepares every pass for the rasterizer threads); none on a device
    /// without a thread of its own.
    virtual std::optional<double> queue_thread_cpu_seconds() const { return std::nullopt; }
};

/// Bytes of a value or a span of values, for queue writes.
template <class T>
std::span<const std::byte> as_bytes(std::span<const T> values) {
    return std::as_bytes(values);
}

template <class T>
std::span<const std::byte> as_bytes(const std::vector<T>& values) {
    return std::as_bytes(std::span<const T>(values));
}

} // namespace quarn_gpu
