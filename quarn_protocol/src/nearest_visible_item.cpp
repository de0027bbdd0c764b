/*
 * Keeps the closest offered item that is within range and has no voxel hit between it and the eye.
 * The constructor fixes volume, eye and range, then offer() tests one candidate at a time against
 * the best so far. The volume is held by pointer and must outlive the offers.
 */
#include <quarn_protocol/nearest_visible_item.hpp>

#include <cmath>
#include <variant>

#include <quarn_voxel/query.hpp>

namespace quarn_protocol {

namespace {

constexpr double kTargetRiseM = 0.1;
constexpr double kNoRayWithinM = 0.05;

} // namespace

NearestVisibleItem::NearestVisibleItem(const quarn_voxel::Volume& volume, const std::array<double, 3>& eye_m,
                                       double range_m)
    : m_volume(&volume), m_eye(eye_m), m_range(range_m), m_edge(volume.cell_size_code() != 0 ? 0.0625 : 0.25) {
    m_blind = !std::isfinite(eye_m[0]) || !std::isfinite(eye_m[1]) || !std::isfinite(eye_m[2]) ||
              !std::isfinite(range_m) || !(range_m > 0.0);
}

void NearestVisibleItem::offer(std::uint64_t id, const std::array<double, 3>& position_m) {
    if (m_blind)
        return;
    const std::array<double, 3> delta{position_m[0] - m_eye[0], position_m[1] + kTargetRiseM - m_eye[1],
                                      position_m[2] - m_eye[2]};
    const double d = std::sqrt(delta[0] * delta[0] + delta[1] * delta[1] + delta[2] * delta[2]);
    // `!(d < range)` also skips a NaN distance from a position that is not finite.
    if (!(d < m_range))
        return;
    // Tested before the raycast, so a farther candidate costs no ray. On equal distance the lower
    // id wins, whatever the order of offers.
    if (m_best && (d > m_best_distance || (d == m_best_distance && id > *m_best)))
        return;
    if (d >= kNoRayWithinM) {
        const quarn_voxel::query::Ray ray{{m_eye[0] / m_edge, m_eye[1] / m_edge, m_eye[2] / m_edge}, delta};
        // The ray stops short of the target: at d = 2.05 with 0.25 m cells it covers (2.05 - 0.05)
        // / 0.25 = 8 cells.
        const double cells = (d - kNoRayWithinM) / m_edge;
        const auto hit = quarn_voxel::query::raycast(*m_volume, ray, cells, quarn_voxel::query::ray_step_budget(cells));
        if (!std::holds_alternative<quarn_voxel::query::RayHit::Miss>(hit.outcome))
            return;
    }
    m_best = id;
    m_best_distance = d;
}

} // namespace quarn_protocol
