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

namespace shadow_culling_detail {

// A footprint in texel units, where the centres sit on whole numbers 0..side − 1 on both axes
// (whichever way the layer's rows run): the centre plus the three half axes each taken −1 to 1
// times, a hexagon or a thinner convex shape.
using Texels = std::array<double, 2>;

bool footprint_covers_texel(const Texels& centre, const std::array<Texels, 3>& axes) {
    Texels first{}, last{};
    for (int row = 0; row < 2; ++row) {
        const double extent = std::abs(axes[0][row]) + std::abs(axes[1][row]) + std::abs(axes[2][row]);
        if (!std::isfinite(centre[row]) || !std::isfinite(extent))
            return true;
        first[row] = std::max(std::ceil(centre[row] - extent - kSnapMargin), 0.0);
        last[row] = std::min(std::floor(centre[row] + extent + kSnapMargin), kShadowMapSize - 1.0);
        if (first[row] > last[row])
            return false;
    }
    const auto columns = static_cast<std::int64_t>(last[0] - first[0]) + 1;
    const auto rows = static_cast<std::int64_t>(last[1] - first[1]) + 1;
    if (columns * rows > kExactTestCentres)
        return true;
    // Within its box the hexagon is bounded across each axis by the reach of all three along that
    // axis's normal.
    std::array<std::array<double, 3>, 3> bounds{};  // unit normal x, y and the reach
    std::size_t bound_count = 0;
    for (const auto& axis : axes) {
        const double length = std::sqrt(axis[0] * axis[0] + axis[1] * axis[1]);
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

bool orthographic(const Mat4& m) { return m[3] == 0 && m[7] == 0 && m[11] == 0 && m[15] == 1; }

} // namespace shadow_culling_detail

bool instance_covers_texel(const CubeInstance& instance, const Mat4& m) {
    using namespace shadow_culling_detail;
    // Column-major: element (row r, column k) is m[4k + r].
    if (!orthographic(m))
        return true;
    const double half = kShadowMapSize / 2.0;
    Texels centre{};
    std::array<Texels, 3> axes{};
    for (int row = 0; row < 2; ++row) {
        const Vec3 r{m[row], m[4 + row], m[8 + row]};
        centre[row] = (static_cast<double>(dot(r, instance.offset)) + m[12 + row] + 1) * half - 0.5;
        for (int axis = 0; axis < 3; ++axis)
            axes[axis][row] = static_cast<double>(dot(r, rotated_half_axis(instance, axis))) * half;
    }
    return footprint_covers_texel(centre, axes);
}

namespace shadow_culling_detail {

// The unit cube's faces as four corners each, counter-clockwise seen from outside; corner j is
// (±0.5, ±0.5, ±0.5) with bit k of j giving the sign on axis k.
constexpr std::array<std::array<std::uint32_t, 4>, 6> kFaces = [] {
    std::array<std::array<std::uint32_t, 4>, 6> faces{};
    for (std::uint32_t f = 0; f < 6; ++f) {
        const std::uint32_t axis = f / 2, u = (axis + 1) % 3, v = (axis + 2) % 3;
        const std::uint32_t side = f % 2 == 0 ? 1u << axis : 0;
        // (u−, v−), (u+, v−), (u+, v+), (u−, v+) turns about +axis; the −axis face turns back.
        std::array<std::uint32_t, 4> ring{side, side | 1u << u, side | 1u << u | 1u << v, side | 1u << v};
        if (f % 2 == 1)
            ring = {ring[0], ring[3], ring[2], ring[1]};
        faces[f] = ring;
    }
    return faces;
}();

// The shader's placement of a unit cube corner: rotated, scaled, offset, in the same steps.
Vec3 place(const CubeInstance& c, const Vec3& corner) {
    const Vec3 v{corner[0] * c.size[0], corner[1] * c.size[1], corner[2] * c.size[2]};
    const Vec3 q{c.rotation[0], c.rotation[1], c.rotation[2]};
    const Vec3 qv = cross(q, v);
    const Vec3 t{2.0f * qv[0], 2.0f * qv[1], 2.0f * qv[2]};
    const Vec3 qt = cross(q, t);
    const float w = c.rotation[3];
    Vec3 out;
    for (int k = 0; k < 3; ++k)
        out[k] = v[k] + w * t[k] + qt[k] + c.offset[k];
    return out;
}

} // namespace shadow_culling_detail

std::expected<void, RenderError> CascadeFoliage::set(Device& device, std::span<const CubeInstance> list) {
    using namespace shadow_culling_detail;
    m_ready = false;
    m_count = list.size();
    m_corners.clear();
    m_corners.reserve(list.size() * 8);
    for (const CubeInstance& c : list)
        for (std::uint32_t j = 0; j < 8; ++j)
            m_corners.push_back(place(c, {j & 1 ? 0.5f : -0.5f, j & 2 ? 0.5f : -0.5f, j & 4 ? 0.5f : -0.5f}));
    QUARN_EXPECT(list.size() * 36 * kShadowCascadeCount <= UINT32_MAX, "foliage indices fit 32 bits");
    if (auto grown = grow_buffer(device, m_positions, "quarn-shadow-foliage-positions", BufferUsage::Vertex,
                          m_corners.size() * sizeof(Vec3));
        !grown)
        return grown;
    // A face can face the light only on one side of each axis; nearly edge-on pairs both count.
    if (auto grown = grow_buffer(device, m_indices, "quarn-shadow-foliage-indices", BufferUsage::Index,
                          std::uint64_t{kShadowCascadeCount} * list.size() * 36 * 4);
        !grown)
        return grown;
    m_quarter = static_cast<std::uint32_t>(m_indices->size() / 4 / kShadowCascadeCount);
    if (!m_corners.empty())
        device.write_buffer(m_positions, 0, std::as_bytes(std::span(m_corners)));
    m_ready = true;
    return {};
}

std::optional<std::uint32_t> CascadeFoliage::prepare(Device& device, std::uint32_t cascade, const Mat4& m,
                                                     const Frustum& frustum, std::span<const CubeInstance> list,
                                                     std::span<const FoliageRun> runs) {
    using namespace shadow_culling_detail;
    if (!m_ready || list.size() != m_count || !orthographic(m))
        return std::nullopt;
    const double half = kShadowMapSize / 2.0;
    m_kept.clear();
    for (const FoliageRun& run : runs) {
        if (!frustum.intersects_box(run.box.min, run.box.max))
            continue;
        for (std::uint32_t i = run.first_instance; i < run.first_instance + run.count; ++i) {
            // The corners in texel units across and up the layer: the footprint's centre and half
            // axes, and each face's turn (a face that plainly turns its back to the light,
            // clockwise there, would be culled).
            std::array<Texels, 8> at;
            for (std::uint32_t j = 0; j < 8; ++j) {
                const Vec3& p = m_corners[std::size_t{i} * 8 + j];
                for (int row = 0; row < 2; ++row)
                    at[j][row] = (static_cast<double>(m[row]) * p[0] + static_cast<double>(m[4 + row]) * p[1] +
                                  static_cast<double>(m[8 + row]) * p[2] + m[12 + row] + 1) * half - 0.5;
            }
            const Texels centre{(at[0][0] + at[7][0]) / 2, (at[0][1] + at[7][1]) / 2};
            std::array<Texels, 3> axes;
            for (int axis = 0; axis < 3; ++axis)
                axes[axis] = {(at[1u << axis][0] - at[0][0]) / 2, (at[1u << axis][1] - at[0][1]) / 2};
            if (!footprint_covers_texel(centre, axes))
                continue;
            for (const auto& face : kFaces) {
                const auto& a = at[face[0]];
                const double e1x = at[face[1]][0] - a[0], e1y = at[face[1]][1] - a[1];
                const double e2x = at[face[3]][0] - a[0], e2y = at[face[3]][1] - a[1];
                // Clockwise by more than a thousandth of the sine: turn < −0.001 |e1| |e2|.
                const double turn = e1x * e2y - e1y * e2x;
                if (turn < 0 && turn * turn > 1e-6 * (e1x * e1x + e1y * e1y) * (e2x * e2x + e2y * e2y))
                    continue;
                const std::uint32_t base = i * 8;
                m_kept.insert(m_kept.end(), {base + face[0], base + face[1], base + face[2], base + face[0],
                                             base + face[2], base + face[3]});
            }
        }
    }
    if (!m_kept.empty())
        device.write_buffer(m_indices, std::uint64_t{first_index(cascade)} * 4, std::as_bytes(std::span(m_kept)));
    return static_cast<std::uint32_t>(m_kept.size());
}

} // namespace quarn_render
