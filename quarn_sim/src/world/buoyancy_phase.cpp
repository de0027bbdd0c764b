// The buoyancy phase: buoyant impulses and water drag for the bodies under the water surface.

#include <quarn_sim/physics_phase/buoyancy.hpp>
#include <quarn_sim/world/world.hpp>

#include <algorithm>
#include <cmath>
#include <vector>

namespace quarn_sim {

namespace {

// Decay rates per second, scaled by the submerged share: fully under water for one second, a body
// keeps exp(-1.2), about 30 %, of its linear velocity relative to the flow and exp(-2), about 14
// %, of its spin.
constexpr double kBuoyantLinearDrag = 1.2;
constexpr double kBuoyantAngularDrag = 2.0;

/// v' = (w² - |q|²) v + 2 (q·v) q + 2 w (q × v), with the per-body terms taken once.
/// Two doubles in one register, each lane rounded as a lone double would be.
using BuoyantLanes = double __attribute__((vector_size(16)));

// Takes the quaternion as x, y, z, w and expects unit length; another length would scale the
// result by its square. A quarter turn about y, (0, 0.7071, 0, 0.7071), has a = 0 and takes (1, 0,
// 0) to (0, 0, -1).
struct BuoyantRotation {
    double x, y, z, w;
    double a;

    explicit BuoyantRotation(const std::array<double, 4>& q)
        : x(q[0]), y(q[1]), z(q[2]), w(q[3]), a(q[3] * q[3] - (q[0] * q[0] + q[1] * q[1] + q[2] * q[2])) {}

    /// T is double or a pair of doubles: a pair runs two points through the same operations.
    template <class T>
    std::array<T, 3> apply(const std::array<T, 3>& v) const {
        const T qv = x * v[0] + y * v[1] + z * v[2];
        const std::array<T, 3> cross{y * v[2] - z * v[1], z * v[0] - x * v[2], x * v[1] - y * v[0]};
        return {a * v[0] + 2.0 * qv * x + 2.0 * w * cross[0], a * v[1] + 2.0 * qv * y + 2.0 * w * cross[1],
                a * v[2] + 2.0 * qv * z + 2.0 * w * cross[2]};
    }
};

} // namespace

// Samples each body that is not suspended at points fixed in its volume, sums the part under
// water, then damps the velocity towards the flow and pushes up at the centre of the submerged
// part.
BuoyancyReport World::apply_buoyancy(const WaterHeightQuery& height, const WaterFlowQuery& flow, double dt) {
    // Drops the samples of entities that no longer have a body, so the cache does not outgrow the
    // body list.
    std::erase_if(m_buoyancy_cache, [this](const auto& entry) { return !m_bodies.contains(entry.first); });
    BuoyancyReport report;
    // World points of one body and their heights, asked in one call; the room serves every body.
    std::vector<std::array<double, 3>> points;
    std::vector<std::optional<double>> heights;
    for (const auto& [entity, body] : m_bodies) {
        if (body.suspended)
            continue;
        const std::uint64_t stamp = body.volume.change_stamp();
        const auto cached = m_buoyancy_cache.find(entity);
        std::shared_ptr<const BuoyancySamples> samples;
        // Samples are reused while the volume's change stamp stays the same; moving or turning the
        // body does not matter, because the points are local to it.
        if (cached != m_buoyancy_cache.end() && cached->second.change_stamp == stamp) {
            samples = cached->second.samples;
        } else {
            auto fresh = occupancy_sample_points(body.volume);
            if (!fresh)
                continue;
            samples = std::make_shared<const BuoyancySamples>(std::move(*fresh));
            m_buoyancy_cache.insert_or_assign(entity, BuoyancyCacheEntry{stamp, samples});
        }

        const double c = cell_size_of(body.volume);
        // c is 0.25 or 0.0625: dividing by it and multiplying by its inverse round alike.
        const double per_cell = 1.0 / c;
        const BuoyantRotation rotation(body.rotation);
        const std::array<double, 3> t = body.position;
        const double sample_volume = samples->sample_volume;
        const std::size_t count = samples->points.size();
        points.resize(count);
        // After a resize the entries may still hold the previous body's answers, so the height
        // query has to write all of them, with nullopt where there is no water.
        heights.resize(count);
        const std::vector<std::array<float, 3>>& local = samples->points;
        std::size_t n = 0;
        // Two points go through the rotation at once and the loop below takes an odd last one:
        // with five points, 0 to 3 go in pairs and 4 alone.
        for (; n + 2 <= count; n += 2) {
            const auto& p = local[n];
            const auto& q = local[n + 1];
            const std::array<BuoyantLanes, 3> r = rotation.apply(std::array<BuoyantLanes, 3>{
                BuoyantLanes{p[0] * c, q[0] * c}, BuoyantLanes{p[1] * c, q[1] * c}, BuoyantLanes{p[2] * c, q[2] * c}});
            const BuoyantLanes wx = r[0] + t[0], wy = r[1] + t[1], wz = r[2] + t[2];
            points[n] = {wx[0], wy[0], wz[0]};
            points[n + 1] = {wx[1], wy[1], wz[1]};
        }
        for (; n < count; ++n) {
            const auto& p = local[n];
            const std::array<double, 3> r = rotation.apply(std::array<double, 3>{p[0] * c, p[1] * c, p[2] * c});
            points[n] = {r[0] + t[0], r[1] + t[1], r[2] + t[2]};
        }
        height(points, heights);
        // Separate sums stay in registers; the array's would go through memory at every point.
        double submerged = 0.0, mx = 0.0, my = 0.0, mz = 0.0;
        for (std::size_t n = 0; n < count; ++n) {
            const auto& h = heights[n];
            if (!h)
                continue;
            const std::array<double, 3>& w = points[n];
            // Treats the sample as one cell high and takes the part below the surface. With 0.25
            // cells and a point at y = 10, a surface at 10 gives 0.5, at 10.0625 gives 0.75, and
            // from 10.125 upwards 1.
            const double f = std::clamp((*h - w[1]) * per_cell + 0.5, 0.0, 1.0);
            if (!(f > 0.0))
                continue;
            const double v = f * sample_volume;
            submerged += v;
            mx += w[0] * v;
            my += w[1] * v;
            mz += w[2] * v;
        }
        const std::array<double, 3> moment{mx, my, mz};
        if (!(submerged > 0.0))
            continue;
        ++report.bodies;
        report.volume += submerged;
        // Mean of the sample points weighted by submerged volume; the test above rules out a
        // division by zero.
        const std::array<double, 3> centre{moment[0] / submerged, moment[1] / submerged, moment[2] / submerged};
        // The physics region works relative to m_origin. If the offset cannot be expressed, the
        // body gets no drag or impulse, though it is already counted in the report.
        const auto relative = quarn_physics::displacement_between(m_origin, centre);
        if (!relative)
            continue;
        const double share = std::clamp(submerged / samples->total_volume, 0.0, 1.0);
        const double l = std::exp(-kBuoyantLinearDrag * share * dt);
        const double a = std::exp(-kBuoyantAngularDrag * share * dt);
        const quarn_physics::BodyState state = m_region.body_state(body.body);
        std::array<double, 2> f{0.0, 0.0};
        if (const auto water = flow(centre[0], centre[1], centre[2]))
            f = {(*water)[0], (*water)[1]};
        const auto& v = state.linear_velocity;
        const auto& av = state.angular_velocity;
        // Drag acts on the difference from the flow: speed 3 in a flow of 1 with l = 0.5 becomes
        // 2. The flow has only x and z parts, so vertical speed decays towards zero.
        const std::array<float, 3> linear{static_cast<float>((v[0] - f[0]) * l + f[0]), static_cast<float>(v[1] * l),
                                          static_cast<float>((v[2] - f[1]) * l + f[1])};
        const std::array<float, 3> angular{static_cast<float>(av[0] * a), static_cast<float>(av[1] * a),
                                           static_cast<float>(av[2] * a)};
        // The velocity was read before the impulse, so it must be set first; setting it afterwards
        // would wipe out the push.
        m_region.set_body_velocity(body.body, linear, angular);
        m_region.apply_impulse_at_point(body.body, {0.0f, static_cast<float>(kBuoyancyWaterWeight * submerged * dt), 0.0f},
                                        *relative);
    }
    return report;
}

} // namespace quarn_sim
