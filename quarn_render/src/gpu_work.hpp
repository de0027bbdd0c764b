#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <quarn_gpu/device.hpp>
#include <quarn_render/render_error.hpp>

namespace quarn_render {

/// A resource the device could not back, as the renderer reports it: a GPU failure.
inline RenderError gpu_work(quarn_gpu::AllocationError error) {
    return RenderError{render_error::GpuWork{std::move(error)}};
}

/// Makes the buffers of one resource set in turn and keeps the refusal, so that the maker stops
/// before anything is bound to a buffer never made.
struct BufferMaker {
    quarn_gpu::Device& device;
    std::optional<quarn_gpu::AllocationError> refused;

    bool operator()(std::shared_ptr<quarn_gpu::Buffer>& into, const quarn_gpu::BufferDesc& desc) {
        auto made = device.try_create_buffer(desc);
        if (!made) {
            refused = std::move(made.error());
            return false;
        }
        into = std::move(*made);
        return true;
    }
    std::unexpected<quarn_gpu::AllocationError> refusal() { return std::unexpected(std::move(*refused)); }
};

/// The outcome of a creation the renderer passes on, its refusal as gpu_work.
template <class T>
std::expected<T, RenderError> as_gpu_work(std::expected<T, quarn_gpu::AllocationError> made) {
    if (!made)
        return std::unexpected(gpu_work(std::move(made.error())));
    if constexpr (std::is_void_v<T>)
        return {};
    else
        return std::move(*made);
}

} // namespace quarn_render
