/*
 * Turns one chunk of 16 by 16 snow depths into vertices and indices, with one cell per column at
 * level 0 or 4 by 4 at level 1. Depths and noise become a grid of integer heights, footprints then
 * alter the grid, and top faces and walls are read from the result. The noise is keyed by world
 * cell coordinates, so the unpressed height of a cell across the chunk border can be recomputed
 * from its depth and level.
 */
#include <quarn_render/snow_mesh.hpp>

#include <algorithm>
#include <climits>
#include <cmath>

#include <quarn_core/expect.hpp>
#include <quarn_core/numeric.hpp>
#include <quarn_core/splitmix.hpp>

namespace quarn_render::snow_mesh {

namespace {

using quarn_core::mix64;

// Salts that separate the noise streams. In row 0 all three level 1 quotients are 0, so with a
// shared salt their hashes would be equal.
constexpr std::uint64_t S1 = 0x9e3779b97f4a7c15ull;
constexpr std::uint64_t S2 = 0x3c6ef372fe94f82aull;
constexpr std::uint64_t S3 = 0xdaa66d2c7ddf743full;
constexpr std::uint64_t S4 = 0x78dde6e5fd29f054ull;

// 16 columns of 4 cells at level 1. The grid arrays in build_chunk have this fixed size, so a
// finer level needs a larger value.
constexpr int kMaxCells = 64;

// Keeps the top 24 bits of the hash and divides by 2^24, which gives a value from 0 up to but not
// including 1.
double uniform(std::uint64_t v) { return static_cast<double>(mix64(v) >> 40) / 16777216.0; }

std::uint64_t bits(std::int64_t v) { return static_cast<std::uint64_t>(v); }

constexpr auto floor_div = quarn_core::floor_div<std::int64_t>;

std::uint16_t clamp_code(double value) {
    return static_cast<std::uint16_t>(std::clamp(value, 0.0, 65535.0));
}

// Thin snow is 2 to 4 codes (1/32 to 1/16 m) high, never lower.
std::uint16_t dust_code(double d) { return static_cast<std::uint16_t>(2 + std::round(2 * std::min(d, 1.0))); }

// Maps the 16-bit depth to units of 4 height codes: 4096 gives 1.0 and 65535 just under 16.
double sixteenths(std::uint16_t depth) { return depth / 65536.0 * 16.0; }

struct Level1Row {
    std::uint64_t h, i, j;
};

// Hashes a row at three scales: single cells and blocks of 3 and 6. Floor division keeps blocks
// equal in size across zero: rows -3 to -1 all give -1, where truncation would move two of them
// into block 0.
Level1Row level1_row(std::int64_t gz) {
    return {mix64(bits(gz) ^ S2), mix64(bits(floor_div(gz, 3)) ^ S4), mix64(bits(floor_div(gz, 6)) ^ S1)};
}

// Adds the noise fraction to the depth and rounds down, so a depth between two steps lands on
// either, cell by cell. Depth 10240 is 2.5 units: a fraction of 0.3 gives code 8, and 0.7 gives
// code 12.
std::uint16_t level1_from_noise(std::uint16_t depth, double q) {
    double d = sixteenths(depth);
    // q and d are never negative (and d is at most 16), so truncation is the floor here and the
    // clamp to 0..65535 never bites.
    double fraction = q - static_cast<double>(static_cast<std::int64_t>(q));
    auto a = static_cast<std::int64_t>(fraction + d);
    if (a == 0)
        return 0;
    if (a == 1)
        return dust_code(d);
    return clamp_code(4.0 * static_cast<double>(a));
}

// Single-cell form of the level 1 pass in build_chunk, used for neighbours. The weights and the
// grouping of the sum must match in both places, or rounding could give one cell two different
// heights.
std::uint16_t level1_code(std::uint16_t depth, std::int64_t gx, const Level1Row& row) {
    if (depth == 0)
        return 0;
    double q = 0.1 * uniform(bits(gx) ^ row.h) +
               (0.22 * uniform(bits(floor_div(gx, 3)) ^ row.i) + uniform(bits(floor_div(gx, 6)) ^ row.j));
    return level1_from_noise(depth, q);
}

std::uint16_t level0_code(std::uint16_t depth, std::int64_t gx, std::uint64_t row_w) {
    if (depth == 0)
        return 0;
    double d = sixteenths(depth);
    // Below one unit, the chance that a column is covered equals its depth: at 0.5 about half the
    // columns get code 3 and the rest stay bare. From 4096 up every column is covered.
    if (d < 1)
        return d > uniform(bits(gx) ^ row_w) ? dust_code(d) : 0;
    return clamp_code(std::round(depth / 65536.0 * 64.0));
}

struct Emitter {
    std::vector<SceneVertex>& vertices;
    std::vector<std::uint32_t>& indices;

    void quad(const std::array<std::array<float, 3>, 4>& p, std::array<float, 3> normal,
              const std::array<std::array<float, 2>, 4>& uv, std::uint32_t material) {
        // Taken before the four pushes, so the indices stay right when the caller's vectors
        // already hold geometry.
        auto b = static_cast<std::uint32_t>(vertices.size());
        for (int k = 0; k < 4; ++k)
            vertices.push_back(SceneVertex{p[k], normal, uv[k], 1.0f, material});
        std::array<float, 3> e1{p[1][0] - p[0][0], p[1][1] - p[0][1], p[1][2] - p[0][2]};
        std::array<float, 3> e2{p[2][0] - p[0][0], p[2][1] - p[0][1], p[2][2] - p[0][2]};
        std::array<float, 3> cross{e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
                                   e1[0] * e2[1] - e1[1] * e2[0]};
        // A negative value means the first triangle faces against the normal, so the winding is
        // swapped. Walls need this because their corners come in the same order for both
        // directions of an axis.
        float facing = normal[0] * cross[0] + normal[1] * cross[1] + normal[2] * cross[2];
        if (facing >= 0)
            indices.insert(indices.end(), {b, b + 1, b + 2, b, b + 2, b + 3});
        else
            indices.insert(indices.end(), {b, b + 2, b + 1, b, b + 3, b + 2});
    }
};

} // namespace

std::size_t SnowChunkKeyHash::operator()(const SnowChunkKey& key) const noexcept {
    std::uint64_t v = static_cast<std::uint32_t>(key.tile_x);
    v = mix64(v ^ (std::uint64_t{static_cast<std::uint32_t>(key.tile_z)} << 32));
    return static_cast<std::size_t>(mix64(v ^ static_cast<std::uint32_t>(key.level)));
}

// Appends to both vectors and leaves them untouched when all depths are zero. The lookup is called
// only for neighbour columns that lie outside the chunk or have zero depth in the input.
void build_chunk(const SnowChunkInput& input, const SnowNeighbourLookup& lookup,
                 std::vector<SceneVertex>& vertices, std::vector<std::uint32_t>& indices) {
    QUARN_EXPECT(input.level <= 1, "snow chunk level is 0 or 1");
    if (std::all_of(input.depth.begin(), input.depth.end(), [](std::uint16_t d) { return d == 0; }))
        return;

    const int level = input.level;
    const int s = 3 * level + 1;
    const int n = 16 * s;
    const float c = 0.25f / static_cast<float>(s);
    const float bx = static_cast<float>(16 * std::int64_t{input.chunk_x}) * 0.25f;
    const float bz = static_cast<float>(16 * std::int64_t{input.chunk_z}) * 0.25f;
    const float by = static_cast<float>(std::int64_t{input.ground_y} + 1) * 0.25f;
    const std::int64_t gx0 = 16 * std::int64_t{input.chunk_x} * s;
    const std::int64_t gz0 = 16 * std::int64_t{input.chunk_z} * s;
    const float e = level == 1 ? 16.0f : 0.0f;

    std::array<std::uint16_t, kMaxCells * kMaxCells> code{};
    std::array<std::uint8_t, kMaxCells * kMaxCells> flag{};
    std::array<std::uint8_t, kMaxCells * kMaxCells> taken{};
    auto cell = [n](int r, int k) { return r * n + k; };
    // s is 1 or 4: a shift instead of a division in the per-cell loops.
    const int shift = level == 1 ? 2 : 0;
    auto column_of = [shift](int r, int k) { return (r >> shift) * 16 + (k >> shift); };

    // 1. Height codes in 1/64 m above the ground.
    for (int r = 0; r < n; ++r) {
        std::int64_t gz = gz0 + r;
        if (level == 1) {
            Level1Row row = level1_row(gz);
            // The 3- and 6-cell noise is shared by runs of cells: hash each run once.
            std::int64_t run3 = INT64_MIN, run6 = INT64_MIN;
            double u3 = 0, u6 = 0;
            for (int k = 0; k < n; ++k) {
                std::uint16_t depth = input.depth[column_of(r, k)];
                if (depth == 0) {
                    code[cell(r, k)] = 0;
                    continue;
                }
                std::int64_t gx = gx0 + k;
                if (std::int64_t d3 = floor_div(gx, 3); d3 != run3) {
                    run3 = d3;
                    u3 = uniform(bits(d3) ^ row.i);
                }
                if (std::int64_t d6 = floor_div(gx, 6); d6 != run6) {
                    run6 = d6;
                    u6 = uniform(bits(d6) ^ row.j);
                }
                double q = 0.1 * uniform(bits(gx) ^ row.h) + (0.22 * u3 + u6);
                code[cell(r, k)] = level1_from_noise(depth, q);
            }
        } else {
            std::uint64_t w = mix64(bits(gz) ^ S3);
            for (int k = 0; k < n; ++k)
                code[cell(r, k)] = level0_code(input.depth[column_of(r, k)], gx0 + k, w);
        }
    }

    // 2. Footprints press the fine surface down and raise a rim around them.
    if (level == 1) {
        for (const SnowFootprint& foot : input.footprints) {
            float sn = std::sin(foot.heading);
            float cs = std::cos(foot.heading);
            // fmax returns the other operand when one is NaN, so a NaN strength becomes 0 and
            // leaves the heights alone.
            float q = std::fmin(std::fmax(foot.strength, 0.0f), 1.0f);
            // The 0.27 box must cover the print and its rim, which reach at most 0.11 + 0.08 +
            // 0.07 = 0.26 from the centre. A print that misses the chunk gives an empty range.
            auto first = [&](float centre, float base) {
                return std::max<std::int64_t>(
                    0, quarn_core::saturating_cast<std::int64_t>(std::floor((centre - 0.27f - base) / c)));
            };
            auto last = [&](float centre, float base) {
                return std::min<std::int64_t>(
                    n, quarn_core::saturating_cast<std::int64_t>(std::ceil((centre + 0.27f - base) / c)));
            };
            std::int64_t r0 = first(foot.z, bz), r1 = last(foot.z, bz);
            std::int64_t k0 = first(foot.x, bx), k1 = last(foot.x, bx);
            for (std::int64_t r = r0; r < r1; ++r) {
                for (std::int64_t k = k0; k < k1; ++k) {
                    float dx = (static_cast<float>(k) + 0.5f) * c + bx - foot.x;
                    float dz = (static_cast<float>(r) + 0.5f) * c + bz - foot.z;
                    // Rotates the offset into the print's frame: u runs along the heading and v
                    // across it. Heading 0 points to -z.
                    float u = sn * dx - cs * dz;
                    float v = cs * dx + sn * dz;
                    // The print is a capsule whose radius grows from 0.058 at u = -0.125 to 0.08
                    // at u = 0.11. For u = 0.2 and v = 0, t is 1, along is 0.09 and distance is
                    // 0.01, so the cell is on the rim.
                    float t = std::clamp((u + 0.125f) / 0.235f, 0.0f, 1.0f);
                    float radius = 0.058f + 0.022f * t;
                    float along = u - (0.235f * t - 0.125f);
                    float distance = std::sqrt(along * along + v * v) - radius;
                    auto& value = code[cell(static_cast<int>(r), static_cast<int>(k))];
                    if (!(distance <= 0.07f) || value == 0)
                        continue;
                    if (distance <= 0.0f) {
                        // Full strength presses deep snow to code 4 and thin snow to about half:
                        // 20 becomes 4 at strength 1 and 12 at 0.5. The result must stay above 0,
                        // because code 0 means no snow and would open a hole.
                        int keep = value > 7 ? 4 : std::max(value / 2, 1);
                        int lowered = value - static_cast<int>(std::round(static_cast<float>(value - keep) * q));
                        value = static_cast<std::uint16_t>(lowered == 0 ? 1 : lowered);
                        if (q > 0.25f)
                            flag[cell(static_cast<int>(r), static_cast<int>(k))] = 1;
                    } else if (q > 0.25f && value >= 8) {
                        value = static_cast<std::uint16_t>(std::min(value + 4, 36));
                    }
                }
            }
        }
    }

    Emitter out{vertices, indices};

    // 3. Top faces, merged greedily into rectangles of one code and flag.
    for (int r = 0; r < n; ++r) {
        for (int k = 0; k < n; ++k) {
            int at = cell(r, k);
            if (taken[at] || code[at] == 0)
                continue;
            // The flag must match as well as the code, since it selects the material of the whole
            // quad.
            auto same = [&](int other) {
                return !taken[other] && code[other] == code[at] && flag[other] == flag[at];
            };
            int w = 1;
            while (k + w < n && same(cell(r, k + w)))
                ++w;
            int h = 1;
            while (r + h < n) {
                bool fits = true;
                for (int i = 0; i < w && fits; ++i)
                    fits = same(cell(r + h, k + i));
                if (!fits)
                    break;
                ++h;
            }
            for (int dr = 0; dr < h; ++dr)
                for (int i = 0; i < w; ++i)
                    taken[cell(r + dr, k + i)] = 1;
            float y = by + static_cast<float>(code[at]) / 64.0f;
            float x0 = bx + static_cast<float>(k) * c, x1 = bx + static_cast<float>(k + w) * c;
            float z0 = bz + static_cast<float>(r) * c, z1 = bz + static_cast<float>(r + h) * c;
            out.quad({{{x0, y, z0}, {x0, y, z1}, {x1, y, z1}, {x1, y, z0}}}, {0, 1, 0},
                     {{{e * x0, e * z0}, {e * x0, e * z1}, {e * x1, e * z1}, {e * x1, e * z0}}},
                     SNOW_BASE + flag[at]);
        }
    }

    // 4. Walls where a cell's snow stands above its neighbour's snow or open ground.
    std::array<std::uint32_t, kChunkColumns * 4> answers{};
    // Marks which lookup answers are already stored, per column and side. At level 1 the four
    // cells on a column's edge face the same neighbour column, so one call serves them all.
    std::array<std::uint8_t, kChunkColumns * 4> asked{};
    struct Wall {
        bool exists = false;
        std::uint16_t top = 0, bottom = 0;
        std::uint8_t flag = 0;
        bool operator==(const Wall&) const = default;
    };
    // Rebuilds a neighbour's height from its packed answer: depth in the high 16 bits, level in
    // the second byte. A level 0 chunk samples just one cell near the middle of a level 1 column,
    // so column 5 gives cell 22.
    auto neighbour_code = [&](std::uint32_t answer, std::int64_t ngx, std::int64_t ngz) -> std::uint16_t {
        auto depth = static_cast<std::uint16_t>(answer >> 16);
        auto their_level = static_cast<std::uint8_t>((answer >> 8) & 0xFF);
        std::int64_t col_x = floor_div(ngx, s), col_z = floor_div(ngz, s);
        if (their_level == 1) {
            std::int64_t fx = level == 1 ? ngx : 4 * col_x + 2;
            std::int64_t fz = level == 1 ? ngz : 4 * col_z + 2;
            return level1_code(depth, fx, level1_row(fz));
        }
        return level0_code(depth, col_x, mix64(bits(col_z) ^ S3));
    };
    const int step_x[4] = {1, -1, 0, 0};
    const int step_z[4] = {0, 0, 1, -1};
    const std::array<float, 3> normals[4] = {{1, 0, 0}, {-1, 0, 0}, {0, 0, 1}, {0, 0, -1}};
    for (int side = 0; side < 4; ++side) {
        const bool x_side = side < 2;
        for (int i = 0; i < n; ++i) {
            auto wall_at = [&](int j) -> Wall {
                int k = x_side ? i : j;
                int r = x_side ? j : i;
                std::uint16_t t = code[cell(r, k)];
                if (t == 0)
                    return {};
                int nk = k + step_x[side], nr = r + step_z[side];
                bool inside = nk >= 0 && nk < n && nr >= 0 && nr < n;
                // Snowy columns inside the chunk are read from the grid, which includes
                // footprints. The code there may still be 0, and the wall then reaches the ground.
                if (inside && input.depth[column_of(nr, nk)] != 0) {
                    std::uint16_t b = code[cell(nr, nk)];
                    // Only the higher cell of a pair makes the wall, so equal heights give none.
                    // It takes the lower cell's flag, so the sides of a print match its floor.
                    if (t > b)
                        return {true, t, b, flag[cell(nr, nk)]};
                    return {};
                }
                std::int64_t ngx = gx0 + nk, ngz = gz0 + nr;
                std::size_t slot = static_cast<std::size_t>(column_of(r, k)) * 4 + side;
                if (!asked[slot]) {
                    answers[slot] = lookup(floor_div(ngx, s), floor_div(ngz, s), input.ground_y);
                    asked[slot] = 1;
                }
                std::uint32_t answer = answers[slot];
                // The low byte picks the case: 1 drops the wall to the ground, 2 stops it at the
                // neighbour's snow, and other values give no wall.
                switch (answer & 0xFF) {
                case 1:
                    return {true, t, 0, 0};
                case 2: {
                    std::uint16_t b = neighbour_code(answer, ngx, ngz);
                    if (t > b)
                        return {true, t, b, 0};
                    return {};
                }
                default:
                    return {};
                }
            };
            auto emit = [&](const Wall& wall, int j0, int j1) {
                float plane = (side == 0 || side == 2) ? static_cast<float>(i + 1) * c : static_cast<float>(i) * c;
                float yb = by + static_cast<float>(wall.bottom) / 64.0f;
                float yt = by + static_cast<float>(wall.top) / 64.0f;
                float start = static_cast<float>(j0) * c, end = static_cast<float>(j1) * c;
                std::array<std::array<float, 3>, 4> p;
                if (x_side) {
                    float x = bx + plane;
                    p = {{{x, yb, bz + start}, {x, yt, bz + start}, {x, yt, bz + end}, {x, yb, bz + end}}};
                } else {
                    float z = bz + plane;
                    p = {{{bx + start, yb, z}, {bx + start, yt, z}, {bx + end, yt, z}, {bx + end, yb, z}}};
                }
                std::array<std::array<float, 2>, 4> uv;
                // The sum x + z serves both wall directions: one of the two is constant on a wall,
                // so the sum advances along its length.
                for (int q = 0; q < 4; ++q)
                    uv[q] = {e * (p[q][0] + p[q][2]), e * p[q][1]};
                out.quad(p, normals[side], uv, SNOW_BASE + wall.flag);
            };
            Wall run;
            int run_start = 0;
            for (int j = 0; j < n; ++j) {
                Wall wall = wall_at(j);
                if (run.exists && !(wall == run)) {
                    emit(run, run_start, j);
                    run = {};
                }
                if (wall.exists && !run.exists) {
                    run = wall;
                    run_start = j;
                }
            }
            // A run that reaches the chunk edge has no following cell to close it, so it is
            // emitted here.
            if (run.exists)
                emit(run, run_start, n);
        }
    }
}

} // namespace quarn_render::snow_mesh
