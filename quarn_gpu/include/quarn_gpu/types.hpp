#pragma once
// Descriptions, flags and errors of the GPU layer: the operations the renderer uses of a portable
// GPU abstraction, with +Y-up clip space, depth 0..1 and counter-clockwise front faces.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <quarn_core/expect.hpp>

namespace quarn_gpu {

enum class Backend : std::uint8_t { Vulkan, Dx12 };

std::string_view name(Backend backend);

/// Order of preference when picking an adapter: discrete, integrated, virtual, CPU, other.
enum class DeviceType : std::uint8_t { DiscreteGpu, IntegratedGpu, VirtualGpu, Cpu, Other };

struct AdapterInfo {
    std::string name;
    std::uint32_t vendor = 0;
    std::uint32_t device = 0;
    DeviceType device_type = DeviceType::Other;
    std::string driver;
    std::string driver_info;
    Backend backend = Backend::Vulkan;
};

/// Enumerations that are sets of flags.
template <class E>
inline constexpr bool kFlagSet = false;

template <class E>
    requires kFlagSet<E>
constexpr E operator|(E a, E b) {
    using U = std::underlying_type_t<E>;
    return static_cast<E>(static_cast<U>(a) | static_cast<U>(b));
}

template <class E>
    requires kFlagSet<E>
constexpr bool has(E set, E flag) {
    using U = std::underlying_type_t<E>;
    return (static_cast<U>(set) & static_cast<U>(flag)) != 0;
}

/// TimestampQuery: timestamps written at pass boundaries. TimestampQueryInsideEncoders: timestamps
/// written between passes with CommandEncoder::write_timestamp.
enum class Features : std::uint32_t { None = 0, TimestampQuery = 1, TimestampQueryInsideEncoders = 2 };
template <>
inline constexpr bool kFlagSet<Features> = true;

/// Device limits; "max" limits are met by larger device values, "min" alignments by smaller ones.
struct Limits {
    std::uint32_t max_texture_dimension_1d = 0;
    std::uint32_t max_texture_dimension_2d = 0;
    std::uint32_t max_texture_dimension_3d = 0;
    std::uint32_t max_texture_array_layers = 0;
    std::uint32_t max_bind_groups = 0;
    std::uint32_t max_bind_groups_plus_vertex_buffers = 0;
    std::uint32_t max_bindings_per_bind_group = 0;
    std::uint32_t max_dynamic_uniform_buffers_per_pipeline_layout = 0;
    std::uint32_t max_dynamic_storage_buffers_per_pipeline_layout = 0;
    std::uint32_t max_sampled_textures_per_shader_stage = 0;
    std::uint32_t max_samplers_per_shader_stage = 0;
    std::uint32_t max_storage_buffers_per_shader_stage = 0;
    std::uint32_t max_storage_textures_per_shader_stage = 0;
    std::uint32_t max_uniform_buffers_per_shader_stage = 0;
    std::uint32_t max_binding_array_elements_per_shader_stage = 0;
    std::uint64_t max_uniform_buffer_binding_size = 0;
    std::uint64_t max_storage_buffer_binding_size = 0;
    /// Texels one texel-buffer binding may address.
    std::uint32_t max_texel_buffer_elements = 0;
    std::uint32_t max_vertex_buffers = 0;
    std::uint64_t max_buffer_size = 0;
    std::uint32_t max_vertex_attributes = 0;
    std::uint32_t max_vertex_buffer_array_stride = 0;
    std::uint32_t max_inter_stage_shader_variables = 0;
    std::uint32_t min_uniform_buffer_offset_alignment = 0;
    std::uint32_t min_storage_buffer_offset_alignment = 0;
    std::uint32_t max_color_attachments = 0;
    std::uint32_t max_color_attachment_bytes_per_sample = 0;
    std::uint32_t max_compute_workgroup_storage_size = 0;
    std::uint32_t max_compute_invocations_per_workgroup = 0;
    std::uint32_t max_compute_workgroup_size_x = 0;
    std::uint32_t max_compute_workgroup_size_y = 0;
    std::uint32_t max_compute_workgroup_size_z = 0;
    std::uint32_t max_compute_workgroups_per_dimension = 0;
    std::uint32_t max_immediate_size = 0;
    std::uint32_t max_non_sampler_bindings = 0;
    std::uint32_t max_buffers_per_shader_stage = 0;
    /// Task-shader, mesh-shader, multiview, ray-query and acceleration-structure limits, all of
    /// which this layer offers as 0.
    std::uint32_t max_extension_limits = 0;
};

enum class BufferUsage : std::uint32_t {
    None = 0,
    MapRead = 1 << 0,
    MapWrite = 1 << 1,
    CopySrc = 1 << 2,
    CopyDst = 1 << 3,
    Index = 1 << 4,
    Vertex = 1 << 5,
    Uniform = 1 << 6,
    Storage = 1 << 7,
    QueryResolve = 1 << 8,
    /// Read by shaders as typed texels (a uniform texel buffer) through bind-group views.
    TexelBuffer = 1 << 9,
};
template <>
inline constexpr bool kFlagSet<BufferUsage> = true;

struct BufferDesc {
    std::string label;
    std::uint64_t size = 0;  ///< 0 is allowed; the contents start zeroed
    BufferUsage usage = BufferUsage::None;
};

enum class TextureFormat : std::uint8_t {
    Rgba8Unorm,
    Rgba8UnormSrgb,
    Bgra8Unorm,
    Bgra8UnormSrgb,
    Rgba16Float,
    R32Float,
    Rgba32Float,
    R32Uint,
    Rg32Uint,
    Depth32Float,
};

/// Bytes per texel.
std::uint32_t texel_size(TextureFormat format);
bool is_depth(TextureFormat format);
/// Whether the format differs from its form without the sRGB suffix.
bool is_srgb(TextureFormat format);
/// The format's name as written in this layer ("Bgra8UnormSrgb").
std::string_view name(TextureFormat format);

enum class TextureUsage : std::uint32_t {
    None = 0,
    CopySrc = 1 << 0,
    CopyDst = 1 << 1,
    TextureBinding = 1 << 2,
    StorageBinding = 1 << 3,
    RenderAttachment = 1 << 4,
};
template <>
inline constexpr bool kFlagSet<TextureUsage> = true;

enum class TextureDimension : std::uint8_t { D2, D3 };

struct TextureDesc {
    std::string label;
    std::uint32_t width = 1;
    std::uint32_t height = 1;
    std::uint32_t array_layers = 1;  ///< 1 for a 3D texture
    TextureFormat format = TextureFormat::Rgba8Unorm;
    TextureUsage usage = TextureUsage::None;
    TextureDimension dimension = TextureDimension::D2;
    std::uint32_t depth = 1;  ///< slices of a 3D texture
};

/// A view of a range of array layers; no count means all layers from the base. A 3D texture has
/// one view shape, the whole volume.
struct TextureViewDesc {
    std::uint32_t base_layer = 0;
    std::optional<std::uint32_t> layer_count;
    bool array = false;  ///< viewed as a 2D array (else a single 2D layer, or the texture's default)
};

enum class TextureViewDimension : std::uint8_t { D2, D2Array, D3 };

enum class AddressMode : std::uint8_t { ClampToEdge, Repeat, MirrorRepeat };
enum class FilterMode : std::uint8_t { Nearest, Linear };
enum class CompareFunction : std::uint8_t { Never, Less, Equal, LessEqual, Greater, NotEqual, GreaterEqual, Always };

struct SamplerDesc {
    std::string label;
    AddressMode address_u = AddressMode::ClampToEdge;
    AddressMode address_v = AddressMode::ClampToEdge;
    AddressMode address_w = AddressMode::ClampToEdge;
    FilterMode mag_filter = FilterMode::Nearest;
    FilterMode min_filter = FilterMode::Nearest;
    FilterMode mipmap_filter = FilterMode::Nearest;
    float lod_min_clamp = 0.0f;
    float lod_max_clamp = 32.0f;
    std::optional<CompareFunction> compare{};  ///< a comparison sampler when present
    std::uint16_t max_anisotropy = 1;
};

enum class QueryType : std::uint8_t { Timestamp, Occlusion };

struct QuerySetDesc {
    std::string label;
    QueryType type = QueryType::Timestamp;
    std::uint32_t count = 0;
};

enum class LoadOp : std::uint8_t { Clear, Load };
enum class StoreOp : std::uint8_t { Store, Discard };

struct Color {
    double r = 0, g = 0, b = 0, a = 0;
    friend bool operator==(const Color&, const Color&) = default;
};

enum class MapMode : std::uint8_t { Read, Write };

/// Why a mapping did not complete.
enum class MapError : std::uint8_t { AlreadyMapped, Usage, OutOfRange, DeviceLost };

std::string_view message(MapError error);

/// The first limit of a request that the adapter's limits do not meet.
struct UnmetLimit {
    enum class Bound : std::uint8_t {
        /// A largest value the request exceeds.
        Maximum,
        /// A smallest value (an alignment) the request is below.
        Minimum,
    };
    /// The field of Limits, by its name in the code.
    std::string_view limit;
    std::uint64_t requested = 0;
    std::uint64_t offered = 0;
    Bound bound = Bound::Maximum;

    /// "limit {limit} of {requested} exceeds the adapter's {offered}", or "... is below the adapter's {offered}".
    std::string message() const;
    friend bool operator==(const UnmetLimit&, const UnmetLimit&) = default;
};

/// The device refused.
struct DeviceRequestError {
    /// "the adapter has no timestamp queries".
    struct NoTimestamps {
        friend bool operator==(const NoTimestamps&, const NoTimestamps&) = default;
    };
    /// "the adapter has no timestamp queries inside encoders".
    struct NoTimestampsInsideEncoders {
        friend bool operator==(const NoTimestampsInsideEncoders&, const NoTimestampsInsideEncoders&) = default;
    };
    /// "the adapter lacks a requested feature".
    struct MissingFeature {
        friend bool operator==(const MissingFeature&, const MissingFeature&) = default;
    };
    /// "the adapter lacks dynamic rendering, synchronization2, host query reset or separate depth layouts".
    struct MissingCoreFeatures {
        friend bool operator==(const MissingCoreFeatures&, const MissingCoreFeatures&) = default;
    };
    /// The limit's own message.
    struct Limit {
        UnmetLimit unmet;
        friend bool operator==(const Limit&, const Limit&) = default;
    };
    /// "vkCreateDevice: {result}", the driver's VkResult by its name.
    struct Driver {
        std::int32_t result = 0;
        friend bool operator==(const Driver&, const Driver&) = default;
    };

    std::variant<NoTimestamps, NoTimestampsInsideEncoders, MissingFeature, MissingCoreFeatures, Limit, Driver> value;

    std::string message() const;
    friend bool operator==(const DeviceRequestError&, const DeviceRequestError&) = default;
};

/// The device could not back a buffer or a texture with memory; each case names the resource, its
/// size and why.
struct AllocationError {
    /// The driver call that refused, shown by its Vulkan name ("vkCreateBuffer", "vkAllocateMemory", ...).
    enum class Call : std::uint8_t { CreateBuffer, CreateImage, AllocateMemory, BindImageMemory, MapMemory };

    /// "buffer {label} of {size} B: {call}: {result}", the driver's VkResult by its name.
    struct BufferDriver {
        std::string label;
        std::uint64_t size = 0;
        Call call = Call::CreateBuffer;
        std::int32_t result = 0;
        friend bool operator==(const BufferDriver&, const BufferDriver&) = default;
    };
    /// "buffer {label} of {size} B: no memory type holds it".
    struct BufferNoMemoryType {
        std::string label;
        std::uint64_t size = 0;
        friend bool operator==(const BufferNoMemoryType&, const BufferNoMemoryType&) = default;
    };
    /// "buffer {label} of {size} B: exceeds the device's largest allocation of {largest} B".
    struct BufferOverLargest {
        std::string label;
        std::uint64_t size = 0;
        std::uint64_t largest = 0;
        friend bool operator==(const BufferOverLargest&, const BufferOverLargest&) = default;
    };
    /// "buffer {label} of {size} B: refused by the recording device".
    struct BufferRefused {
        std::string label;
        std::uint64_t size = 0;
        friend bool operator==(const BufferRefused&, const BufferRefused&) = default;
    };
    /// "texture {label} of {width}x{height}x{layers}: {call}: {result}", layers the depth of a 3D texture.
    struct TextureDriver {
        std::string label;
        std::uint32_t width = 0;
        std::uint32_t height = 0;
        std::uint32_t layers = 0;
        Call call = Call::CreateImage;
        std::int32_t result = 0;
        friend bool operator==(const TextureDriver&, const TextureDriver&) = default;
    };
    /// "texture {label} of {texels} texels: refused by the recording device".
    struct TextureRefused {
        std::string label;
        std::uint64_t texels = 0;
        friend bool operator==(const TextureRefused&, const TextureRefused&) = default;
    };

    std::variant<BufferDriver, BufferNoMemoryType, BufferOverLargest, BufferRefused, TextureDriver, TextureRefused>
        value;

    std::string message() const;
    friend bool operator==(const AllocationError&, const AllocationError&) = default;
};

/// What a creation call made, for a resource whose size the program fixes and whose caller has
/// no error path: a refusal is a broken invariant there, its text the refusal's. Callers that can
/// fail take `try_create_buffer` and `try_create_texture` and pass the refusal on.
template <class T>
T fixed_size(std::expected<T, AllocationError> made) {
    if (!made)
        quarn_core::invariant_failed(made.error().message());
    return std::move(*made);
}

/// A queue operation the driver refused; the queue does nothing after it.
struct QueueError {
    /// "vkQueueSubmit2: {result}", the driver's VkResult by its name.
    struct Submit {
        std::int32_t result = 0;
        friend bool operator==(const Submit&, const Submit&) = default;
    };
    /// "vkQueuePresentKHR: {result}".
    struct Present {
        std::int32_t result = 0;
        friend bool operator==(const Present&, const Present&) = default;
    };

    std::variant<Submit, Present> value;

    std::string message() const;
    friend bool operator==(const QueueError&, const QueueError&) = default;
};

/// A blocking wait for submitted work failed.
struct WaitError {
    /// "vkWaitForFences: {result}", the driver's VkResult by its name.
    struct Fence {
        std::int32_t result = 0;
        friend bool operator==(const Fence&, const Fence&) = default;
    };
    /// A queue operation failed before the wait; its own message.
    struct Queue {
        QueueError error;
        friend bool operator==(const Queue&, const Queue&) = default;
    };

    std::variant<Fence, Queue> value;

    std::string message() const;
    friend bool operator==(const WaitError&, const WaitError&) = default;
};

} // namespace quarn_gpu
