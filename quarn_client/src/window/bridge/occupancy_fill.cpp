/*
 * Fills a grid of half-metre cells around the viewer with the materials of the voxel bricks there,
 * and decides when a new grid is worth handing out. run_occupancy_step returns early if nothing
 * changed; otherwise update_occupancy_cache rebuilds the whole grid and compares it with the last
 * one sent. OccupancyState carries the centre, the last sent cache and the stamps between calls,
 * so the same object has to be passed each time. Once set, the centre moves only when the viewer
 * leaves the recentre distance, which keeps the origin steady and successive grids comparable.
 */
#include <quarn_client/window/bridge/occupancy_fill.hpp>

#include <cmath>

#include <quarn_core/numeric.hpp>

namespace quarn_client::window {

namespace {

std::array<float, 3> to_f32(const std::array<double, 3>& v) {
    return {static_cast<float>(v[0]), static_cast<float>(v[1]), static_cast<float>(v[2])};
}

// The cache cells [first, end) along one axis that the box [lo, hi) overlaps, exactly as
// OccupancyCache::fill_box finds them: corners passed as f32, the ends computed in f32.
struct AxisSpan {
    std::uint32_t first = 0;
    std::uint32_t end = 0;
};

// A cache cell is half a metre, hence the factor 2. Taking 0.0001 off the upper corner keeps a box
// that ends on a cell border out of the next cell: [0.5, 1.0) with origin 0 gives lo = 1 and hi =
// 1.9998, so first = 1 and end = 2.
AxisSpan axis_span(double lo_m, double hi_m, float origin) {
    constexpr float dim = static_cast<float>(quarn_render::kOccupancyDim);
    const float lo = (static_cast<float>(lo_m) - origin) * 2.0f;
    const float hi = (static_cast<float>(hi_m) - 0.0001f - origin) * 2.0f;
    AxisSpan s;
    // The comparison also turns a negative or NaN lo into 0 before the cast, which is undefined
    // for NaN and for -1 or less.
    s.first = lo > 0 ? (lo >= dim ? quarn_render::kOccupancyDim : static_cast<std::uint32_t>(lo)) : 0;
    if (hi >= 0)
        s.end = hi >= dim ? quarn_render::kOccupancyDim : static_cast<std::uint32_t>(hi) + 1;
    else if (std::isnan(hi))
        s.end = 1;
    if (s.end < s.first)
        s.end = s.first;
    return s;
}

} // namespace

double occupancy_recentre_distance(std::uint8_t quality) {
    switch (quality) {
    case 1:
        return 16.0;
    case 2:
        return 12.0;
    default:
        return 8.0;
    }
}

// The region is a cylinder: horizontal distance is measured round, height on its own. Exactly r
// still counts as inside, and a NaN coordinate gives false, which makes the caller recentre.
bool within_recentre_box(const std::array<double, 3>& centre, const std::array<double, 3>& viewer, double r) {
    return std::hypot(centre[0] - viewer[0], centre[2] - viewer[2]) <= r && std::abs(centre[1] - viewer[1]) <= r;
}

std::pair<quarn_render::OccupancyCache, OccupancyStats> fill_occupancy_cache(const Volume& volume,
                                                                             const std::array<double, 3>& centre,
                                                                             bool unknown_as_open) {
    const std::array<float, 3> c = to_f32(centre);
    // Snapping the origin down to half a metre lines cache cells up with the terrain grid. A
    // centre x of 10.3 gives floor(-43.4) / 2 = -22. In y about 16 of the 64 metres lie below the
    // centre and 48 above.
    const std::array<float, 3> origin{std::floor((c[0] - 32.0f) * 2.0f) / 2.0f,
                                      std::floor((c[1] - 16.0f) * 2.0f) / 2.0f,
                                      std::floor((c[2] - 32.0f) * 2.0f) / 2.0f};
    auto cache = quarn_render::OccupancyCache::create(origin);
    OccupancyStats stats;
    const double g = volume.cell_size_code() == 0 ? 0.25 : 0.0625;
    const double l = 32.0 * g;
    std::array<std::int64_t, 3> first{};
    std::array<std::int64_t, 3> end{};
    for (int a = 0; a < 3; ++a) {
        // Rounding outwards takes in bricks that are partly inside. With origin -22 and l = 8 the
        // range is floor(-2.75) = -3 up to, but not including, ceil(5.25) = 6.
        first[a] = quarn_core::saturating_cast<std::int64_t>(std::floor(static_cast<double>(origin[a]) / l));
        end[a] = quarn_core::saturating_cast<std::int64_t>(std::ceil((static_cast<double>(origin[a]) + 64.0) / l));
    }
    const auto fill = [&](double x0, double y0, double z0, double edge, std::uint32_t value) {
        cache.fill_box({static_cast<float>(x0), static_cast<float>(y0), static_cast<float>(z0)},
                       {static_cast<float>(x0 + edge), static_cast<float>(y0 + edge), static_cast<float>(z0 + edge)},
                       value);
    };
    std::array<quarn_voxel::MaterialId, quarn_voxel::kBrickCells> cells{};
    for (std::int64_t bz = first[2]; bz < end[2]; ++bz)
        for (std::int64_t by = first[1]; by < end[1]; ++by)
            for (std::int64_t bx = first[0]; bx < end[0]; ++bx) {
                const double cx = static_cast<double>(bx) * l;
                const double cy = static_cast<double>(by) * l;
                const double cz = static_cast<double>(bz) * l;
                const auto brick = volume.brick({bx, by, bz});
                if (!brick || !brick->has_value()) {
                    ++stats.bricks_missing;
                    if (!unknown_as_open) {
                        fill(cx, cy, cz, l, quarn_render::kUnknownCell);
                        ++stats.bricks_unknown;
                    }
                    continue;
                }
                ++stats.bricks_scanned;
                const quarn_voxel::Brick& data = **brick;
                if (const auto uniform = data.uniform_material()) {
                    if (*uniform != quarn_voxel::kAir) {
                        fill(cx, cy, cz, l, *uniform);
                        ++stats.box_writes;
                    }
                    continue;
                }
                data.copy_cells(cells);
                // The cache cells each terrain cell's box overlaps depend on one coordinate per
                // axis, so the spans fill_box would compute are found once per brick and axis.
                std::array<std::array<AxisSpan, 32>, 3> spans{};
                const std::array<double, 3> corner{cx, cy, cz};
                for (int a = 0; a < 3; ++a)
                    for (int i = 0; i < 32; ++i)
                        spans[a][i] = axis_span(corner[a] + static_cast<double>(i) * g,
                                                corner[a] + static_cast<double>(i + 1) * g, origin[a]);
                const auto out = cache.cells();
                // Several terrain cells share a cache cell: two per axis at g = 0.25, so eight in
                // all. Air is skipped and cannot erase a solid neighbour; among solid cells the
                // last in index order wins.
                for (std::uint32_t i = 0; i < quarn_voxel::kBrickCells; ++i) {
                    if (cells[i] == quarn_voxel::kAir)
                        continue;
                    ++stats.box_writes;
                    const AxisSpan& sx = spans[0][i & 31];
                    const AxisSpan& sy = spans[1][(i >> 5) & 31];
                    const AxisSpan& sz = spans[2][i >> 10];
                    for (std::uint32_t z = sz.first; z < sz.end; ++z)
                        for (std::uint32_t y = sy.first; y < sy.end; ++y)
                            for (std::uint32_t x = sx.first; x < sx.end; ++x)
                                out[quarn_render::OccupancyCache::index(x, y, z)] = cells[i];
                }
            }
    return {std::move(cache), stats};
}

OccupancyStep update_occupancy_cache(const Volume& volume, const std::array<double, 3>& viewer,
                                     OccupancyState& state, bool unknown_as_open, bool may_defer, double r) {
    const auto start = std::chrono::steady_clock::now();
    if (!state.centre || !within_recentre_box(*state.centre, viewer, r))
        state.centre = viewer;
    auto [cache, stats] = fill_occupancy_cache(volume, *state.centre, unknown_as_open);
    OccupancyStep step;
    step.stats = stats;
    bool send = true;
    if (state.last_sent) {
        const auto& a = state.last_sent->origin();
        const auto& b = cache.origin();
        // A NaN compares unequal, so it counts as a moved origin.
        const bool same_origin = a[0] == b[0] && a[1] == b[1] && a[2] == b[2];
        if (same_origin) {
            const auto old_cells = state.last_sent->cells();
            const auto new_cells = cache.cells();
            const std::size_t n = std::min(old_cells.size(), new_cells.size());
            // Without deferral a single difference is enough to send, so the comparison may stop
            // early. Otherwise the differing cells are counted, and up to kOccupancyDeferCells of
            // them are held back.
            if (!may_defer) {
                send = !std::equal(old_cells.begin(), old_cells.end(), new_cells.begin(), new_cells.end());
            } else {
                std::uint64_t differing = 0;
                for (std::size_t i = 0; i < n; ++i)
                    differing += old_cells[i] != new_cells[i];
                if (differing == 0 && old_cells.size() == new_cells.size()) {
                    send = false;
                } else if (differing <= kOccupancyDeferCells) {
                    send = false;
                    // last_sent stays as it was, so small changes from several deferred steps add
                    // up against the grid that was really sent.
                    step.deferred = true;
                }
            }
        }
    }
    if (send) {
        // The copy has to come before the move, since the state needs its own grid for the next
        // comparison.
        state.last_sent = cache;
        step.cache = std::move(cache);
    }
    step.duration = std::chrono::steady_clock::now() - start;
    return step;
}

OccupancyStep run_occupancy_step(const Volume& volume, const std::array<double, 3>& viewer, OccupancyState& state,
                                 bool no_edited_bricks, std::uint64_t change_stamp, std::uint8_t quality,
                                 bool unknown_as_open, InteractiveClock::time_point now) {
    const double r = occupancy_recentre_distance(quality);
    if (state.completed && state.built_stamp == change_stamp && state.centre &&
        within_recentre_box(*state.centre, viewer, r))
        return {};
    const bool may_defer = no_edited_bricks && now - state.last_send < kOccupancyDeferWindow;
    OccupancyStep step = update_occupancy_cache(volume, viewer, state, unknown_as_open, may_defer, r);
    if (step.cache)
        state.last_send = now;
    // A deferred step leaves built_stamp alone, so the early return does not stop a later call,
    // and the change can go out once kOccupancyDeferWindow has passed since the last send.
    if (!step.deferred) {
        state.built_stamp = change_stamp;
        state.completed = true;
    }
    return step;
}

} // namespace quarn_client::window
