// Shared declarations of the direct-light module: the frame's globals, the water field texture and
// the helpers that both vertex and fragment stages use. Every stage of the module includes this.
#ifndef QUARN_OPAQUE_GLOBALS_GLSL
#define QUARN_OPAQUE_GLOBALS_GLSL
#extension GL_EXT_samplerless_texture_functions : require

#include "wgsl_compat.glsl"

layout(std140, set = 0, binding = 0) uniform Globals {
    mat4 view_proj;
    mat4 view;
    mat4 light_view_proj[4];
    vec4 camera_pos;
    vec4 sun_dir;  // w: tan of the sun's half angle
    vec4 cascade_splits;
    vec4 params;  // mode, near, far, exposure
    vec4 sun;
    vec4 sky_color;
    vec4 ground_color;
    vec4 moon_dir;
    vec4 moon;
    vec4 moon_phase;
    vec4 point_lights[8];  // position, range
    vec4 point_colors[8];
    vec4 point_count;
    vec4 water_cam;    // camera under water, its column top, clock (s), field bound
    vec4 water_field;  // origin x, origin z, cell size, side
    vec4 fog_color;
    vec4 fog_range;
} globals;

// r top, g bottom, b smoothed height, a packed agitation and flow.
layout(set = 0, binding = 4) uniform texture2D water_field_tex;

const float PI = 3.14159265359;
const uint SNOW_BASE = 0xFFFF0000u;
const float SIDE_SKY_DY = 0.5;
const float WATER_NONE = -1.0e8;
const vec3 WATER_ABSORB = vec3(0.45, 0.11, 0.05);
const float WATER_MIN_DEPTH_M = 0.04;
const float WATER_BOTTOM_TOL_M = 0.03;
const float WATER_VOXEL_M = 0.25;
const float WATER_VOXEL_HINT = 0.22;

// Hoskins hash: three decorrelated values in [0, 1).
vec3 hash_cell(vec3 c) {
    vec3 p = fract(c * vec3(0.1031, 0.1030, 0.0973));
    p = p + dot(p, p.yxz + 33.33);
    return fract((p.xxy + p.yyx) * p.zyx);
}

vec3 hemisphere_radiance(float dy) {
    return mix(globals.ground_color.rgb, globals.sky_color.rgb, dy * 0.5 + 0.5);
}

bool is_water(float v) { return v > -5.0e7; }

int water_side() { return wgsl_i32(globals.water_field.w); }

vec4 field_texel(ivec2 c) {
    int side = water_side();
    if (c.x < 0 || c.y < 0 || c.x >= side || c.y >= side)
        return vec4(WATER_NONE, WATER_NONE, WATER_NONE, 0.0);
    return texelFetch(water_field_tex, c, 0);
}

ivec2 water_cell_of(vec2 xz) {
    vec2 c = floor((xz - globals.water_field.xy) / globals.water_field.z);
    return ivec2(wgsl_i32(c.x), wgsl_i32(c.y));
}

float decode_agitation(float packed) { return float(wgsl_u32(packed) & 255u) / 255.0; }

vec2 decode_flow(float packed) {
    uint u = wgsl_u32(packed);
    if (u == 0u)
        return vec2(0.0);  // outside the field
    return vec2(float((u >> 8) & 255u) - 128.0, float((u >> 16) & 255u) - 128.0) / 16.0;
}

float sky_luminance() { return dot(globals.sky_color.rgb, vec3(0.3, 0.59, 0.11)); }

float water_bottom_tol(float d) { return WATER_BOTTOM_TOL_M + 0.02 * max(d - 30.0, 0.0); }

// 1 while the scene has a water field, else 0. Work that only water needs sits in a loop of that
// many passes: a CPU device runs both sides of every branch, but skips a loop that no lane enters.
int water_passes() { return globals.water_cam.w < 0.5 ? 0 : 1; }

// (top, bottom) of the water at xz, WATER_NONE for both where there is none or only a film.
vec2 water_bounds_at(vec2 xz) {
    vec2 bounds = vec2(WATER_NONE);
    for (int pass = 0; pass < water_passes(); ++pass) {
        vec4 t = field_texel(water_cell_of(xz));
        if (t.r - t.g >= WATER_MIN_DEPTH_M)
            bounds = vec2(t.b > -5.0e7 ? t.b : t.r, t.g);
    }
    return bounds;
}

vec3 water_scatter(float depth) {
    float sun_term = 0.05 * globals.sun.w * max(-globals.sun_dir.y, 0.0);
    return vec3(0.04, 0.34, 0.44) * (0.6 * sky_luminance() + sun_term) * max(exp(-0.08 * max(depth, 0.0)), 0.10);
}

vec3 water_fog(vec3 lit, vec3 enter, vec3 leave, float surface_y) {
    float path = length(leave - enter);
    vec3 t = exp(-WATER_ABSORB * path);
    float depth = surface_y - 0.5 * (enter.y + leave.y);
    return lit * t + water_scatter(depth) * (vec3(1.0) - t);
}

vec3 apply_fog(vec3 color, vec3 world_pos) {
    float start = globals.fog_range.x;
    float end = globals.fog_range.y;
    if (end <= start)
        return color;
    float t = smoothstep(start, end, distance(world_pos.xz, globals.camera_pos.xz));
    return mix(color, globals.fog_color.rgb, t);
}

#endif
