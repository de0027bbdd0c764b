/*
 * Builds a natural map in stages that go from a coarse grid, with one cell for 4 × 4 columns, to
 * full resolution. Drainage is carved into coarse terrain and water, climate is derived from
 * these, and the column planes are then sampled from both. Lake rims are raised before classes are
 * assigned, because slopes are read from the heights. Springs come from the drainage catchments
 * and sinks from the coasts, with the number of sinks following the total spring discharge. Each
 * stage reads what the one before it wrote, so their order is fixed.
 */
#include <quarn_worldgen/columns/natural.hpp>

#include <algorithm>
#include <cmath>

#include <quarn_core/expect.hpp>
#include <quarn_worldgen/climate.hpp>
#include <quarn_worldgen/columns/bands.hpp>
#include <quarn_worldgen/columns/class_coverage.hpp>
#include <quarn_worldgen/columns/natural_passes.hpp>
#include <quarn_worldgen/landscape.hpp>

namespace quarn_worldgen::columns {

namespace {

// Columns closer than this to the map border get no water from sample_columns.
constexpr std::uint64_t kInteriorBound = 32;
// Water below this level gets no rim, which leaves out the sea at 128.
constexpr std::uint16_t kLakeRimLevel = 130;
// Counted from the near border. The far line is side - 1 - 36, written as side - 37 in
// place_sinks, so the two must change together.
constexpr std::int64_t kSinkLineInset = 36;

} // namespace

namespace natural {

// Radius and depth grow with the square root of the accumulation: 8100 gives q = 90, a radius of 3
// and a depth of 3.5. The radius is in coarse cells, since carve_rivers compares it with cell
// offsets.
RiverProfile river_profile(std::uint32_t accumulation, double h0, double receiver_surface, bool diagonal) {
    const double a = static_cast<double>(accumulation);
    const double q = std::sqrt(a);
    RiverProfile p;
    p.radius = q / 45.0 + 1.0;
    p.depth = q / 60.0 + 2.0;
    // Distance in columns between neighbouring coarse cells: 4 straight, 4√2 diagonally.
    const double spacing = diagonal ? 5.656854249492381 : 4.0;
    // The lower bound keeps the division by the slope finite where the receiver is level with or
    // above this cell.
    p.slope = std::max(std::max(h0 - receiver_surface, 0.0) / spacing, 0.002);
    const double k = (a * 1e-5 * 16.0) / (p.slope * 39.24 * 0.5) * 3.0 * std::sqrt(p.depth) / (16.0 * p.radius);
    if (k > 0.0) {
        // Newton towards the cube root of k, a fixed number of steps so every machine agrees.
        double x = std::max(k, 1.0);
        for (int step = 0; step < 48; ++step)
            x = (2.0 * x + k / (x * x)) / 3.0;
        // x is the cube root of k, so the water depth is k to the power 2/3: k = 8 gives 4.
        p.water = x * x;
    }
    // The cap keeps the surface a tenth of the depth or more below h0. With a depth of 3.5 the
    // water stands at most 3.15 above the deepest point.
    p.surface = h0 - p.depth + std::min(p.water, 0.9 * p.depth);
    return p;
}

// Stamps a round channel at each river cell into the planes in place. Where channels overlap, the
// lowest bed and the highest surface win, so the order of the cells does not change the result.
void carve_rivers(const hydrology::Drainage& drainage, std::span<double> terrain, std::span<double> water,
                  std::span<std::uint8_t> river) {
    const std::int64_t n = drainage.side;
    const std::size_t cells = drainage.rivers.size();
    QUARN_EXPECT(cells == static_cast<std::size_t>(n * n) && terrain.size() == cells && water.size() == cells &&
                     river.size() == cells,
                 "river carving lists hold side × side cells");
    for (std::size_t f = 0; f < cells; ++f) {
        if (drainage.rivers[f] == 0)
            continue;
        // A river cell must have a receiver inside the grid, because its surface is read below
        // without a check.
        const auto g = static_cast<std::size_t>(drainage.receivers[f]);
        const auto i = static_cast<std::int64_t>(f) % n;
        const auto j = static_cast<std::int64_t>(f) / n;
        const bool diagonal = i != static_cast<std::int64_t>(g) % n && j != static_cast<std::int64_t>(g) / n;
        // Drainage heights are in sixteenths: 2056 becomes 128.5.
        const double h0 = drainage.surface[f] * 0.0625;
        const RiverProfile p = river_profile(drainage.accumulation[f], h0, drainage.surface[g] * 0.0625, diagonal);
        const auto reach = static_cast<std::int64_t>(std::ceil(p.radius));
        for (std::int64_t dz = -reach; dz <= reach; ++dz) {
            for (std::int64_t dx = -reach; dx <= reach; ++dx) {
                const std::int64_t mi = i + dx;
                const std::int64_t mj = j + dz;
                if (mi < 0 || mj < 0 || mi >= n || mj >= n)
                    continue;
                const auto m = static_cast<std::size_t>(mj * n + mi);
                // Outlet cells keep the ground and water they came in with, even when a channel
                // reaches over them.
                if (drainage.outlets[m] != 0)
                    continue;
                const double e = std::sqrt(static_cast<double>(dx * dx + dz * dz));
                if (e > p.radius)
                    continue;
                const double ratio = e / p.radius;
                // A parabola from h0 - depth in the middle up to h0 at the radius. With radius 3
                // and depth 3.5, the bed 1.5 cells out lies 0.875 above the deepest point.
                const double bed = h0 - p.depth + p.depth * ratio * ratio;
                terrain[m] = std::min(terrain[m], bed);
                // Further out the bed rises above the surface; those cells are lowered but stay
                // out of the river mask.
                if (p.surface > bed) {
                    river[m] = 1;
                    water[m] = std::max(water[m], p.surface);
                }
            }
        }
    }
}

// Approximates the distance in cells to the nearest set cell, with a straight step costing 3 and a
// diagonal one 4 before the division by 3. Two cells across and one down cost 7, or 2.33, against
// a true 2.24. With an empty mask each cell keeps kFarChamfer / 3.
std::vector<double> chamfer_distance(std::span<const std::uint8_t> mask, std::uint64_t side) {
    const auto n = static_cast<std::int64_t>(side);
    QUARN_EXPECT(mask.size() == side * side, "chamfer mask holds side × side cells");
    std::vector<std::int32_t> d(mask.size());
    for (std::size_t i = 0; i < mask.size(); ++i)
        d[i] = mask[i] != 0 ? 0 : kFarChamfer;
    // Positions outside the grid read as far away, so the border never acts as a source.
    const auto at = [&](std::int64_t x, std::int64_t z) {
        return x < 0 || z < 0 || x >= n || z >= n ? kFarChamfer : d[static_cast<std::size_t>(z * n + x)];
    };
    // This pass carries distances right and down, the next one left and up. Each reads neighbours
    // already updated in the same pass, so the scan directions must not change.
    for (std::int64_t z = 0; z < n; ++z) {
        for (std::int64_t x = 0; x < n; ++x) {
            std::int32_t& v = d[static_cast<std::size_t>(z * n + x)];
            v = std::min({v, at(x - 1, z) + 3, at(x - 1, z - 1) + 4, at(x, z - 1) + 3, at(x + 1, z - 1) + 4});
        }
    }
    for (std::int64_t z = n - 1; z >= 0; --z) {
        for (std::int64_t x = n - 1; x >= 0; --x) {
            std::int32_t& v = d[static_cast<std::size_t>(z * n + x)];
            v = std::min({v, at(x + 1, z) + 3, at(x + 1, z + 1) + 4, at(x, z + 1) + 3, at(x - 1, z + 1) + 4});
        }
    }
    std::vector<double> out(d.size());
    for (std::size_t i = 0; i < d.size(); ++i)
        out[i] = static_cast<double>(d[i]) / 3.0;
    return out;
}

CoarseStage build_coarse_stage(const hydrology::Drainage& drainage) {
    const std::size_t cells = drainage.filled.size();
    CoarseStage stage;
    stage.side = drainage.side;
    stage.terrain.resize(cells);
    stage.water.assign(cells, 0.0);
    for (std::size_t i = 0; i < cells; ++i) {
        stage.terrain[i] = drainage.filled[i] * 0.0625;
        // Only an outlet value of 1 counts as sea, at level 128. Other nonzero outlets take the
        // lake test, though carve_rivers spares them as well.
        if (drainage.outlets[i] == 1)
            stage.water[i] = 128.0;
        else if (const std::int32_t lake = drainage.lake_ids[i]; lake != -1)
            stage.water[i] = drainage.lakes[static_cast<std::size_t>(lake)].level * 0.0625;
    }
    stage.river.assign(cells, 0);
    // Lake levels must be in place by now, since carving keeps the higher of the old and new
    // water. The fresh water mask below needs the carved result.
    carve_rivers(drainage, stage.terrain, stage.water, stage.river);
    stage.ocean.resize(cells);
    stage.fresh_water.resize(cells);
    for (std::size_t i = 0; i < cells; ++i) {
        stage.ocean[i] = drainage.outlets[i] == 1 ? 1 : 0;
        // Sea cells never become fresh: they fall through to the river flag, which carving leaves
        // at 0 on outlets.
        stage.fresh_water[i] = stage.water[i] > 0.0 && stage.ocean[i] == 0 ? 1 : stage.river[i];
    }
    stage.fresh_water_distance = chamfer_distance(stage.fresh_water, stage.side);
    return stage;
}

// Lifts dry ground beside a lake to the lake's level. With water at 140 over ground at 136, a dry
// neighbour at 138 becomes 140. The outermost columns are skipped as lake columns so that all four
// neighbour indices stay inside the plane.
void raise_lake_rims(std::span<std::uint16_t> heights, std::span<const std::uint16_t> water_levels,
                     std::uint64_t side) {
    QUARN_EXPECT(heights.size() == side * side && water_levels.size() == side * side,
                 "lake rim planes hold side × side columns");
    // Raised in place: a raised column stays dry and is never a lake column, and raising it to
    // the largest qualifying level is the same as taking the maximum over a separate rim plane.
    for (std::uint64_t z = 1; z + 1 < side; ++z) {
        for (std::uint64_t x = 1; x + 1 < side; ++x) {
            const std::size_t i = z * side + x;
            const std::uint16_t w = water_levels[i];
            if (w < kLakeRimLevel || heights[i] >= w)
                continue;
            for (const std::size_t m : {i - 1, i + 1, i - side, i + side}) {
                if (heights[m] >= water_levels[m] && heights[m] < w)
                    heights[m] = w;
            }
        }
    }
}

// Each catchment pairs a coarse cell index with a count. Catchments near the border are dropped,
// so there may be fewer springs than catchments.
std::vector<Spring> place_springs(const ArenaColumns& map,
                                  std::span<const std::pair<std::uint32_t, std::uint64_t>> catchments,
                                  std::uint64_t coarse_side) {
    std::vector<Spring> springs;
    const std::int64_t side = map.side;
    for (const auto& [stem, count] : catchments) {
        const auto i = static_cast<std::int64_t>(stem % coarse_side);
        const auto j = static_cast<std::int64_t>(stem / coarse_side);
        // The column just past the middle of the 4 × 4 block: cell 10 gives column 42.
        const std::int64_t x = 4 * i + 2;
        const std::int64_t z = 4 * j + 2;
        // Cell 8 is column 34, so the springs kept lie inside the band where sample_columns allows
        // water.
        if (i < 8 || j < 8 || x >= side - 32 || z >= side - 32)
            continue;
        // A dry column has water level 0, so its spring sits one above the ground.
        const std::int64_t ground = map.heights[map.clamped_index(x, z)];
        springs.push_back(Spring{
            .x = x,
            .y = std::max<std::int64_t>(map.water_level_at(x, z), ground + 1),
            .z = z,
            .discharge = static_cast<float>(static_cast<double>(count) * 1e-5 * 16.0),
        });
    }
    return springs;
}

std::vector<Sink> place_sinks(const ArenaColumns& map, std::span<const Spring> springs,
                              const landform::CoastFlags& coasts) {
    double total = 0.0;
    for (const Spring& spring : springs)
        total += static_cast<double>(spring.discharge);
    // A total discharge of 400 asks for 30 sinks, and three coasts then take 10 each. Small totals
    // still ask for 16.
    const auto wanted = std::max<std::uint64_t>(16, static_cast<std::uint64_t>(std::ceil(1.5 * total / 20.0)));
    const auto edges = static_cast<std::uint64_t>(std::ranges::count(coasts, true));
    // The count divides the wanted sinks below, so it must not be zero.
    QUARN_EXPECT(edges > 0, "a landscape has at least one coast");
    const std::uint64_t per_edge = (wanted + edges - 1) / edges;
    const std::uint64_t spread = std::max<std::uint64_t>(per_edge, 1);
    const std::int64_t side = map.side;

    std::vector<Sink> sinks;
    std::vector<Sink> line;
    for (std::size_t edge = 0; edge < 4; ++edge) {
        if (!coasts[edge])
            continue;
        line.clear();
        for (std::int64_t t = kSinkLineInset; t < side - kSinkLineInset; ++t) {
            // Edges 0 and 1 run along x at low and high z; edges 2 and 3 run along z at low and
            // high x.
            const std::int64_t x = edge == 0 || edge == 1 ? t : (edge == 2 ? kSinkLineInset : side - 37);
            const std::int64_t z = edge == 2 || edge == 3 ? t : (edge == 0 ? kSinkLineInset : side - 37);
            const std::int64_t level = map.water_level_at(x, z);
            if (level >= std::int64_t{map.heights[map.clamped_index(x, z)]} + 2)
                line.push_back(Sink{x, level + 1, z});
        }
        // Spreads the picks along the line: 100 candidates for 10 sinks give a step of 10. With
        // only 4 candidates the step is 1 and all 4 are taken, so an edge can fall short.
        const std::uint64_t step = std::max<std::uint64_t>(line.size() / spread, 1);
        std::uint64_t taken = 0;
        for (std::uint64_t k = 0; k < line.size() && taken < per_edge; k += step, ++taken)
            sinks.push_back(line[k]);
    }
    return sinks;
}

} // namespace natural

std::expected<ArenaColumns, WorldgenError> generate_natural(const ArenaSpec& spec) {
    return generate_natural(spec, available_parallelism());
}

// Only the landscape build can return an error here.
std::expected<ArenaColumns, WorldgenError> generate_natural(const ArenaSpec& spec, std::uint32_t parallelism) {
    auto built = landscape::build_landscape(spec.seed, spec.size, parallelism);
    if (!built)
        return std::unexpected(std::move(built.error()));
    std::vector<Spring> springs;
    landform::CoastFlags coasts{};
    ArenaColumns map;
    {
        // The landscape and every coarse field end with this scope; only the map leaves.
        const landscape::Landscape& land = *built;
        coasts = land.coasts;
        const natural::CoarseStage stage = natural::build_coarse_stage(land.drainage);
        const climate::ClimateFields climate = climate::build_climate(
            spec.seed, climate::ClimateInput{stage.terrain, stage.ocean, stage.fresh_water, stage.fresh_water_distance,
                                             stage.side});
        const natural::CoarseFields coarse{stage.terrain, stage.water, climate.temperature, climate.moisture,
                                           stage.fresh_water_distance, stage.side};

        const std::uint64_t n = spec.size;
        map.side = spec.size;
        map.seed = spec.seed;
        map.heights = Plane<std::uint16_t>(n * n);
        map.water_levels = Plane<std::uint16_t>(n * n);
        map.moisture = Plane<std::uint8_t>(n * n);
        map.temperatures = Plane<std::uint8_t>(n * n);
        map.water_distance = Plane<std::uint8_t>(n * n);
        const std::uint64_t rows = rows_per_band(n, parallelism);
        natural::sample_columns(
            natural::SampledPlanes{map.heights, map.water_levels, map.moisture, map.temperatures, map.water_distance},
            rows, n, coarse, spec.seed, kInteriorBound, n - kInteriorBound);
        // Has to come after sampling, which writes both planes, and before classification, which
        // reads slopes from the raised heights.
        natural::raise_lake_rims(map.heights, map.water_levels, n);
        map.mapped_water = true;
        map.gallery_layout = false;

        // Filled outside the map because classify_columns reads the map as const, and moved in
        // once complete.
        Plane<std::uint8_t> classes(n * n);
        Plane<std::uint8_t> wetland(n * n);
        natural::classify_columns(map, classes, wetland, rows, n, spec.seed);
        map.classes = std::move(classes);
        map.wetland = std::move(wetland);
        map.class_mask = natural::ensure_class_coverage(map);
        springs = natural::place_springs(map, land.drainage.catchments, stage.side);
    }
    // Reads the discharges, so it must run before the springs are moved into the map.
    map.sinks = natural::place_sinks(map, springs, coasts);
    map.springs = std::move(springs);
    return map;
}

} // namespace quarn_worldgen::columns
