#pragma once
// What the client asks of a decoded cover field, at columns far outside it and at its edges.

#include <cstdint>
#include <limits>

#include <quarn_ecology/cover/cover_field.hpp>

inline void sample_cover_field_extremes(const quarn_ecology::cover::CoverField& field) {
    if (field.side < 1)
        return;
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    const std::int64_t columns[] = {kMin, -17, -1, 0, 8191, kMax};
    for (const std::int64_t x : columns)
        for (const std::int64_t z : columns) {
            (void)field.sample(x, z);
            (void)field.water_at(z, x);
        }
}
