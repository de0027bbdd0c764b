#pragma once
// A spherical edit region in fixed point, 1/256 of a cell per unit: the centre of cell c on an
// axis is c * 256 + 128.

#include <array>
#include <cstdint>
#include <expected>
#include <string>

#include <quarn_voxel/edit_plan.hpp>

namespace quarn_sim {

enum class BrushError : std::uint8_t { NegativeRadius, RadiusTooLarge };

/// "NegativeRadius" / "RadiusTooLarge".
std::string debug(BrushError error);

class Brush {
public:
    /// At most 256 cells.
    static constexpr std::int64_t kMaxRadius = 65536;

    /// Errors: NegativeRadius below 0, RadiusTooLarge above kMaxRadius.
    static std::expected<Brush, BrushError> create(std::array<std::int64_t, 3> centre, std::int64_t radius);

    const std::array<std::int64_t, 3>& centre() const { return m_centre; }
    std::int64_t radius() const { return m_radius; }
    /// The cell holding the centre: each coordinate shifted right arithmetically by 8.
    quarn_voxel::GlobalCell centre_cell() const { return {m_centre[0] >> 8, m_centre[1] >> 8, m_centre[2] >> 8}; }
    quarn_voxel::FixedBall ball() const { return {m_centre[0], m_centre[1], m_centre[2], m_radius}; }

    friend bool operator==(const Brush&, const Brush&) = default;

private:
    Brush(std::array<std::int64_t, 3> centre, std::int64_t radius) : m_centre(centre), m_radius(radius) {}

    std::array<std::int64_t, 3> m_centre{};
    std::int64_t m_radius = 0;
};

} // namespace quarn_sim
