#pragma once
// Single-precision maths through glibc, the one place every caller takes them from.
//
// The server steps movement, water and weather with glibc's float functions, and the client must
// reproduce them bit for bit. The compiler would otherwise treat sinf and friends as builtins and
// fold constant arguments with its own (differently rounded) arithmetic, or widen them to double;
// declaring them under other names bound to the glibc symbols keeps every call a call into the
// same library code the server runs. The project builds without -ffast-math and with
// -ffp-contract=off, so no multiply-add is fused around these calls either.

#include <cmath>

namespace quarn_core::f32 {

namespace detail {
extern "C" {
float quarn_glibc_sinf(float) noexcept __asm__("sinf");
float quarn_glibc_cosf(float) noexcept __asm__("cosf");
float quarn_glibc_tanf(float) noexcept __asm__("tanf");
float quarn_glibc_atan2f(float, float) noexcept __asm__("atan2f");
float quarn_glibc_expf(float) noexcept __asm__("expf");
float quarn_glibc_logf(float) noexcept __asm__("logf");
float quarn_glibc_powf(float, float) noexcept __asm__("powf");
}
} // namespace detail

inline float sin(float x) noexcept { return detail::quarn_glibc_sinf(x); }
inline float cos(float x) noexcept { return detail::quarn_glibc_cosf(x); }
inline float tan(float x) noexcept { return detail::quarn_glibc_tanf(x); }
inline float atan2(float y, float x) noexcept { return detail::quarn_glibc_atan2f(y, x); }
inline float exp(float x) noexcept { return detail::quarn_glibc_expf(x); }
inline float log(float x) noexcept { return detail::quarn_glibc_logf(x); }
inline float pow(float x, float y) noexcept { return detail::quarn_glibc_powf(x, y); }
/// Correctly rounded by IEEE 754, so the builtin gives glibc's result.
inline float sqrt(float x) noexcept { return std::sqrt(x); }

/// The sRGB decoding curve of a channel in [0, 1], through glibc's powf.
inline float srgb_to_linear(float c) noexcept {
    return c <= 0.04045f ? c / 12.92f : pow((c + 0.055f) / 1.055f, 2.4f);
}

} // namespace quarn_core::f32
