#include <quarn_ecology/cover/cover_field.hpp>

#include <algorithm>

#include <quarn_core/expect.hpp>

namespace quarn_ecology::cover {

CoverDescriptor CoverField::sample(std::int64_t x, std::int64_t z) const {
    QUARN_EXPECT(side >= 1, "a cover field is sampled only when it has cells");
    const auto last = static_cast<std::int64_t>(side - 1);
    const auto cx = static_cast<std::uint64_t>(std::clamp<std::int64_t>(x >> 4, 0, last));
    const auto cz = static_cast<std::uint64_t>(std::clamp<std::int64_t>(z >> 4, 0, last));
    const std::uint64_t i = cz * side + cx;
    // Moisture and temperature are rebuilt in 8-bit arithmetic: a plane byte out of its range
    // loses its high bits instead of spilling into the next field.
    const auto moist = static_cast<std::uint8_t>(moisture[i] * 8 + 4);
    const auto temp = static_cast<std::uint8_t>(temperature[i] * 2 - 64);
    return static_cast<CoverDescriptor>(terrain_class[i]) | (static_cast<CoverDescriptor>(moist) << 8) |
           (static_cast<CoverDescriptor>(temp) << 16);
}

} // namespace quarn_ecology::cover
