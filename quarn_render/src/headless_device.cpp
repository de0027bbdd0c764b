/*
 * Opens a GPU device with no window surface involved, and words the renderer's errors for people.
 * headless_device finds a Vulkan adapter and hands it to request_headless_device, which a caller
 * with its own adapter and limits can also use directly. Failures before the device request all
 * become NoAdapter and lose their cause, while a refused request keeps its error inside
 * DeviceRequest.
 */
#include <quarn_render/headless_device.hpp>
#include <quarn_render/scene_pipeline.hpp>

#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

namespace quarn_render {

// std::visit needs an overload for every alternative of kind, so a new error kind does not compile
// until it gets its text here. Kinds that wrap a lower-level error append that error's own
// message.
std::string RenderError::message() const {
    using namespace render_error;
    struct Visitor {
        std::string operator()(const NoAdapter&) const { return "no compatible GPU adapter is available"; }
        std::string operator()(const DeviceRequest& e) const {
            return fmt::format("GPU device request failed: {}", e.error.message());
        }
        std::string operator()(const GpuWork& e) const { return "GPU work failed: " + e.error.message(); }
        std::string operator()(const GpuWait& e) const {
            return fmt::format("waiting for GPU work failed: {}", e.error.message());
        }
        std::string operator()(const MeshBudget& e) const {
            return fmt::format("mesh upload of {} B exceeds the {} B budget", e.needed_bytes, e.budget_bytes);
        }
        std::string operator()(const MeshIndex& e) const {
            return fmt::format("mesh index {} is out of range for {} vertices", e.index, e.vertex_count);
        }
        std::string operator()(const ReadbackMapping&) const { return "readback buffer mapping failed"; }
        std::string operator()(const WriteImage& e) const { return "writing " + e.path + ": " + e.error; }
        // Borrows the wording of OutputFormatError, so both error types report a bad format in the
        // same words.
        std::string operator()(const OutputFormat& e) const { return OutputFormatError{e.format}.message(); }
    };
    return std::visit(Visitor{}, kind);
}

namespace {

// Vulkan is the only back end: absent or "vulkan" selects it, anything else names one not built.
bool backend_available(const char* value) { return value == nullptr || std::string_view(value) == "vulkan"; }

} // namespace

// The limits are built once, on the first call, and the returned reference stays valid until the
// program exits. Work on a device opened with them must fit these values whatever the hardware
// could do: a 4096-wide 2D texture, for instance, exceeds the 2048 asked for here.
const quarn_gpu::Limits& headless_limits() {
    // The immediately called lambda lets the fields be filled by name while the finished object
    // stays const.
    static const quarn_gpu::Limits limits = [] {
        quarn_gpu::Limits l;
        l.max_texture_dimension_1d = 2048;
        l.max_texture_dimension_2d = 2048;
        l.max_texture_dimension_3d = 256;
        l.max_texture_array_layers = 256;
        l.max_bind_groups = 4;
        l.max_bind_groups_plus_vertex_buffers = 24;
        l.max_bindings_per_bind_group = 1000;
        l.max_dynamic_uniform_buffers_per_pipeline_layout = 8;
        l.max_dynamic_storage_buffers_per_pipeline_layout = 4;
        l.max_sampled_textures_per_shader_stage = 16;
        l.max_samplers_per_shader_stage = 16;
        l.max_storage_buffers_per_shader_stage = 4;
        l.max_storage_textures_per_shader_stage = 4;
        l.max_uniform_buffers_per_shader_stage = 12;
        l.max_binding_array_elements_per_shader_stage = 0;
        l.max_uniform_buffer_binding_size = 16384;
        // This is half of max_buffer_size, so a buffer of the full 256 MiB cannot be bound as
        // storage in one piece.
        l.max_storage_buffer_binding_size = 134217728;
        l.max_vertex_buffers = 8;
        l.max_buffer_size = 268435456;
        l.max_vertex_attributes = 16;
        l.max_vertex_buffer_array_stride = 2048;
        l.max_inter_stage_shader_variables = 15;
        // Unlike the maxima, an alignment is a spacing rule: binding offsets must be multiples of
        // 256, so 80-byte uniform records bound one at a time start at 0, 256 and 512.
        l.min_uniform_buffer_offset_alignment = 256;
        l.min_storage_buffer_offset_alignment = 256;
        l.max_color_attachments = 4;
        l.max_color_attachment_bytes_per_sample = 32;
        l.max_compute_workgroup_storage_size = 16352;
        l.max_compute_invocations_per_workgroup = 256;
        l.max_compute_workgroup_size_x = 256;
        l.max_compute_workgroup_size_y = 256;
        l.max_compute_workgroup_size_z = 64;
        l.max_compute_workgroups_per_dimension = 65535;
        l.max_immediate_size = 0;
        l.max_non_sampler_bindings = 1000000;
        l.max_buffers_per_shader_stage = 24;
        l.max_extension_limits = 0;
        return l;
    }();
    return limits;
}

std::expected<HeadlessGpu, RenderError> headless_device() {
    // Checked first, so that a variable naming another back end fails before any Vulkan instance
    // is created.
    if (!backend_available(std::getenv(kBackendVariable)))
        return std::unexpected(RenderError{render_error::NoAdapter{}});
    auto instance = quarn_gpu::create_vulkan_instance();
    if (!instance)
        return std::unexpected(RenderError{render_error::NoAdapter{}});
    auto adapter = (*instance)->request_adapter();
    if (!adapter)
        return std::unexpected(RenderError{render_error::NoAdapter{}});
    return request_headless_device(*adapter, "quarn-render-headless", headless_limits());
}

std::expected<HeadlessGpu, RenderError> request_headless_device(quarn_gpu::Adapter& adapter, std::string_view label,
                                                               const quarn_gpu::Limits& limits) {
    using quarn_gpu::Features;
    Features features = Features::None;
    bool timestamps = false;
    // The mere presence of the variable turns timestamps off, whatever its value, so setting it to
    // "0" disables them too.
    if (has(adapter.features(), Features::TimestampQuery) && std::getenv(kDisableTimestampsVariable) == nullptr) {
        features = Features::TimestampQuery;
        // Records that the feature was really requested. The flag is returned with the device, so
        // callers can tell whether timestamp queries may be used on it.
        timestamps = true;
    }
    auto device = adapter.request_device(label, features, limits);
    // There is no second attempt with fewer features or lower limits; a refusal goes straight to
    // the caller.
    if (!device)
        return std::unexpected(RenderError{render_error::DeviceRequest{device.error()}});
    return HeadlessGpu{adapter.info(), *device, timestamps};
}

} // namespace quarn_render
