#pragma once
// The window-less GPU set-up for off-screen work.

#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include <quarn_gpu/device.hpp>
#include <quarn_gpu/vulkan.hpp>
#include <quarn_render/render_error.hpp>

namespace quarn_render {

/// Names the GPU back end. Vulkan is the only one: absent or the exact text "vulkan" selects it,
/// any other value (another back end's name, a different case, spaces) finds no adapter.
inline constexpr const char* kBackendVariable = "QUARN_GPU_BACKEND";
/// Present with any value (the empty one too): no timestamp queries are requested.
inline constexpr const char* kDisableTimestampsVariable = "QUARN_DISABLE_GPU_TIMESTAMPS";

struct HeadlessGpu {
    quarn_gpu::AdapterInfo adapter;
    /// The device; its queue operations (writes, submissions, mappings, waits) are on it too.
    std::shared_ptr<quarn_gpu::Device> device;
    /// Whether timestamp queries were requested on the device.
    bool timestamps = false;
};

/// The conservative baseline limits the renderer asks of a device.
const quarn_gpu::Limits& headless_limits();

/// Creates the instance, picks the adapter and requests the device "quarn-render-headless".
/// Errors: NoAdapter (also when the selection variable names another back end), DeviceRequest.
std::expected<HeadlessGpu, RenderError> headless_device();

/// The device step: timestamp queries when the adapter offers them and
/// QUARN_DISABLE_GPU_TIMESTAMPS is absent. Errors: DeviceRequest.
std::expected<HeadlessGpu, RenderError> request_headless_device(quarn_gpu::Adapter& adapter, std::string_view label,
                                                               const quarn_gpu::Limits& limits);

} // namespace quarn_render
