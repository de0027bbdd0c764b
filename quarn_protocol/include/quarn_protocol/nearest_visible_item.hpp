#pragma once
// Which world item an interaction takes: the window's prompt and the server that carries the
// interaction out choose it by this one rule, so the prompt names the item the server takes.

#include <array>
#include <cstdint>
#include <optional>

#include <quarn_voxel/volume.hpp>

namespace quarn_protocol {

/// How far from the eye an item or a door is interacted with, metres.
inline constexpr double kInteractionReachM = 3.0;

/// The nearest item the eye sees within a range: items are offered one by one, in any order, and
/// of equal distances the lowest id wins, so every caller and every map order choose the same.
/// An item's target lies 0.1 m above its position; it is seen when a ray from the eye meets
/// nothing solid short of its last 5 cm (none needed within 5 cm). An eye that is not finite, or
/// a range that is not a positive finite number, sees nothing.
class NearestVisibleItem {
public:
    NearestVisibleItem(const quarn_voxel::Volume& volume, const std::array<double, 3>& eye_m, double range_m);

    void offer(std::uint64_t id, const std::array<double, 3>& position_m);
    std::optional<std::uint64_t> best() const { return m_best; }

private:
    const quarn_voxel::Volume* m_volume;
    std::array<double, 3> m_eye;
    double m_range;
    double m_edge;
    bool m_blind = false;
    std::optional<std::uint64_t> m_best;
    double m_best_distance = 0.0;
};

} // namespace quarn_protocol
