/*
 * Supplies the shapes, colours and texts of items that are held or lie in the world. Shapes are
 * lists of axis-aligned boxes in metres with y up and the ground at y = 0. lay_flat makes them
 * from voxel runs, placeholder_model has fixed ones, and assemble_fire_pit combines finished stone
 * and stick shapes. The flames are computed afresh from fuel, time and seed without stored state,
 * so equal arguments give equal boxes. Their tints are offsets into flame_colours, counted from
 * the index at which the caller placed that list.
 */
#include <brimlet/pack_view/pack_view.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>

#include <fmt/format.h>

#include <brimlet/item_ids.hpp>
#include <quarn_core/expect.hpp>
#include <quarn_core/f32_math.hpp>

namespace brimlet::pack_view {
namespace {

namespace f32 = quarn_core::f32;
constexpr float kTwoPi = 2.0f * std::numbers::pi_v<float>;

// The order matters, because fire_pit_flames picks colours by position: 0 for the core, 1 to 3 for
// the tongues and their tips, 4 for the small rising cubes, and 5 and 6 for the slower ones above.
// The first number is the material and agrees with the one passed to box for that position.
constexpr std::array<MaterialColour, 7> kFlameColours{{
    {200, 255, 244, 190},
    {200, 255, 205, 80},
    {200, 255, 135, 30},
    {200, 225, 60, 15},
    {200, 255, 95, 25},
    {1, 70, 68, 66},
    {1, 105, 103, 100},
}};

// The centre is the middle of the box and the size its full edge lengths, so a box resting on the
// ground has a centre height of half its height.
ItemVoxel box(std::array<float, 3> center, std::array<float, 3> size, std::uint32_t material,
              std::optional<std::uint16_t> tint = std::nullopt) {
    return ItemVoxel{center, size, material, tint};
}

// Keeps the sign of x: 2.75 gives 0.75, but -2.75 gives -0.75. The rising cubes below need a time
// of zero or more to stay within 0 to 1.
float frac(float x) { return x - std::trunc(x); }

} // namespace

std::optional<std::uint16_t> tool_for_item(std::uint16_t item) {
    if (item == brimlet::item_ids::kShovel)
        return brimlet::item_ids::kShovelTool;
    if (item == brimlet::item_ids::kAxe)
        return brimlet::item_ids::kAxeTool;
    return std::nullopt;
}

HeldItemPanel held_item_panel(std::uint16_t item, std::optional<std::int32_t> heading_tenths) {
    switch (item) {
    case brimlet::item_ids::kFirePit: return {HeldItemPanel::FirePit{}};
    case brimlet::item_ids::kCompass: return {HeldItemPanel::Compass{}};
    case brimlet::item_ids::kNote: return {HeldItemPanel::Note{note_text(heading_tenths)}};
    default: return {HeldItemPanel::None{}};
    }
}

// Writes the bearing, given in tenths of a degree, as three digits from 000 to 359. A missing
// heading or the smallest 32-bit value gives the text without a number.
std::string note_text(std::optional<std::int32_t> heading_tenths) {
    if (!heading_tenths || *heading_tenths == std::numeric_limits<std::int32_t>::min())
        return "The tower is to the north.\nThe compass always points north.";
    // fmod keeps the sign of its first operand, so -50 tenths becomes -5 and needs the turn added
    // below to read 355.
    float d = std::fmod(static_cast<float>(*heading_tenths) / 10.0f, 360.0f);
    if (d < 0.0f)
        d += 360.0f;
    const float rounded = std::round(d);
    // Saturating: the wrapped value is already in range, but the cast must never be undefined.
    const std::uint32_t whole = rounded >= 4294967295.0f ? 4294967295u
                                : rounded <= 0.0f       ? 0u
                                                        : static_cast<std::uint32_t>(rounded);
    // Rounding can reach a full turn again: 3596 tenths is 359.6, rounds to 360 and must read 000.
    const std::uint32_t degrees = whole % 360u;
    return fmt::format("The tower is at {0:03} degrees\nfrom the cabin.\nThe compass always points north.\n"
                       "Keep the tower at {0:03} and walk.",
                       degrees);
}

std::span<const MaterialColour> flame_colours() { return kFlameColours; }

std::vector<ItemVoxel> placeholder_model(std::uint16_t item) {
    switch (item) {
    case brimlet::item_ids::kLog: return {box({0, 0.12f, 0}, {0.9f, 0.24f, 0.24f}, 3)};
    case brimlet::item_ids::kStone: return {box({0, 0.08f, 0}, {0.2f, 0.16f, 0.18f}, 1)};
    case brimlet::item_ids::kStick: return {box({0, 0.02f, 0}, {0.5f, 0.04f, 0.04f}, 3)};
    case brimlet::item_ids::kShovel:
        return {box({0, 0.03f, 0}, {0.8f, 0.05f, 0.05f}, 3), box({-0.42f, 0.03f, 0}, {0.05f, 0.05f, 0.14f}, 3),
                box({0.51f, 0.02f, 0}, {0.22f, 0.03f, 0.2f}, 211)};
    case brimlet::item_ids::kAxe:
        return {box({0, 0.03f, 0}, {0.6f, 0.05f, 0.05f}, 3), box({0.27f, 0.04f, 0.05f}, {0.1f, 0.07f, 0.18f}, 211)};
    case brimlet::item_ids::kCompass:
        // The compass boxes are stacked: the case ends at 0.04, the face reaches from there to
        // 0.05, and the last box starts at 0.049 so that it sits slightly in the face.
        return {box({0, 0.02f, 0}, {0.12f, 0.04f, 0.12f}, 216), box({0, 0.045f, 0}, {0.09f, 0.01f, 0.09f}, 217),
                box({0, 0.052f, 0.015f}, {0.015f, 0.006f, 0.05f}, 200)};
    case brimlet::item_ids::kNote: return {box({0, 0.005f, 0}, {0.2f, 0.01f, 0.28f}, 217)};
    default: return {};
    }
}

// Metres per voxel cell.
float item_scale(std::uint16_t item) {
    if (item == brimlet::item_ids::kCompass)
        return 0.015625f;
    if (item == brimlet::item_ids::kNote)
        return 0.0375f;
    return 0.0625f;
}

// Turns the runs so that their shortest extent is vertical, centres them on x and z, and sets the
// lowest side at y = 0. Each run becomes one box, in the order given.
std::vector<ItemVoxel> lay_flat(std::span<const ItemRun> runs, float scale) {
    // The bounds start from the first run, which must therefore exist.
    QUARN_EXPECT(!runs.empty(), "an item model has runs");
    std::int64_t lo[3] = {runs[0].x, runs[0].y, runs[0].z};
    std::int64_t hi[3] = {lo[0], lo[1], lo[2]};
    for (const auto& r : runs) {
        lo[0] = std::min<std::int64_t>(lo[0], r.x);
        lo[1] = std::min<std::int64_t>(lo[1], r.y);
        lo[2] = std::min<std::int64_t>(lo[2], r.z);
        // Widened before the addition, so a start close to the limit of its type cannot overflow.
        // The upper bounds are exclusive: a run at x = 2 with length 3 ends at 5.
        hi[0] = std::max<std::int64_t>(hi[0], std::int64_t{r.x} + r.length);
        hi[1] = std::max<std::int64_t>(hi[1], std::int64_t{r.y} + 1);
        hi[2] = std::max<std::int64_t>(hi[2], std::int64_t{r.z} + 1);
    }
    const float ex = static_cast<float>(hi[0] - lo[0]);
    const float ey = static_cast<float>(hi[1] - lo[1]);
    const float ez = static_cast<float>(hi[2] - lo[2]);
    enum class Turn { None, ZUp, XUp };
    Turn turn = Turn::XUp;
    float vertical = ex;
    // On a tie the model stays as authored if y is among the shortest, and otherwise x is chosen
    // over z. Extents of 3, 8 and 2 make z vertical; 4, 4 and 9 need no turn.
    if (ey <= ex && ey <= ez) {
        turn = Turn::None;
        vertical = ey;
    } else if (ez < ex) {
        turn = Turn::ZUp;
        vertical = ez;
    }
    const float t = vertical / 2.0f;
    std::vector<ItemVoxel> out;
    out.reserve(runs.size());
    for (const auto& r : runs) {
        const float len = static_cast<float>(r.length);
        // Distance from the middle of the bounds to the middle of the run. In bounds 10 cells
        // wide, a run of 4 at the low edge gives 0 + 2 - 5 = -3.
        const float cx = static_cast<float>(r.x - lo[0]) + len / 2.0f - ex / 2.0f;
        const float cy = static_cast<float>(r.y - lo[1]) + 0.5f - ey / 2.0f;
        const float cz = static_cast<float>(r.z - lo[2]) + 0.5f - ez / 2.0f;
        ItemVoxel v;
        switch (turn) {
        case Turn::None:
            v.center = {scale * cx, scale * (cy + t), scale * cz};
            v.size = {scale * len, scale, scale};
            break;
        case Turn::ZUp:
            // The minus sign keeps this a quarter turn about x; without it the model would be
            // mirrored. Adding t lifts the lowest side to zero.
            v.center = {scale * cx, scale * (cz + t), scale * -cy};
            v.size = {scale * len, scale, scale};
            break;
        case Turn::XUp:
            // A quarter turn about z, again with the sign that avoids a mirror image. Runs extend
            // along x, so their length becomes the height here.
            v.center = {scale * -cy, scale * (cx + t), scale * cz};
            v.size = {scale, scale * len, scale};
            break;
        }
        v.material = r.material;
        v.tint = r.tint;
        out.push_back(v);
    }
    return out;
}

// Expects models that already rest on the ground, as lay_flat leaves them. The result holds six
// copies of the stone and three of the stick.
std::vector<ItemVoxel> assemble_fire_pit(std::span<const ItemVoxel> stone, std::span<const ItemVoxel> stick) {
    std::vector<ItemVoxel> out;
    out.reserve(6 * stone.size() + 3 * stick.size());
    for (int k = 0; k < 6; ++k) {
        // Stones stand 60 degrees apart at 0.34 m from the middle. They are moved but not turned,
        // so k = 1 shifts each cell by about (0.17, 0.29).
        const float theta = static_cast<float>(k) / 6.0f * kTwoPi;
        const float dx = 0.34f * f32::cos(theta);
        const float dz = 0.34f * f32::sin(theta);
        for (auto v : stone) {
            v.center[0] += dx;
            v.center[2] += dz;
            out.push_back(v);
        }
    }
    for (const float dz : {-0.06f, 0.06f})
        for (auto v : stick) {
            v.center[2] += dz;
            out.push_back(v);
        }
    // The third stick lies across the other two.
    for (auto v : stick) {
        // Exchanging x and z in both centre and size lays the stick along the other axis while its
        // boxes stay axis-aligned.
        std::swap(v.center[0], v.center[2]);
        std::swap(v.size[0], v.size[2]);
        // Each cell rises by its own height. The placeholder stick, 0.04 high, then rests at 0.04,
        // on top of the other two.
        v.center[1] += v.size[1];
        out.push_back(v);
    }
    return out;
}

std::vector<ItemVoxel> world_item_instances(std::uint16_t item, float fuel, float seconds, std::uint64_t seed,
                                            std::uint16_t flame_palette) {
    // Written as a negated comparison so that a fuel that is not a number also gives no flames.
    if (item != brimlet::item_ids::kFirePit || !(fuel > 0.0f))
        return {};
    return fire_pit_flames(fuel, seconds, seed, flame_palette);
}

// Builds 13 boxes: one core, three tongues with a tip each, three small rising cubes and three
// slower ones.
std::vector<ItemVoxel> fire_pit_flames(float fuel, float t, std::uint64_t seed, std::uint16_t flame_palette) {
    const std::uint64_t mixed = seed * 0x9E3779B97F4A7C15ull;
    // The top 24 bits of the mixed seed become a fraction from 0 up to but not including 1, which
    // a float holds exactly, and then an angle. It shifts the motion so that fires with different
    // seeds need not flicker together.
    const float phi = static_cast<float>(mixed >> 40) * 0x1.0p-24f * kTwoPi;
    // Size grows from 0.6 at nearly no fuel to 1 at 600, where it stays; 300 gives 0.8.
    const float s = 0.6f + 0.4f * std::min(fuel / 600.0f, 1.0f);
    const auto c = flame_palette;
    const auto tint = [c](int offset) { return static_cast<std::uint16_t>(c + offset); };
    std::vector<ItemVoxel> out;
    out.reserve(13);

    // Two sines of unlike speed add up to between -2 and 2, so the result stays within 0 and 1.
    // The tongues and tips use the same form.
    const float k0 = 0.5f + 0.25f * (f32::sin(9.0f * t + phi) + f32::sin(1.7f * phi + 20.7f * t));
    const float core_h = 0.16f * s * (0.8f + 0.4f * k0);
    out.push_back(box({0, 0.08f + core_h / 2.0f, 0}, {0.2f * s, core_h, 0.2f * s}, 200, tint(0)));
    // The tongues start at two fifths of the core's height, inside it, so no gap opens as the core
    // shrinks and grows.
    const float b0 = 0.08f + 0.4f * core_h;

    for (int j = 0; j < 3; ++j) {
        const float fj = static_cast<float>(j);
        const float a = fj * kTwoPi / 3.0f + phi;
        const float m = (1.7f * fj + 7.0f) * t;
        const float k = 0.5f + 0.25f * (f32::sin(m + a) + f32::sin(1.7f * a + 2.3f * m));
        const float h = (0.14f + 0.16f * k) * s;
        const float ox = 0.055f * s * f32::cos(a);
        const float oz = 0.055f * s * f32::sin(a);
        out.push_back(box({ox, b0 + h / 2.0f, oz}, {0.1f * s, h, 0.1f * s}, 200, tint(k > 0.5f ? 1 : 2)));
        const float m2 = (fj + 13.0f) * t;
        const float k2 = 0.5f + 0.25f * (f32::sin(m2 + a + 1.0f) + f32::sin(1.7f * (a + 1.0f) + 2.3f * m2));
        const float g = (0.05f + 0.07f * k2) * s;
        // The tip's lower side is at b0 + h, the top of its tongue, so it follows the tongue's
        // changing height while swaying along x.
        out.push_back(box({ox + 0.012f * f32::sin(a + 5.0f * t), b0 + h + g / 2.0f, oz}, {0.055f * s, g, 0.055f * s},
                          200, tint(k2 > 0.45f ? 2 : 3)));
    }
    for (int j = 0; j < 3; ++j) {
        const float fj = static_cast<float>(j);
        // Runs from 0 to 1 and starts over, with periods of 1.5, 1.95 and 2.4 seconds. The edge
        // shrinks to nothing as f nears 1, which hides the jump back to the bottom.
        const float f = frac(0.33f * fj + t / (1.5f + 0.45f * fj) + 0.37f * phi);
        const float b = 2.1f * fj + phi;
        const float edge = 0.035f * s * (1.0f - f);
        out.push_back(box({0.05f * f32::cos(b) + 0.12f * f * f32::sin(3.0f * f + b), 0.3f + 0.9f * f,
                           0.05f * f32::sin(b) + 0.12f * f * f32::cos(2.0f * f + 1.3f * b)},
                          {edge, edge, edge}, 200, tint(4)));
    }
    for (int j = 0; j < 3; ++j) {
        const float fj = static_cast<float>(j);
        const float v = frac(t / (3.2f + 0.6f * fj) + 0.21f * phi + fj / 3.0f);
        const float e = 2.3f * fj + 1.9f * phi;
        // The cube first swells and then vanishes: at full size the edge is 0.05 at v = 0, 0.075
        // at v = 0.5 and 0 at v = 1, where the next rise begins.
        const float edge = s * (0.05f + 0.1f * v) * (1.0f - v * v);
        out.push_back(box({0.04f * f32::sin(2.0f * t + e) + 0.2f * v * f32::cos(e), 0.45f + 1.3f * v,
                           0.2f * v * f32::sin(e)},
                          {edge, edge, edge}, 1, tint(5 + j % 2)));
    }
    return out;
}

} // namespace brimlet::pack_view
