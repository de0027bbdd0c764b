/*
 * Shrinks a column map to a coarse grid with one cell per 16 by 16 columns, and packs it as
 * run-length coded bytes. Encoding writes four planes in a fixed order: terrain class, moisture,
 * temperature, water. Decoding must read them in that same order, since nothing in the bytes marks
 * where a plane begins. The decoded field then answers lookups by column position, rebuilding
 * approximate moisture and temperature from their reduced codes.
 */
#include <quarn_ecology/cover/cover_field.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <span>

#include <quarn_core/expect.hpp>
#include <quarn_worldgen/columns/arena_columns.hpp>

namespace quarn_ecology::cover {

namespace {

// Positions outside the field take the nearest edge cell: x = -1 shifts to -1 and clamps to 0.
std::uint64_t cover_cell_index(std::uint64_t side, std::int64_t x, std::int64_t z) {
    QUARN_EXPECT(side >= 1, "a cover field is sampled only when it has cells");
    const auto last = static_cast<std::int64_t>(side - 1);
    const auto cx = static_cast<std::uint64_t>(std::clamp<std::int64_t>(x >> 4, 0, last));
    const auto cz = static_cast<std::uint64_t>(std::clamp<std::int64_t>(z >> 4, 0, last));
    return cz * side + cx;
}

// Writes pairs of count and value. A run of 300 equal bytes becomes 255 and 45, since a count must
// fit one byte.
void append_runs(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> plane) {
    std::size_t i = 0;
    while (i < plane.size()) {
        const std::uint8_t v = plane[i];
        std::size_t n = 1;
        while (n < 255 && i + n < plane.size() && plane[i + n] == v)
            ++n;
        out.push_back(static_cast<std::uint8_t>(n));
        out.push_back(v);
        i += n;
    }
}

// Codes are two degrees wide: 21 becomes (21 + 64) / 2 = 42, which `sample` turns back into 20.
// The clamp gives codes 1 to 63, and NaN gets 32, which reads back as 0 degrees.
std::uint8_t temperature_code(double celsius) {
    if (std::isnan(celsius))
        return 32;
    // std::round takes halves away from zero; the clamp comes first so no cast can overflow.
    const double t = std::round(std::clamp(celsius, -62.0, 62.0));
    return static_cast<std::uint8_t>((static_cast<int>(t) + 64) / 2);
}

/// The temperature code of every plane byte: one table read in place of a division and a rounding
/// per cell.
const std::array<std::uint8_t, 256> kTemperatureCodes = [] {
    std::array<std::uint8_t, 256> codes{};
    for (unsigned b = 0; b < 256; ++b)
        codes[b] = temperature_code(quarn_worldgen::columns::temperature_from_byte(static_cast<std::uint8_t>(b)));
    return codes;
}();

/// The water probes of one map read straight from its planes, as `water_level_at` and
/// `is_submerged` would for a column inside the map.
struct WaterProbe {
    const std::uint16_t* heights;
    const std::uint16_t* levels;
    std::int64_t side;

    /// The planes hold a value per column (else the map's own queries report the broken map).
    static std::optional<WaterProbe> of(const quarn_worldgen::columns::ArenaColumns& columns) {
        const std::size_t cells = std::size_t{columns.side} * columns.side;
        if (columns.side == 0 || columns.heights.size() != cells ||
            (!columns.water_levels.empty() && columns.water_levels.size() != cells))
            return std::nullopt;
        // Holds bare pointers into the map, so the probe is valid only while the map and its
        // planes stay unchanged.
        return WaterProbe{columns.heights.data(), columns.water_levels.empty() ? nullptr : columns.water_levels.data(),
                          columns.side};
    }

    /// The level of column (x, z) of 0 .. side - 1 when its ground lies below it, else 0.
    std::uint16_t submerged_level(std::int64_t x, std::int64_t z) const {
        using quarn_worldgen::columns::kDryEdgeColumns;
        // Columns in the border strip count as dry whatever their planes hold.
        if (x < kDryEdgeColumns || z < kDryEdgeColumns || x >= side - kDryEdgeColumns || z >= side - kDryEdgeColumns)
            return 0;
        const auto index = static_cast<std::size_t>(z * side + x);
        const std::uint16_t ground = heights[index];
        // Without a level plane, ground below sea level takes sea level as its water level.
        const std::uint16_t level = levels ? levels[index]
                                           : (ground < quarn_worldgen::columns::kSeaLevel
                                                  ? quarn_worldgen::columns::kSeaLevel
                                                  : std::uint16_t{0});
        return ground < level ? level : 0;
    }
};

} // namespace

CoverDescriptor CoverField::sample(std::int64_t x, std::int64_t z) const {
    const std::uint64_t i = cover_cell_index(side, x, z);
    // Moisture and temperature are rebuilt in 8-bit arithmetic: a plane byte out of its range
    // loses its high bits instead of spilling into the next field.
    const auto moist = static_cast<std::uint8_t>(moisture[i] * 8 + 4);
    const auto temp = static_cast<std::uint8_t>(temperature[i] * 2 - 64);
    // Terrain class fills bits 0 to 7, moisture bits 8 to 15 and temperature bits 16 to 23, the
    // last as a two's complement byte.
    return static_cast<CoverDescriptor>(terrain_class[i]) | (static_cast<CoverDescriptor>(moist) << 8) |
           (static_cast<CoverDescriptor>(temp) << 16);
}

std::uint8_t CoverField::water_at(std::int64_t x, std::int64_t z) const { return water[cover_cell_index(side, x, z)]; }

EncodedCoverField encode_cover_field(const quarn_worldgen::columns::ArenaColumns& columns) {
    // The centre and eight points 5 columns away from it, which in a full cell stay within columns
    // 3 to 13.
    static constexpr std::array<std::array<std::int64_t, 2>, 9> kProbes{{
        {0, 0}, {-5, -5}, {0, -5}, {5, -5}, {-5, 0}, {5, 0}, {-5, 5}, {0, 5}, {5, 5},
    }};
    const std::int64_t n = columns.side;
    // Rounds up so a partial cell at the edge is kept: 100 columns give 7 cells.
    const auto side = static_cast<std::uint32_t>((n + 15) >> 4);
    const std::int64_t m = n - 1;
    const std::size_t cells = std::size_t{side} * side;
    std::array<std::vector<std::uint8_t>, 4> planes;
    for (auto& p : planes)
        p.reserve(cells);
    const std::optional<WaterProbe> probe = WaterProbe::of(columns);
    const std::uint8_t* temperatures =
        columns.temperatures.size() == std::size_t(n) * std::size_t(n) ? columns.temperatures.data() : nullptr;
    for (std::int64_t cz = 0; cz < side; ++cz) {
        for (std::int64_t cx = 0; cx < side; ++cx) {
            // The centre of a partial edge cell can lie past the map: for 100 columns, cell 6 has
            // its centre at 104 and is pulled back to 99.
            const std::int64_t x0 = std::min(16 * cx + 8, m);
            const std::int64_t z0 = std::min(16 * cz + 8, m);
            std::int32_t w = 0;
            for (const auto& [dx, dz] : kProbes) {
                const std::int64_t px = std::clamp<std::int64_t>(x0 + dx, 0, m);
                const std::int64_t pz = std::clamp<std::int64_t>(z0 + dz, 0, m);
                std::uint16_t level = 0;
                if (probe) {
                    level = probe->submerged_level(px, pz);
                } else {
                    // A dry column (level 0) is never submerged: the cheaper query decides most probes.
                    level = columns.water_level_at(px, pz);
                    if (level != 0 && !columns.is_submerged(px, pz))
                        level = 0;
                }
                // The highest level among the wet probes wins. The 1 added keeps 0 free for no
                // water, so level 64 is stored as 33.
                if (level != 0)
                    w = std::max(w, static_cast<std::int32_t>(level) / 2 + 1);
            }
            planes[0].push_back(static_cast<std::uint8_t>(columns.class_at(x0, z0)));
            // Keeps the top five bits: 200 is stored as 25 and reads back as 204, the middle of
            // its step.
            planes[1].push_back(static_cast<std::uint8_t>(columns.moisture_at(x0, z0) >> 3));
            planes[2].push_back(temperatures ? kTemperatureCodes[temperatures[z0 * n + x0]]
                                             : temperature_code(columns.temperature_at(x0, z0)));
            // Levels from 508 upwards all end at 255.
            planes[3].push_back(static_cast<std::uint8_t>(std::clamp(w, 0, 255)));
        }
    }
    EncodedCoverField out;
    out.side = side;
    for (const auto& p : planes)
        append_runs(out.bytes, p);
    return out;
}

// Fills each plane to exactly side * side cells before starting the next, and returns an error at
// the first pair that does not fit.
std::expected<CoverField, CoverError> decode_cover_field(const EncodedCoverField& field) {
    if (field.check_limits().has_value() == false)
        return std::unexpected(CoverError::Limits);
    const std::size_t c = std::size_t{field.side} * field.side;
    CoverField out;
    out.side = field.side;
    std::array<std::vector<std::uint8_t>*, 4> planes{&out.terrain_class, &out.moisture, &out.temperature, &out.water};
    const auto& bytes = field.bytes;
    std::size_t at = 0;
    for (auto* plane : planes) {
        plane->resize(c);
        std::size_t filled = 0;
        while (filled < c) {
            // `at` never passes the end, because it moves by 2 only after this test, so the
            // subtraction cannot wrap.
            if (bytes.size() - at < 2)
                return std::unexpected(CoverError::Truncated);
            const std::size_t count = bytes[at];
            const std::uint8_t value = bytes[at + 1];
            at += 2;
            // A zero count would make no progress, and a longer run than the space left would
            // spill past the end of the plane.
            if (count == 0 || count > c - filled)
                return std::unexpected(CoverError::Run);
            std::fill_n(plane->begin() + static_cast<std::ptrdiff_t>(filled), count, value);
            filled += count;
        }
    }
    if (at != bytes.size())
        return std::unexpected(CoverError::TrailingBytes);
    // Only the terrain class is range-checked here; moisture and temperature codes out of range
    // are cut to 8 bits in `sample`.
    if (std::any_of(out.terrain_class.begin(), out.terrain_class.end(), [](std::uint8_t v) { return v > 12; }))
        return std::unexpected(CoverError::Biome);
    return out;
}

} // namespace quarn_ecology::cover
