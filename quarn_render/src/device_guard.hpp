#pragma once

#include <expected>
#include <type_traits>

#include <quarn_gpu/types.hpp>
#include <quarn_render/render_error.hpp>

namespace quarn_render {

/// Runs `body`, turning a device that could not back a fixed-size resource into the renderer's
/// GPU error, so that a caller reports it as a GPU failure instead of a broken invariant.
template <class F>
auto device_guarded(F&& body) -> std::expected<std::invoke_result_t<F>, RenderError> {
    try {
        if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
            body();
            return {};
        } else {
            return body();
        }
    } catch (const quarn_gpu::DeviceFailure& failure) {
        return std::unexpected(RenderError{render_error::GpuWork{failure.what()}});
    }
}

} // namespace quarn_render
