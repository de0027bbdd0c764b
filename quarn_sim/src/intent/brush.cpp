/*
 * Builds brushes through a checked factory: a radius from 0 to kMaxRadius inclusive is accepted,
 * and anything else returns the limit it broke.
 */
#include <quarn_sim/intent/brush.hpp>

namespace quarn_sim {

std::string debug(BrushError error) {
    return error == BrushError::NegativeRadius ? "NegativeRadius" : "RadiusTooLarge";
}

std::expected<Brush, BrushError> Brush::create(std::array<std::int64_t, 3> centre, std::int64_t radius) {
    if (radius < 0)
        return std::unexpected(BrushError::NegativeRadius);
    if (radius > kMaxRadius)
        return std::unexpected(BrushError::RadiusTooLarge);
    return Brush(centre, radius);
}

} // namespace quarn_sim
