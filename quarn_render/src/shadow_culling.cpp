#include <quarn_render/shadow_culling.hpp>

#include <algorithm>
#include <cmath>

#include <quarn_core/expect.hpp>

#include "gpu_work.hpp"

namespace quarn_render {

using namespace quarn_gpu;

namespace {

// The rasteriser snaps vertices to at least 4 bits of sub-texel precision, moving a vertex by at
// most 1/32 texel on each axis; 1/16 covers that and the float error of the vertex stage.
constexpr double kSnapMargin = 1.0 / 16.0;
// Footprints over this many texel centres in their box hold one for sure; only smaller ones take
// the exact test.
constexpr std::int64_t kExactTestCentres = 64;

// One of the cube's own axes after the shader's rotation, scaled to half the box's side.
Vec3 rotated_half_axis(const CubeInstance& c, int axis) {
    Vec3 v{0, 0, 0};
    v[axis] = c.size[axis] * 0.5f;
    const Vec3 q{c.rotation[0], c.rotation[1], c.rotation[2]};
    const Vec3 c1 = cross(q, v);
    const Vec3 t{2 * c1[0], 2 * c1[1], 2 * c1[2]};
    const Vec3 c2 = cross(q, t);
    const float w = c.rotation[3];
    return {v[0] + w * t[0] + c2[0], v[1] + w * t[1] + c2[1], v[2] + w * t[2] + c2[2]};
}

} // namespace

bool instance_covers_texel(const CubeInstance& instance, const Mat4& m) {
    // Column-major: element (row r, column k) is m[4k + r].
    if (m[3] != 0 || m[7] != 0 || m[11] != 0 || m[15] != 1)
        return true;
    // In texel units, where the centres sit on whole numbers 0..side − 1 on both axes (whichever
    // way the layer's rows run), the footprint is the projected centre plus the three projected
    // half axes each taken −1 to 1 times: a hexagon, or a thinner convex shape.
    const double half = kShadowMapSize / 2.0;
    std::array<std::array<double, 2>, 3> axes{};
    std::array<double, 2> centre{}, extent{};
    for (int row = 0; row < 2; ++row) {
        const Vec3 r{m[row], m[4 + row], m[8 + row]};
        centre[row] = (static_cast<double>(dot(r, instance.offset)) + m[12 + row] + 1) * half - 0.5;
        for (int axis = 0; axis < 3; ++axis) {
            axes[axis][row] = static_cast<double>(dot(r, rotated_half_axis(instance, axis))) * half;
            extent[row] += std::abs(axes[axis][row]);
        }
        if (!std::isfinite(centre[row]) || !std::isfinite(extent[row]))
            return true;
    }
    std::array<double, 2> first{}, last{};
    for (int row = 0; row < 2; ++row) {
        first[row] = std::max(std::ceil(centre[row] - extent[row] - kSnapMargin), 0.0);
        last[row] = std::min(std::floor(centre[row] + extent[row] + kSnapMargin), kShadowMapSize - 1.0);
        if (first[row] > last[row])
            return false;
    }
    const auto columns = static_cast<std::int64_t>(last[0] - first[0]) + 1;
    const auto rows = static_cast<std::int64_t>(last[1] - first[1]) + 1;
    if (columns * rows > kExactTestCentres)
        return true;
    // Within its box the hexagon is bounded across each projected axis by the reach of all three
    // along that axis's normal.
    std::array<std::array<double, 3>, 3> bounds{};  // unit normal x, y and the reach
    std::size_t bound_count = 0;
    for (const auto& axis : axes) {
        const double length = std::hypot(axis[0], axis[1]);
        if (!(length > 1e-9))
            continue;
        const double nx = -axis[1] / length, ny = axis[0] / length;
        double reach = kSnapMargin;
        for (const auto& other : axes)
            reach += std::abs(nx * other[0] + ny * other[1]);
        bounds[bound_count++] = {nx, ny, reach};
    }
    for (std::int64_t y = 0; y < rows; ++y)
        for (std::int64_t x = 0; x < columns; ++x) {
            const double px = first[0] + static_cast<double>(x) - centre[0];
            const double py = first[1] + static_cast<double>(y) - centre[1];
            bool inside = true;
            for (std::size_t i = 0; i < bound_count && inside; ++i)
                inside = std::abs(bounds[i][0] * px + bounds[i][1] * py) <= bounds[i][2];
            if (inside)
                return true;
        }
    return false;
}

std::expected<void, RenderError> CascadeFoliage::reserve(Device& device, std::uint64_t count) {
    if (m_buffer && count <= m_quarter)
        return {};
    const std::uint64_t quarter = std::max<std::uint64_t>(count + count / 2, 256);
    QUARN_EXPECT(quarter * kShadowCascadeCount <= UINT32_MAX, "foliage instance counts fit 32 bits");
    auto made = device.try_create_buffer({"quarn-shadow-foliage-instances",
                                          quarter * kShadowCascadeCount * sizeof(CubeInstance),
                                          BufferUsage::Vertex | BufferUsage::CopyDst});
    if (!made) {
        m_refused = true;
        return std::unexpected(gpu_work(std::move(made.error())));
    }
    m_buffer = std::move(*made);
    m_quarter = static_cast<std::uint32_t>(quarter);
    m_refused = false;
    return {};
}

std::optional<std::uint32_t> CascadeFoliage::prepare(Device& device, std::uint32_t cascade, const Mat4& light_view_proj,
                                                     const Frustum& frustum, std::span<const CubeInstance> list,
                                                     std::span<const FoliageRun> runs) {
    if (m_refused || !m_buffer || list.size() > m_quarter)
        return std::nullopt;
    m_kept.clear();
    for (const FoliageRun& run : runs) {
        if (!frustum.intersects_box(run.box.min, run.box.max))
            continue;
        for (const CubeInstance& instance : list.subspan(run.first_instance, run.count))
            if (instance_covers_texel(instance, light_view_proj))
                m_kept.push_back(instance);
    }
    if (!m_kept.empty())
        device.write_buffer(m_buffer, std::uint64_t{first_instance(cascade)} * sizeof(CubeInstance),
                            std::as_bytes(std::span(m_kept)));
    return static_cast<std::uint32_t>(m_kept.size());
}

} // namespace quarn_render
