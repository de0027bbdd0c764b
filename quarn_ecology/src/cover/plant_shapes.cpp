/*
 * Builds the boxes of a single plant from its form number, size, colours and hash.
 * cover_plant_visual picks one builder by form, and the builder appends boxes around the base
 * point straight to the caller's list. The scattered details come from mixing the plant's hash
 * with a part number, so the same arguments give the same boxes in the same order. Most builders
 * draw fewer parts when far is set, and tilted parts get their position from Stalk.
 */
#include <quarn_ecology/cover/plant_shapes.hpp>

#include <algorithm>
#include <bit>
#include <cmath>
#include <span>

#include <quarn_core/f32_math.hpp>
#include <quarn_core/splitmix.hpp>

namespace quarn_ecology::cover {

namespace {

using quarn_core::mix64;
namespace f32 = quarn_core::f32;

/// The fixed colour of stems, twigs and unlit heads.
constexpr std::uint8_t kStemColour = 7;

/// (v mod m) / m in single precision.
float fraction(std::uint64_t v, std::uint64_t m) { return static_cast<float>(v % m) / static_cast<float>(m); }

/// ((v mod 628) / 628) * 2 pi: a full turn from a hash.
float turn_of(std::uint64_t v) { return fraction(v, 628) * kPlantTurn; }

/// ((v mod 628) / 628) * 10: the shrub, berry and reed yaw spans ten radians, past a full turn.
float ten_radians_of(std::uint64_t v) { return fraction(v, 628) * 10.0f; }

// Seasons 0 and 1 carry flowers, berries and coloured heads.
bool blooming(std::uint8_t season) { return season <= 1; }

// Appends to the caller's list without any limit, so callers must stop starting plants in time. It
// holds a reference and must not outlive that list.
class ShapeWriter {
public:
    ShapeWriter(std::vector<PlantCube>& out, std::array<float, 3> base) : m_out(out), m_p(base) {}

    float px() const { return m_p[0]; }
    float py() const { return m_p[1]; }
    float pz() const { return m_p[2]; }
    std::array<float, 3> base() const { return m_p; }

    // Boxes written this way stand upright, with tilt 0; tilted ones go through push.
    void box(std::array<float, 3> centre, std::array<float, 3> size, float yaw, std::uint8_t colour) {
        m_out.push_back(PlantCube{centre, size, yaw, 0.0f, colour});
    }
    void push(const PlantCube& cube) { m_out.push_back(cube); }

private:
    std::vector<PlantCube>& m_out;
    std::array<float, 3> m_p;
};

/// The spoke angles of a rosette of n spokes with their cosines and sines, worked out once: the
/// trigonometry was half the time of a nine-spoked plant.
struct SpokeAngles {
    // Room for nine spokes, the largest count used; entries past n stay zero.
    std::array<float, 9> theta{}, cos{}, sin{};

    explicit SpokeAngles(int n) {
        for (int i = 0; i < n; ++i) {
            const auto k = static_cast<std::size_t>(i);
            theta[k] = static_cast<float>(i) * kPlantTurn / static_cast<float>(n);
            cos[k] = f32::cos(theta[k]);
            sin[k] = f32::sin(theta[k]);
        }
    }
};

// Any count other than 4 or 6 gets the nine-spoke table, so a new count needs its own entry here.
// The tables are built on first use and shared afterwards.
const SpokeAngles& spoke_angles(int n) {
    static const SpokeAngles four(4), six(6), nine(9);
    return n == 4 ? four : n == 6 ? six : nine;
}

// Each spoke is five boxes: a post at the base, an arm and three leaves, so 30 boxes for six
// spokes and 45 for nine. No hash is involved: plants of equal form, size, colour and detail look
// alike.
void spoked_rosette(ShapeWriter& w, std::uint8_t form, float s, std::uint8_t c, bool far) {
    // Form 13 keeps its nine spokes even when far.
    const int n = form == 13 ? 9 : (far ? 4 : 6);
    const SpokeAngles& angles = spoke_angles(n);
    for (int i = 0; i < n; ++i) {
        const auto k = static_cast<std::size_t>(i);
        const float theta = angles.theta[k], ct = angles.cos[k], st = angles.sin[k];
        float hs = 0.3f * s;
        float arm = 0.65f * s;
        std::uint8_t stem = c;
        if (form == 11) {
            arm = 0.75f * s;
        } else if (form == 13) {
            // Neighbouring spokes take three heights in turn: 0.3, 0.53 and 0.76 of the size.
            hs = (0.3f + 0.23f * static_cast<float>(i % 3)) * s;
            arm = 0.4f * s;
            stem = kStemColour;
        }
        w.box({w.px(), w.py() + hs / 2.0f, w.pz()}, {0.02f, hs, 0.02f}, theta, stem);
        // A yaw turns the box's x axis to (cos, -sin) in x and z, as in Stalk, so the arm needs
        // -theta to lie along (ct, st).
        w.box({w.px() + 0.5f * arm * ct, w.py() + hs, w.pz() + 0.5f * arm * st}, {arm, 0.02f, 0.02f}, -theta, stem);
        for (int j = 1; j <= 3; ++j) {
            const float r = static_cast<float>(j) * arm / 3.0f;
            // Form 8 is tiered: the innermost leaf sits 0.24 of the size above the arm and is 0.39
            // m wide, the outermost lies on the arm and is 0.13 m wide.
            if (form == 8)
                w.box({w.px() + r * ct, w.py() + hs + static_cast<float>(3 - j) * 0.12f * s, w.pz() + r * st},
                      {static_cast<float>(4 - j) * 0.13f, 0.025f, 0.1f}, theta, c);
            else
                w.box({w.px() + r * ct, w.py() + hs, w.pz() + r * st}, {0.1f, 0.04f, 0.12f}, theta, c);
        }
    }
}

void leaning_blades(ShapeWriter& w, float s, std::uint8_t c, std::uint8_t a, std::uint64_t h, bool far) {
    const std::uint64_t n = far ? 2 : 5;
    for (std::uint64_t k = 0; k < n; ++k) {
        // The hash does not depend on far, so a far plant shows the first two of its five near
        // blades in the same places.
        const std::uint64_t g = mix64(k ^ h);
        // Different shifts of g give length, yaw and tilt, so they vary apart from each other. The
        // length runs from 0.75 to 1.24 of the size.
        const float len = (fraction(g >> 17, 50) * 0.5f + 0.75f) * s;
        const float yaw = turn_of(g >> 33);
        const float tilt = fraction(g >> 25, 30) * 0.12f + 0.03f;
        const Stalk blade{{w.px() + plant_jitter(g, 0.24f), w.py(), w.pz() + plant_jitter9(g, 0.24f)},
                          len, 0.05f, 0.03f, yaw, tilt};
        w.push(blade.cube(c));
        // Never drawn: it shares the blade's base and lean, and only its tip is used, to set the
        // head at 85 % of the blade.
        const Stalk head_reach{blade.base, 0.85f * len, 0.0f, 0.0f, yaw, tilt};
        w.box(head_reach.tip(), {0.07f, 0.07f, 0.07f}, yaw, a);
    }
}

void stem_with_leaves(ShapeWriter& w, float s, std::uint8_t c, std::uint8_t a, std::uint64_t h, bool far) {
    w.box({w.px(), w.py() + 0.2f * s, w.pz()}, {0.08f, 0.4f * s, 0.08f}, 0.0f, c);
    const std::uint64_t n = far ? 4 : 7;
    for (std::uint64_t k = 0; k < n; ++k) {
        const std::uint64_t g = mix64((k + 40) ^ h);
        // Leaves are spread evenly over the turn by n, so the four far leaves stand at other
        // angles than the seven near ones. The hash varies only tilt and length.
        const float yaw = static_cast<float>(k) * kPlantTurn / static_cast<float>(n);
        const float tilt = fraction(g, 40) * 0.35f + 0.45f;
        const float len = (fraction(g >> 11, 40) * 0.4f + 0.55f) * s;
        const Stalk leaf{{w.px(), w.py() + 0.25f * s, w.pz()}, len, 0.055f, 0.055f, yaw, tilt};
        w.push(leaf.cube(c));
        w.box(leaf.tip(), {0.08f, 0.05f, 0.08f}, yaw, a);
    }
}

void fan(ShapeWriter& w, float s, std::uint8_t c, std::uint8_t a, std::uint64_t h, bool far) {
    const float yaw = turn_of(h);
    const int n = far ? 5 : 9;
    // Both counts are odd, so j runs evenly around an upright middle blade: -4 to 4 for nine, -2
    // to 2 for five. With nine, the outer lean is 4 * 1.7 / 9, about 0.76 radians, and the outer
    // blades are slightly shorter.
    for (int j = -(n >> 1); j < -(n >> 1) + n; ++j) {
        const float lean = static_cast<float>(j) * 1.7f / static_cast<float>(n);
        const float len = (0.9f - 0.12f * std::abs(lean) / 0.85f) * s;
        w.push(Stalk{w.base(), len, 0.035f, 0.012f, yaw, lean}.cube(c));
    }
    w.box({w.px(), w.py() + 0.85f * s, w.pz()}, {1.1f * s, 0.02f, 0.02f}, yaw + 1.5707964f, a);
}

void stack_of_four(ShapeWriter& w, float s, std::uint8_t c, std::uint8_t a, std::uint64_t h) {
    // The sizes below hold for s = 0.3. Heights grow with q but widths with its root: at s = 1.2
    // the stack is four times as tall and twice as wide. The thin cap keeps its 0.03 thickness.
    const float q = s / 0.3f;
    const float r = f32::sqrt(q);
    const float yaw = turn_of(h);
    w.box({w.px(), w.py() + 0.06f * q, w.pz()}, {0.16f * r, 0.12f * q, 0.16f * r}, yaw, c);
    w.box({w.px(), w.py() + 0.19f * q, w.pz()}, {0.21f * r, 0.15f * q, 0.21f * r}, yaw, c);
    w.box({w.px(), w.py() + 0.31f * q, w.pz()}, {0.18f * r, 0.1f * q, 0.18f * r}, yaw, c);
    w.box({w.px(), w.py() + 0.37f * q, w.pz()}, {0.14f * r, 0.03f, 0.14f * r}, 0.0f, a);
}

/// The shrub's flowers and the bush's berries: small accent boxes scattered over the top.
void accent_dots(ShapeWriter& w, float s, std::uint8_t a, std::uint64_t h, std::uint64_t n, float spread,
                 bool berries) {
    for (std::uint64_t k = 0; k < n; ++k) {
        // The constant sets these draws apart from those of the stems, leaves and rings, so dots
        // do not line up with them.
        const std::uint64_t g = mix64((k * 512) ^ h ^ 0xf10);
        const float yaw = ten_radians_of(g);
        // Distance from the axis, at most spread times the size. Flowers then lie flat at 0.95 of
        // the size, while berries spread from 0.55 to 0.85 of it.
        const float rho = fraction(g >> 12, 100) * spread * s;
        const float cy = f32::cos(yaw), sy = f32::sin(yaw);
        if (berries)
            w.box({w.px() + rho * cy, w.py() + s * (fraction(g >> 20, 100) * 0.3f + 0.55f), w.pz() + rho * sy},
                  {0.06f, 0.042f, 0.06f}, yaw, a);
        else
            w.box({w.px() + rho * cy, w.py() + 0.95f * s, w.pz() + rho * sy}, {0.07f, 0.049f, 0.07f}, yaw, a);
    }
}

// Bare stems fan out from the base, leaf boxes fill the upper half, and flowers come last. Each
// group mixes the hash in its own way; without the constant in the leaf group, its first box would
// repeat the draws of the first stem.
void shrub(ShapeWriter& w, float s, std::uint8_t c, std::uint8_t a, std::uint8_t season, std::uint64_t h, bool far) {
    for (std::uint64_t k = 0, n = far ? 3 : 5; k < n; ++k) {
        const std::uint64_t g = mix64((k * 2048) ^ h);
        const float yaw = ten_radians_of(g);
        const float tilt = fraction(g >> 8, 25) * 0.25f + 0.1f;
        const float len = (fraction(g >> 16, 30) + 0.55f) * s;
        // A stalk whose lean takes no width term.
        PlantCube stem = Stalk{w.base(), len, 0.0f, 0.035f, yaw, tilt}.cube(kStemColour);
        // The width was 0 while Stalk::cube placed the centre, which left out the small lift for a
        // leaning box; the drawn width is set only now.
        stem.size[0] = 0.035f;
        w.push(stem);
    }
    for (std::uint64_t k = 0, n = far ? 4 : 7; k < n; ++k) {
        const std::uint64_t g = mix64((k * 131072) ^ h ^ 0x5b);
        const float yaw = ten_radians_of(g);
        const float rho = fraction(g >> 12, 100);
        const float eta = fraction(g >> 20, 100);
        const float e = (fraction(g >> 28, 100) * 0.12f + 0.3f) * s;
        // Boxes lie within 0.64 of the size from the axis and between 0.55 and 1.0 of it in
        // height, above the lower part of the stems.
        w.box({w.px() + 0.64f * rho * s * f32::cos(yaw), w.py() + s * (0.45f * eta + 0.55f),
               w.pz() + 0.64f * rho * s * f32::sin(yaw)},
              {e, 0.7f * e, e}, yaw, c);
    }
    // An accent of 0 means no flowers, whatever the season.
    if (blooming(season) && a != 0)
        accent_dots(w, s, a, h, far ? 2 : 4, 0.3f, false);
}

void bush_of_rings(ShapeWriter& w, float s, std::uint8_t c, std::uint8_t a, std::uint8_t season, std::uint64_t h,
                   bool far) {
    // Radius and height are fractions of the plant's size; count is the number of boxes in the
    // ring.
    struct Ring {
        float radius, height;
        std::uint64_t count;
    };
    // Thirteen boxes near and five far, from a single one at the top down to the widest ring.
    static constexpr Ring kNear[] = {{0.0f, 0.85f, 1}, {0.3f, 0.55f, 5}, {0.55f, 0.3f, 7}};
    static constexpr Ring kFar[] = {{0.0f, 0.8f, 1}, {0.45f, 0.4f, 4}};
    const std::span<const Ring> rings = far ? std::span<const Ring>(kFar) : std::span<const Ring>(kNear);
    for (const Ring& ring : rings)
        for (std::uint64_t k = 0; k < ring.count; ++k) {
            // The ring's count enters the hash, so box k differs from ring to ring.
            const std::uint64_t g = mix64((k * 256) ^ ring.count ^ h ^ 0xb05);
            // The random part is below one step, so each box stays within its own sector and the
            // ring keeps its order.
            const float alpha = (fraction(g, 40) + static_cast<float>(k)) * kPlantTurn / static_cast<float>(ring.count);
            const float r = ring.radius * s;
            // Outer rings have smaller boxes: 0.5 of the size in the centre, 0.425 at radius 0.3
            // and about 0.36 at 0.55.
            const float e = (0.5f - 0.25f * ring.radius) * s;
            w.box({w.px() + r * f32::cos(alpha), w.py() + 0.7f * ring.height * s, w.pz() + r * f32::sin(alpha)},
                  {e, 0.7f * e, e}, alpha, c);
        }
    if (blooming(season) && a != 0)
        accent_dots(w, s, a, h, far ? 2 : 5, 0.45f, true);
}

void reed(ShapeWriter& w, float s, std::uint8_t c, std::uint8_t a, std::uint8_t season, std::uint64_t h, bool far) {
    static constexpr std::uint64_t kSalts[] = {0, 8192};
    // Out of bloom, or with accent 0, the head takes the stem colour instead of disappearing.
    const std::uint8_t head_colour = blooming(season) && a != 0 ? a : kStemColour;
    for (std::size_t stem = 0, stems = far ? 1 : 2; stem < stems; ++stem) {
        const std::uint64_t g = mix64(h ^ 0x7a1 ^ kSalts[stem]);
        const float yaw = ten_radians_of(g);
        const float len = (fraction(g >> 24, 100) * 0.2f + 0.8f) * s;
        const float bx = w.px() + (fraction(g >> 8, 100) - 0.5f) * 0.12f;
        const float bz = w.pz() + (fraction(g >> 16, 100) - 0.5f) * 0.12f;
        w.box({bx, w.py() + 0.5f * len, bz}, {0.03f, len, 0.03f}, yaw, c);
        // Three leaves climb the stem, each turned 1.1 radians further and shorter than the one
        // below. Their sizes are fixed in metres; only their heights follow the stem.
        w.box({bx, w.py() + 0.12f * len, bz}, {0.14f, 0.025f, 0.05f}, yaw, c);
        w.box({bx, w.py() + 0.29f * len, bz}, {0.1092f, 0.025f, 0.05f}, yaw + 1.1f, c);
        w.box({bx, w.py() + 0.46f * len, bz}, {0.0784f, 0.025f, 0.05f}, yaw + 2.2f, c);
        for (int j = 0, n = far ? 2 : 4; j < n; ++j) {
            // Head pieces are 0.09 of the length tall and about 0.087 apart, so they overlap
            // without gaps. The divisor stays 3 when far, so the two far pieces cover just the
            // lower part of the head.
            const float f = static_cast<float>(j) / 3.0f;
            const float e = 0.07f - 0.02f * f;
            w.box({bx, w.py() + (0.74f + 0.26f * f) * len, bz}, {e, 0.09f * len, e}, yaw, head_colour);
        }
    }
}

void rosette_with_petals(ShapeWriter& w, float s, std::uint8_t c, std::uint8_t a, std::uint64_t h, bool far) {
    // The floor keeps a very small plant from shrinking to boxes of no height.
    const float sp = std::max(s, 0.04f);
    w.box({w.px(), w.py() + 0.4f * sp, w.pz()}, {0.17f, 0.8f * sp, 0.17f}, turn_of(h), c);
    for (std::uint64_t i = 0, n = far ? 2 : 5; i < n; ++i) {
        const std::uint64_t g = mix64((i + 7) ^ h);
        // The step stays a fifth of a turn when far, so the two far petals keep their near
        // positions. The random part stays below 0.6 radians, under the step of 1.26, so petals
        // never change places.
        const float alpha = fraction(g, 100) * 0.6f + static_cast<float>(i) * kPlantTurn / 5.0f;
        const float len = (fraction(g >> 11, 50) * 0.3f + 0.5f) * sp;
        w.box({w.px() + 0.11f * f32::cos(alpha), w.py() + 0.5f * len, w.pz() + 0.11f * f32::sin(alpha)},
              {0.11f, len, 0.11f}, alpha, i % 2 == 0 ? c : a);
    }
}

void thin_stems(ShapeWriter& w, float s, std::uint8_t c, std::uint8_t a, std::uint64_t h, bool far) {
    for (std::uint64_t i = 0, n = far ? 3 : 6; i < n; ++i) {
        const std::uint64_t g = mix64((21 + i) ^ h);
        const float yaw = turn_of(g >> 33);
        const float tilt = fraction(g >> 25, 30) * 0.12f + 0.05f;
        // Even a tiny plant keeps stems of at least 0.6 * 0.05 = 0.03 m.
        const float len = (fraction(g >> 17, 50) * 0.4f + 0.6f) * std::max(s, 0.05f);
        const Stalk stem{{w.px() + plant_jitter(g, 0.22f), w.py(), w.pz() + plant_jitter9(g, 0.22f)},
                         len, 0.014f, 0.014f, yaw, tilt};
        w.push(stem.cube(c));
        std::array<float, 3> head = stem.tip();
        // Raises the head so that it sits on the tip: 0.02 is nearly half of its 0.045 height.
        head[1] += 0.02f;
        w.box(head, {0.075f, 0.045f, 0.075f}, yaw, a);
    }
}

// The lumps keep their own small sizes whatever the plant's size.
void clump(ShapeWriter& w, std::uint8_t c, std::uint8_t a, std::uint64_t h, bool far) {
    for (std::uint64_t i = 0, n = far ? 3 : 6; i < n; ++i) {
        const std::uint64_t g = mix64((33 + i) ^ h);
        const float m = fraction(g >> 13, 20) * 0.4f + 0.5f;
        const float o = fraction(g >> 5, 40) * 0.06f + 0.035f;
        // The centre is at half the lump's height m * o, so each lump rests on the ground. Lumps
        // are 0.035 to 0.094 m wide.
        w.box({w.px() + plant_jitter(g, 0.3f), w.py() + 0.5f * m * o, w.pz() + plant_jitter9(g, 0.3f)},
              {o, m * o, 1.2f * o}, turn_of(g >> 21), i % 2 == 0 ? c : a);
    }
}

void layered_patches(ShapeWriter& w, std::uint8_t c, std::uint8_t a, std::uint64_t h, bool far) {
    for (std::uint64_t l = 0, n = far ? 4 : 9; l < n; ++l) {
        const std::uint64_t g = mix64((45 + l) ^ h);
        const std::uint64_t layer = l % 3;
        // Layers are 0.012 thick with centres at 0.006, 0.018 and 0.030, so each starts where the
        // one below ends. The lowest takes the accent colour.
        w.box({w.px() + plant_jitter(g, 0.28f), w.py() + 0.006f + 0.012f * static_cast<float>(layer),
               w.pz() + plant_jitter9(g, 0.28f)},
              {0.09f, 0.012f, 0.07f}, turn_of(g >> 21), layer == 0 ? a : c);
    }
}

void needles(ShapeWriter& w, std::uint8_t c, std::uint8_t a, std::uint64_t h, bool far) {
    for (std::uint64_t i = 0, n = far ? 6 : 14; i < n; ++i) {
        const std::uint64_t g = mix64((57 + i) ^ h);
        // Again three touching layers, here 0.008 thick. Every fourth needle takes the accent
        // colour: 4 of 14 near, 2 of 6 far.
        w.box({w.px() + plant_jitter(g, 0.3f), w.py() + 0.004f + 0.008f * static_cast<float>(i % 3),
               w.pz() + plant_jitter9(g, 0.3f)},
              {0.14f, 0.008f, 0.008f}, turn_of(g >> 21), i % 4 == 0 ? a : c);
    }
}

void tuft(ShapeWriter& w, std::uint8_t form, float s, std::uint8_t c, std::uint8_t a, std::uint8_t season,
          std::uint64_t h, bool far) {
    // Far blades are nearly twice as wide, while their number drops from seven to three.
    const float width = far ? 0.045f : 0.025f;
    // Form 7 carries heads in all seasons, in the stem colour; form 10 only in bloom, in the
    // accent colour. The other forms that end up here stay plain.
    const bool tips = form == 7 || (form == 10 && blooming(season));
    for (std::uint64_t k = 0, n = far ? 3 : 7; k < n; ++k) {
        const std::uint64_t g = mix64(k ^ h);
        // Lengths run from 0.65 to 0.99 of the size, with a floor of 0.025 m for very small
        // plants.
        const float len = std::max((static_cast<float>(g % 35) / 100.0f + 0.65f) * s, 0.025f);
        const float tilt = form == 7 ? 0.04f : static_cast<float>(g % 25) / 100.0f + 0.12f;
        // Divided by 100, not scaled to a turn: the blades spread over 6.27 radians.
        const float yaw = static_cast<float>(g % 628) / 100.0f;
        // Blades start within 0.1 m of the base on each axis. The rotation gives z a draw of its
        // own; with the same remainder as x, the blades would stand on a diagonal line.
        const std::array<float, 3> at{w.px() + (static_cast<float>(g % 101) / 100.0f - 0.5f) * 0.2f, w.py(),
                                      w.pz() + (static_cast<float>(std::rotl(g, 23) % 101) / 100.0f - 0.5f) * 0.2f};
        const Stalk blade{at, len, width, width, yaw, tilt};
        w.push(blade.cube(c));
        if (!tips)
            continue;
        if (form == 7)
            w.box(blade.tip(), {0.055f, 0.18f, 0.055f}, yaw, kStemColour);
        else
            w.box(blade.tip(), {0.08f, 0.045f, 0.08f}, yaw, a);
    }
}

} // namespace

// Spreads evenly from -w / 2 to just under w / 2: for w = 0.24, from -0.12 to about 0.119.
float plant_jitter(std::uint64_t g, float w) { return (fraction(g, 101) - 0.5f) * w; }

// Same spread from g shifted by nine bits. Paired with plant_jitter it gives x and z different
// draws from one hash.
float plant_jitter9(std::uint64_t g, float w) { return (fraction(g >> 9, 101) - 0.5f) * w; }

// Places a box so that it leans out of the base. The centre lies half the length along the lean;
// for a tilt of zero or more, the extra width * st / 2 lifts it so that the lowest edge sits
// exactly at base height.
PlantCube Stalk::cube(std::uint8_t colour) const {
    const float st = f32::sin(tilt), ct = f32::cos(tilt);
    const float sy = f32::sin(yaw), cy = f32::cos(yaw);
    return PlantCube{{base[0] - 0.5f * length * st * cy, base[1] + 0.5f * (length * ct + width * st),
                      base[2] + 0.5f * length * st * sy},
                     {width, length, depth},
                     yaw,
                     tilt,
                     colour};
}

// End of the centre line from the base, without the width lift in cube. Yaw 0, tilt 0.5 and length
// 1 lead to about (-0.48, 0.88, 0) from the base, so a positive tilt leans towards -x.
std::array<float, 3> Stalk::tip() const {
    const float st = f32::sin(tilt), ct = f32::cos(tilt);
    const float sy = f32::sin(yaw), cy = f32::cos(yaw);
    return {base[0] + length * (-st * cy), base[1] + length * ct, base[2] + length * (st * sy)};
}

// Appends one plant standing at base. Forms 19 to 21 ignore size, form 17 ignores far, and any
// form without a case of its own, such as 6 or 9, becomes a tuft instead of failing.
void cover_plant_visual(std::uint8_t form, float size, std::uint8_t colour, std::uint8_t accent, std::uint8_t season,
                        std::uint64_t hash, std::array<float, 3> base, bool far, std::vector<PlantCube>& out) {
    ShapeWriter w(out, base);
    switch (form) {
    case 8:
    case 11:
    case 13: spoked_rosette(w, form, size, colour, far); break;
    case 12: rosette_with_petals(w, size, colour, accent, hash, far); break;
    case 14: leaning_blades(w, size, colour, accent, hash, far); break;
    case 15: stem_with_leaves(w, size, colour, accent, hash, far); break;
    case 16: fan(w, size, colour, accent, hash, far); break;
    case 17: stack_of_four(w, size, colour, accent, hash); break;
    case 18: thin_stems(w, size, colour, accent, hash, far); break;
    case 19: clump(w, colour, accent, hash, far); break;
    case 20: layered_patches(w, colour, accent, hash, far); break;
    case 21: needles(w, colour, accent, hash, far); break;
    case 22: shrub(w, size, colour, accent, season, hash, far); break;
    case 23: bush_of_rings(w, size, colour, accent, season, hash, far); break;
    case 24: reed(w, size, colour, accent, season, hash, far); break;
    default: tuft(w, form, size, colour, accent, season, hash, far); break;
    }
}

} // namespace quarn_ecology::cover
