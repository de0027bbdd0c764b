#pragma once

#include <algorithm>
#include <cstdint>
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

/// Makes `buffer` hold at least `bytes` (at least 4) for copies in: a smaller one is replaced by
/// one half again as large. Errors: GpuWork when the device refuses it; `buffer` is kept then.
inline std::expected<void, RenderError> grow_buffer(quarn_gpu::Device& device, std::shared_ptr<quarn_gpu::Buffer>& buffer,
                                                    const char* label, quarn_gpu::BufferUsage usage, std::uint64_t bytes) {
    bytes = std::max<std::uint64_t>(bytes, 4);
    if (buffer && buffer->size() >= bytes)
        return {};
    auto made = device.try_create_buffer({label, bytes + bytes / 2, usage | quarn_gpu::BufferUsage::CopyDst});
    if (!made)
        return std::unexpected(gpu_work(std::move(made.error())));
    buffer = std::move(*made);
    return {};
}

} // namespace quarn_render
