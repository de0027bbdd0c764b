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

/// The foliage as the merged layers draw it: each instance's eight corners in world space, made
/// once per foliage list in "quarn-shadow-foliage-positions"; and per cascade, in its quarter of
/// "quarn-shadow-foliage-indices", the faces that face the light of the instances of the runs
/// that pass the cascade's frustum and cover one of its texel centres, in list order. One draw
/// of shared corners instead of an instanced cube each: a software rasteriser pays per instance.
class CascadeFoliage {
public:
    /// Computes the corners of the list and grows the buffers for it (by half again), so a frame
    /// never creates them. Errors: GpuWork when the device refuses; the frames then draw the
    /// foliage as instances.
    std::expected<void, RenderError> set(quarn_gpu::Device& device, std::span<const CubeInstance> list);

    /// Culls the list set last for one cascade and writes its faces into the cascade's quarter;
    /// their index count, or none when `set` failed or `list` is not the list set last.
    std::optional<std::uint32_t> prepare(quarn_gpu::Device& device, std::uint32_t cascade, const Mat4& light_view_proj,
                                         const Frustum& frustum, std::span<const CubeInstance> list,
                                         std::span<const FoliageRun> runs);

    const std::shared_ptr<quarn_gpu::Buffer>& positions() const { return m_positions; }
    const std::shared_ptr<quarn_gpu::Buffer>& indices() const { return m_indices; }
    /// The first index of a cascade's quarter.
    std::uint32_t first_index(std::uint32_t cascade) const { return cascade * m_quarter; }

private:
    std::shared_ptr<quarn_gpu::Buffer> m_positions, m_indices;
    std::uint32_t m_quarter = 0;  ///< indices per cascade
    std::size_t m_count = 0;      ///< instances of the list set last
    bool m_ready = false;
    std::vector<Vec3> m_corners;          ///< eight per instance
    std::vector<std::uint32_t> m_kept;    ///< reused per cascade
};

} // namespace quarn_render
