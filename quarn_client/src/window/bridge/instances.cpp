/*
 * Turns the solid cells of loaded bricks around a point into boxes to draw: buried cells are
 * dropped, and neighbours of one material are merged along x, then z, then y.
 * volume_cube_instances walks the bricks of a window and for each loaded one either copies cubes
 * from scratch.cache or has build_brick_cubes work them out. The scratch buffers are overwritten
 * for each brick built in detail, so one CubeScratch cannot serve two calls at once.
 * clip_cubes_to_view is a separate step that trims finished cubes to the exact view box.
 */
#include <quarn_client/window/bridge/instances.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

#include <quarn_client/window/bridge/bridge_shared.hpp>
#include <quarn_core/numeric.hpp>

namespace quarn_client::window {

namespace {

using quarn_render::CubeInstance;
using quarn_voxel::Brick;
using quarn_voxel::kBrickCells;

constexpr std::size_t kGridEdge = 34;
constexpr std::size_t kGridCells = kGridEdge * kGridEdge * kGridEdge;

// Face neighbours in the fixed order +x, −x, +y, −y, +z, −z.
constexpr std::array<std::array<std::int64_t, 3>, 6> kFaceSteps{
    {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}}};

// Takes -1 to 32 on each axis, unchecked: the 32 cells of a brick plus a border cell on both
// sides, with + 1 moving the border to 0. 1156 is 34 * 34, so cell (0, 0, 0) lands at 1156 + 34 +
// 1 = 1191.
constexpr std::size_t grid_index(std::int64_t x, std::int64_t y, std::int64_t z) {
    return static_cast<std::size_t>((z + 1) * 1156 + (y + 1) * 34 + (x + 1));
}

BrickCoord step(const BrickCoord& b, const std::array<std::int64_t, 3>& d) {
    return {b.x + d[0], b.y + d[1], b.z + d[2]};
}

std::uint64_t mix64(std::uint64_t h, std::uint64_t v) {
    h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
    h ^= h >> 31;
    h *= 0xBF58476D1CE4E5B9ull;
    return h ^ (h >> 29);
}

// Zero stands for a failed lookup or a brick that is not loaded, which is why a loaded revision 0
// becomes 1.
std::uint64_t loaded_revision_plus_one(const Volume& volume, const BrickCoord& b) {
    const auto r = volume.brick_revision(b);
    return r && r->has_value() ? (*r)->value + 1 : 0;
}

// Overflow needs both operands to have the same sign, so the sign of b alone tells which limit to
// return.
std::int64_t add_sat(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (__builtin_add_overflow(a, b, &out))
        return b < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    return out;
}

struct CellWindow {
    quarn_voxel::GlobalCell lo;
    quarn_voxel::GlobalCell hi;
    bool contains(std::int64_t x, std::int64_t y, std::int64_t z) const {
        return lo.x <= x && x <= hi.x && lo.y <= y && y <= hi.y && lo.z <= z && z <= hi.z;
    }
};

struct ExposedCell {
    std::uint16_t material;
    std::int64_t x, y, z;
};
struct XRun {
    std::int64_t y, z, x;
    std::uint16_t material;
    std::int64_t xl;
};
struct XzRect {
    std::int64_t y, x, xl, z;
    std::uint16_t material;
    std::int64_t zl;
};
struct Box {
    std::int64_t x, y, z;
    std::uint16_t material;
    std::int64_t xl, yl, zl;
};

// Copies the solidity of the neighbour's layer that touches the brick into the grid's face.
void fill_face(const Volume& volume, const BrickCoord& b, int face, std::vector<std::uint8_t>& solid) {
    // A missing neighbour leaves its border layer at 0, so cells that face an unloaded brick count
    // as exposed.
    const auto n = volume.brick(step(b, kFaceSteps[face]));
    if (!n || !n->has_value())
        return;
    const Brick& nb = **n;
    // The order of kFaceSteps carries meaning: face / 2 is the axis, and an even face points up
    // it. Face 1 (−x) gives axis 0, grid coordinate -1 and the neighbour's layer 31.
    const int axis = face / 2;
    const bool up = face % 2 == 0;
    // Grid coordinate of the face along the axis, and the neighbour's touching layer.
    const std::int64_t grid_c = up ? 32 : -1;
    const std::uint32_t layer = up ? 0 : 31;
    const auto uniform = nb.uniform_material();
    for (std::uint32_t v = 0; v < 32; ++v)
        for (std::uint32_t u = 0; u < 32; ++u) {
            std::array<std::uint32_t, 3> local{};
            std::array<std::int64_t, 3> g{};
            const int ua = axis == 0 ? 1 : 0;
            const int va = axis == 2 ? 1 : 2;
            local[axis] = layer;
            local[ua] = u;
            local[va] = v;
            g[axis] = grid_c;
            g[ua] = u;
            g[va] = v;
            const bool is_solid = uniform ? *uniform != quarn_voxel::kAir
                                          : nb.material_at_index(local[0] + 32 * local[1] + 1024 * local[2]) != 0;
            solid[grid_index(g[0], g[1], g[2])] = is_solid ? 1 : 0;
        }
}

void build_brick_cubes(const Volume& volume, const BrickCoord& b, const CellWindow& window, CubeScratch& scratch,
                       std::vector<CubeInstance>& out) {
    const auto brick = volume.brick(b);
    if (!brick || !brick->has_value())
        return;
    const Brick& data = **brick;
    if (const auto u = data.uniform_material(); u && *u == quarn_voxel::kAir)
        return;
    // A solid brick walled in by six solid ones has no exposed cell, so the cell-by-cell work is
    // skipped. An unloaded neighbour fails the test, and the brick is then built in full.
    if (brick_is_uniform_solid(volume, b) &&
        std::all_of(kFaceSteps.begin(), kFaceSteps.end(),
                    [&](const auto& d) { return brick_is_uniform_solid(volume, step(b, d)); }))
        return;

    data.copy_cells(std::span<std::uint16_t, kBrickCells>(scratch.cells.data(), kBrickCells));
    // The grid still holds the previous brick, so it is cleared before cells and faces go in. The
    // border's edges and corners stay 0; the buried test steps along one axis at a time and does
    // not read them.
    std::fill(scratch.solid.begin(), scratch.solid.end(), 0);
    for (std::uint32_t i = 0; i < kBrickCells; ++i)
        if (scratch.cells[i] != 0)
            scratch.solid[grid_index(i & 31, (i >> 5) & 31, i >> 10)] = 1;
    for (int face = 0; face < 6; ++face)
        fill_face(volume, b, face, scratch.solid);

    std::vector<ExposedCell> exposed;
    for (std::uint32_t i = 0; i < kBrickCells; ++i) {
        const std::uint16_t m = scratch.cells[i];
        if (m == 0)
            continue;
        const std::int64_t x = i & 31, y = (i >> 5) & 31, z = i >> 10;
        const std::int64_t gx = b.x * 32 + x, gy = b.y * 32 + y, gz = b.z * 32 + z;
        if (!window.contains(gx, gy, gz))
            continue;
        const auto& s = scratch.solid;
        const bool buried = s[grid_index(x + 1, y, z)] && s[grid_index(x - 1, y, z)] && s[grid_index(x, y + 1, z)] &&
                            s[grid_index(x, y - 1, z)] && s[grid_index(x, y, z + 1)] && s[grid_index(x, y, z - 1)];
        if (!buried)
            exposed.push_back({m, gx, gy, gz});
    }
    if (exposed.empty())
        return;

    // With x compared last, cells that touch along x follow each other, and a look at the last run
    // is enough to merge. Cells at x = 3, 4, 5 and 9 of one row become a run of length 3 at 3 and
    // one of length 1 at 9.
    std::stable_sort(exposed.begin(), exposed.end(), [](const ExposedCell& a, const ExposedCell& c) {
        return std::tie(a.material, a.y, a.z, a.x) < std::tie(c.material, c.y, c.z, c.x);
    });
    std::vector<XRun> runs;
    for (const ExposedCell& e : exposed) {
        if (!runs.empty()) {
            XRun& r = runs.back();
            if (r.material == e.material && r.y == e.y && r.z == e.z && e.x == r.x + r.xl) {
                ++r.xl;
                continue;
            }
        }
        runs.push_back({e.y, e.z, e.x, e.material, 1});
    }
    // Runs join along z when x and xl are equal, so both are compared before z; otherwise runs of
    // another extent could fall between two that match.
    std::stable_sort(runs.begin(), runs.end(), [](const XRun& a, const XRun& c) {
        return std::tie(a.material, a.y, a.x, a.xl, a.z) < std::tie(c.material, c.y, c.x, c.xl, c.z);
    });
    std::vector<XzRect> rects;
    for (const XRun& r : runs) {
        if (!rects.empty()) {
            XzRect& q = rects.back();
            if (q.material == r.material && q.y == r.y && q.x == r.x && q.xl == r.xl && r.z == q.z + q.zl) {
                ++q.zl;
                continue;
            }
        }
        rects.push_back({r.y, r.x, r.xl, r.z, r.material, 1});
    }
    // Here the whole xz footprint has to match, so y comes last and stacked rectangles end up
    // adjacent.
    std::stable_sort(rects.begin(), rects.end(), [](const XzRect& a, const XzRect& c) {
        return std::tie(a.material, a.x, a.xl, a.z, a.zl, a.y) < std::tie(c.material, c.x, c.xl, c.z, c.zl, c.y);
    });
    std::vector<Box> boxes;
    for (const XzRect& q : rects) {
        if (!boxes.empty()) {
            Box& bx = boxes.back();
            if (bx.material == q.material && bx.x == q.x && bx.xl == q.xl && bx.z == q.z && bx.zl == q.zl &&
                q.y == bx.y + bx.yl) {
                ++bx.yl;
                continue;
            }
        }
        boxes.push_back({q.x, q.y, q.z, q.material, q.xl, 1, q.zl});
    }
    for (const Box& bx : boxes) {
        CubeInstance c;
        // The offset is the centre of the box, hence the half length. A box at x = 4 with xl = 2
        // gets offset 1.25 and size 0.5, so it spans 1.0 to 1.5. Narrowing to float is left to the
        // end.
        c.offset = {static_cast<float>((static_cast<double>(bx.x) + static_cast<double>(bx.xl) / 2.0) * 0.25),
                    static_cast<float>((static_cast<double>(bx.y) + static_cast<double>(bx.yl) / 2.0) * 0.25),
                    static_cast<float>((static_cast<double>(bx.z) + static_cast<double>(bx.zl) / 2.0) * 0.25)};
        c.size = {static_cast<float>(static_cast<double>(bx.xl) * 0.25),
                  static_cast<float>(static_cast<double>(bx.yl) * 0.25),
                  static_cast<float>(static_cast<double>(bx.zl) * 0.25)};
        c.material = bx.material;
        out.push_back(c);
    }
}

} // namespace

CubeScratch new_cube_scratch() {
    CubeScratch s;
    s.cells.assign(kBrickCells, 0);
    s.solid.assign(kGridCells, 0);
    return s;
}

bool brick_is_uniform_solid(const Volume& volume, const BrickCoord& coord) {
    const auto brick = volume.brick(coord);
    if (!brick || !brick->has_value())
        return false;
    const auto u = (*brick)->uniform_material();
    return u && *u != quarn_voxel::kAir;
}

std::vector<CubeInstance> volume_cube_instances(const Volume& volume, const std::array<double, 3>& point,
                                                CubeScratch& scratch, const BrickSet& fresh) {
    return volume_cube_instances(volume, point, scratch, fresh, view_distance());
}

std::vector<CubeInstance> volume_cube_instances(const Volume& volume, const std::array<double, 3>& point,
                                                CubeScratch& scratch, const BrickSet& fresh, float view_distance_m) {
    using quarn_core::saturating_cast;
    // The buffers are indexed without checks and copy_cells gets a span of exactly kBrickCells, so
    // a scratch of another size is reset first.
    if (scratch.cells.size() != kBrickCells || scratch.solid.size() != kGridCells) {
        scratch.cells.assign(kBrickCells, 0);
        scratch.solid.assign(kGridCells, 0);
    }
    const std::int64_t px = saturating_cast<std::int64_t>(std::floor(4.0 * point[0]));
    const std::int64_t py = saturating_cast<std::int64_t>(std::floor(4.0 * point[1]));
    const std::int64_t pz = saturating_cast<std::int64_t>(std::floor(4.0 * point[2]));
    const std::int64_t r = saturating_cast<std::int64_t>(std::ceil(4.0f * view_distance_m));
    const auto down32 = [](std::int64_t v) { return v & ~std::int64_t{31}; };
    // Corners are rounded out to whole bricks, so each visited brick lies wholly inside the window
    // and its cached cubes stay right as the point moves. With px = 10 and r = 100, x runs from
    // -96 to 127. Height ignores r: py = 10 gives -384 to 159.
    const CellWindow window{{down32(add_sat(px, -r)), add_sat(down32(py), -384), down32(add_sat(pz, -r))},
                            {add_sat(px, r) | 31, add_sat(py | 31, 128), add_sat(pz, r) | 31}};
    const BrickCoord lo = window.lo.split().brick;
    const BrickCoord hi = window.hi.split().brick;

    std::vector<CubeInstance> out;
    BrickSet visited;
    for (std::int64_t z = lo.z; z <= hi.z; ++z)
        for (std::int64_t y = lo.y; y <= hi.y; ++y)
            for (std::int64_t x = lo.x; x <= hi.x; ++x) {
                const BrickCoord b{x, y, z};
                const std::uint64_t own = loaded_revision_plus_one(volume, b);
                if (own == 0)
                    continue;
                visited.insert(b);
                // Exposure depends on the bricks across the six faces, so their revisions join the
                // key: a neighbour that loads, unloads or changes makes the entry stale.
                std::uint64_t key = mix64(0x51ED270B27A1F3C5ull, own);
                for (const auto& d : kFaceSteps)
                    key = mix64(key, loaded_revision_plus_one(volume, step(b, d)));
                // Fresh bricks bypass the cache both ways: their cubes go straight to out and the
                // old entry is dropped, so a later call builds them anew.
                if (fresh.contains(b)) {
                    build_brick_cubes(volume, b, window, scratch, out);
                    scratch.cache.erase(b);
                    continue;
                }
                const auto it = scratch.cache.find(b);
                if (it != scratch.cache.end() && it->second.neighbourhood == key) {
                    out.insert(out.end(), it->second.cubes.begin(), it->second.cubes.end());
                    continue;
                }
                BrickCubeEntry entry{key, {}};
                build_brick_cubes(volume, b, window, scratch, entry.cubes);
                out.insert(out.end(), entry.cubes.begin(), entry.cubes.end());
                scratch.cache.insert_or_assign(b, std::move(entry));
            }
    // Drops entries of bricks that left the window or were unloaded, so the cache cannot grow as
    // the point travels.
    std::erase_if(scratch.cache, [&](const auto& e) { return !visited.contains(e.first); });
    return out;
}

// Starts from an empty scratch, so nothing is reused between calls.
std::vector<CubeInstance> build_model_face_instances(const Volume& volume, const std::array<double, 3>& point) {
    CubeScratch scratch = new_cube_scratch();
    return volume_cube_instances(volume, point, scratch, BrickSet{});
}

std::vector<CubeInstance> clip_cubes_to_view(std::span<const CubeInstance> cubes, const std::array<double, 3>& p) {
    return clip_cubes_to_view(cubes, p, view_distance());
}

std::vector<CubeInstance> clip_cubes_to_view(std::span<const CubeInstance> cubes, const std::array<double, 3>& p,
                                             float view_distance_m) {
    const double v = view_distance_m;
    const std::array<double, 3> wlo{p[0] - v, p[1] - 96.0, p[2] - v};
    const std::array<double, 3> whi{p[0] + v, p[1] + 32.0, p[2] + v};
    std::vector<CubeInstance> out;
    for (const CubeInstance& c : cubes) {
        CubeInstance clipped = c;
        bool keep = true;
        for (int a = 0; a < 3 && keep; ++a) {
            const double half = static_cast<double>(c.size[a]) / 2.0;
            const double lo = std::max(static_cast<double>(c.offset[a]) - half, wlo[a]);
            const double hi = std::min(static_cast<double>(c.offset[a]) + half, whi[a]);
            // A cube that merely touches the box is dropped, and its half-updated copy with it.
            // One spanning 8 to 12 against an upper limit of 11 becomes centre 9.5, size 3.
            keep = lo < hi;
            clipped.offset[a] = static_cast<float>((lo + hi) / 2.0);
            clipped.size[a] = static_cast<float>(hi - lo);
        }
        if (keep)
            out.push_back(clipped);
    }
    return out;
}

} // namespace quarn_client::window
