/*
 * Turns the vegetation around a viewer into a flat list of coloured boxes, by two separate paths.
 * Organisms are taken nearest first: trees become the exposed cells of a crown, and the others are
 * shaped by cover_plant_visual. Ground cover is not stored as plants; each quarter-metre column
 * draws its species, size and shape from hashes of the seed and its coordinates, so these do not
 * change as the viewer moves. Both paths stop at a box limit, which is why near things are handled
 * before far ones.
 */
#include <quarn_ecology/cover/plant_cubes.hpp>

#include <algorithm>
#include <bit>
#include <cmath>

#include <quarn_core/expect.hpp>
#include <quarn_core/numeric.hpp>
#include <quarn_core/splitmix.hpp>

namespace quarn_ecology::cover {

namespace {

using quarn_core::mix64;
using quarn_voxel::GlobalCell;

/// Cells and columns are kept this far inside the i64 range, so that crown offsets and the
/// cover square around a viewer can be added without overflow. Every world lies far inside.
constexpr std::int64_t kCoordinateGuard = std::int64_t{1} << 62;
/// A crown whose padded bounding box holds more cells than this is built as a sorted list
/// rather than on a dense grid (only skeletons spread far apart get there).
constexpr std::uint64_t kCrownGridCells = std::uint64_t{1} << 18;
// Species past this position in the list never compete for a column. It is also the size of the
// candidate array, which therefore cannot be overrun.
constexpr std::size_t kCoverSpeciesConsidered = 64;

std::uint64_t bits(std::int64_t v) { return static_cast<std::uint64_t>(v); }

// The result indexes season_colours, so the range is checked first.
std::size_t season_index(std::uint8_t season) {
    QUARN_EXPECT(season <= 3, "a season is 0..=3");
    return season;
}

// Strictly inside the guard, adding the lift, a crown radius of at most 6 and one cell of padding
// stays within i64.
bool guarded(const GlobalCell& c) {
    const auto in = [](std::int64_t v) { return v > -kCoordinateGuard && v < kCoordinateGuard; };
    return in(c.x) && in(c.y) && in(c.z);
}

// Floors rather than truncates: -0.1 m becomes floor(-0.4) = -1, the cell that holds the point,
// where truncation would give 0.
std::int64_t floor_quarter_metres(float metres) {
    const auto v = quarn_core::saturating_cast<std::int64_t>(std::floor(metres * 4.0f));
    return std::clamp(v, -kCoordinateGuard, kCoordinateGuard);
}

/// Whether a crown of `form` admits offset (dx, dy, dz) at radius r.
bool crown_admits(std::uint8_t form, std::int64_t r, std::int64_t dx, std::int64_t dy, std::int64_t dz) {
    // Form 1 is a cone: at r = 4, q falls from 4 at the bottom (dy = -4) to 2 in the middle and 0
    // at the top, where only the axis is left. The others are ellipsoids whose factors squeeze an
    // axis: at r = 6, form 4 reaches dy = 2 (6 * 4 = 24 <= 36), the default reaches dy = 4 (2 * 16
    // = 32), and form 5 is thin along z.
    const std::int64_t flat = dx * dx + dz * dz;
    switch (form) {
    case 1: {
        const std::int64_t q = (r - dy) / 2;
        return flat <= q * q;
    }
    case 2: return 3 * flat + dy * dy <= r * r;
    case 4: return flat + 6 * dy * dy <= r * r;
    case 5: return dx * dx + 5 * dz * dz + dy * dy <= r * r;
    default: return flat + 2 * dy * dy <= r * r;
    }
}

// Sort key of an organism within the radius; index points back into the frame's organism list.
struct Candidate {
    float distance_sq;
    std::uint64_t id;
    std::uint32_t index;
};

/// The frame's species by id, each id naming its first entry.
class SpeciesById {
public:
    explicit SpeciesById(std::span<const living::Species> species) {
        m_index.reserve(species.size());
        for (std::uint32_t i = 0; i < species.size(); ++i)
            m_index.emplace_back(species[i].id, i);
        // The sort must be stable: unique keeps the first of each run of equal ids, and a plain
        // sort could put a later duplicate there.
        std::stable_sort(m_index.begin(), m_index.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        m_index.erase(std::unique(m_index.begin(), m_index.end(),
                                  [](const auto& a, const auto& b) { return a.first == b.first; }),
                      m_index.end());
        m_species = species;
    }

    // The pointer leads into the caller's species span and lives no longer than that storage. An
    // unknown id gives null.
    const living::Species* find(std::uint16_t id) const {
        const auto it = std::lower_bound(m_index.begin(), m_index.end(), id,
                                         [](const auto& entry, std::uint16_t key) { return entry.first < key; });
        if (it == m_index.end() || it->first != id)
            return nullptr;
        return &m_species[it->second];
    }

private:
    std::span<const living::Species> m_species;
    std::vector<std::pair<std::uint16_t, std::uint32_t>> m_index;
};

/// The crown cells of one tree at a time; its buffers live for one collection.
class CrownBuilder {
public:
    /// Appends the exposed crown cells of `organism`, sorted by (x, y, z), as boxes of edge
    /// step x 0.25 m. Returns false when the list reached 150,000 boxes.
    bool build(const living::OrganismVisual& organism, const living::Species& species, bool far, std::uint8_t colour,
               std::vector<PlantCube>& out) {
        // Near crowns sit one quarter-metre cell above the organism's cells; far crowns are not
        // lifted.
        const std::int64_t lift = far ? 0 : 1;
        m_centres.clear();
        for (const GlobalCell& cell : organism.cells) {
            // The root carries a crown of radius 1 whatever the species. The clamp to 2..6 keeps
            // the radius a valid index into the seven offset lists.
            std::int64_t r = cell == organism.root ? 1 : std::clamp<std::int64_t>(species.crown, 2, 6);
            GlobalCell at = cell;
            if (far) {
                // The shift floors negative cells too: -1 goes to -1 and 0 and 1 go to 0. Division
                // would fold -1, 0 and 1 into one half-metre cell.
                at = GlobalCell{cell.x >> 1, cell.y >> 1, cell.z >> 1};
                // Halves the radius rounding up, so 6 becomes 3, 5 becomes 3, and 1 stays 1
                // instead of vanishing.
                r = (r + 1) >> 1;
            }
            m_centres.push_back({at.x, at.y + lift, at.z, r});
        }
        if (m_centres.empty())
            return true;
        // Needs m_centres filled, since it works out lists for the radii found there.
        prepare_offsets(species.form, organism.id);

        // Padded bounding box: every cell of the grid's rim stays empty, so the face neighbours
        // of every crown cell are inside the grid.
        std::array<std::int64_t, 3> lo{m_centres[0].x, m_centres[0].y, m_centres[0].z};
        std::array<std::int64_t, 3> hi = lo;
        for (const Centre& c : m_centres) {
            const std::array<std::int64_t, 3> p{c.x, c.y, c.z};
            for (std::size_t i = 0; i < 3; ++i) {
                lo[i] = std::min(lo[i], p[i] - c.r - 1);
                hi[i] = std::max(hi[i], p[i] + c.r + 1);
            }
        }
        std::array<std::uint64_t, 3> n{};
        bool small = true;
        std::uint64_t volume = 1;
        for (std::size_t i = 0; i < 3; ++i) {
            // Unsigned: the true extent even where the signed difference would not fit.
            n[i] = static_cast<std::uint64_t>(hi[i]) - static_cast<std::uint64_t>(lo[i]) + 1;
            // Each extent is bounded before it is multiplied, so the product stays at or below
            // 2^36 and cannot wrap. A single centre of radius 6 needs 15 * 15 * 15 = 3375 cells,
            // far below the limit.
            small = small && n[i] <= kCrownGridCells && volume * n[i] <= kCrownGridCells;
            if (small)
                volume *= n[i];
        }
        const float edge = far ? 0.5f : 0.25f;
        // Both ways yield the same boxes in the same order; they differ in memory and time.
        if (small)
            return build_on_grid(lo, n, edge, colour, out);
        return build_sorted(edge, colour, out);
    }

private:
    struct Centre {
        std::int64_t x, y, z, r;
    };
    struct Offset {
        std::int64_t dx, dy, dz;
    };

    /// The admitted offsets that are not holes, for every radius the tree uses. Holes depend on
    /// the offset and the organism only, so each radius is worked out once per tree.
    void prepare_offsets(std::uint8_t form, std::uint64_t id) {
        // The lists still hold the previous tree's offsets.
        for (auto& list : m_offsets)
            list.clear();
        // Indexed by radius 1 to 6; slot 0 stays unused.
        std::array<bool, 7> done{};
        for (const Centre& c : m_centres) {
            if (done[static_cast<std::size_t>(c.r)])
                continue;
            done[static_cast<std::size_t>(c.r)] = true;
            auto& list = m_offsets[static_cast<std::size_t>(c.r)];
            for (std::int64_t dy = -c.r; dy <= c.r; ++dy)
                for (std::int64_t dz = -c.r; dz <= c.r; ++dz)
                    for (std::int64_t dx = -c.r; dx <= c.r; ++dx) {
                        if (!crown_admits(form, c.r, dx, dy, dz))
                            continue;
                        // About one offset in nine becomes a hole. It stays open only if no other
                        // centre's crown covers that cell, and an open hole exposes the cells
                        // around it.
                        const std::uint64_t k = mix64(std::rotl(bits(dx), 17) ^ std::rotl(bits(dz), 41) ^ id ^ bits(dy));
                        if (k % 9 != 0)
                            list.push_back({dx, dy, dz});
                    }
        }
    }

    static bool append(std::int64_t x, std::int64_t y, std::int64_t z, float edge, std::uint8_t colour,
                       std::vector<PlantCube>& out) {
        // The limit covers the whole list, not one tree. False means that a further box was wanted
        // and did not fit; a crown that ends exactly at the limit still succeeds.
        if (out.size() >= kPlantCubeLimit)
            return false;
        const float half = edge / 2.0f;
        // Cell index to the centre in metres: x = 3 gives 0.875 at edge 0.25 and 1.75 at edge 0.5.
        out.push_back(PlantCube{{static_cast<float>(x) * edge + half, static_cast<float>(y) * edge + half,
                                 static_cast<float>(z) * edge + half},
                                {edge, edge, edge},
                                0.0f,
                                0.0f,
                                colour});
        return true;
    }

    bool build_on_grid(const std::array<std::int64_t, 3>& lo, const std::array<std::uint64_t, 3>& n, float edge,
                       std::uint8_t colour, std::vector<PlantCube>& out) {
        // x major, z minor: walking the grid in index order visits cells sorted by (x, y, z).
        const std::uint64_t sx = n[1] * n[2], sy = n[2];
        // assign also wipes the marks of the previous tree while keeping the buffer.
        m_grid.assign(n[0] * sx, 0);
        for (const Centre& c : m_centres) {
            const std::uint64_t at = static_cast<std::uint64_t>(c.x - lo[0]) * sx +
                                     static_cast<std::uint64_t>(c.y - lo[1]) * sy + static_cast<std::uint64_t>(c.z - lo[2]);
            // Negative steps wrap as unsigned numbers, and the sum wraps back to the right index.
            // The padding keeps each target inside the grid. Cells shared by several centres are
            // simply marked again.
            for (const Offset& o : m_offsets[static_cast<std::size_t>(c.r)])
                m_grid[at + static_cast<std::uint64_t>(o.dx * static_cast<std::int64_t>(sx) +
                                                       o.dy * static_cast<std::int64_t>(sy) + o.dz)] = 1;
        }
        // The rim is skipped: it is empty by construction, and its outer neighbours would lie
        // outside the grid.
        for (std::uint64_t x = 1; x + 1 < n[0]; ++x)
            for (std::uint64_t y = 1; y + 1 < n[1]; ++y) {
                const std::uint64_t row = x * sx + y * sy;
                for (std::uint64_t z = 1; z + 1 < n[2]; ++z) {
                    const std::uint64_t i = row + z;
                    if (!m_grid[i])
                        continue;
                    // A cell with all six face neighbours present cannot be seen, so it gets no
                    // box.
                    const bool interior = m_grid[i - 1] && m_grid[i + 1] && m_grid[i - sy] && m_grid[i + sy] &&
                                          m_grid[i - sx] && m_grid[i + sx];
                    if (interior)
                        continue;
                    if (!append(lo[0] + static_cast<std::int64_t>(x), lo[1] + static_cast<std::int64_t>(y),
                                lo[2] + static_cast<std::int64_t>(z), edge, colour, out))
                        return false;
                }
            }
        return true;
    }

    // Memory here follows the number of crown cells instead of the bounding box, at the price of a
    // binary search for each neighbour.
    bool build_sorted(float edge, std::uint8_t colour, std::vector<PlantCube>& out) {
        m_cells.clear();
        for (const Centre& c : m_centres)
            for (const Offset& o : m_offsets[static_cast<std::size_t>(c.r)])
                m_cells.push_back({c.x + o.dx, c.y + o.dy, c.z + o.dz});
        // Arrays compare by x, then y, then z, the order of the grid walk. Sorting is also what
        // unique and the binary searches rely on.
        std::sort(m_cells.begin(), m_cells.end());
        m_cells.erase(std::unique(m_cells.begin(), m_cells.end()), m_cells.end());
        const auto present = [&](std::int64_t x, std::int64_t y, std::int64_t z) {
            return std::binary_search(m_cells.begin(), m_cells.end(), std::array<std::int64_t, 3>{x, y, z});
        };
        for (const auto& [x, y, z] : m_cells) {
            const bool interior = present(x - 1, y, z) && present(x + 1, y, z) && present(x, y - 1, z) &&
                                  present(x, y + 1, z) && present(x, y, z - 1) && present(x, y, z + 1);
            if (!interior && !append(x, y, z, edge, colour, out))
                return false;
        }
        return true;
    }

    // In crown cells, that is after the far halving and with the lift added.
    std::vector<Centre> m_centres;
    // Indexed by radius.
    std::array<std::vector<Offset>, 7> m_offsets;
    std::vector<std::uint8_t> m_grid;
    std::vector<std::array<std::int64_t, 3>> m_cells;
};

} // namespace

// Returns boxes for the organisms within radius of the viewer, measured horizontally; height plays
// no part. lod_distance affects trees only.
std::vector<PlantCube> collect_plant_cubes(const living::VegetationVisual& visual, std::array<float, 3> viewer,
                                           float radius, float lod_distance) {
    const std::size_t season = season_index(static_cast<std::uint8_t>(visual.season));
    const bool winter = visual.season == living::SeasonOfYear::Winter;
    const float radius_sq = radius * radius;
    const float lod_sq = lod_distance * lod_distance;

    std::vector<Candidate> candidates;
    for (std::uint32_t i = 0; i < visual.organisms.size(); ++i) {
        const living::OrganismVisual& o = visual.organisms[i];
        const float dx = static_cast<float>(o.root.x) * 0.25f - viewer[0];
        const float dz = static_cast<float>(o.root.z) * 0.25f - viewer[2];
        const float d = dx * dx + dz * dz;
        // A NaN distance fails this test, so the sort below never has to order one.
        if (d <= radius_sq)
            candidates.push_back({d, o.id, i});
    }
    // Ties fall back to id and then to position, so the order, and with it what the box limit cuts
    // off, is fully determined.
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        if (a.distance_sq != b.distance_sq)
            return a.distance_sq < b.distance_sq;
        if (a.id != b.id)
            return a.id < b.id;
        return a.index < b.index;
    });

    const SpeciesById species_by_id(visual.species);
    CrownBuilder crowns;
    std::vector<PlantCube> out;
    // Reserved whole: growing by doubling copied the boxes and faulted in each new block, which
    // tripled the time of a full list. Pages never written cost nothing.
    out.reserve(kPlantCubeLimit);
    for (const Candidate& candidate : candidates) {
        // Checked between organisms only. A crown is cut off by its own limit check, but
        // cover_plant_visual has none, so a plant begun just below this mark is written whole.
        if (out.size() >= kPlantCubeStartLimit)
            break;
        const living::OrganismVisual& o = visual.organisms[candidate.index];
        const std::array<float, 3> base{(static_cast<float>(o.root.x) + 0.5f) * 0.25f,
                                        static_cast<float>(o.root.y) * 0.25f,
                                        (static_cast<float>(o.root.z) + 0.5f) * 0.25f};
        // The first test measured to the corner of the root cell; this one measures to its centre,
        // where the plant stands. Both must pass.
        const float bx = base[0] - viewer[0], bz = base[2] - viewer[2];
        if (bx * bx + bz * bz > radius_sq)
            continue;
        const living::Species* species = species_by_id.find(o.species);
        if (species == nullptr)
            continue;
        const std::uint8_t colour = species->season_colours[season];
        if (species->tree) {
            if (winter && !species->evergreen)
                continue;
            // Cells outside the guard would overflow in the crown arithmetic, so such a tree is
            // left out.
            if (!guarded(o.root) || !std::all_of(o.cells.begin(), o.cells.end(), guarded))
                continue;
            // False means the list is full. The crown may be cut short, but the boxes so far are
            // kept.
            if (!crowns.build(o, *species, candidate.distance_sq > lod_sq, colour, out))
                return out;
            continue;
        }
        if (o.vitality == 0)
            continue;
        // Size in metres, in proportion to vitality: height 8 is 2 m at vitality 1000 and 1 m at
        // 500. A non-evergreen plant then keeps a quarter of that in winter.
        float size = static_cast<float>(o.vitality) * (static_cast<float>(species->height) * 0.25f) / 1000.0f;
        if (winter && !species->evergreen)
            size *= 0.25f;
        cover_plant_visual(species->form, size, colour, species->accent, static_cast<std::uint8_t>(season), o.id, base,
                           false, out);
    }
    return out;
}

// Walks the square of columns around the viewer and grows at most one plant on each. The cheap
// tests come first, so ground is asked only for columns that may still carry one.
std::vector<PlantCube> collect_cover_cubes(const CoverField& field, std::span<const CoverSpecies> species,
                                           std::uint64_t seed, std::uint8_t season, std::array<float, 3> viewer,
                                           float radius, const GroundQuery& ground, const DisturbedCoverMap& disturbed,
                                           std::size_t cap) {
    std::vector<PlantCube> out;
    if (field.side == 0)
        return out;
    (void)season_index(season);
    // Clamped so that gx - t .. gx + t cannot overflow, even for a viewer at 1e30 m.
    const std::int64_t gx = floor_quarter_metres(viewer[0]);
    const std::int64_t gz = floor_quarter_metres(viewer[2]);
    const float reach = std::min(radius, kCoverRadiusLimit);
    const float reach_sq = reach * reach;
    // Half the side of the square in quarter-metre cells; the corners beyond the circle are
    // dropped inside the loop.
    const auto t = quarn_core::saturating_cast<std::int64_t>(std::ceil(4.0f * reach));

    // Two full passes, near columns first, so that reaching the cap costs far cover before near
    // cover.
    for (const bool far : {false, true}) {
        for (std::int64_t z = gz - t; z <= gz + t; ++z)
            for (std::int64_t x = gx - t; x <= gx + t; ++x) {
                // Tested before each column, so the plant that reaches the cap is still finished
                // and the list can end slightly above it.
                if (out.size() >= cap)
                    return out;
                // The factor 1/16 turns squared quarter-metre cells into square metres. The near
                // pass ends at 14 m: 56 cells give 196, still near, and 57 give 203, already far.
                const float h_sq = static_cast<float>((x - gx) * (x - gx) + (z - gz) * (z - gz)) * 0.0625f;
                if (h_sq > reach_sq || (h_sq > 196.0f) != far)
                    continue;
                // Depends on seed and column only, so the same quarter of the columns survives the
                // far thinning wherever the viewer stands.
                const std::uint64_t h = mix64(seed ^ std::rotl(bits(z), 33) ^ std::rotl(bits(x), 7) ^ 0xfa7);
                if (far && h % 4 != 0)
                    continue;
                float scale = 1.0f;
                if (const std::optional<std::uint32_t> age = disturbed.age_ms(x, z)) {
                    // Regrowth in steps: bare below 20 s, 0.3 of full size below 90 s, 0.65 below
                    // 180 s, then full. An age of 45,000 ms gives 0.3.
                    if (*age < 20'000)
                        continue;
                    scale = *age < 90'000 ? 0.3f : *age < 180'000 ? 0.65f : 1.0f;
                }
                const std::optional<GroundSurface> surface = ground(x, z);
                if (!surface)
                    continue;
                const auto [y, material] = *surface;
                // The field is read up to 4 cells away on each axis, which frays the borders
                // between its areas. Height and material still come from the column itself.
                const std::int64_t sx = x + static_cast<std::int64_t>((h >> 8) % 9) - 4;
                const std::int64_t sz = z + static_cast<std::int64_t>((h >> 20) % 9) - 4;
                const CoverDescriptor d = field.sample(sx, sz);
                const std::uint8_t w = field.water_at(sx, sz);
                // In quarter-metre cells like y: w = 11 gives level 20, so ground at y = 18 has
                // depth 3, at 20 depth 1, and at 21 depth 0. Both 0 and 1 give level 0.
                const std::int64_t level = w >= 1 ? 2 * (std::int64_t{w} - 1) : 0;
                // level - y + 1 is worked out only where it cannot overflow (y > level - 255).
                const std::int64_t depth = level < y ? 0 : level - 255 >= y ? 255 : level - y + 1;
                // The descriptor packs class code, moisture and signed temperature from the low
                // byte up: 0xF63205 is class 5, moisture 50, temperature -10.
                const std::optional<CoverChoice> choice = choose_cover_species(
                    species, seed, {x, y, z}, material, static_cast<std::uint8_t>(d >> 8),
                    static_cast<std::int8_t>(static_cast<std::uint8_t>(d >> 16)), static_cast<std::uint8_t>(d), season,
                    static_cast<std::uint8_t>(depth));
                if (!choice)
                    continue;
                float size = scale * choice->size;
                if (far)
                    size *= 1.15f;
                const std::array<float, 3> base{(static_cast<float>(x) + 0.5f) * 0.25f, static_cast<float>(y) * 0.25f,
                                                (static_cast<float>(z) + 0.5f) * 0.25f};
                cover_plant_visual(choice->form, size, choice->colour, choice->accent, season, choice->hash, base, far,
                                   out);
            }
    }
    return out;
}

// Picks one fitting species for a column, then rolls whether it grows. Nothing is returned when no
// species fits or the roll fails.
std::optional<CoverChoice> choose_cover_species(std::span<const CoverSpecies> species, std::uint64_t seed,
                                                std::array<std::int64_t, 3> column, quarn_voxel::MaterialId ground,
                                                std::uint8_t moisture, std::int8_t temperature, std::uint8_t class_code,
                                                std::uint8_t season, std::uint8_t water_depth) {
    const std::size_t s = season_index(season);
    // The column's y is left out, so a change of ground height does not reroll the plant. The
    // later steps take their numbers from different shifts of u.
    const std::uint64_t u = mix64(seed ^ std::rotl(bits(column[0]), 21) ^ std::rotl(bits(column[2]), 43) ^ 0xc0fe);
    std::array<const CoverSpecies*, kCoverSpeciesConsidered> candidates{};
    std::size_t count = 0;
    for (const CoverSpecies& c : species.first(std::min(species.size(), kCoverSpeciesConsidered))) {
        // The bound on class_code keeps the shift small; codes from 16 up match no species.
        const bool biome = class_code < 16 && ((c.biome_mask >> class_code) & 1) != 0;
        const bool soil = std::find(c.soil.begin(), c.soil.end(), ground) != c.soil.end();
        if (biome && c.water_min <= water_depth && water_depth <= c.water_max && soil && c.value_min <= moisture &&
            moisture <= c.value_max && c.temp_min <= temperature && temperature <= c.temp_max)
            candidates[count++] = &c;
    }
    if (count == 0)
        return std::nullopt;
    // Each fitting species is equally likely, whatever its density. Density acts only in the roll
    // below, and a failed roll leaves the column empty without trying another candidate.
    const CoverSpecies& pick = *candidates[(u >> 8) % count];
    const float a = static_cast<float>(moisture) / 255.0f;
    // Moisture raises the chance from 0.12 to 0.92 of the density. Density 100 at moisture 255
    // gives 92, so rolls 0 to 91 out of 256 grow a plant.
    const float chance = (0.25f * a * a + 0.55f * a + 0.12f) * static_cast<float>(pick.density);
    if (!(static_cast<float>((u >> 24) % 256) < std::min(chance, 255.0f)))
        return std::nullopt;
    // Moisture scales by 0.85 to 1.15 and the hash by 0.7 to 1.3, so a species of height 4 (1 m)
    // comes out between about 0.6 and 1.5 m.
    float size = (0.3f * a + 0.85f) * (0.7f + 0.6f * static_cast<float>((u >> 40) % 256) / 255.0f) *
                 (static_cast<float>(pick.height) * 0.25f);
    if (s == 3 && pick.form == 11 && !pick.evergreen)
        size *= 0.25f;
    // u goes along as the hash from which the plant's shape is drawn.
    return CoverChoice{u, size, pick.id, pick.form, pick.season_colours[s], pick.accent, pick.evergreen};
}

} // namespace quarn_ecology::cover
