// The scene's water field kept up to date with the replicated column surfaces: the staged
// replacement advanced every frame, then under the surfaces' mutex a recentre, an animation step
// and either a whole field or the changed rectangles.

#include <quarn_client/window/render/renderer.hpp>

#include <algorithm>
#include <cstdint>

#include <quarn_render/diagnostics.hpp>

namespace quarn_client::window {

namespace {

constexpr std::uint32_t kWaterRowsPerFrame = 64;
constexpr double kWaterTraceThresholdMs = 0.5;

// The rectangles of neighbouring tiles overlap by their smoothing borders. When their bounding
// box holds no more cells than they do together, it is written instead, each texel once: every
// cell outside the rectangles already holds what the surfaces' field holds, so a larger write
// leaves the same texture.
void merge_water_rects(std::vector<quarn_render::WaterRect>& rects) {
    if (rects.size() < 2)
        return;
    std::uint64_t cells = 0;
    std::uint64_t x0 = UINT64_MAX, z0 = UINT64_MAX, x1 = 0, z1 = 0;
    for (const quarn_render::WaterRect& r : rects) {
        cells += std::uint64_t{r.width} * r.height;
        x0 = std::min<std::uint64_t>(x0, r.x);
        z0 = std::min<std::uint64_t>(z0, r.z);
        x1 = std::max(x1, std::uint64_t{r.x} + r.width);
        z1 = std::max(z1, std::uint64_t{r.z} + r.height);
    }
    if ((x1 - x0) * (z1 - z0) > cells)
        return;
    rects.assign(1, {static_cast<std::uint32_t>(x0), static_cast<std::uint32_t>(z0),
                     static_cast<std::uint32_t>(x1 - x0), static_cast<std::uint32_t>(z1 - z0)});
}

} // namespace

void WindowRenderer::update_water(const WithSurfaces& with_surfaces,
                                  const std::optional<std::array<double, 3>>& viewer) {
    m_rects_uploaded = 0;
    // A staged field the device cannot back stays the old one; none of these steps fails the frame.
    (void)m_scene->advance_water_field(*m_device, kWaterRowsPerFrame);
    if (!viewer)
        return;
    const auto trace_start = now();
    const auto elapsed = [&] { return std::chrono::duration<double, std::milli>(now() - trace_start).count(); };
    render::WaterTrace trace;
    with_surfaces([&](quarn_replica::ColumnSurfaces& surfaces) {
        if (m_water_trace)
            trace.lock = elapsed();
        trace.moved = surfaces.recentre((*viewer)[0], (*viewer)[1], (*viewer)[2]);
        if (m_water_trace)
            trace.recentre = elapsed();
        const std::vector<quarn_replica::ChangedRect> rects = surfaces.animate(surfaces.seconds_since_creation(now()));
        if (m_water_trace)
            trace.advance = elapsed();
        const bool replaced = surfaces.take_field_replaced();
        trace.rects = rects.size();
        if (replaced || !m_water_installed) {
            (void)m_scene->set_water_surface_mesh(*m_device, {}, {});
            if (m_water_installed)
                (void)m_scene->stage_water_field(*m_device, surfaces.field());
            else
                (void)m_scene->set_water_field(*m_device, &surfaces.field());
            m_scene->set_water_grid_enabled(true);
            m_water_installed = true;
            trace.full_field = true;
        } else {
            m_rects_uploaded = static_cast<std::uint32_t>(rects.size());
            m_water_rects.clear();
            for (const quarn_replica::ChangedRect& r : rects)
                // The scene renderer skips a rectangle outside its field.
                if (r.x >= 0 && r.z >= 0 && r.width >= 0 && r.height >= 0)
                    m_water_rects.push_back({static_cast<std::uint32_t>(r.x), static_cast<std::uint32_t>(r.z),
                                             static_cast<std::uint32_t>(r.width), static_cast<std::uint32_t>(r.height)});
            merge_water_rects(m_water_rects);
            (void)m_scene->update_water_rects(*m_device, surfaces.field(), m_water_rects);
        }
        if (m_water_trace) {
            trace.total = elapsed();
            if (trace.total > kWaterTraceThresholdMs) {
                trace.time_ms = quarn_render::trace_time_ms();
                say(render::water_trace_line(trace));
            }
        }
    });
}

} // namespace quarn_client::window
