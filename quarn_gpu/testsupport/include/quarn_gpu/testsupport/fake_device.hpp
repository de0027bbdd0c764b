#pragma once
// A recording GPU device for deterministic tests of frame logic: it keeps every pass, copy, resolve,
// queue write, submission and mapping request in order, holds buffer contents in memory and lets
// the test decide when mappings complete and what timestamp queries hold.

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <quarn_gpu/device.hpp>
#include <quarn_gpu/map_tracker.hpp>
#include <quarn_gpu/surface.hpp>
#include <quarn_gpu/vulkan.hpp>

namespace quarn_gpu::testsupport {

struct FakeAttachment {
    std::string texture;
    std::uint32_t layer = 0;
    LoadOp load = LoadOp::Clear;
    StoreOp store = StoreOp::Store;
    bool read_only = false;
    friend bool operator==(const FakeAttachment&, const FakeAttachment&) = default;
};

struct FakeDraw {
    std::string pipeline;
    std::vector<std::string> groups;          ///< bound group labels by index
    std::vector<std::string> vertex_buffers;  ///< bound buffer labels by slot
    std::optional<std::string> index_buffer;  ///< for indexed draws
    std::uint32_t count = 0;                  ///< vertices, or indices for indexed draws
    std::uint32_t instances = 1;
    std::uint32_t first = 0;
    std::uint32_t first_instance = 0;
    std::optional<std::uint32_t> occlusion_query{};  ///< the query open around the draw
    std::int32_t base_vertex = 0;                      ///< for indexed draws
    /// The scissor rectangle (x, y, width, height) set before the draw; absent: the whole target.
    std::optional<std::array<std::uint32_t, 4>> scissor{};
};

/// A render pass with the draws recorded in it so far.
struct FakePass {
    std::string label;
    std::vector<FakeAttachment> colors;
    std::optional<FakeAttachment> depth;
    std::optional<std::uint32_t> timestamp_begin;
    std::optional<std::uint32_t> timestamp_end;
    std::vector<FakeDraw> draws;
    std::optional<std::string> occlusion_query_set{};
};

struct FakeDispatch {
    std::string pipeline;
    std::vector<std::string> groups;  ///< bound group labels by index
    std::array<std::uint32_t, 3> workgroups{};
};

/// A compute pass, recorded when it ends.
struct FakeComputePass {
    std::string label;
    std::optional<std::uint32_t> timestamp_begin;
    std::optional<std::uint32_t> timestamp_end;
    std::vector<FakeDispatch> dispatches;
};

struct FakeTextureCopy {
    std::string texture;
    std::string buffer;
    std::uint32_t bytes_per_row = 0;
    std::uint32_t width = 0, height = 0;
};

struct FakeTextureToTexture {
    std::string source;
    std::uint32_t source_layer = 0;
    std::string destination;
    std::uint32_t destination_layer = 0;
    std::uint32_t width = 0, height = 0;
};

struct FakeBufferCopy {
    std::string source;
    std::uint64_t source_offset = 0;
    std::string destination;
    std::uint64_t destination_offset = 0;
    std::uint64_t size = 0;
};

struct FakeResolve {
    std::string query_set;
    std::uint32_t first = 0, count = 0;
    std::string destination;
    std::uint64_t offset = 0;
};

struct FakeWrite {
    std::string buffer;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
};

struct FakeTextureWrite {
    std::string texture;
    std::uint32_t layer = 0;
    std::uint32_t x = 0, y = 0, width = 0, height = 0;
};

struct FakeTextureCreated {
    TextureDesc desc;
};

struct FakeBufferCreated {
    std::string label;
    std::uint64_t size = 0;
    BufferUsage usage = BufferUsage::None;
};

struct FakeSubmit {
    SubmissionIndex index = 0;
    std::string encoder;
};

struct FakeMapRequest {
    std::string buffer;
    std::uint64_t offset = 0, size = 0;
};

/// A timestamp written between passes.
struct FakeTimestamp {
    std::string query_set;
    std::uint32_t index = 0;
};

/// A surface configured with this device.
struct FakeConfigure {
    SurfaceConfiguration configuration;
};

/// A surface texture presented.
struct FakePresent {
    std::uint32_t width = 0, height = 0;
};

struct FakeWaitFor {
    SubmissionIndex index = 0;
};

using FakeEvent = std::variant<FakePass, FakeTextureCopy, FakeBufferCopy, FakeResolve, FakeWrite, FakeBufferCreated,
                               FakeSubmit, FakeMapRequest, FakeComputePass, FakeTextureToTexture, FakeTextureWrite,
                               FakeTextureCreated, FakeTimestamp, FakeConfigure, FakePresent, FakeWaitFor>;

class FakeDevice final : public Device {
public:
    explicit FakeDevice(Features features = Features::TimestampQuery, float timestamp_period = 1.0f);

    const AdapterInfo& adapter_info() const override { return m_info; }
    Features features() const override { return m_features; }
    const Limits& limits() const override { return m_limits; }
    float timestamp_period() const override { return m_period; }
    std::uint32_t timestamp_valid_bits() const override { return 64; }

    std::expected<std::shared_ptr<Buffer>, AllocationError> try_create_buffer(const BufferDesc& desc) override;
    std::expected<std::shared_ptr<Texture>, AllocationError> try_create_texture(const TextureDesc& desc) override;
    std::shared_ptr<Sampler> create_sampler(const SamplerDesc& desc) override;
    /// As the portable baseline: 32-bit float and integer colour formats are not filterable.
    bool linear_filterable(TextureFormat format) const override;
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
    void write_texture(const TextureCopyDestination& destination, std::span<const std::byte> texels, std::uint32_t width,
                       std::uint32_t height) override;
    void write_buffer(const std::shared_ptr<Buffer>& buffer, std::uint64_t offset, std::span<const std::byte> bytes) override;
    SubmissionIndex submit(std::unique_ptr<CommandEncoder> encoder) override;
    void map_async(const std::shared_ptr<Buffer>& buffer, MapMode mode, std::uint64_t offset, std::uint64_t size,
                   MapCallback callback) override;
    void poll() override;
    std::expected<void, WaitError> wait() override;
    std::expected<void, WaitError> wait_for(SubmissionIndex index) override;

    /// Everything recorded so far, in order.
    std::vector<FakeEvent> events;

    /// What a resolve of this query set copies (queries past the list read 0).
    void set_query_values(const QuerySet& set, std::vector<std::uint64_t> values);
    /// Pending mappings complete with this outcome; their callbacks run in the next poll or wait.
    void finish_maps(bool success = true);
    std::size_t pending_maps() const { return m_pending_maps; }
    /// Whether wait() lets pending mappings complete, as finished GPU work would.
    bool wait_finishes_maps = true;
    /// Makes the next wait() fail with this error.
    std::optional<WaitError> next_wait_error;
    /// Buffers larger than this are refused as a device out of memory would refuse them.
    std::optional<std::uint64_t> refuse_buffers_over;
    /// Textures of more texels (width × height × layers × depth) than this are refused likewise.
    std::optional<std::uint64_t> refuse_textures_over;

    /// The bytes of a buffer this device made.
    static std::vector<std::byte>& contents(Buffer& buffer);

    /// Events of one kind, in order.
    template <class T>
    std::vector<T> recorded() const {
        std::vector<T> out;
        for (const auto& event : events)
            if (const T* e = std::get_if<T>(&event))
                out.push_back(*e);
        return out;
    }

private:
    friend class FakeEncoder;
    AdapterInfo m_info;
    Features m_features;
    Limits m_limits;
    float m_period;
    SubmissionIndex m_submitted = 0;
    struct PendingWrite {
        std::shared_ptr<Buffer> buffer;
        std::uint64_t offset;
        std::vector<std::byte> bytes;
    };
    std::vector<PendingWrite> m_writes;
    std::map<const QuerySet*, std::vector<std::uint64_t>> m_query_values;
    MapTracker m_maps;
    std::size_t m_pending_maps = 0;
    std::vector<std::function<void()>> m_failed;
};

/// A scripted surface: what it offers, and the outcome of each acquisition in turn (Success once
/// the queue is empty). Configurations and presents are recorded on the device configured with it.
class FakeSurface final : public Surface {
public:
    /// As lavapipe offers under Xvfb.
    FakeSurface();

    SurfaceCapabilities capabilities(const Adapter& adapter) const override;
    std::expected<void, SurfaceError> configure(const std::shared_ptr<Device>& device,
                                                const SurfaceConfiguration& configuration) override;
    const std::optional<SurfaceConfiguration>& configuration() const override { return m_config; }
    AcquiredTexture acquire(std::chrono::nanoseconds timeout) override;
    void present() override;

    SurfaceCapabilities offered;
    std::deque<AcquireStatus> outcomes;
    /// Makes the next configure fail with this error (the next `refusals` ones).
    std::optional<SurfaceError> refuse_configure;
    std::size_t refusals = 1;
    /// Whether a refusal lets the swapchain go, as the driver's refusal of a swapchain does:
    /// acquisitions then report Outdated until a configuration is taken.
    bool refusal_drops_swapchain = false;
    std::size_t acquisitions = 0;
    std::size_t presents = 0;
    /// Whether an acquired texture is held and not yet presented.
    bool holding() const { return m_held != nullptr; }

private:
    std::shared_ptr<FakeDevice> m_device;
    std::optional<SurfaceConfiguration> m_config;
    std::shared_ptr<Texture> m_held;
};

/// An adapter whose devices are FakeDevices with its features.
class FakeAdapter final : public quarn_gpu::Adapter {
public:
    explicit FakeAdapter(Features features = Features::TimestampQuery | Features::TimestampQueryInsideEncoders,
                         std::string name = "quarn fake adapter");
    const AdapterInfo& info() const override { return m_info; }
    Features features() const override { return m_features; }
    const Limits& limits() const override { return m_limits; }
    std::expected<std::shared_ptr<Device>, DeviceRequestError>
    request_device(std::string_view label, Features features, const Limits& limits) override;

    /// Every device made, in order, with the label it was asked for.
    std::vector<std::pair<std::string, std::shared_ptr<FakeDevice>>> devices;
    /// Makes device requests fail with this error.
    std::optional<DeviceRequestError> refuse_device;

private:
    AdapterInfo m_info;
    Features m_features;
    Limits m_limits;
};

/// An instance with scripted adapters and one scripted surface.
class FakeInstance final : public quarn_gpu::Instance {
public:
    FakeInstance();
    std::vector<std::shared_ptr<Adapter>> enumerate_adapters() override;
    std::vector<std::shared_ptr<Adapter>> enumerate_adapters(const Surface& compatible) override;
    std::expected<std::shared_ptr<Surface>, SurfaceCreateError> create_surface(SurfaceTarget target) override;

    std::vector<std::shared_ptr<FakeAdapter>> adapters;
    std::shared_ptr<FakeSurface> surface;
    /// Makes surface creation fail as a window system refusing with this reason.
    std::optional<std::string> refuse_surface;
    /// What the last surface target kept alive.
    std::shared_ptr<void> surface_keep_alive;
};

} // namespace quarn_gpu::testsupport
