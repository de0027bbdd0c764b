// Where GLSL differs from the WGSL semantics the shaders were written against.
//
// - WGSL's round() rounds halves to even: use roundEven().
// - WGSL's float-to-int conversion saturates (NaN gives 0); GLSL's is undefined out of range.
// - WGSL zero-initialises locals and workgroup memory: initialise locals explicitly; the device
//   enables zero-initialised workgroup memory where the driver offers it.
// - WGSL defines out-of-bounds access: keep every bounds check explicit.
// - In GLSL '-' binds tighter than '&': parenthesise mixed bit and arithmetic expressions.
// - dpdx is dFdx; exact depth loads need a non-comparison view of the depth texture.
// - One entry point per SPIR-V module: a variant of a source is a build-time define.
#ifndef QUARN_WGSL_COMPAT_GLSL
#define QUARN_WGSL_COMPAT_GLSL

float wgsl_round(float x) { return roundEven(x); }
vec2 wgsl_round(vec2 x) { return roundEven(x); }
vec3 wgsl_round(vec3 x) { return roundEven(x); }
vec4 wgsl_round(vec4 x) { return roundEven(x); }

int wgsl_i32(float x) {
    if (isnan(x)) return 0;
    if (x <= -2147483648.0) return -2147483647 - 1;
    if (x >= 2147483520.0) return 2147483647;  // the largest f32 below 2^31
    return int(x);
}

uint wgsl_u32(float x) {
    if (isnan(x) || x <= 0.0) return 0u;
    if (x >= 4294967040.0) return 4294967295u;  // the largest f32 below 2^32
    return uint(x);
}

#endif
