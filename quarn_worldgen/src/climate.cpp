/*
 * Derives wind, temperature and moisture for a square coarse grid from a seed, the terrain and the
 * water masks. build_climate picks the wind, then sums a planar gradient, noise and height cooling
 * into temperature. Air sent along the wind fills the scratch grids rain and carried, which are
 * blended with fresh-water distance and noise into moisture, so every path must finish before that
 * last loop.
 */
#include <quarn_worldgen/climate.hpp>

#include <algorithm>
#include <cmath>

#include <quarn_core/expect.hpp>
#include <quarn_core/numeric.hpp>
#include <quarn_worldgen/columns/noise.hpp>
#include <quarn_worldgen/landform.hpp>

#include "columns/octaves.hpp"
#include "columns/rounding.hpp"

namespace quarn_worldgen::climate {

namespace {

constexpr std::uint64_t kTemperatureNoiseTag = 0x5c03;
constexpr std::uint64_t kMoistureNoiseTag = 0x5c04;

bool inside(std::int64_t x, std::int64_t z, std::int64_t n) { return x >= 0 && z >= 0 && x < n && z < n; }

// Runs the air along the path that starts at (x, z).
void carry_moisture(const ClimateInput& in, Wind wind, std::int64_t x, std::int64_t z, std::vector<double>& rain,
                    std::vector<double>& carried) {
    const auto n = static_cast<std::int64_t>(in.side);
    // Since previous starts as the first cell's own height, that cell never counts as a climb.
    double m = 0.55;
    double previous = in.terrain[static_cast<std::size_t>(z * n + x)];
    while (true) {
        const auto i = static_cast<std::size_t>(z * n + x);
        const double h = in.terrain[i];
        if (in.ocean[i] != 0) {
            // Ocean closes 40% of the gap to 1, so 0.55 becomes 0.73; rain keeps its initial 0
            // here.
            m += (1.0 - m) * 0.4;
        } else {
            // Flat or falling ground takes 0.4% of m. The climb term is capped from a rise of 12.5
            // cells, where 25.4% falls, so r stays below m and the air never goes negative.
            const double r = (std::min(std::max(h - previous, 0.0) * 0.04, 0.5) * 0.5 + 0.004) * m;
            rain[i] = r;
            m -= r;
            if (in.fresh_water[i] != 0)
                m += (0.9 - m) * 0.02;
            m += (0.5 - m) * 0.0015;
        }
        carried[i] = m;
        x += wind.dx;
        z += wind.dz;
        if (!inside(x, z, n))
            return;
        previous = h;
    }
}

} // namespace

// The draw is below 1, so the floor gives 0 to 7: a draw of 0.4 gives 3.2 and index 3.
std::uint32_t wind_index(std::uint64_t seed) {
    return quarn_core::saturating_cast<std::uint32_t>(std::floor(landform::unit(seed ^ 0xeb37169ec1e42878ULL) * 8.0)) &
           7u;
}

std::pair<double, double> normalised_gradient(double gx, double gz) {
    // The lower bound turns a zero vector into (0, 0) instead of dividing by zero.
    const double length = std::max(std::sqrt(gx * gx + gz * gz), 1e-9);
    return {gx / length, gz / length};
}

ClimateFields build_climate(std::uint64_t seed, const ClimateInput& in) {
    ClimateFields fields;
    fields.wind = kWinds[wind_index(seed)];
    if (in.side == 0)
        return fields;
    const std::size_t cells = in.side * in.side;
    QUARN_EXPECT(in.terrain.size() == cells && in.ocean.size() == cells && in.fresh_water.size() == cells &&
                     in.fresh_water_distance.size() == cells,
                 "climate inputs hold side × side cells");
    const auto n = static_cast<std::int64_t>(in.side);
    const double side = static_cast<double>(in.side);

    const auto [gx, gz] = normalised_gradient(landform::unit(seed ^ 0x754cbc4c8b152da7ULL) - 0.5,
                                              landform::unit(seed ^ 0x4660912093cfb448ULL) - 0.5);
    fields.temperature.resize(cells);
    // The noise fields run along rows: keys hashed once, lattice values again only per lattice cell.
    const auto temperature_keys = columns::detail::octave_keys<2>(seed, kTemperatureNoiseTag);
    for (std::int64_t z = 0; z < n; ++z) {
        const double zn = (static_cast<double>(z) + 0.5) / side;
        columns::detail::RowFractal<2> temperature_noise(temperature_keys, 5.0 * zn);
        for (std::int64_t x = 0; x < n; ++x) {
            const double xn = (static_cast<double>(x) + 0.5) / side;
            const auto i = static_cast<std::size_t>(z * n + x);
            const double noise = temperature_noise.at(5.0 * xn);
            // The gradient term is 0 at the map centre. Ground up to 128 gets no cooling; a cell
            // at 228 is 6.5 degrees colder.
            fields.temperature[i] = 17.0 + 22.0 * ((xn - 0.5) * gx + (zn - 0.5) * gz) + 2.0 * noise -
                                    0.065 * (std::max(in.terrain[i], 128.0) - 128.0);
        }
    }

    std::vector<double> rain(cells, 0.0);
    std::vector<double> carried(cells, 0.0);
    const Wind wind = fields.wind;
    // A path starts where the upwind neighbour is off the grid, on two edges for a diagonal wind.
    // Paths never share a cell, so their order does not matter.
    for (std::int64_t z = 0; z < n; ++z)
        for (std::int64_t x = 0; x < n; ++x)
            if (!inside(x - wind.dx, z - wind.dz, n))
                carry_moisture(in, wind, x, z, rain, carried);

    fields.moisture.resize(cells);
    const auto moisture_keys = columns::detail::octave_keys<3>(seed, kMoistureNoiseTag);
    for (std::int64_t z = 0; z < n; ++z) {
        const double zn = (static_cast<double>(z) + 0.5) / side;
        columns::detail::RowFractal<3> moisture_noise(moisture_keys, 8.0 * zn);
        for (std::int64_t x = 0; x < n; ++x) {
            const double xn = (static_cast<double>(x) + 0.5) / side;
            const auto i = static_cast<std::size_t>(z * n + x);
            const double near =
                1.0 - columns::detail::smooth_unit(std::min(std::max(in.fresh_water_distance[i] / 14.0, 0.0), 1.0));
            const double noise = moisture_noise.at(8.0 * xn);
            // Strong rain can push the sum past 1: a capped climb with m at 0.6 adds about 0.91
            // from rain alone, hence the clamp.
            fields.moisture[i] =
                std::clamp(0.3 * near + 6.0 * rain[i] + 0.75 * carried[i] + 0.04 + 0.08 * noise, 0.0, 1.0);
        }
    }
    return fields;
}

} // namespace quarn_worldgen::climate
