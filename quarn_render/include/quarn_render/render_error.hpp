#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include <quarn_gpu/types.hpp>

namespace quarn_render {

namespace render_error {
struct NoAdapter {};
struct DeviceRequest {
    quarn_gpu::DeviceRequestError error;
};
/// A buffer or texture the device could not back.
struct GpuWork {
    quarn_gpu::AllocationError error;
};
struct GpuWait {
    quarn_gpu::WaitError error;
};
struct MeshBudget {
    std::uint64_t needed_bytes;
    std::uint64_t budget_bytes;
};
/// A mesh index that names no vertex of its mesh (the largest one is carried).
struct MeshIndex {
    std::uint32_t index;
    std::uint64_t vertex_count;
};
struct ReadbackMapping {};
/// The output format cannot take the tone map's display encoding.
struct OutputFormat {
    quarn_gpu::TextureFormat format;
};
struct WriteImage {
    std::string path;
    std::string error;
};
} // namespace render_error

/// The error of every fallible renderer operation.
struct RenderError {
    std::variant<render_error::NoAdapter, render_error::DeviceRequest, render_error::GpuWork, render_error::GpuWait,
                 render_error::MeshBudget, render_error::MeshIndex, render_error::ReadbackMapping,
                 render_error::WriteImage, render_error::OutputFormat>
        kind;

    std::string message() const;
};

} // namespace quarn_render
