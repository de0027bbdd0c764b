/*
 * Copies a box of voxel cells out of a volume's bricks into flat arrays of solid flags and
 * material ids, then derives counts, mass, inertia and sample points from them. An extraction
 * checks the box, finds its bricks, sizes the arrays and only then fills them brick by brick, so a
 * refusal comes before any cell is written. Cells lie with x fastest, then y, then z, and the
 * fill, the cell listing and the brick indices rely on that order. Failures come back as
 * OccupancyError values, and the mass and inertia sums add to totals owned by the caller.
 */
#include <quarn_physics/occupancy_grid.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <span>

#include <emmintrin.h>
#include <fmt/format.h>

#include <quarn_core/expect.hpp>

namespace quarn_physics {

namespace {

using quarn_core::u128;
using quarn_voxel::Brick;
using quarn_voxel::BrickCoord;
using quarn_voxel::BrickStorageKind;

// Takes digits off the low end, so they land in reverse order and are turned round at the end.
std::string u128_decimal(u128 value) {
    // The loop below writes no digit for zero, which would give an empty string.
    if (value == 0)
        return "0";
    // The largest u128 has 39 digits; no terminator is stored, as the length is passed to the
    // string.
    char digits[40];
    int n = 0;
    while (value != 0) {
        digits[n++] = static_cast<char>('0' + static_cast<int>(value % 10));
        value /= 10;
    }
    std::reverse(digits, digits + n);
    return std::string(digits, static_cast<std::size_t>(n));
}

// Product of three extents, saturating at the top of u128 (such boxes fail the budget anyway).
u128 cell_product(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
    // Two 64-bit factors always fit in 128 bits, so only the second multiplication needs an
    // overflow check.
    const u128 ab = static_cast<u128>(a) * b;
    u128 out;
    if (__builtin_mul_overflow(ab, static_cast<u128>(c), &out))
        return ~u128{0};
    return out;
}

// A box that passed check_box: each side is at least 1 and the cell count is within the budget.
struct Extents {
    std::array<std::uint64_t, 3> dims;
    u128 cells;
};

// Max below min as signed numbers is an empty box even where the wrapped difference is small
// (a box from near i64::MAX to near i64::MIN is not 12 cells across the wrap).
std::expected<Extents, OccupancyError> check_box(GlobalCell min, GlobalCell max) {
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    const std::array<std::int64_t, 3> lo = {min.x, min.y, min.z};
    const std::array<std::int64_t, 3> hi = {max.x, max.y, max.z};
    // Held in 128 bits because the full i64 range spans 2^64 cells, which no 64-bit type can
    // count.
    std::array<quarn_core::i128, 3> extent{};
    bool empty = false;
    for (int a = 0; a < 3; ++a) {
        // Both ends are inclusive: min 5 and max 7 give 3 cells, min 5 and max 4 give 0 and make
        // the box empty.
        extent[a] = static_cast<quarn_core::i128>(hi[a]) - lo[a] + 1;
        // The loop goes on after the first bad axis because the error reports all three extents.
        empty = empty || extent[a] < 1 || extent[a] > kMax;
    }
    if (empty) {
        // An extent beyond i64 is reported wrapped (i64::MIN to i64::MAX gives 0), one below it
        // held at i64::MIN.
        std::array<std::int64_t, 3> reported{};
        for (int a = 0; a < 3; ++a)
            reported[a] = extent[a] < kMin ? kMin
                          : extent[a] > kMax
                              ? quarn_core::wrapping_add<std::int64_t>(quarn_core::wrapping_sub(hi[a], lo[a]), 1)
                              : static_cast<std::int64_t>(extent[a]);
        return std::unexpected(OccupancyError{OccupancyError::EmptyExtent{reported}});
    }
    Extents e;
    for (int a = 0; a < 3; ++a)
        e.dims[a] = static_cast<std::uint64_t>(extent[a]);
    e.cells = cell_product(e.dims[0], e.dims[1], e.dims[2]);
    // With every side at least 1, no side can exceed the cell count, so this also bounds each side
    // by the budget. The narrowing to 32 bits in reset_grid leans on that.
    if (e.cells > kOccupancyCellBudget)
        return std::unexpected(OccupancyError{OccupancyError::CellBudget{e.cells, kOccupancyCellBudget}});
    return e;
}

// Sizes the grid for the box, keeping the arrays' capacity; all cells empty when `clear`, else
// left as they were for a caller that writes every cell.
void reset_grid(OccupancyGrid& grid, GlobalCell min, const Extents& e, bool clear, bool materials = true) {
    const auto n = static_cast<std::size_t>(e.cells);
    if (clear) {
        grid.solid.assign(n, 0);
        // Without materials the array is left at length zero, not filled with zeros, so it must
        // not be indexed by cell.
        grid.materials.assign(materials ? n : 0, 0);
    } else {
        grid.solid.resize(n);
        grid.materials.resize(materials ? n : 0);
    }
    grid.origin = min;
    grid.dims = {static_cast<std::uint32_t>(e.dims[0]), static_cast<std::uint32_t>(e.dims[1]),
                 static_cast<std::uint32_t>(e.dims[2])};
}

// The rows of a window are short (a brick's width at most), so the copies below go eight and
// sixteen cells at a time with SSE2; the compiler's -O2 vectoriser leaves loops of unknown
// length scalar.

// 0 or 1 per 16-bit material: non-zero is solid.
__m128i solid_bytes(__m128i lo, __m128i hi) {
    const __m128i zero = _mm_setzero_si128();
    // The compare gives -1 for a zero material and 0 otherwise, and signed packing keeps both
    // values in a byte. Materials 0 and 7 become bytes 0xFF and 0x00, which the and-not with 1
    // turns into flags 0 and 1. The low input fills the low eight bytes, so flags keep the order
    // of the cells.
    const __m128i empty = _mm_packs_epi16(_mm_cmpeq_epi16(lo, zero), _mm_cmpeq_epi16(hi, zero));
    return _mm_andnot_si128(empty, _mm_set1_epi8(1));
}

// The solid flags of `n` materials.
void fill_solid(const MaterialId* m, std::uint8_t* solid, std::size_t n) {
    std::size_t x = 0;
    // A run of 29 cells goes as one block of 16, one of 8 and 5 single cells. Loads and stores are
    // the unaligned kind because a row can start at any cell.
    for (; x + 16 <= n; x += 16) {
        const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(m + x));
        const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(m + x + 8));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(solid + x), solid_bytes(lo, hi));
    }
    if (x + 8 <= n) {
        const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(m + x));
        // Stores only the low eight bytes, so flags beyond the run, which belong to other rows,
        // stay untouched.
        _mm_storel_epi64(reinterpret_cast<__m128i*>(solid + x), solid_bytes(lo, _mm_setzero_si128()));
        x += 8;
    }
    for (; x < n; ++x)
        solid[x] = m[x] != 0 ? 1 : 0;
}

// The solid flags of `n` offset-palette indices, and with kMaterials their materials, base + index.
template <bool kMaterials>
void fill_offset_palette(const std::uint8_t* indices, MaterialId base, MaterialId* out, std::uint8_t* solid,
                         std::size_t n) {
    const __m128i zero = _mm_setzero_si128();
    // The cast to short keeps the bit pattern, and the 16-bit additions wrap just as the cast to
    // MaterialId does in the scalar tail, so a cell gets the same material whichever loop handles
    // it.
    const __m128i b = _mm_set1_epi16(static_cast<short>(base));
    std::size_t x = 0;
    for (; x + 16 <= n; x += 16) {
        const __m128i idx = _mm_loadu_si128(reinterpret_cast<const __m128i*>(indices + x));
        // Interleaving with zero widens each index byte to 16 bits without sign, so index 200 adds
        // 200 and not -56.
        const __m128i lo = _mm_add_epi16(_mm_unpacklo_epi8(idx, zero), b);
        const __m128i hi = _mm_add_epi16(_mm_unpackhi_epi8(idx, zero), b);
        // Without kMaterials, out is never touched, which is why the caller may pass a null
        // pointer.
        if constexpr (kMaterials) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), lo);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x + 8), hi);
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(solid + x), solid_bytes(lo, hi));
    }
    if (x + 8 <= n) {
        // Loads just eight index bytes; a 16-byte load here could read past the end of the
        // indices.
        const __m128i idx = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(indices + x));
        const __m128i lo = _mm_add_epi16(_mm_unpacklo_epi8(idx, zero), b);
        if constexpr (kMaterials)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), lo);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(solid + x), solid_bytes(lo, zero));
        x += 8;
    }
    for (; x < n; ++x) {
        // Solidity is judged on the sum, not on the index: index 0 with base 5 is solid material
        // 5.
        const auto m = static_cast<MaterialId>(base + indices[x]);
        if constexpr (kMaterials)
            out[x] = m;
        solid[x] = m != 0 ? 1 : 0;
    }
}

// Writes every cell of the part of `brick` at `coord` that lies inside the grid's box.
template <bool kMaterials>
void fill_from_brick(OccupancyGrid& grid, GlobalCell max, BrickCoord coord, const Brick& brick) {
    // The low corner comes from the grid itself, so reset_grid must have run for the same box that
    // max closes.
    const GlobalCell min = grid.origin;
    // Clips the brick to the box. On x, brick 1 covers cells 32 to 63, so a box from 40 to 100
    // leaves 40 to 63: a run of 24 cells that starts at 8 inside the brick and at 0 in the grid.
    const std::int64_t lo[3] = {std::max(coord.x * 32, min.x), std::max(coord.y * 32, min.y),
                                std::max(coord.z * 32, min.z)};
    const std::int64_t hi[3] = {std::min(coord.x * 32 + 31, max.x), std::min(coord.y * 32 + 31, max.y),
                                std::min(coord.z * 32 + 31, max.z)};
    if (lo[0] > hi[0] || lo[1] > hi[1] || lo[2] > hi[2])
        return;
    const std::int64_t base[3] = {coord.x * 32, coord.y * 32, coord.z * 32};
    // The index into the brick below is not checked again, so offsets outside 0 to 31 would read
    // another row or leave the array.
    for (int a = 0; a < 3; ++a)
        QUARN_EXPECT(lo[a] - base[a] >= 0 && hi[a] - base[a] < 32, "overlap lies inside the brick");
    const std::uint64_t dx = grid.dims[0];
    const std::uint64_t dy = grid.dims[1];
    const auto run = static_cast<std::size_t>(hi[0] - lo[0] + 1);
    const auto lx0 = static_cast<std::uint32_t>(lo[0] - base[0]);
    const auto gx0 = static_cast<std::uint64_t>(lo[0] - min.x);

    const BrickStorageKind kind = brick.storage_kind();
    // The material is asked for only when the kind is Uniform, as the result is dereferenced
    // unchecked.
    const MaterialId uniform = kind == BrickStorageKind::Uniform ? *brick.uniform_material() : 0;
    const quarn_voxel::DenseCells* dense = brick.dense_cells();
    // A brick that is neither uniform nor dense is read through this pointer without a null test,
    // so it must have a palette.
    const quarn_voxel::BrickPalette* palette = brick.palette();
    // Local offsets, not cells: a brick at the top of the cell range ends at i64::MAX.
    for (std::int64_t z = lo[2] - base[2]; z <= hi[2] - base[2]; ++z) {
        const auto lz = static_cast<std::uint32_t>(z);
        const auto gz = static_cast<std::uint64_t>(base[2] + z - min.z);
        for (std::int64_t y = lo[1] - base[1]; y <= hi[1] - base[1]; ++y) {
            const auto ly = static_cast<std::uint32_t>(y);
            const auto gy = static_cast<std::uint64_t>(base[1] + y - min.y);
            // Start of the row in the grid. With dims 10 by 4 and gx0 2, gy 1, gz 3 it is 2 + 10 *
            // (1 + 4 * 3) = 132.
            const std::uint64_t row = gx0 + dx * (gy + dy * gz);
            std::uint8_t* solid = grid.solid.data() + row;
            // Start of the row in the brick: local cell (5, 2, 1) is 5 + 64 + 1024 = 1093.
            // extract_solid_bounds undoes the same packing with shifts.
            const std::uint32_t li = lx0 + 32 * ly + 1024 * lz;
            if (kind == BrickStorageKind::Uniform) {
                if constexpr (kMaterials)
                    std::fill_n(grid.materials.data() + row, run, uniform);
                // Flags are single bytes, so memset can fill the whole run at once.
                std::memset(solid, uniform != 0 ? 1 : 0, run);
                continue;
            }
            // In this form the materials array has length zero, so the row must be finished before
            // a pointer into it is formed.
            if constexpr (!kMaterials) {
                if (dense)
                    fill_solid(dense->data() + li, solid, run);
                else if (palette->offset_mode != 0)
                    fill_offset_palette<false>(palette->indices.data() + li, palette->base, nullptr, solid, run);
                else
                    for (std::size_t x = 0; x < run; ++x)
                        solid[x] = palette->entries[palette->indices[li + x]] != 0 ? 1 : 0;
                continue;
            }
            MaterialId* out = grid.materials.data() + row;
            if (dense) {
                std::memcpy(out, dense->data() + li, run * sizeof(MaterialId));
                fill_solid(out, solid, run);
            } else if (palette->offset_mode != 0) {
                fill_offset_palette<true>(palette->indices.data() + li, palette->base, out, solid, run);
            } else {
                for (std::size_t x = 0; x < run; ++x) {
                    const MaterialId m = palette->entries[palette->indices[li + x]];
                    out[x] = m;
                    solid[x] = m != 0 ? 1 : 0;
                }
            }
        }
    }
}

// Adds the inertia of one solid cube of mass e and side s, centred at (ci, cj, ck), about the
// point c. The parallel axis rule shifts the cube's own e * s * s / 6. With e 6, s 1 and an offset
// of 2 along x, the diagonal gains 1, 25 and 25.
void add_fold_inertia(double e, double s, double ci, double cj, double ck, const std::array<double, 3>& c,
                      Tensor3& t) {
    const double a = e * s * s / 6.0;
    const double ux = ci - c[0];
    const double uy = cj - c[1];
    const double uz = ck - c[2];
    const double r2 = ux * ux + uy * uy + uz * uz;
    // Taking the axis's own square from r2 leaves the squared distance to that axis, so an offset
    // along x adds nothing to the x moment.
    t[0] += a + e * (r2 - ux * ux);
    t[4] += a + e * (r2 - uy * uy);
    t[8] += a + e * (r2 - uz * uz);
    // Products of inertia carry a minus sign, and each goes into both mirrored slots to keep the
    // tensor symmetric.
    const double xy = -e * ux * uy;
    const double xz = -e * ux * uz;
    const double yz = -e * uy * uz;
    t[1] += xy;
    t[3] += xy;
    t[2] += xz;
    t[6] += xz;
    t[5] += yz;
    t[7] += yz;
}

// Empty cells and materials the table does not know weigh nothing. A cell of unknown material
// still counts as solid, so it shows up in counts and sample points but not in mass.
double table_density(const quarn_voxel::MaterialTable& table, MaterialId m) {
    if (m == 0)
        return 0.0;
    const quarn_voxel::MaterialDef* def = table.get(m);
    return def ? static_cast<double>(def->density_kg_m3) : 0.0;
}

} // namespace

std::string OccupancyError::message() const {
    // std::visit needs an overload for every alternative of the error, so a new kind of error will
    // not compile until it has a message here.
    struct Visitor {
        std::string operator()(const EmptyExtent& e) const {
            return fmt::format("occupancy region has empty extent [{}, {}, {}]", e.extent[0], e.extent[1],
                               e.extent[2]);
        }
        std::string operator()(const CellBudget& e) const {
            // The counts are 128-bit, and a saturated product prints as the largest u128 instead
            // of the true size.
            return "occupancy region " + u128_decimal(e.cells) + " cells exceeds the " + u128_decimal(e.budget) +
                   " cell budget";
        }
        std::string operator()(const NotResident& e) const {
            return fmt::format("cell [{}, {}, {}] is not resident", e.cell.x, e.cell.y, e.cell.z);
        }
        std::string operator()(const OriginUnrepresentable&) const {
            return "physics origin cannot be represented in this occupancy grid's cell frame";
        }
    };
    return std::visit(Visitor{}, value);
}

std::expected<OccupancyGrid, OccupancyError> OccupancyGrid::extract(const quarn_voxel::Volume& volume,
                                                                    GlobalCell min, GlobalCell max) {
    OccupancyGrid grid;
    if (auto done = extract_into(volume, min, max, grid); !done)
        return std::unexpected(done.error());
    return grid;
}

namespace {

// Shared body of extract_into and extract_solid_into. All bricks are looked up before the arrays
// are sized, so a refused box costs no fill.
template <bool kMaterials>
std::expected<void, OccupancyError> extract_bricks_into(const quarn_voxel::Volume& volume, GlobalCell min,
                                                        GlobalCell max, OccupancyGrid& grid) {
    // Emptied before the first check, so after a refusal the caller holds a grid of no cells, not
    // those of the previous box. clear() keeps the capacity for the next call; origin is left as
    // it was.
    grid.solid.clear();
    grid.materials.clear();
    grid.dims = {};
    const auto extents = check_box(min, max);
    if (!extents)
        return std::unexpected(extents.error());
    const BrickCoord bmin = min.split().brick;
    const BrickCoord bmax = max.split().brick;

    // The volume outlives the call, so its bricks are read in place; a box inside one brick, the
    // common case, lists nothing.
    const auto resident_brick = [&volume](BrickCoord c) -> const Brick* {
        if (volume.bounds() && !volume.bounds()->contains(c))
            return nullptr;
        const quarn_voxel::BrickSlot* slot = volume.find_slot(c);
        return slot ? slot->brick() : nullptr;
    };
    // A cell reads as not resident exactly when its brick is outside the bounds, absent or failed,
    // so the first such cell in z, y, x order is the box's first cell in the first such brick:
    // the bricks of one (z, y) brick layer hold the same rows, and rows run in x. Found from the
    // bricks alone, a refusal costs a few lookups instead of a sample per cell up to it (a
    // character's window past the edge of a bounded volume is refused every step).
    const auto refused = [&](BrickCoord c) {
        // The brick's low corner, pulled into the box: with the box starting at x 40, a missing
        // brick 2 reports x 64 and a missing brick 1 reports x 40.
        return OccupancyError{OccupancyError::NotResident{
            {std::max(c.x * 32, min.x), std::max(c.y * 32, min.y), std::max(c.z * 32, min.z)}}};
    };
    std::pair<BrickCoord, const Brick*> one{bmin, nullptr};
    std::vector<std::pair<BrickCoord, const Brick*>> many;
    if (bmin == bmax) {
        one.second = resident_brick(bmin);
        if (one.second == nullptr)
            return std::unexpected(refused(bmin));
    } else {
        // The budget check has already bounded this loop, since each brick visited holds at least
        // one cell of the box. The z, y, x nesting is what makes the first brick refused hold the
        // first missing cell.
        for (std::int64_t bz = bmin.z; bz <= bmax.z; ++bz)
            for (std::int64_t by = bmin.y; by <= bmax.y; ++by)
                for (std::int64_t bx = bmin.x; bx <= bmax.x; ++bx) {
                    const Brick* brick = resident_brick({bx, by, bz});
                    if (brick == nullptr)
                        return std::unexpected(refused({bx, by, bz}));
                    many.emplace_back(BrickCoord{bx, by, bz}, brick);
                }
    }
    // Only a view of one or many, so neither may change until the fill is done.
    const std::span<const std::pair<BrickCoord, const Brick*>> bricks =
        bmin == bmax ? std::span(&one, 1) : std::span(many);
    // The listed bricks tile the box, so each cell is written once and nothing is cleared first.
    // A whole aligned brick takes this path too: it fills the brick's rows in one pass, as
    // expanding it would, and into the arrays the grid already has.
    reset_grid(grid, min, *extents, false, kMaterials);
    for (const auto& [coord, brick] : bricks)
        fill_from_brick<kMaterials>(grid, max, coord, *brick);
    return {};
}

} // namespace

std::expected<void, OccupancyError> OccupancyGrid::extract_into(const quarn_voxel::Volume& volume, GlobalCell min,
                                                                GlobalCell max, OccupancyGrid& grid) {
    return extract_bricks_into<true>(volume, min, max, grid);
}

// Leaves the materials array empty on success, so the result answers whether a cell is solid but
// not what it is made of.
std::expected<void, OccupancyError> OccupancyGrid::extract_solid_into(const quarn_voxel::Volume& volume,
                                                                      GlobalCell min, GlobalCell max,
                                                                      OccupancyGrid& grid) {
    return extract_bricks_into<false>(volume, min, max, grid);
}

// Finds the tightest box round the solid cells, then extracts it. An empty optional means no solid
// cell was found, while an inner error means the box itself was refused.
std::optional<std::expected<OccupancyGrid, OccupancyError>> OccupancyGrid::extract_solid_bounds(
    const quarn_voxel::Volume& volume) {
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    // Starts inside out, so the first cell passed to extend sets both corners.
    std::array<std::int64_t, 3> lo = {kMax, kMax, kMax};
    std::array<std::int64_t, 3> hi = {kMin, kMin, kMin};
    auto extend = [&](std::int64_t x, std::int64_t y, std::int64_t z) {
        lo = {std::min(lo[0], x), std::min(lo[1], y), std::min(lo[2], z)};
        hi = {std::max(hi[0], x), std::max(hi[1], y), std::max(hi[2], z)};
    };
    for (const BrickCoord& coord : volume.brick_coords()) {
        auto brick = volume.brick(coord);
        // An unreadable brick adds nothing to the bounds, but if it lies within the final box the
        // extraction below still refuses it as not resident.
        if (!brick || !brick->has_value())
            continue;
        const Brick& b = **brick;
        const std::int64_t bx = coord.x * 32, by = coord.y * 32, bz = coord.z * 32;
        if (b.storage_kind() == BrickStorageKind::Uniform) {
            if (*b.uniform_material() != 0) {
                // Two opposite corners bound a full brick, which saves visiting its cells.
                extend(bx, by, bz);
                extend(bx + 31, by + 31, bz + 31);
            }
            continue;
        }
        for (std::uint32_t n = 0; n < quarn_voxel::kBrickCells; ++n)
            if (b.material_at_index(n) != 0)
                extend(bx + (n & 31), by + ((n >> 5) & 31), bz + (n >> 10));
    }
    // One axis is enough to test, as extend moves all three together.
    if (hi[0] < lo[0])
        return std::nullopt;
    return extract(volume, {lo[0], lo[1], lo[2]}, {hi[0], hi[1], hi[2]});
}

// Builds a grid from arrays the caller hands over, moving them in once the sizes are checked.
std::expected<OccupancyGrid, OccupancyError> OccupancyGrid::from_parts(GlobalCell origin,
                                                                       std::array<std::uint32_t, 3> dims,
                                                                       std::vector<std::uint8_t> solid,
                                                                       std::vector<MaterialId> materials) {
    if (dims[0] == 0 || dims[1] == 0 || dims[2] == 0)
        return std::unexpected(OccupancyError{OccupancyError::EmptyExtent{{dims[0], dims[1], dims[2]}}});
    const u128 cells = cell_product(dims[0], dims[1], dims[2]);
    if (cells > kOccupancyCellBudget)
        return std::unexpected(OccupancyError{OccupancyError::CellBudget{cells, kOccupancyCellBudget}});
    // A length mismatch reuses EmptyExtent with the two lengths and the expected count in place of
    // sides: a 2 by 2 by 2 grid given 7 flags and 8 materials reports [7, 8, 8].
    if (solid.size() != cells || materials.size() != cells)
        return std::unexpected(OccupancyError{OccupancyError::EmptyExtent{
            {static_cast<std::int64_t>(solid.size()), static_cast<std::int64_t>(materials.size()),
             static_cast<std::int64_t>(cells)}}});
    OccupancyGrid grid;
    grid.solid = std::move(solid);
    grid.materials = std::move(materials);
    grid.origin = origin;
    grid.dims = dims;
    return grid;
}

// Adds the flags up instead of testing them, so it is a count only while each flag is exactly 0 or
// 1, as the fill functions write them.
std::uint64_t OccupancyGrid::solid_count() const {
    std::uint64_t sum = 0;
    for (std::uint8_t b : solid)
        sum += b;
    return sum;
}

std::vector<LocalCell> OccupancyGrid::solid_cells() const {
    std::vector<LocalCell> out;
    out.reserve(solid_count());
    std::uint64_t n = 0;
    // n runs along with the three loops and must step for empty cells too; the nesting has to
    // match the storage order.
    for (std::uint32_t k = 0; k < dims[2]; ++k)
        for (std::uint32_t j = 0; j < dims[1]; ++j)
            for (std::uint32_t i = 0; i < dims[0]; ++i, ++n)
                if (solid[n] != 0)
                    out.push_back({i, j, k});
    return out;
}

// Adds to mass and moment without resetting them, so they must start at zero or hold a running
// total. Positions are cell centres measured from the grid's low corner, with origin left out:
// with s 0.5, cell 3 sits at 1.75. Moment divided by mass gives the centre of mass in that frame.
void OccupancyGrid::material_mass_moment(const quarn_voxel::MaterialTable& table, double V, double s,
                                         double& mass, std::array<double, 3>& moment) const {
    for_each_solid([&](std::uint32_t i, std::uint32_t j, std::uint32_t k, MaterialId m) {
        const double e = table_density(table, m) * V;
        mass += e;
        moment[0] += e * (s * (i + 0.5));
        moment[1] += e * (s * (j + 0.5));
        moment[2] += ((k + 0.5) * s) * e;
    });
}

void OccupancyGrid::uniform_mass_moment(double V, double s, double& mass, std::array<double, 3>& moment) const {
    for_each_solid([&](std::uint32_t i, std::uint32_t j, std::uint32_t k, MaterialId) {
        // uniform_inertia repeats this density. Both must change together, or mass and inertia
        // would describe different bodies.
        const double e = V * 2000.0;
        mass += e;
        moment[0] += e * (s * (i + 0.5));
        moment[1] += e * (s * (j + 0.5));
        moment[2] += ((k + 0.5) * s) * e;
    });
}

// The centre must be in the frame material_mass_moment uses, scaled by s and measured from the
// grid's low corner. A centre that includes origin would inflate the parallel axis terms.
void OccupancyGrid::material_inertia(const quarn_voxel::MaterialTable& table, double V, double s,
                                     const std::array<double, 3>& centre, Tensor3& inertia) const {
    for_each_solid([&](std::uint32_t i, std::uint32_t j, std::uint32_t k, MaterialId m) {
        add_fold_inertia(table_density(table, m) * V, s, s * (i + 0.5), s * (j + 0.5), (k + 0.5) * s, centre,
                         inertia);
    });
}

void OccupancyGrid::uniform_inertia(double V, double s, const std::array<double, 3>& centre,
                                    Tensor3& inertia) const {
    for_each_solid([&](std::uint32_t i, std::uint32_t j, std::uint32_t k, MaterialId) {
        add_fold_inertia(V * 2000.0, s, s * (i + 0.5), s * (j + 0.5), (k + 0.5) * s, centre, inertia);
    });
}

// Picks every stride-th solid cell. The counter belongs to the caller and carries on between
// calls, so the spacing holds across several grids: with stride 3 and a counter of 2, five solid
// cells count 2 to 6 and the second and fifth are taken.
void OccupancyGrid::sample_points(std::uint64_t& counter, std::uint64_t stride,
                                  const std::array<std::int64_t, 3>& offset,
                                  std::vector<std::array<float, 3>>& points) const {
    for_each_solid([&](std::uint32_t i, std::uint32_t j, std::uint32_t k, MaterialId) {
        // Stride 0 takes only the very first cell, and testing for it first avoids a remainder by
        // zero.
        const bool take = stride == 0 ? counter == 0 : counter % stride == 0;
        // Offset and cell index are added as integers before the conversion, so a large offset and
        // index can cancel exactly. Points are in cells, not scaled to lengths.
        if (take)
            points.push_back({static_cast<float>(offset[0] + std::int64_t{i}) + 0.5f,
                              static_cast<float>(offset[1] + std::int64_t{j}) + 0.5f,
                              static_cast<float>(offset[2] + std::int64_t{k}) + 0.5f});
        ++counter;
    });
}

// Moves the grid into a frame whose cell 0 holds the physics origin, and returns the small shift
// left over. With s 0.5 and an origin of 1.3, the cell is 2 and the shift 1.0 - 1.3 = -0.3, so a
// grid starting at cell 10 now starts at 8. The grid is taken by value, so a caller can move it
// in.
std::optional<OccupancyGrid::Rebased> OccupancyGrid::rebase_to_origin(OccupancyGrid grid,
                                                                     const std::array<double, 3>& physics_origin,
                                                                     double s) {
    if (!std::isfinite(s) || !(s > 0.0))
        return std::nullopt;
    std::array<std::int64_t, 3> cell{};
    std::array<float, 3> offset{};
    for (int a = 0; a < 3; ++a) {
        const double c = std::floor(physics_origin[a] / s);
        // Comparing NaN with the limit is false, so the isfinite test is what rejects it before
        // the conversion to an integer.
        if (!std::isfinite(c) || std::fabs(c) > 9223372036854775808.0)
            return std::nullopt;
        cell[a] = quarn_core::saturating_cast<std::int64_t>(c);
        offset[a] = static_cast<float>(c * s - physics_origin[a]);
        // A finite double can still become infinite as a float, for instance when s is beyond the
        // float range.
        if (!std::isfinite(offset[a]))
            return std::nullopt;
    }
    const auto x = quarn_core::checked_sub(grid.origin.x, cell[0]);
    const auto y = quarn_core::checked_sub(grid.origin.y, cell[1]);
    const auto z = quarn_core::checked_sub(grid.origin.z, cell[2]);
    // Any axis whose new origin does not fit in i64 refuses the whole grid, before the origin is
    // changed.
    if (!x || !y || !z)
        return std::nullopt;
    grid.origin = {*x, *y, *z};
    return Rebased{std::move(grid), offset};
}

} // namespace quarn_physics
