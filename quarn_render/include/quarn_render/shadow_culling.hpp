#pragma once
// What one cascade layer draws of the foliage. A cascade texel takes depth only from geometry that
// covers its centre, so an instance whose footprint in the layer holds no texel centre writes
// nothing there and is left out of that layer's draw. Grass blades a few centimetres wide cover a
// centre of the nearest cascade about half the time and of the widest almost never.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <quarn_gpu/device.hpp>
#include <quarn_render/camera.hpp>
#include <quarn_render/cube_instance.hpp>
#include <quarn_render/matrix.hpp>
#include <quarn_render/render_error.hpp>
#include <quarn_render/shadow_cascades.hpp>
#include <quarn_render/terrain_inputs.hpp>

namespace quarn_render {

/// Whether the light-space box of the instance's cube under `light_view_proj`, widened by a
/// sixteenth of a texel for the rasteriser's vertex snapping, holds the centre of some texel of a
/// kShadowMapSize-square layer. Keeps the instance when the matrix has a projective row or the
/// footprint is not finite: only what provably draws nothing is dropped.
bool instance_covers_texel(const CubeInstance& instance, const Mat4& light_view_proj);

/// The foliage each cascade draws into its merged layer: the instances of the runs that pass the
/// cascade's frustum and cover one of its texel centres, in list order, each cascade in its own
/// quarter of "quarn-shadow-foliage-instances".
class CascadeFoliage {
public:
    /// Grows the buffer so that each quarter holds `count` instances (max(count × 1.5, 256) when it
    /// grows), so a frame never creates it. Errors: GpuWork when the device refuses; the frames then
    /// draw the whole list instead.
    std::expected<void, RenderError> reserve(quarn_gpu::Device& device, std::uint64_t count);

    /// Culls the list for one cascade and writes the kept instances into its quarter; their count,
    /// or none when the quarters are smaller than the list.
    std::optional<std::uint32_t> prepare(quarn_gpu::Device& device, std::uint32_t cascade, const Mat4& light_view_proj,
                                         const Frustum& frustum, std::span<const CubeInstance> list,
                                         std::span<const FoliageRun> runs);

    const std::shared_ptr<quarn_gpu::Buffer>& buffer() const { return m_buffer; }
    /// The first instance of a cascade's quarter.
    std::uint32_t first_instance(std::uint32_t cascade) const { return cascade * m_quarter; }

private:
    std::shared_ptr<quarn_gpu::Buffer> m_buffer;
    std::uint32_t m_quarter = 0;  ///< instances per cascade
    bool m_refused = false;
    std::vector<CubeInstance> m_kept;  ///< reused per cascade
};

} // namespace quarn_render
