#pragma once
// Shader modules, bind groups, and compute and render pipelines. A bind group owns its descriptor
// pool, so dropping it (after the submissions that used it, which keep it alive) returns its
// descriptors.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <quarn_gpu/types.hpp>

namespace quarn_gpu {

class Buffer;
class Sampler;
class TextureView;

enum class ShaderStage : std::uint32_t { None = 0, Vertex = 1 << 0, Fragment = 1 << 1, Compute = 1 << 2 };
template <>
inline constexpr bool kFlagSet<ShaderStage> = true;

/// TexelBuffer: a read-only buffer fetched as typed texels (`texelFetch` on a `samplerBuffer`), its
/// format given where it is bound; `sample_type` says which kind of sampler reads it. On CPU devices
/// a texel fetch gathers across lanes where a storage-buffer load with per-lane addresses runs lane by lane.
enum class BindingType : std::uint8_t { Uniform, Storage, ReadOnlyStorage, Texture, Sampler, StorageTexture, TexelBuffer };

/// What a sampled texture binding reads: Float is filterable, Depth is read by comparison samplers
/// or by exact loads.
enum class TextureSampleType : std::uint8_t { Float, UnfilterableFloat, Depth, Uint, Sint };
enum class SamplerBindingType : std::uint8_t { Filtering, NonFiltering, Comparison };
enum class StorageTextureAccess : std::uint8_t { WriteOnly, ReadOnly, ReadWrite };

struct BindGroupLayoutEntry {
    std::uint32_t binding = 0;
    ShaderStage visibility = ShaderStage::None;
    BindingType type = BindingType::Uniform;
    // Texture and storage-texture bindings:
    TextureSampleType sample_type = TextureSampleType::Float;
    TextureViewDimension view_dimension = TextureViewDimension::D2;
    // Sampler bindings:
    SamplerBindingType sampler_type = SamplerBindingType::Filtering;
    // Storage-texture bindings:
    TextureFormat storage_format = TextureFormat::Rgba8Unorm;
    StorageTextureAccess storage_access = StorageTextureAccess::WriteOnly;
};

inline BindGroupLayoutEntry texture_entry(std::uint32_t binding, ShaderStage visibility, TextureSampleType sample,
                                          TextureViewDimension dimension = TextureViewDimension::D2) {
    BindGroupLayoutEntry e{binding, visibility, BindingType::Texture};
    e.sample_type = sample;
    e.view_dimension = dimension;
    return e;
}

inline BindGroupLayoutEntry sampler_entry(std::uint32_t binding, ShaderStage visibility, SamplerBindingType type) {
    BindGroupLayoutEntry e{binding, visibility, BindingType::Sampler};
    e.sampler_type = type;
    return e;
}

inline BindGroupLayoutEntry storage_texture_entry(std::uint32_t binding, ShaderStage visibility, TextureFormat format,
                                                  StorageTextureAccess access,
                                                  TextureViewDimension dimension = TextureViewDimension::D2) {
    BindGroupLayoutEntry e{binding, visibility, BindingType::StorageTexture};
    e.storage_format = format;
    e.storage_access = access;
    e.view_dimension = dimension;
    return e;
}

inline BindGroupLayoutEntry texel_buffer_entry(std::uint32_t binding, ShaderStage visibility, TextureSampleType sample) {
    BindGroupLayoutEntry e{binding, visibility, BindingType::TexelBuffer};
    e.sample_type = sample;
    return e;
}

struct BindGroupLayoutDesc {
    std::string label;
    std::vector<BindGroupLayoutEntry> entries;
};

class BindGroupLayout {
public:
    virtual ~BindGroupLayout() = default;
    BindGroupLayout(const BindGroupLayout&) = delete;
    BindGroupLayout& operator=(const BindGroupLayout&) = delete;
    const BindGroupLayoutDesc& desc() const { return m_desc; }
    const std::string& label() const { return m_desc.label; }

protected:
    explicit BindGroupLayout(BindGroupLayoutDesc desc) : m_desc(std::move(desc)) {}

private:
    BindGroupLayoutDesc m_desc;
};

struct BufferBinding {
    std::uint32_t binding = 0;
    std::shared_ptr<Buffer> buffer;
    std::uint64_t offset = 0;
    std::optional<std::uint64_t> size;  ///< the rest of the buffer when absent
};

/// The whole buffer at a binding.
inline BufferBinding whole_buffer(std::uint32_t binding, std::shared_ptr<Buffer> buffer) {
    return BufferBinding{binding, std::move(buffer), 0, std::nullopt};
}

/// A texture view at a texture or storage-texture binding.
struct TextureBinding {
    std::uint32_t binding = 0;
    std::shared_ptr<TextureView> view;
};

/// A range of a buffer seen as texels of `format` at a texel-buffer binding; the group owns the view.
/// The offset is a multiple of the device's texel-buffer offset alignment (16 bytes covers every
/// device), and the range holds at most Limits::max_texel_buffer_elements texels.
struct TexelBufferBinding {
    std::uint32_t binding = 0;
    std::shared_ptr<Buffer> buffer;
    TextureFormat format = TextureFormat::R32Uint;
    std::uint64_t offset = 0;
    std::optional<std::uint64_t> size;  ///< the rest of the buffer when absent
};

/// The whole buffer as texels of `format` at a binding.
inline TexelBufferBinding whole_texel_buffer(std::uint32_t binding, std::shared_ptr<Buffer> buffer, TextureFormat format) {
    return TexelBufferBinding{binding, std::move(buffer), format, 0, std::nullopt};
}

struct SamplerBinding {
    std::uint32_t binding = 0;
    std::shared_ptr<Sampler> sampler;
};

/// Every layout entry is bound exactly once, by the list of its kind.
struct BindGroupDesc {
    std::string label;
    std::shared_ptr<BindGroupLayout> layout;
    std::vector<BufferBinding> entries;  ///< buffer bindings
    std::vector<TextureBinding> textures{};
    std::vector<SamplerBinding> samplers{};
    std::vector<TexelBufferBinding> texel_buffers{};
};

/// Whether a group of `layout` may bind these resources: each layout entry once with a resource of
/// its kind and usage; depth views at depth bindings only; filterable formats behind filterable
/// bindings; comparison samplers at comparison bindings; and a linear comparison sampler only in a
/// group whose depth textures the device can filter linearly (`linear_filterable`); texel buffers
/// of a format their sample type reads, a whole number of texels long, at offsets that are a multiple
/// of the texel size. The text names the first mismatch.
std::optional<std::string> check_bind_group(const BindGroupDesc& desc,
                                            const std::function<bool(TextureFormat)>& linear_filterable);

class BindGroup {
public:
    virtual ~BindGroup() = default;
    BindGroup(const BindGroup&) = delete;
    BindGroup& operator=(const BindGroup&) = delete;
    const std::string& label() const { return m_label; }
    const std::shared_ptr<BindGroupLayout>& layout() const { return m_layout; }

protected:
    BindGroup(std::string label, std::shared_ptr<BindGroupLayout> layout)
        : m_label(std::move(label)), m_layout(std::move(layout)) {}

private:
    std::string m_label;
    std::shared_ptr<BindGroupLayout> m_layout;
};

class ShaderModule {
public:
    virtual ~ShaderModule() = default;
    ShaderModule(const ShaderModule&) = delete;
    ShaderModule& operator=(const ShaderModule&) = delete;
    const std::string& label() const { return m_label; }

protected:
    explicit ShaderModule(std::string label) : m_label(std::move(label)) {}

private:
    std::string m_label;
};

struct PipelineLayoutDesc {
    std::string label;
    std::vector<std::shared_ptr<BindGroupLayout>> groups;  ///< group i at index i
};

class PipelineLayout {
public:
    virtual ~PipelineLayout() = default;
    PipelineLayout(const PipelineLayout&) = delete;
    PipelineLayout& operator=(const PipelineLayout&) = delete;
    const PipelineLayoutDesc& desc() const { return m_desc; }

protected:
    explicit PipelineLayout(PipelineLayoutDesc desc) : m_desc(std::move(desc)) {}

private:
    PipelineLayoutDesc m_desc;
};

struct ComputePipelineDesc {
    std::string label;
    std::shared_ptr<PipelineLayout> layout;
    std::shared_ptr<ShaderModule> module;
    std::string entry_point = "main";
};

class ComputePipeline {
public:
    virtual ~ComputePipeline() = default;
    ComputePipeline(const ComputePipeline&) = delete;
    ComputePipeline& operator=(const ComputePipeline&) = delete;
    const std::string& label() const { return m_label; }
    const std::shared_ptr<PipelineLayout>& layout() const { return m_layout; }

protected:
    ComputePipeline(std::string label, std::shared_ptr<PipelineLayout> layout)
        : m_label(std::move(label)), m_layout(std::move(layout)) {}

private:
    std::string m_label;
    std::shared_ptr<PipelineLayout> m_layout;
};

enum class VertexFormat : std::uint8_t { Float32, Float32x2, Float32x3, Float32x4, Uint32, Uint32x2, Uint32x4, Sint32 };
/// Bytes of one attribute of the format.
std::uint32_t vertex_format_size(VertexFormat format);

enum class VertexStepMode : std::uint8_t { Vertex, Instance };

struct VertexAttribute {
    VertexFormat format = VertexFormat::Float32;
    std::uint32_t offset = 0;
    std::uint32_t location = 0;
};

struct VertexBufferLayout {
    std::uint32_t stride = 0;
    VertexStepMode step = VertexStepMode::Vertex;
    std::vector<VertexAttribute> attributes;
};

enum class PrimitiveTopology : std::uint8_t { TriangleList, TriangleStrip, LineList, LineStrip, PointList };
enum class FrontFace : std::uint8_t { Ccw, Cw };
enum class CullMode : std::uint8_t { None, Front, Back };
enum class IndexFormat : std::uint8_t { Uint16, Uint32 };

enum class BlendFactor : std::uint8_t { Zero, One, SrcAlpha, OneMinusSrcAlpha, DstAlpha, OneMinusDstAlpha };
enum class BlendOperation : std::uint8_t { Add, Subtract, ReverseSubtract, Min, Max };

struct BlendComponent {
    BlendFactor src = BlendFactor::One;
    BlendFactor dst = BlendFactor::Zero;
    BlendOperation operation = BlendOperation::Add;
    friend bool operator==(const BlendComponent&, const BlendComponent&) = default;
};

struct BlendState {
    BlendComponent color;
    BlendComponent alpha;
    friend bool operator==(const BlendState&, const BlendState&) = default;
};

/// colour = src × src alpha + dst × (1 − src alpha); alpha = src + dst × (1 − src alpha).
inline constexpr BlendState kAlphaBlending{{BlendFactor::SrcAlpha, BlendFactor::OneMinusSrcAlpha, BlendOperation::Add},
                                           {BlendFactor::One, BlendFactor::OneMinusSrcAlpha, BlendOperation::Add}};

enum class ColorWrites : std::uint8_t { None = 0, Red = 1, Green = 2, Blue = 4, Alpha = 8, All = 15 };
template <>
inline constexpr bool kFlagSet<ColorWrites> = true;

struct ColorTargetState {
    TextureFormat format = TextureFormat::Rgba16Float;
    std::optional<BlendState> blend{};  ///< replace when absent
    ColorWrites write_mask = ColorWrites::All;
};

/// A stage's module; GLSL-built SPIR-V names its one entry point "main".
struct ShaderStageDesc {
    std::shared_ptr<ShaderModule> module;
    std::string entry_point = "main";
};

struct VertexState {
    ShaderStageDesc shader;
    std::vector<VertexBufferLayout> buffers{};  ///< buffer slot i at index i
};

struct FragmentState {
    ShaderStageDesc shader;
    std::vector<ColorTargetState> targets;
};

struct PrimitiveState {
    PrimitiveTopology topology = PrimitiveTopology::TriangleList;
    FrontFace front_face = FrontFace::Ccw;
    CullMode cull = CullMode::None;
};

struct DepthStencilState {
    TextureFormat format = TextureFormat::Depth32Float;
    bool depth_write = true;
    CompareFunction compare = CompareFunction::Less;
    std::int32_t bias_constant = 0;
    float bias_slope_scale = 0.0f;
    float bias_clamp = 0.0f;
};

/// One sample, all-ones sample mask, no alpha-to-coverage, filled polygons.
struct RenderPipelineDesc {
    std::string label;
    std::shared_ptr<PipelineLayout> layout;
    VertexState vertex;
    std::optional<FragmentState> fragment{};  ///< depth-only when absent
    PrimitiveState primitive;
    std::optional<DepthStencilState> depth_stencil{};  ///< no depth when absent
};

class RenderPipeline {
public:
    virtual ~RenderPipeline() = default;
    RenderPipeline(const RenderPipeline&) = delete;
    RenderPipeline& operator=(const RenderPipeline&) = delete;
    const RenderPipelineDesc& desc() const { return m_desc; }
    const std::string& label() const { return m_desc.label; }
    const std::shared_ptr<PipelineLayout>& layout() const { return m_desc.layout; }

protected:
    explicit RenderPipeline(RenderPipelineDesc desc) : m_desc(std::move(desc)) {}

private:
    RenderPipelineDesc m_desc;
};

/// Why a pipeline layout does not fit the device: the first limit it exceeds.
struct LayoutLimitError {
    /// The bindings one stage may see only so many of.
    enum class StageBindings : std::uint8_t {
        StorageBuffers,
        UniformBuffers,
        SampledTextures,
        Samplers,
        StorageTextures,
    };

    /// "pipeline layout {layout} has {groups} bind groups, the device allows {allowed}".
    struct BindGroups {
        std::string layout;
        std::size_t groups = 0;
        std::uint32_t allowed = 0;
        friend bool operator==(const BindGroups&, const BindGroups&) = default;
    };
    /// "bind group layout {group} has {bindings} bindings, the device allows {allowed}".
    struct Bindings {
        std::string group;
        std::size_t bindings = 0;
        std::uint32_t allowed = 0;
        friend bool operator==(const Bindings&, const Bindings&) = default;
    };
    /// "pipeline layout {layout} has {used} {kind} in one stage, the device allows {allowed}", the kind
    /// as "storage buffers", "uniform buffers", "sampled textures", "samplers" or "storage textures".
    struct PerStage {
        std::string layout;
        StageBindings kind = StageBindings::StorageBuffers;
        std::uint32_t used = 0;
        std::uint32_t allowed = 0;
        friend bool operator==(const PerStage&, const PerStage&) = default;
    };

    std::variant<BindGroups, Bindings, PerStage> value;

    std::string message() const;
    friend bool operator==(const LayoutLimitError&, const LayoutLimitError&) = default;
};

/// Checks the layout's groups and per-stage binding counts against the limits. Errors: more groups
/// than max_bind_groups, more bindings in a group than max_bindings_per_bind_group, or more storage
/// buffers, uniform buffers, sampled textures, samplers or storage textures in one stage than the
/// per-stage limits.
std::optional<LayoutLimitError> check_layout_limits(const PipelineLayoutDesc& desc, const Limits& limits);

} // namespace quarn_gpu
