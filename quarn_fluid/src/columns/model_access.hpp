#pragma once
// The model's lists for the library's own passes, and checked reads of them: an index out of range
// is a broken invariant.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <span>
#include <vector>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <quarn_core/expect.hpp>
#include <quarn_core/numeric.hpp>

#include <quarn_fluid/columns/water_columns.hpp>

namespace quarn_fluid::columns::detail {

/// The lists of a model, for the library's own passes and tests: a header of the library's sources,
/// so nothing outside it reaches them.
struct ListsAccess {
    static WaterColumnsLists& of(WaterColumns& model) { return model; }
    static const WaterColumnsLists& of(const WaterColumns& model) { return model; }
};


/// An amount of water the model takes in: finite and not negative (-0.0 and subnormals pass).
inline bool valid_amount(double amount) { return std::isfinite(amount) && !(amount < 0.0); }

} // namespace quarn_fluid::columns::detail

namespace quarn_fluid::columns {

/// The lists of a model (found by argument lookup beside the model).
inline WaterColumnsLists& lists(WaterColumns& model) { return detail::ListsAccess::of(model); }
inline const WaterColumnsLists& lists(const WaterColumns& model) { return detail::ListsAccess::of(model); }

} // namespace quarn_fluid::columns

namespace quarn_fluid::columns::detail {

template <class T>
inline const T& checked(const std::vector<T>& list, std::size_t index) {
    QUARN_EXPECT(index < list.size(), "column water index in range");
    return list[index];
}

template <class T>
inline T& checked(std::vector<T>& list, std::size_t index) {
    QUARN_EXPECT(index < list.size(), "column water index in range");
    return list[index];
}

/// The entries of a segment's link list.
inline std::span<const std::uint32_t> segment_entries(const WaterColumns& model, std::uint32_t segment) {
    const std::uint32_t begin = checked(lists(model).link_offsets, segment);
    const std::uint32_t end = checked(lists(model).link_offsets, std::size_t{segment} + 1);
    QUARN_EXPECT(begin <= end && end <= lists(model).link_entries.size(), "link entry range in range");
    return std::span(lists(model).link_entries).subspan(begin, end - begin);
}

/// The filled fraction of a closed segment's top cell, in [0, 1].
inline double top_cell_fill(const ColumnSegment& segment, double volume) {
    const double height = double(std::int64_t{segment.top} - segment.floor);
    const double top_cell = std::min(height, 1.0);
    // Segments are at least one cell high, so the division by 1 (exact) is skipped.
    const double in_top = volume - (height - top_cell);
    return std::clamp(top_cell == 1.0 ? in_top : in_top / top_cell, 0.0, 1.0);
}

// max and min that ignore a NaN operand (the other one wins), as std::fmax and std::fmin do, but
// inlined and without branches: the library calls cost a tenth of a substep, and branches on the
// signs of flows and heads are mispredicted about every other time. With SSE the selects are
// maxss/minss, whose result is the second operand when the comparison fails, which is exactly
// what the conditional expressions of the fallback say.
inline float ordered_max(float a, float b) {  // a < b ? b : a
#if defined(__SSE__)
    return _mm_cvtss_f32(_mm_max_ss(_mm_set_ss(b), _mm_set_ss(a)));
#else
    return a < b ? b : a;
#endif
}
inline float ordered_min(float a, float b) {  // b < a ? b : a
#if defined(__SSE__)
    return _mm_cvtss_f32(_mm_min_ss(_mm_set_ss(b), _mm_set_ss(a)));
#else
    return b < a ? b : a;
#endif
}
inline float max_num(float a, float b) {
    const float x = ordered_max(a, b);
    return x != x ? b : x;
}
inline float min_num(float a, float b) {
    const float x = ordered_min(a, b);
    return x != x ? b : x;
}

/// x < limit ? 0 : value, without a branch (a NaN x keeps the value).
inline float zero_below(float value, float x, float limit) {
#if defined(__SSE__)
    return _mm_cvtss_f32(_mm_andnot_ps(_mm_cmplt_ss(_mm_set_ss(x), _mm_set_ss(limit)), _mm_set_ss(value)));
#else
    return x < limit ? 0.0f : value;
#endif
}

/// max(x, c) for a c that is a number: x when x > c, else c (also for a NaN x, as max_num).
inline float max_with(float x, float c) { return ordered_max(c, x); }

/// +flow when the entry's bit is 1 (the listing segment is the link's segment_a), else -flow: the
/// flow leaving the listing segment. A sign flip, so exact for every value.
inline float outgoing_flow(std::uint32_t entry, float flow) {
    return std::bit_cast<float>(std::bit_cast<std::uint32_t>(flow) ^ ((~entry & 1u) << 31));
}

/// A list seen through its data pointer and size, for the passes' inner loops: every index is
/// still checked, against a size held in a register.
template <class T>
struct CheckedView {
    T* data;
    std::size_t size;

    template <class V>
    explicit CheckedView(V& list) : data(list.data()), size(list.size()) {}
    T& operator[](std::size_t index) const {
        QUARN_EXPECT(index < size, "column water index in range");
        return data[index];
    }
};
template <class V>
CheckedView(V&) -> CheckedView<std::remove_reference_t<decltype(*std::declval<V&>().data())>>;

/// The wetted depth of an opening from the two surface levels.
inline float opening_wet_depth(const SegmentLink& link, float surface_a, float surface_b) {
    QUARN_EXPECT(link.top >= link.bottom, "link opening top lies at or above its bottom");
    // max_num gives a NaN only when both levels are one, and then surface_a is that NaN, so the
    // rule "a maximum that is not a number becomes surface_a" needs no further step.
    const float level = max_num(surface_a, surface_b);
    const float bottom = float(link.bottom);
    // The depth is never NaN (max_with turns one into 0), so a plain ordered min does.
    return ordered_min(float(link.top) - bottom, max_with(level - bottom, 0.0f));
}

/// out[i] = first + i for i < n, four at a time where SSE2 is there: a plain loop is not
/// vectorised at this optimisation level, and the rebuild lists every active segment so.
inline void fill_sequence(std::uint32_t* out, std::size_t n, std::uint32_t first) {
    std::size_t i = 0;
#if defined(__SSE2__)
    __m128i v = _mm_add_epi32(_mm_set1_epi32(static_cast<int>(first)), _mm_set_epi32(3, 2, 1, 0));
    const __m128i step = _mm_set1_epi32(4);
    for (; i + 4 <= n; i += 4) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), v);
        v = _mm_add_epi32(v, step);
    }
#endif
    for (; i < n; ++i)
        out[i] = first + static_cast<std::uint32_t>(i);
}

/// Terrain cells per column-cell, from the u32 product.
inline double column_area(const WaterColumnsConfig& config) {
    return double(static_cast<std::uint32_t>(config.column_width * config.column_width));
}

inline constexpr auto floor_div = quarn_core::floor_div<std::int64_t>;

/// A fill above this counts as any water in the top cell.
inline constexpr double kAnyFill = 0x1p-150;

} // namespace quarn_fluid::columns::detail
