/*
 * Stands in for a GPU device, adapter, surface and instance without drawing anything, so that a
 * test can read what a client asked for. Calls append records to the device's `events` list in the
 * order they are made; encoder commands are logged when recorded, not when submitted. Buffer bytes
 * are real: queue writes and the encoder's buffer operations wait until `submit`, which applies
 * them to memory. Map requests wait too, until `finish_maps` or `wait` settles them and `poll`
 * runs their callbacks. Refusals, wait errors and acquire outcomes are set by the test beforehand.
 */
#include <quarn_gpu/testsupport/fake_device.hpp>

#include <algorithm>
#include <cstring>
#include <limits>

#include <quarn_core/expect.hpp>

namespace quarn_gpu::testsupport {

namespace {

class FakeBuffer final : public Buffer {
public:
    explicit FakeBuffer(const BufferDesc& desc)
        : Buffer(desc.label, desc.size, desc.usage), bytes(static_cast<std::size_t>(desc.size)) {}
    // Sized once from the description and zero-filled by the vector, so a buffer that was never
    // written reads as zeros. Resizing it would invalidate the pointer that `host_bytes` hands
    // out.
    std::vector<std::byte> bytes;

protected:
    std::byte* host_bytes() override { return bytes.data(); }
};

class FakeTexture final : public Texture {
public:
    explicit FakeTexture(const TextureDesc& desc) : Texture(desc) {}
    // Resolves the optional layer count and checks the range before building the view. The view
    // holds a shared pointer to this texture, so the texture lives at least as long as its views.
    std::shared_ptr<TextureView> create_view(const TextureViewDesc& desc) override {
        std::uint32_t layers = this->desc().array_layers;
        QUARN_EXPECT(desc.base_layer < layers, "a view starts inside the texture");
        // With no count the view takes the remaining layers: base layer 2 of 6 gives 4. The check
        // above must come first, or the unsigned subtraction could wrap.
        std::uint32_t count = desc.layer_count.value_or(layers - desc.base_layer);
        // Comparing with `layers - base_layer` instead of adding base and count keeps a huge count
        // from wrapping past the check.
        QUARN_EXPECT(count >= 1 && count <= layers - desc.base_layer, "a view's layers lie inside the texture");
        // A D2 view is an array when asked for, or when the count is left out and the texture has
        // several layers. Base layer 5 of 6 without a count is therefore an array view of one
        // layer, while an explicit count of 1 gives a plain view unless `array` is set.
        bool array = dimension() == TextureDimension::D2 && (desc.array || (!desc.layer_count && layers > 1));
        QUARN_EXPECT(array || count == 1, "a 2D view shows one layer");
        return std::make_shared<TextureView>(shared_from_this(), desc.base_layer, count, array);
    }
};

class FakeSampler final : public Sampler {
public:
    explicit FakeSampler(const SamplerDesc& desc) : Sampler(desc) {}
};

class FakeRenderPipeline final : public RenderPipeline {
public:
    explicit FakeRenderPipeline(const RenderPipelineDesc& desc) : RenderPipeline(desc) {}
};

class FakeQuerySet final : public QuerySet {
public:
    explicit FakeQuerySet(const QuerySetDesc& desc) : QuerySet(desc) {}
};

class FakeShader final : public ShaderModule {
public:
    explicit FakeShader(std::string_view label) : ShaderModule(std::string(label)) {}
};
class FakeGroupLayout final : public BindGroupLayout {
public:
    explicit FakeGroupLayout(const BindGroupLayoutDesc& desc) : BindGroupLayout(desc) {}
};
class FakePipelineLayout final : public PipelineLayout {
public:
    explicit FakePipelineLayout(const PipelineLayoutDesc& desc) : PipelineLayout(desc) {}
};
class FakeComputePipeline final : public ComputePipeline {
public:
    explicit FakeComputePipeline(const ComputePipelineDesc& desc) : ComputePipeline(desc.label, desc.layout) {}
};
class FakeBindGroup final : public BindGroup {
public:
    explicit FakeBindGroup(const BindGroupDesc& desc) : BindGroup(desc.label, desc.layout) {}
};

// Reduces a view to its texture's label and first layer, so the log can be compared by value. The
// layer count of the view is not recorded.
FakeAttachment attachment(const std::shared_ptr<TextureView>& view, LoadOp load, StoreOp store, bool read_only) {
    QUARN_EXPECT(view != nullptr, "attachments name a view");
    return FakeAttachment{view->texture()->label(), view->base_layer(), load, store, read_only};
}

} // namespace

// Records commands for one submission. Setters change the current state, and draws and dispatches
// copy that state into their pass record, so a later setter does not alter an earlier draw. Buffer
// copies and query resolves also queue a closure in `m_ops`, which `FakeDevice::submit` runs in
// recording order. The encoder refers to its device, which must outlive it.
class FakeEncoder final : public CommandEncoder {
public:
    FakeEncoder(FakeDevice& device, std::string label) : m_device(device), m_label(std::move(label)) {}

    // Opens the pass by logging it straight away with no draws; later draws are added to that
    // logged entry. The render state is cleared here, so a pipeline, buffer, bind group or scissor
    // set in an earlier pass does not carry into this one.
    void begin_render_pass(const RenderPassDesc& desc) override {
        QUARN_EXPECT(!m_in_pass, "render passes do not nest");
        FakePass pass;
        pass.label = desc.label;
        for (const auto& c : desc.colors)
            pass.colors.push_back(attachment(c.view, c.load, c.store, false));
        if (desc.depth)
            pass.depth = attachment(desc.depth->view, desc.depth->load, desc.depth->store, desc.depth->read_only);
        if (desc.timestamps) {
            pass.timestamp_begin = desc.timestamps->beginning;
            pass.timestamp_end = desc.timestamps->end;
        }
        if (desc.occlusion_query_set)
            pass.occlusion_query_set = desc.occlusion_query_set->desc().label;
        m_occlusion_set = desc.occlusion_query_set;
        m_occlusion_query.reset();
        m_device.events.push_back(std::move(pass));
        // An index is kept rather than a reference because `events` may reallocate as it grows.
        // The list must not be cleared or reordered while the pass is open, since draws look the
        // pass up at this position.
        m_pass_event = m_device.events.size() - 1;
        m_in_pass = true;
        m_pipeline.clear();
        m_groups.clear();
        m_vertex_buffers.clear();
        m_index_buffer.reset();
        m_scissor.reset();
    }
    void end_render_pass() override {
        QUARN_EXPECT(m_in_pass && !m_occlusion_query, "a render pass is open and its queries ended");
        m_in_pass = false;
    }
    void set_render_pipeline(const std::shared_ptr<RenderPipeline>& pipeline) override {
        QUARN_EXPECT(m_in_pass && pipeline != nullptr, "a render pipeline is set inside a render pass");
        const auto& pass = std::get<FakePass>(m_device.events[m_pass_event]);
        // A pipeline without a fragment stage counts as having zero colour targets, so it fits a
        // pass with only a depth attachment. Only the number of targets and the presence of depth
        // are compared, not their formats.
        std::size_t targets = pipeline->desc().fragment ? pipeline->desc().fragment->targets.size() : 0;
        QUARN_EXPECT(targets == pass.colors.size() && pipeline->desc().depth_stencil.has_value() == pass.depth.has_value(),
                     "a pipeline writes the pass's attachments");
        m_pipeline = pipeline->label();
    }
    void set_vertex_buffer(std::uint32_t slot, const std::shared_ptr<Buffer>& buffer, std::uint64_t) override {
        QUARN_EXPECT(m_in_pass && buffer != nullptr && has(buffer->usage(), BufferUsage::Vertex),
                     "vertex buffers are set inside a render pass");
        // Slots may be set in any order. Setting slot 2 first grows the list to three entries, and
        // slots 0 and 1 stay empty strings until they are set. The byte offset is not recorded.
        if (m_vertex_buffers.size() <= slot)
            m_vertex_buffers.resize(slot + 1);
        m_vertex_buffers[slot] = buffer->label();
    }
    void set_index_buffer(const std::shared_ptr<Buffer>& buffer, IndexFormat, std::uint64_t) override {
        QUARN_EXPECT(m_in_pass && buffer != nullptr && has(buffer->usage(), BufferUsage::Index),
                     "index buffers are set inside a render pass");
        m_index_buffer = buffer->label();
    }
    void draw(std::uint32_t vertex_count, std::uint32_t instance_count, std::uint32_t first_vertex,
              std::uint32_t first_instance) override {
        QUARN_EXPECT(m_in_pass && !m_pipeline.empty(), "draws follow a render pipeline");
        // The index buffer is logged as absent even if one is set, because this draw does not read
        // it, and the base vertex is 0. The open occlusion query and scissor, if any, are copied
        // along with the draw.
        std::get<FakePass>(m_device.events[m_pass_event])
            .draws.push_back(FakeDraw{m_pipeline, m_groups, m_vertex_buffers, std::nullopt, vertex_count, instance_count,
                                      first_vertex, first_instance, m_occlusion_query, 0, m_scissor});
    }
    void draw_indexed(std::uint32_t index_count, std::uint32_t instance_count, std::uint32_t first_index,
                      std::int32_t base_vertex, std::uint32_t first_instance) override {
        QUARN_EXPECT(m_in_pass && !m_pipeline.empty() && m_index_buffer, "indexed draws follow a pipeline and indices");
        std::get<FakePass>(m_device.events[m_pass_event])
            .draws.push_back(FakeDraw{m_pipeline, m_groups, m_vertex_buffers, m_index_buffer, index_count, instance_count,
                                      first_index, first_instance, m_occlusion_query, base_vertex, m_scissor});
    }
    // The rectangle applies to the draws that follow, until it is replaced or another render pass
    // begins. A draw made before any call here records no scissor. The rectangle is not checked
    // against the attachments' size.
    void set_scissor_rect(std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height) override {
        QUARN_EXPECT(m_in_pass, "scissor rectangles are set inside a render pass");
        m_scissor = std::array<std::uint32_t, 4>{x, y, width, height};
    }
    // Marks the draws that follow with this query index until `end_occlusion_query`. One query may
    // be open at a time, and it has to end before the pass does. Nothing is counted: the values a
    // resolve writes come from `set_query_values`.
    void begin_occlusion_query(std::uint32_t index) override {
        QUARN_EXPECT(m_in_pass && !m_occlusion_query && m_occlusion_set != nullptr &&
                         m_occlusion_set->desc().type == QueryType::Occlusion && index < m_occlusion_set->count(),
                     "an occlusion query of the pass's set begins inside the pass");
        m_occlusion_query = index;
    }
    void end_occlusion_query() override {
        QUARN_EXPECT(m_in_pass && m_occlusion_query, "an occlusion query is open");
        m_occlusion_query.reset();
    }
    // Logs the copy without moving texels, since fake textures store none.
    void copy_texture_to_texture(const TextureCopySource& source, const TextureCopyDestination& destination,
                                 std::uint32_t width, std::uint32_t height) override {
        QUARN_EXPECT(!m_in_pass && !m_compute && source.texture->format() == destination.texture->format(),
                     "texture copies join layers of one format outside passes");
        m_device.events.push_back(FakeTextureToTexture{source.texture->label(), source.layer, destination.texture->label(),
                                                       destination.layer, width, height});
    }
    void copy_texture_to_buffer(const TextureCopySource& source, const BufferCopyLayout& destination,
                                std::uint32_t width, std::uint32_t height) override {
        // WebGPU requires this row alignment: 100 texels of 4 bytes make 400 bytes, so the row has
        // to be padded to 512. The copy is only logged, and the destination buffer keeps its
        // bytes.
        QUARN_EXPECT(destination.bytes_per_row % 256 == 0, "copy rows are padded to 256 bytes");
        m_device.events.push_back(FakeTextureCopy{source.texture->label(), destination.buffer->label(),
                                                  destination.bytes_per_row, width, height});
    }
    void copy_buffer_to_buffer(const std::shared_ptr<Buffer>& source, std::uint64_t source_offset,
                               const std::shared_ptr<Buffer>& destination, std::uint64_t destination_offset,
                               std::uint64_t size) override {
        m_device.events.push_back(FakeBufferCopy{source->label(), source_offset, destination->label(), destination_offset, size});
        // The closure captures the shared pointers by value, so both buffers stay alive until
        // submission even if the caller drops them. Its bounds check also runs then, not while
        // recording.
        m_ops.push_back([=] {
            auto& from = FakeDevice::contents(*source);
            auto& to = FakeDevice::contents(*destination);
            QUARN_EXPECT(source_offset + size <= from.size() && destination_offset + size <= to.size(),
                         "buffer copies lie inside their buffers");
            // `memmove` rather than `memcpy`, because source and destination may be the same
            // buffer with overlapping ranges.
            std::memmove(to.data() + destination_offset, from.data() + source_offset, static_cast<std::size_t>(size));
        });
    }
    void resolve_query_set(const std::shared_ptr<QuerySet>& set, std::uint32_t first, std::uint32_t count,
                           const std::shared_ptr<Buffer>& destination, std::uint64_t destination_offset) override {
        m_device.events.push_back(FakeResolve{set->desc().label, first, count, destination->label(), destination_offset});
        // Query values are looked up when the closure runs, so a test may call `set_query_values`
        // after recording as long as it does so before `submit`. Capturing `this` works because
        // `submit` owns the encoder while it runs the closures.
        m_ops.push_back([this, set, first, count, destination, destination_offset] {
            const auto& values = m_device.m_query_values[set.get()];
            auto& to = FakeDevice::contents(*destination);
            for (std::uint32_t q = 0; q < count; ++q) {
                // Queries without a given value resolve to 0. With `first` 2, `count` 3 and four
                // values, the buffer receives values 2 and 3 and then a 0, at 0, 8 and 16 bytes
                // past the destination offset.
                std::uint64_t v = first + q < values.size() ? values[first + q] : 0;
                std::memcpy(to.data() + destination_offset + 8 * q, &v, 8);
            }
        });
    }

    void begin_compute_pass(const ComputePassDesc& desc) override {
        QUARN_EXPECT(!m_in_pass && !m_compute, "passes do not nest");
        FakeComputePass pass;
        pass.label = desc.label;
        if (desc.timestamps) {
            pass.timestamp_begin = desc.timestamps->beginning;
            pass.timestamp_end = desc.timestamps->end;
        }
        // Unlike a render pass, a compute pass is held here and logged when it ends, so its place
        // in `events` is that of its end.
        m_compute = std::move(pass);
    }
    void end_compute_pass() override {
        QUARN_EXPECT(m_compute.has_value(), "a compute pass is open");
        m_device.events.push_back(std::move(*m_compute));
        m_compute.reset();
    }
    void set_compute_pipeline(const std::shared_ptr<ComputePipeline>& pipeline) override {
        QUARN_EXPECT(m_compute.has_value() && pipeline != nullptr, "a compute pipeline is set inside a compute pass");
        m_pipeline = pipeline->label();
    }
    void set_bind_group(std::uint32_t index, const std::shared_ptr<BindGroup>& group) override {
        QUARN_EXPECT((m_compute.has_value() || m_in_pass) && group != nullptr, "bind groups are set inside a pass");
        if (m_groups.size() <= index)
            m_groups.resize(index + 1);
        m_groups[index] = group->label();
    }
    void dispatch(std::uint32_t x, std::uint32_t y, std::uint32_t z) override {
        QUARN_EXPECT(m_compute.has_value() && !m_pipeline.empty(), "dispatches follow a pipeline");
        m_compute->dispatches.push_back(FakeDispatch{m_pipeline, m_groups, {x, y, z}});
    }

    // Logs which query was named without storing a time; a later resolve reads what
    // `set_query_values` supplied. The device must have been created with the encoder timestamp
    // feature.
    void write_timestamp(const std::shared_ptr<QuerySet>& set, std::uint32_t index) override {
        QUARN_EXPECT(!m_in_pass && !m_compute, "encoder timestamps are written between passes");
        QUARN_EXPECT(has(m_device.features(), Features::TimestampQueryInsideEncoders),
                     "encoder timestamps need the device feature");
        QUARN_EXPECT(set != nullptr && set->desc().type == QueryType::Timestamp && index < set->count(),
                     "an encoder timestamp names a query of a timestamp set");
        m_device.events.push_back(FakeTimestamp{set->desc().label, index});
    }

    FakeDevice& m_device;
    std::string m_label;
    bool m_in_pass = false;
    std::optional<FakeComputePass> m_compute;
    std::string m_pipeline;
    std::vector<std::string> m_groups;
    std::vector<std::string> m_vertex_buffers;
    std::optional<std::string> m_index_buffer;
    std::optional<std::array<std::uint32_t, 4>> m_scissor;
    std::shared_ptr<QuerySet> m_occlusion_set;
    std::optional<std::uint32_t> m_occlusion_query;
    std::size_t m_pass_event = 0;
    std::vector<std::function<void()>> m_ops;
};

FakeDevice::FakeDevice(Features features, float timestamp_period) : m_features(features), m_period(timestamp_period) {
    m_info.name = "quarn fake device";
    m_info.device_type = DeviceType::Cpu;
    // Texture dimensions and buffer sizes are left practically unlimited, so that creation is
    // refused through `refuse_textures_over` and `refuse_buffers_over` instead.
    constexpr auto big = std::numeric_limits<std::uint32_t>::max();
    m_limits.max_texture_dimension_2d = big;
    m_limits.max_buffer_size = std::numeric_limits<std::uint64_t>::max();
    // The WebGPU defaults, so layouts that fit here fit every device the client accepts.
    m_limits.max_bind_groups = 4;
    m_limits.max_bindings_per_bind_group = 1000;
    m_limits.max_storage_buffers_per_shader_stage = 8;
    m_limits.max_uniform_buffers_per_shader_stage = 12;
    m_limits.max_sampled_textures_per_shader_stage = 16;
    m_limits.max_samplers_per_shader_stage = 16;
    m_limits.max_storage_textures_per_shader_stage = 4;
}

// The cast is unchecked: the buffer must be one that a fake device created.
std::vector<std::byte>& FakeDevice::contents(Buffer& buffer) { return static_cast<FakeBuffer&>(buffer).bytes; }

// The threshold itself is still accepted: with `refuse_buffers_over` at 1024, a buffer of 1024
// bytes is made and one of 1025 is refused. A refused buffer leaves no entry in `events`.
std::expected<std::shared_ptr<Buffer>, AllocationError> FakeDevice::try_create_buffer(const BufferDesc& desc) {
    if (refuse_buffers_over && desc.size > *refuse_buffers_over)
        return std::unexpected(AllocationError{AllocationError::BufferRefused{desc.label, desc.size}});
    events.push_back(FakeBufferCreated{desc.label, desc.size, desc.usage});
    return std::shared_ptr<Buffer>(std::make_shared<FakeBuffer>(desc));
}

std::expected<std::shared_ptr<Texture>, AllocationError> FakeDevice::try_create_texture(const TextureDesc& desc) {
    QUARN_EXPECT(desc.width > 0 && desc.height > 0 && desc.array_layers > 0 && desc.depth > 0, "textures have a size");
    // Widening the first factor makes the whole product 64 bits wide. In 32 bits a 65536 by 65536
    // texture would wrap to 0 texels and slip under the threshold.
    const std::uint64_t texels = std::uint64_t{desc.width} * desc.height * desc.array_layers * desc.depth;
    if (refuse_textures_over && texels > *refuse_textures_over)
        return std::unexpected(AllocationError{AllocationError::TextureRefused{desc.label, texels}});
    events.push_back(FakeTextureCreated{desc});
    return std::shared_ptr<Texture>(std::make_shared<FakeTexture>(desc));
}

std::shared_ptr<Sampler> FakeDevice::create_sampler(const SamplerDesc& desc) { return std::make_shared<FakeSampler>(desc); }

// Also passed to `check_bind_group` by `create_bind_group`, so a change here can change which bind
// groups are accepted.
bool FakeDevice::linear_filterable(TextureFormat format) const {
    return format != TextureFormat::R32Float && format != TextureFormat::Rgba32Float && format != TextureFormat::R32Uint &&
           format != TextureFormat::Rg32Uint;
}

std::shared_ptr<RenderPipeline> FakeDevice::create_render_pipeline(const RenderPipelineDesc& desc) {
    QUARN_EXPECT(desc.layout != nullptr && desc.vertex.shader.module != nullptr &&
                     (!desc.fragment || desc.fragment->shader.module != nullptr) && (desc.fragment || desc.depth_stencil),
                 "a render pipeline has a layout, its stages' modules and a target");
    // The end of each attribute counts, not just its start: a 4-byte attribute at offset 12 fits a
    // stride of 16 but not one of 12.
    for (const auto& buffer : desc.vertex.buffers)
        for (const auto& a : buffer.attributes)
            QUARN_EXPECT(a.offset + vertex_format_size(a.format) <= buffer.stride, "vertex attributes lie inside the stride");
    return std::make_shared<FakeRenderPipeline>(desc);
}

void FakeDevice::write_texture(const TextureCopyDestination& destination, std::span<const std::byte> texels,
                               std::uint32_t width, std::uint32_t height) {
    const Texture& t = *destination.texture;
    // The size must match exactly: 4 by 2 texels of a 4-byte format need 32 bytes. The width and
    // height comparisons come before the subtractions, which could otherwise wrap. The texels are
    // checked for size and then dropped; the log keeps the region.
    QUARN_EXPECT(texels.size() == std::size_t{texel_size(t.format())} * width * height && width <= t.width() &&
                     height <= t.height() && destination.x <= t.width() - width && destination.y <= t.height() - height,
                 "a texture write lies inside its texture, rows tightly packed");
    events.push_back(FakeTextureWrite{t.label(), destination.layer, destination.x, destination.y, width, height});
}

std::shared_ptr<QuerySet> FakeDevice::create_query_set(const QuerySetDesc& desc) {
    return std::make_shared<FakeQuerySet>(desc);
}

std::shared_ptr<ShaderModule> FakeDevice::create_shader_module(std::string_view label,
                                                               std::span<const std::uint32_t> spirv) {
    QUARN_EXPECT(!spirv.empty() && spirv[0] == 0x07230203u, "shader modules are SPIR-V");
    return std::make_shared<FakeShader>(label);
}

std::shared_ptr<BindGroupLayout> FakeDevice::create_bind_group_layout(const BindGroupLayoutDesc& desc) {
    return std::make_shared<FakeGroupLayout>(desc);
}

// Exceeding a limit is returned to the caller as an error, whereas a bad bind group in
// `create_bind_group` is treated as a broken invariant.
std::expected<std::shared_ptr<PipelineLayout>, LayoutLimitError>
FakeDevice::create_pipeline_layout(const PipelineLayoutDesc& desc) {
    if (auto error = check_layout_limits(desc, m_limits))
        return std::unexpected(std::move(*error));
    return std::make_shared<FakePipelineLayout>(desc);
}

std::shared_ptr<ComputePipeline> FakeDevice::create_compute_pipeline(const ComputePipelineDesc& desc) {
    QUARN_EXPECT(desc.layout != nullptr && desc.module != nullptr, "a compute pipeline has a layout and a module");
    return std::make_shared<FakeComputePipeline>(desc);
}

std::shared_ptr<BindGroup> FakeDevice::create_bind_group(const BindGroupDesc& desc) {
    if (auto refusal = check_bind_group(desc, [this](TextureFormat f) { return linear_filterable(f); }))
        quarn_core::invariant_failed(*refusal);
    return std::make_shared<FakeBindGroup>(desc);
}

std::unique_ptr<CommandEncoder> FakeDevice::create_command_encoder(std::string_view label) {
    return std::make_unique<FakeEncoder>(*this, std::string(label));
}

// Copies the bytes, so the caller may reuse its memory at once, but the buffer itself changes at
// the next `submit`. The size is compared first so that the subtraction in the offset check cannot
// wrap.
void FakeDevice::write_buffer(const std::shared_ptr<Buffer>& buffer, std::uint64_t offset, std::span<const std::byte> bytes) {
    QUARN_EXPECT(bytes.size() <= buffer->size() && offset <= buffer->size() - bytes.size(),
                 "a queue write lies inside its buffer");
    events.push_back(FakeWrite{buffer->label(), offset, bytes.size()});
    m_writes.push_back(PendingWrite{buffer, offset, std::vector<std::byte>(bytes.begin(), bytes.end())});
}

// Applies the pending queue writes, then runs the encoder's operations, then logs the submission.
// Indices count up from 1. The encoder is destroyed on return, which releases the buffers its
// closures held.
SubmissionIndex FakeDevice::submit(std::unique_ptr<CommandEncoder> encoder) {
    auto& enc = static_cast<FakeEncoder&>(*encoder);
    QUARN_EXPECT(!enc.m_in_pass, "render passes end before submission");
    // Writes go first, whatever the recording order: if a copy from a buffer is recorded and
    // `write_buffer` then fills that buffer, the copy still sees the new bytes. Writes to the same
    // range land in call order, so the last one wins.
    for (auto& write : m_writes)
        std::memcpy(contents(*write.buffer).data() + write.offset, write.bytes.data(), write.bytes.size());
    m_writes.clear();
    for (auto& op : enc.m_ops)
        op();
    events.push_back(FakeSubmit{++m_submitted, enc.m_label});
    return m_submitted;
}

void FakeDevice::map_async(const std::shared_ptr<Buffer>& buffer, MapMode mode, std::uint64_t offset, std::uint64_t size,
                           MapCallback callback) {
    events.push_back(FakeMapRequest{buffer->label(), offset, size});
    if (MapTracker::refusal(*buffer, mode, offset, size)) {
        m_maps.request(buffer, mode, offset, size, std::move(callback), 0);  // calls back at once
        return;
    }
    ++m_pending_maps;
    // The largest index lies beyond the 0 that `poll` completes up to, so submitting and polling
    // alone do not finish the request; `finish_maps` or `wait` has to release it.
    m_maps.request(buffer, mode, offset, size, std::move(callback), std::numeric_limits<SubmissionIndex>::max());
}

void FakeDevice::set_query_values(const QuerySet& set, std::vector<std::uint64_t> values) {
    m_query_values[&set] = std::move(values);
}

// Settles the outstanding requests without calling back. Success releases them for the next `poll`
// to collect; failure moves their callbacks to `m_failed`, which the next `poll` runs.
void FakeDevice::finish_maps(bool success) {
    if (success) {
        m_maps.release_all();
    } else {
        auto failed = m_maps.fail_all(MapError::DeviceLost);
        m_failed.insert(m_failed.end(), failed.begin(), failed.end());
        m_pending_maps = 0;
    }
}

void FakeDevice::poll() {
    auto ready = m_maps.complete(0);
    // The `min` keeps the unsigned counter from wrapping when more callbacks are ready than are
    // counted as pending.
    m_pending_maps -= std::min(m_pending_maps, ready.size());
    // The callbacks are moved to a local list before they run, so one that calls `finish_maps` or
    // `poll` again does not change the list being walked. Failed callbacks run before ready ones.
    auto failed = std::move(m_failed);
    m_failed.clear();
    for (auto& callback : failed)
        callback();
    for (auto& callback : ready)
        callback();
}

// A planned error is used up by one call and returns before any map is released or callback run,
// so the requests stay as they were. With `wait_finishes_maps` off, a wait delivers just what
// `finish_maps` has already settled.
std::expected<void, WaitError> FakeDevice::wait() {
    if (next_wait_error) {
        WaitError error = *next_wait_error;
        next_wait_error.reset();
        return std::unexpected(error);
    }
    if (wait_finishes_maps)
        m_maps.release_all();
    poll();
    return {};
}

std::expected<void, WaitError> FakeDevice::wait_for(SubmissionIndex index) {
    QUARN_EXPECT(index <= m_submitted, "a wait names a submission made");
    // Logged before the outcome is known, so a wait that fails is in the log too. The index is not
    // used to choose maps: `wait` treats them all alike.
    events.push_back(FakeWaitFor{index});
    return wait();
}

FakeSurface::FakeSurface() {
    offered.formats = {TextureFormat::Bgra8UnormSrgb, TextureFormat::Bgra8Unorm};
    offered.present_modes = {PresentMode::Immediate, PresentMode::Mailbox, PresentMode::Fifo, PresentMode::FifoRelaxed};
    offered.alpha_modes = {CompositeAlphaMode::Opaque};
    offered.usages = TextureUsage::RenderAttachment | TextureUsage::CopySrc | TextureUsage::CopyDst;
    offered.min_image_count = 3;
}

SurfaceCapabilities FakeSurface::capabilities(const Adapter&) const { return offered; }

std::expected<void, SurfaceError> FakeSurface::configure(const std::shared_ptr<Device>& device,
                                                         const SurfaceConfiguration& configuration) {
    auto fake = std::dynamic_pointer_cast<FakeDevice>(device);
    QUARN_EXPECT(fake != nullptr, "a fake surface is configured with a fake device");
    QUARN_EXPECT(configuration.width > 0 && configuration.height > 0, "a surface is configured with a non-zero size");
    fake->events.push_back(FakeConfigure{configuration});
    // A refusal changes nothing, as a size or mode the surface does not offer: the held image stays.
    if (refuse_configure) {
        // The error is copied out first because the reset below destroys the stored one.
        SurfaceError error = *refuse_configure;
        // `refusals` counts the refusals left: at 3, two calls lower it to 2 and 1, and the third
        // clears `refuse_configure`, so the fourth call succeeds. It returns to 1 so that the next
        // planned refusal lasts one call by default.
        if (refusals <= 1) {
            refuse_configure.reset();
            refusals = 1;
        } else {
            --refusals;
        }
        // Dropping the configuration while `m_device` stays set makes a later `acquire` report
        // `Outdated`, not `Validation`, if the surface had been configured before.
        if (refusal_drops_swapchain) {
            m_held.reset();
            m_config.reset();
        }
        return std::unexpected(std::move(error));
    }
    m_held.reset();
    m_device = std::move(fake);
    m_config = configuration;
    return {};
}

// Hands out one image at a time: a second call before `present` or a successful `configure` gives
// `Validation`. The timeout is ignored, and `acquisitions` counts failed calls as well.
AcquiredTexture FakeSurface::acquire(std::chrono::nanoseconds) {
    ++acquisitions;
    if (!m_device || m_held)
        return {AcquireStatus::Validation, nullptr};
    if (!m_config)
        return {AcquireStatus::Outdated, nullptr};
    AcquireStatus status = AcquireStatus::Success;
    // Planned outcomes are taken in order, one per call that gets this far; calls rejected above
    // use none up. Once the list is empty, acquiring succeeds.
    if (!outcomes.empty()) {
        status = outcomes.front();
        outcomes.pop_front();
    }
    if (status != AcquireStatus::Success && status != AcquireStatus::Suboptimal)
        return {status, nullptr};
    TextureDesc desc;
    desc.label = "quarn-fake-surface-texture";
    desc.width = m_config->width;
    desc.height = m_config->height;
    desc.format = m_config->format;
    desc.usage = m_config->usage;
    // Built directly rather than through the device, so no texture creation shows up in `events`.
    m_held = std::make_shared<FakeTexture>(desc);
    return {status, m_held};
}

void FakeSurface::present() {
    QUARN_EXPECT(m_held != nullptr, "a surface presents the image it acquired");
    m_device->events.push_back(FakePresent{m_held->width(), m_held->height()});
    m_held.reset();
    ++presents;
}

FakeAdapter::FakeAdapter(Features features, std::string name) : m_features(features) {
    m_info.name = std::move(name);
    m_info.device_type = DeviceType::Cpu;
    m_info.backend = Backend::Vulkan;
    // Taken from a temporary default device, so the adapter reports the limits its devices will
    // have.
    m_limits = FakeDevice().limits();
}

std::expected<std::shared_ptr<Device>, DeviceRequestError>
FakeAdapter::request_device(std::string_view label, Features features, const Limits&) {
    if (refuse_device)
        return std::unexpected(*refuse_device);
    // Finds requested bits the adapter lacks: offering 0b01 and being asked for 0b11 leaves 0b10,
    // which is refused. The device then gets the requested features, not everything the adapter
    // offers. The requested limits are ignored.
    if ((static_cast<std::uint32_t>(features) & ~static_cast<std::uint32_t>(m_features)) != 0)
        return std::unexpected(DeviceRequestError{DeviceRequestError::MissingFeature{}});
    auto device = std::make_shared<FakeDevice>(features);
    devices.emplace_back(std::string(label), device);
    return std::shared_ptr<Device>(device);
}

FakeInstance::FakeInstance()
    : adapters{std::make_shared<FakeAdapter>()}, surface(std::make_shared<FakeSurface>()) {}

std::vector<std::shared_ptr<Adapter>> FakeInstance::enumerate_adapters() {
    return {adapters.begin(), adapters.end()};
}

std::vector<std::shared_ptr<Adapter>> FakeInstance::enumerate_adapters(const Surface&) { return enumerate_adapters(); }

std::expected<std::shared_ptr<Surface>, SurfaceCreateError> FakeInstance::create_surface(SurfaceTarget target) {
    if (refuse_surface)
        return std::unexpected(SurfaceCreateError{SurfaceCreateError::WindowSystem{{*refuse_surface}}});
    // Keeps whatever the target held alive until the next successful call replaces it. Every call
    // returns the same `surface` object, so its state carries over between calls.
    surface_keep_alive = std::move(target.keep_alive);
    return std::shared_ptr<Surface>(surface);
}

} // namespace quarn_gpu::testsupport
