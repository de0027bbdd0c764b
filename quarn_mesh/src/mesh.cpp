#include <quarn_mesh/mesh.hpp>

#include <algorithm>
#include <cstddef>
#include <cstring>

#include <quarn_core/expect.hpp>

#include "fast_path.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if QUARN_MESH_HAS_FAST
#include <immintrin.h>
#endif

namespace quarn_mesh {

float occlusion_factor(std::uint8_t ao) {
    const float clamped = static_cast<float>(std::min<std::uint8_t>(ao, 3));
    return clamped / 3.0f * 0.65f + 0.35f;
}

MeshData quads_to_mesh(std::span<const FaceQuad> quads, double scale) {
    MeshData mesh;
    quads_to_mesh_into(quads, scale, mesh);
    return mesh;
}

namespace {

#if defined(__SSE2__)

// How a position component of the corners of a direction's faces is found: from the corner's u
// (lane 0 or 2 of the scaled corners), its v (lane 1 or 3), or the plane, the same for all four.
enum class Source { U, V, Plane };

template <int D>
constexpr Source source_of(int axis) {
    constexpr FaceGeometry g = kFaceGeometry[D];
    return axis == g.u_axis ? Source::U : axis == g.v_axis ? Source::V : Source::Plane;
}

// Corner j takes the far u for j = 1, 2 and the far v for j = 2, 3.
constexpr int far_u(int j) { return j == 1 || j == 2 ? 1 : 0; }
constexpr int far_v(int j) { return j >= 2 ? 1 : 0; }

// Lanes 0, 1 of `pair` (x, then y) give the near and far x, lanes 2, 3 the near and far y: the
// lanes of the scaled corners (u0 s, v0 s, u1 s, v1 s) that hold them, or 0 of the plane.
template <int D>
constexpr int pair_lane(int axis, int far) {
    return source_of<D>(axis) == Source::U ? 2 * far : source_of<D>(axis) == Source::V ? 1 + 2 * far : 0;
}

// The first 32 bytes of the four vertices of a quad from `uv` = (u0, v0, u1, v1), `scaled` = uv
// times the scale and the scaled plane in lane 0 of `plane`. Each vertex's (u, v, x, y) is one
// shuffle of `uv` with a vector of the x and y values the corners take, and its (z, normal) is
// shared by the corners with the same z: one or two vectors per quad instead of four.
template <int D>
inline void write_corners(std::uint8_t* out, __m128 uv, __m128 scaled, __m128 plane) {
    constexpr FaceGeometry g = kFaceGeometry[D];
    constexpr Source kX = source_of<D>(0), kY = source_of<D>(1), kZ = source_of<D>(2);
    // (x near, x far, y near, y far); a component from the plane is the same near and far.
    __m128 xy;
    if constexpr (kX == Source::Plane)
        xy = _mm_shuffle_ps(plane, scaled, _MM_SHUFFLE(pair_lane<D>(1, 1), pair_lane<D>(1, 0), 0, 0));
    else if constexpr (kY == Source::Plane)
        xy = _mm_shuffle_ps(scaled, plane, _MM_SHUFFLE(0, 0, pair_lane<D>(0, 1), pair_lane<D>(0, 0)));
    else
        xy = _mm_shuffle_ps(scaled, scaled, _MM_SHUFFLE(pair_lane<D>(1, 1), pair_lane<D>(1, 0), pair_lane<D>(0, 1),
                                                        pair_lane<D>(0, 0)));
    // Which of near and far corner j takes for a component.
    constexpr auto far_of = [](Source source, int j) {
        return source == Source::U ? far_u(j) : source == Source::V ? far_v(j) : 0;
    };
    const auto head = [&]<int J>() {
        return _mm_shuffle_ps(uv, xy, _MM_SHUFFLE(2 + far_of(kY, J), far_of(kX, J), 1 + 2 * far_v(J), 2 * far_u(J)));
    };
    _mm_storeu_ps(reinterpret_cast<float*>(out), head.template operator()<0>());
    _mm_storeu_ps(reinterpret_cast<float*>(out + 40), head.template operator()<1>());
    _mm_storeu_ps(reinterpret_cast<float*>(out + 80), head.template operator()<2>());
    _mm_storeu_ps(reinterpret_cast<float*>(out + 120), head.template operator()<3>());
    // Lane 0 is replaced with z.
    const __m128 normal_tail = _mm_setr_ps(0.0f, static_cast<float>(g.normal[0]), static_cast<float>(g.normal[1]),
                                           static_cast<float>(g.normal[2]));
    if constexpr (kZ == Source::Plane) {
        const __m128 tail = _mm_move_ss(normal_tail, plane);
        for (int j = 0; j < 4; ++j)
            _mm_storeu_ps(reinterpret_cast<float*>(out + 40 * j + 16), tail);
    } else {
        constexpr int kNear = kZ == Source::U ? 0 : 1;
        const __m128 near = _mm_move_ss(normal_tail, kNear == 0 ? scaled : _mm_shuffle_ps(scaled, scaled, kNear));
        const __m128 far = _mm_move_ss(normal_tail, _mm_shuffle_ps(scaled, scaled, kNear + 2));
        for (int j = 0; j < 4; ++j)
            _mm_storeu_ps(reinterpret_cast<float*>(out + 40 * j + 16), far_of(kZ, j) ? far : near);
    }
}

// The four corners' occlusion factors for every packed set of clamped corner values (corner k in
// bits 2k and 2k + 1), each made by occlusion_factor itself, so a lookup gives the same bytes as
// the arithmetic and saves a division per quad.
struct FactorTable {
    std::array<std::array<float, 4>, 256> factors;

    FactorTable() {
        for (std::size_t packed = 0; packed < factors.size(); ++packed)
            for (std::size_t k = 0; k < 4; ++k)
                factors[packed][k] = occlusion_factor(static_cast<std::uint8_t>((packed >> (2 * k)) & 3));
    }
};

const FactorTable& factor_table() {
    static const FactorTable table;
    return table;
}

// Constants made once per mesh rather than once per quad.
struct VertexConstants {
    __m128 scale;
    const FactorTable* table = &factor_table();
    __m128i max_ao = _mm_set1_epi8(3);
};

// Writes the four vertices of one quad with three stores each (16 + 16 + 8 bytes) instead of
// ten scalar ones: vertex writing is the largest part of meshing a brick and stores are its
// bottleneck. Every lane is computed with the same single float operations as the scalar form,
// so the bytes are identical.
template <int D>
void emit(const FaceQuad& q, float s, const VertexConstants& k, MeshVertex* vertex) {
    const float u0 = static_cast<float>(q.u), u1 = static_cast<float>(q.u + q.du);
    const float v0 = static_cast<float>(q.v), v1 = static_cast<float>(q.v + q.dv);
    const __m128 uv = _mm_setr_ps(u0, v0, u1, v1);
    const __m128 scaled = _mm_mul_ps(uv, k.scale);
    const __m128 plane = _mm_set_ss(static_cast<float>(q.plane) * s);
    auto* out = reinterpret_cast<std::uint8_t*>(vertex);
    write_corners<D>(out, uv, scaled, plane);
    // The four (material, occlusion factor) tails at once, the factors looked up by the clamped
    // corner values packed two bits each.
    std::uint32_t packed_ao;
    std::memcpy(&packed_ao, q.ao.data(), 4);
    const auto clamped = static_cast<std::uint32_t>(
        _mm_cvtsi128_si32(_mm_min_epu8(_mm_cvtsi32_si128(static_cast<int>(packed_ao)), k.max_ao)));
    const std::uint32_t index = (clamped | clamped >> 6 | clamped >> 12 | clamped >> 18) & 0xff;
    const __m128 factor = _mm_loadu_ps(k.table->factors[index].data());
    const __m128 material = _mm_castsi128_ps(_mm_set1_epi32(static_cast<int>(q.material)));
    const __m128 tails01 = _mm_unpacklo_ps(material, factor);
    const __m128 tails23 = _mm_unpackhi_ps(material, factor);
    _mm_storel_pi(reinterpret_cast<__m64*>(out + 32), tails01);
    _mm_storeh_pi(reinterpret_cast<__m64*>(out + 72), tails01);
    _mm_storel_pi(reinterpret_cast<__m64*>(out + 112), tails23);
    _mm_storeh_pi(reinterpret_cast<__m64*>(out + 152), tails23);
}

#else

template <int D>
void emit(const FaceQuad& q, float s, int, MeshVertex* vertex) {
    constexpr FaceGeometry g = kFaceGeometry[D];
    constexpr std::array<float, 3> normal = {static_cast<float>(g.normal[0]), static_cast<float>(g.normal[1]),
                                             static_cast<float>(g.normal[2])};
    const float u0 = static_cast<float>(q.u), u1 = static_cast<float>(q.u + q.du);
    const float v0 = static_cast<float>(q.v), v1 = static_cast<float>(q.v + q.dv);
    const float fu[4] = {u0, u1, u1, u0};
    const float fv[4] = {v0, v0, v1, v1};
    const float plane = static_cast<float>(q.plane) * s;
    for (int j = 0; j < 4; ++j) {
        float position[3];
        position[g.normal_axis] = plane;
        position[g.u_axis] = fu[j] * s;
        position[g.v_axis] = fv[j] * s;
        vertex[j] = MeshVertex({fu[j], fv[j]}, {position[0], position[1], position[2]}, normal, q.material,
                               occlusion_factor(q.ao[j]));
    }
}

#endif

} // namespace

namespace {

// Emits the quads from `first` up to the first of another face direction, returning that one:
// builders produce quads grouped by direction, so the direction is decided once per group.
template <int D, class Constants>
const FaceQuad* emit_run(const FaceQuad* first, const FaceQuad* end, float s, const Constants& constants,
                         MeshVertex* vertices, std::uint32_t* indices, std::size_t at) {
    const FaceQuad* q = first;
    for (; q != end && q->face == static_cast<FaceDir>(D); ++q, ++at) {
        emit<D>(*q, s, constants, vertices + 4 * at);
        std::uint32_t* index = indices + 6 * at;
        const auto base = static_cast<std::uint32_t>(4 * at);
#if defined(__SSE2__)
        // The six indices as one 16-byte and one 8-byte store.
        const __m128i b = _mm_set1_epi32(static_cast<int>(base));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(index), _mm_add_epi32(b, _mm_setr_epi32(0, 1, 2, 0)));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(index + 4), _mm_add_epi32(b, _mm_setr_epi32(2, 3, 0, 0)));
#else
        index[0] = base;
        index[1] = base + 1;
        index[2] = base + 2;
        index[3] = base;
        index[4] = base + 2;
        index[5] = base + 3;
#endif
    }
    return q;
}

} // namespace

#if QUARN_MESH_HAS_FAST && defined(__SSE2__)

namespace {

// The fast path reads a quad's fields in 32-byte windows, so it leans on this layout.
static_assert(offsetof(FaceQuad, plane) == 0 && offsetof(FaceQuad, u) == 8 && offsetof(FaceQuad, v) == 16 &&
              offsetof(FaceQuad, du) == 24 && offsetof(FaceQuad, dv) == 32 && offsetof(FaceQuad, ao) == 40 &&
              offsetof(FaceQuad, material) == 44 && sizeof(FaceQuad) == 48);

// It writes a quad's four vertices (160 bytes) as five 32-byte stores. Every value a quad's
// vertices hold sits in one of sixteen lanes of two registers:
//   low:  u0 v0 u1 v1 and each times the scale, in the order LowLayout gives
//   high: plane s, 0, the normal's sign, material | the four occlusion factors
// and each 32-byte piece is made of them in one of three forms (PieceForm). The values are made
// with the same float operations as the portable path, so the bytes are the same.
constexpr int kLanePlane = 8, kLaneZero = 9, kLaneSign = 10, kLaneMaterial = 11, kLaneFactor = 12;

// A value of the low register: the corner's u or v, near or far, times the scale or not.
struct LowValue {
    bool is_v = false;
    bool far = false;
    bool scaled = false;
    constexpr bool operator==(const LowValue&) const = default;
    constexpr int id() const { return (is_v ? 1 : 0) | (far ? 2 : 0) | (scaled ? 4 : 0); }
    static constexpr LowValue of_id(int id) { return {(id & 1) != 0, (id & 2) != 0, (id & 4) != 0}; }
};

// What float k (0..39) of a quad's vertices holds: a value of the low register, or a lane 8..15.
struct VertexValue {
    bool low = false;
    LowValue value;
    int lane = 0;
};

template <int D>
constexpr VertexValue vertex_value(int k) {
    constexpr FaceGeometry g = kFaceGeometry[D];
    const int j = k / 10, field = k % 10;
    const bool far_u = j == 1 || j == 2, far_v = j >= 2;
    if (field == 0)
        return {true, {false, far_u, false}, 0};
    if (field == 1)
        return {true, {true, far_v, false}, 0};
    if (field <= 4) {
        const int axis = field - 2;
        if (axis == g.normal_axis)
            return {false, {}, kLanePlane};
        return axis == g.u_axis ? VertexValue{true, {false, far_u, true}, 0} : VertexValue{true, {true, far_v, true}, 0};
    }
    if (field <= 7)
        return {false, {}, field - 5 == g.normal_axis ? kLaneSign : kLaneZero};
    return {false, {}, field == 8 ? kLaneMaterial : kLaneFactor + j};
}

// How a 32-byte piece is made of the two registers:
//   Merged: the lanes it takes of each do not meet, so one blend of the two and one permute;
//   LowInPlace: it takes its lanes of the low register in place, so a permute of the high one
//     and a blend;
//   TwoPermutes: a permute of each, by the same lane indices, and a blend.
enum class PieceForm : std::uint8_t { Merged, LowInPlace, TwoPermutes };

// The order of the low register's values and the form of each piece, chosen at compile time
// for the fewest permutes a quad: a Merged piece keeps its low values out of the lanes its high
// values take, and a LowInPlace piece fixes its low values' lanes.
template <int D>
struct LowLayout {
    std::array<LowValue, 8> lanes{};
    std::array<PieceForm, 5> forms{};

    constexpr LowLayout() {
        for (int permutes = 5; permutes <= 10; ++permutes)
            for (int code = 0; code < 243; ++code) {
                std::array<PieceForm, 5> f{};
                int n = 0;
                for (int c = 0, rest = code; c < 5; ++c, rest /= 3) {
                    f[static_cast<std::size_t>(c)] = static_cast<PieceForm>(rest % 3);
                    n += f[static_cast<std::size_t>(c)] == PieceForm::TwoPermutes ? 2 : 1;
                }
                if (n == permutes && lay_out(f)) {
                    forms = f;
                    return;
                }
            }
    }
    constexpr int lane_of(LowValue v) const {
        for (int l = 0; l < 8; ++l)
            if (lanes[static_cast<std::size_t>(l)] == v)
                return l;
        return -1;
    }

private:
    // Whether the low values have lanes that the forms allow, which then fill `lanes`.
    constexpr bool lay_out(const std::array<PieceForm, 5>& f) {
        std::array<unsigned, 8> allowed{};  // lane bits by LowValue::id
        allowed.fill(0xffu);
        for (int c = 0; c < 5; ++c) {
            unsigned high_lanes = 0;
            for (int l = 0; l < 8; ++l)
                if (const VertexValue v = vertex_value<D>(8 * c + l); !v.low)
                    high_lanes |= 1u << (v.lane - 8);
            for (int l = 0; l < 8; ++l) {
                const VertexValue v = vertex_value<D>(8 * c + l);
                if (!v.low)
                    continue;
                auto& lanes_left = allowed[static_cast<std::size_t>(v.value.id())];
                if (f[static_cast<std::size_t>(c)] == PieceForm::Merged)
                    lanes_left &= ~high_lanes;
                else if (f[static_cast<std::size_t>(c)] == PieceForm::LowInPlace)
                    lanes_left &= 1u << l;
            }
        }
        std::array<int, 8> lane{};
        return assign(allowed, 0, 0, lane);
    }
    constexpr bool assign(const std::array<unsigned, 8>& allowed, int id, unsigned taken, std::array<int, 8>& lane) {
        if (id == 8) {
            for (int i = 0; i < 8; ++i)
                lanes[static_cast<std::size_t>(lane[static_cast<std::size_t>(i)])] = LowValue::of_id(i);
            return true;
        }
        for (int l = 0; l < 8; ++l)
            if ((allowed[static_cast<std::size_t>(id)] >> l & 1u) != 0 && (taken >> l & 1u) == 0) {
                lane[static_cast<std::size_t>(id)] = l;
                if (assign(allowed, id + 1, taken | 1u << l, lane))
                    return true;
            }
        return false;
    }
};

template <int D>
constexpr LowLayout<D> kLowLayout{};

// The lane that float k (0..39) of a quad's vertices comes from: 0..7 the low register, 8..15
// the high one.
template <int D>
constexpr int source_lane(int k) {
    const VertexValue v = vertex_value<D>(k);
    return v.low ? kLowLayout<D>.lane_of(v.value) : v.lane;
}

// Lane l of piece c is lane `lanes[c][l]` of the register it is taken from.
template <int D>
struct PieceLanes {
    alignas(32) std::array<std::array<std::int32_t, 8>, 5> lanes{};
    constexpr PieceLanes() {
        for (int c = 0; c < 5; ++c)
            for (int l = 0; l < 8; ++l)
                lanes[static_cast<std::size_t>(c)][static_cast<std::size_t>(l)] = source_lane<D>(8 * c + l) & 7;
    }
};

template <int D>
constexpr PieceLanes<D> kPieceLanes{};

// Blend mask of piece c: bit l set where the lane comes from the high register.
template <int D, int C>
constexpr int piece_blend() {
    int mask = 0;
    for (int l = 0; l < 8; ++l)
        mask |= (source_lane<D>(8 * C + l) >= 8 ? 1 : 0) << l;
    return mask;
}

// Blend mask of a Merged piece: the high register's lanes it takes.
template <int D, int C>
constexpr int merged_blend() {
    int mask = 0;
    for (int l = 0; l < 8; ++l)
        if (const int lane = source_lane<D>(8 * C + l); lane >= 8)
            mask |= 1 << (lane - 8);
    return mask;
}

// The 32-bit halves that make the low register: lane l is near[l] of the quad's (plane, u, v, du)
// plus far[l] of its (v, du, dv, ...), times the scale or 1. A near lane adds the top half of du, which
// is 0 for the sizes the fast form takes. Two windows rather than one, so that each load is its
// own operand.
template <int D>
struct LowSources {
    alignas(32) std::array<std::int32_t, 8> near{};
    alignas(32) std::array<std::int32_t, 8> far{};
    constexpr LowSources() {
        constexpr LowLayout<D> low = kLowLayout<D>;
        for (std::size_t l = 0; l < 8; ++l) {
            near[l] = low.lanes[l].is_v ? 4 : 2;
            far[l] = low.lanes[l].far ? (low.lanes[l].is_v ? 4 : 2) : 3;
        }
    }
};

template <int D>
constexpr LowSources<D> kLowSources{};

// Blend mask of the low register's lanes that are times the scale.
template <int D>
constexpr int scaled_lanes() {
    constexpr LowLayout<D> low = kLowLayout<D>;
    int mask = 0;
    for (int l = 0; l < 8; ++l)
        mask |= (low.lanes[static_cast<std::size_t>(l)].scaled ? 1 : 0) << l;
    return mask;
}

QUARN_MESH_FAST inline __m256i load_lanes(const std::array<std::int32_t, 8>& lanes) {
    __m256i v = _mm256_load_si256(reinterpret_cast<const __m256i*>(lanes.data()));
    // Opaque to the compiler, which would otherwise load it again inside the loop rather than
    // keep it in a register.
    asm("" : "+x"(v));
    return v;
}

// Writes the vertices of the quads from `first` up to the first of another face direction,
// returning that one; `vertices` are the first quad's.
template <int D>
QUARN_MESH_FAST const FaceQuad* emit_run_fast(const FaceQuad* first, const FaceQuad* end, float s,
                                              MeshVertex* vertices) {
    constexpr FaceGeometry g = kFaceGeometry[D];
    constexpr auto kFace = static_cast<FaceDir>(D);
    const __m256i lanes0 = load_lanes(kPieceLanes<D>.lanes[0]), lanes1 = load_lanes(kPieceLanes<D>.lanes[1]),
                  lanes2 = load_lanes(kPieceLanes<D>.lanes[2]), lanes3 = load_lanes(kPieceLanes<D>.lanes[3]),
                  lanes4 = load_lanes(kPieceLanes<D>.lanes[4]);
    const __m256i near = load_lanes(kLowSources<D>.near), far = load_lanes(kLowSources<D>.far);
    // The scale in the low register's scaled lanes, 1 in the others.
    __m256 scale_low = _mm256_blend_ps(_mm256_set1_ps(1.0f), _mm256_set1_ps(s), scaled_lanes<D>());
    // The scale, then lanes 1 to 3 of the high register: 0, the normal's sign, 0.
    __m128 head_lanes = _mm_setr_ps(s, 0.0f, static_cast<float>(g.normal[g.normal_axis]), 0.0f);
    const auto* table = reinterpret_cast<const std::uint8_t*>(factor_table().factors.data());
    asm("" : "+x"(scale_low), "+x"(head_lanes));
    // 2^30 in the lanes of u and v.
    const __m256i bias = _mm256_setr_epi64x(std::int64_t{1} << 30, std::int64_t{1} << 30, 0, 0);
    __m256i range = _mm256_setzero_si256();
    std::uint32_t occlusion = 0;

    // One quad's vertices, its corners converted as 32-bit integers. That is exact when u and v
    // lie in [-2^30, 2^30) and du and dv in [0, 2^30), so that u + du and v + dv fit as well:
    // `range` gathers the biased corners to check that once for the run.
    const auto emit_quad = [&](const FaceQuad* q, float* out) QUARN_MESH_FAST __attribute__((always_inline)) {
        const __m256i corners = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(&q->u));  // u v du dv
        range = _mm256_or_si256(range, _mm256_add_epi64(corners, bias));
        asm("" : "+x"(range));  // keeps the compiler from regrouping the updates, which holds more registers
        const __m256i ends = _mm256_add_epi32(
            _mm256_permutevar8x32_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(&q->plane)), near),
            _mm256_permutevar8x32_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(&q->v)), far));
        const __m256 low = _mm256_mul_ps(_mm256_cvtepi32_ps(ends), scale_low);
        __m128 head = _mm_mul_ss(_mm_cvtsi64_ss(head_lanes, q->plane), head_lanes);
        head = _mm_castsi128_ps(_mm_insert_epi16(_mm_castps_si128(head), q->material, 6));
        // The four occlusion values, two bits each, index the factor table: a product places
        // value k at bit 18 + 2k, clear of its other terms, and the shift leaves the index
        // times the table's 16-byte rows. That holds for values up to 3, which `occlusion`
        // gathers to check once for the run.
        std::uint32_t ao;
        std::memcpy(&ao, q->ao.data(), 4);
        occlusion |= ao;
        const std::uint32_t row = (ao * 0x41041u) >> 14 & 0xff0u;
        const __m128 factors = _mm_loadu_ps(reinterpret_cast<const float*>(table + row));
        const __m256 high = _mm256_insertf128_ps(_mm256_castps128_ps256(head), factors, 1);
        const auto store = [&]<int C>(__m256i piece_lanes) QUARN_MESH_FAST __attribute__((always_inline)) {
            constexpr PieceForm form = kLowLayout<D>.forms[C];
            __m256 piece;
            if constexpr (form == PieceForm::Merged)
                piece = _mm256_permutevar8x32_ps(_mm256_blend_ps(low, high, (merged_blend<D, C>())), piece_lanes);
            else if constexpr (form == PieceForm::LowInPlace)
                piece = _mm256_blend_ps(low, _mm256_permutevar8x32_ps(high, piece_lanes), (piece_blend<D, C>()));
            else
                piece = _mm256_blend_ps(_mm256_permutevar8x32_ps(low, piece_lanes),
                                        _mm256_permutevar8x32_ps(high, piece_lanes), (piece_blend<D, C>()));
            _mm256_storeu_ps(out + 8 * C, piece);
        };
        store.template operator()<0>(lanes0);
        store.template operator()<1>(lanes1);
        store.template operator()<2>(lanes2);
        store.template operator()<3>(lanes3);
        store.template operator()<4>(lanes4);
    };

    const FaceQuad* q = first;
    auto* out = reinterpret_cast<float*>(vertices);
    // Four quads a step, so that the loop's own count and pointer steps are shared.
    if (end - q >= 4) {
        for (const FaceQuad* last = end - 3;
             q < last && q[0].face == kFace && q[1].face == kFace && q[2].face == kFace && q[3].face == kFace;
             q += 4, out += 160) {
            emit_quad(q, out);
            emit_quad(q + 1, out + 40);
            emit_quad(q + 2, out + 80);
            emit_quad(q + 3, out + 120);
        }
    }
    for (; q != end && q->face == kFace; ++q, out += 40)
        emit_quad(q, out);
    // Corners beyond the 32-bit form or occlusion values above 3: the run again in the portable
    // form.
    const __m256i outside = _mm256_setr_epi64x(~std::int64_t{0x7fffffff}, ~std::int64_t{0x7fffffff},
                                               ~std::int64_t{0x3fffffff}, ~std::int64_t{0x3fffffff});
    if (!_mm256_testz_si256(range, outside) || (occlusion & 0xfcfcfcfcu) != 0) [[unlikely]] {
        const VertexConstants constants{_mm_set1_ps(s)};
        for (const FaceQuad* p = first; p != q; ++p)
            emit<D>(*p, s, constants, vertices + 4 * (p - first));
    }
    return q;
}

// Quads 4i .. 4i + 3 take 24 indices, three 32-byte vectors, each 16 above the same vector of the
// four quads before; eight quads a step, so that the loop's own steps are shared.
QUARN_MESH_FAST void write_indices_fast(std::uint32_t* out, std::size_t quads) {
    __m256i a = _mm256_setr_epi32(0, 1, 2, 0, 2, 3, 4, 5);
    __m256i b = _mm256_setr_epi32(6, 4, 6, 7, 8, 9, 10, 8);
    __m256i c = _mm256_setr_epi32(10, 11, 12, 13, 14, 12, 14, 15);
    const __m256i four = _mm256_set1_epi32(16), eight = _mm256_set1_epi32(32);
    __m256i a4 = _mm256_add_epi32(a, four), b4 = _mm256_add_epi32(b, four), c4 = _mm256_add_epi32(c, four);
    std::uint32_t* const end = out + 6 * quads;
    for (std::uint32_t* const last = end - std::min<std::size_t>(6 * quads, 48); out < last; out += 48) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), a);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 8), b);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 16), c);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 24), a4);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32), b4);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 40), c4);
        a = _mm256_add_epi32(a, eight);
        b = _mm256_add_epi32(b, eight);
        c = _mm256_add_epi32(c, eight);
        a4 = _mm256_add_epi32(a4, eight);
        b4 = _mm256_add_epi32(b4, eight);
        c4 = _mm256_add_epi32(c4, eight);
    }
    // The last one to eight quads.
    for (__m128i base = _mm_set1_epi32(static_cast<int>(4 * ((out - (end - 6 * quads)) / 6))); out != end;
         out += 6, base = _mm_add_epi32(base, _mm_set1_epi32(4))) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_add_epi32(base, _mm_setr_epi32(0, 1, 2, 0)));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 4), _mm_add_epi32(base, _mm_setr_epi32(2, 3, 0, 0)));
    }
}

QUARN_MESH_FAST void quads_to_vertices_fast(std::span<const FaceQuad> quads, float s, MeshVertex* vertices,
                                            std::uint32_t* indices) {
    write_indices_fast(indices, quads.size());
    const FaceQuad* begin = quads.data();
    const FaceQuad* end = begin + quads.size();
    for (const FaceQuad* q = begin; q != end;) {
        MeshVertex* at = vertices + 4 * (q - begin);
        switch (q->face) {
        case FaceDir::NegX: q = emit_run_fast<0>(q, end, s, at); break;
        case FaceDir::PosX: q = emit_run_fast<1>(q, end, s, at); break;
        case FaceDir::NegY: q = emit_run_fast<2>(q, end, s, at); break;
        case FaceDir::PosY: q = emit_run_fast<3>(q, end, s, at); break;
        case FaceDir::NegZ: q = emit_run_fast<4>(q, end, s, at); break;
        case FaceDir::PosZ: q = emit_run_fast<5>(q, end, s, at); break;
        default: QUARN_EXPECT(false, "a quad's face direction is one of the six"); break;
        }
    }
}

} // namespace

#endif

void quads_to_mesh_into(std::span<const FaceQuad> quads, double scale, MeshData& mesh) {
    mesh.vertices.resize(quads.size() * 4);
    mesh.indices.resize(quads.size() * 6);
    const float s = static_cast<float>(scale);
#if QUARN_MESH_HAS_FAST && defined(__SSE2__)
    if (detail::fast_path_enabled()) {
        quads_to_vertices_fast(quads, s, mesh.vertices.data(), mesh.indices.data());
        return;
    }
#endif
#if defined(__SSE2__)
    const VertexConstants constants{_mm_set1_ps(s)};
#else
    const int constants = 0;  // the scalar form needs none
#endif
    MeshVertex* vertices = mesh.vertices.data();
    std::uint32_t* indices = mesh.indices.data();
    const FaceQuad* begin = quads.data();
    const FaceQuad* end = begin + quads.size();
    for (const FaceQuad* q = begin; q != end;) {
        const auto at = static_cast<std::size_t>(q - begin);
        switch (q->face) {
        case FaceDir::NegX: q = emit_run<0>(q, end, s, constants, vertices, indices, at); break;
        case FaceDir::PosX: q = emit_run<1>(q, end, s, constants, vertices, indices, at); break;
        case FaceDir::NegY: q = emit_run<2>(q, end, s, constants, vertices, indices, at); break;
        case FaceDir::PosY: q = emit_run<3>(q, end, s, constants, vertices, indices, at); break;
        case FaceDir::NegZ: q = emit_run<4>(q, end, s, constants, vertices, indices, at); break;
        case FaceDir::PosZ: q = emit_run<5>(q, end, s, constants, vertices, indices, at); break;
        default: QUARN_EXPECT(false, "a quad's face direction is one of the six"); break;
        }
    }
}

} // namespace quarn_mesh
