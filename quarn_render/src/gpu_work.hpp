#pragma once

#include <expected>
#include <type_traits>
#include <utility>

#include <quarn_gpu/types.hpp>
#include <quarn_render/render_error.hpp>

namespace quarn_render {

/// A resource the device could not back, as the renderer reports it: a GPU failure.
inline RenderError gpu_work(quarn_gpu::AllocationError error) {
    return RenderError{render_error::GpuWork{std::move(error.text)}};
}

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
