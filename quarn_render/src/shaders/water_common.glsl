// Water surface helpers of the direct-light module: depth and flow read bilinearly from the field
// texture, value noise and ripples.
#ifndef QUARN_WATER_COMMON_GLSL
#define QUARN_WATER_COMMON_GLSL

#include "opaque_globals.glsl"

// Mean smoothed height of the water-holding cells around grid corner c, WATER_NONE when none.
float corner_height(ivec2 c) {
    float sum = 0.0;
    float count = 0.0;
    for (int k = 0; k < 4; ++k) {
        vec4 t = field_texel(c + ivec2(k & 1, k >> 1) - ivec2(1, 1));
        if (is_water(t.b)) {
            sum += t.b;
            count += 1.0;
        }
    }
    return count > 0.0 ? sum / count : WATER_NONE;
}

float water_depth_at(vec2 xz) {
    vec2 p = (xz - globals.water_field.xy) / globals.water_field.z - 0.5;
    vec2 fi = floor(p);
    vec2 f = p - fi;
    ivec2 i = ivec2(wgsl_i32(fi.x), wgsl_i32(fi.y));
    float d[4];
    for (int k = 0; k < 4; ++k) {
        vec4 t = field_texel(i + ivec2(k & 1, k >> 1));
        d[k] = is_water(t.r) ? max(t.r - t.g, 0.0) : 0.0;  // a dry cell counts as 0
    }
    return mix(mix(d[0], d[1], f.x), mix(d[2], d[3], f.x), f.y);
}

vec2 water_flow_at(vec2 xz) {
    vec2 p = (xz - globals.water_field.xy) / globals.water_field.z - 0.5;
    vec2 fi = floor(p);
    vec2 f = p - fi;
    ivec2 i = ivec2(wgsl_i32(fi.x), wgsl_i32(fi.y));
    vec2 sum = vec2(0.0);
    float weight = 0.0;
    for (int k = 0; k < 4; ++k) {
        ivec2 o = ivec2(k & 1, k >> 1);
        vec4 t = field_texel(i + o);
        if (!is_water(t.r))
            continue;
        float w = (o.x == 1 ? f.x : 1.0 - f.x) * (o.y == 1 ? f.y : 1.0 - f.y);
        sum += w * decode_flow(t.a);
        weight += w;
    }
    return weight < 0.0001 ? vec2(0.0) : sum / weight;
}

float water_value_noise(vec2 p) {
    vec2 i = floor(p);
    vec2 f = p - i;
    vec2 u = f * f * (3.0 - 2.0 * f);
    float a = hash_cell(vec3(i, 3.0)).x;
    float b = hash_cell(vec3(i + vec2(1.0, 0.0), 3.0)).x;
    float c = hash_cell(vec3(i + vec2(0.0, 1.0), 3.0)).x;
    float d = hash_cell(vec3(i + vec2(1.0, 1.0), 3.0)).x;
    return mix(mix(a, b, u.x), mix(c, d, u.x), u.y);
}

float water_ripple(vec2 p, float t) {
    return 0.65 * water_value_noise(p * 1.3 + vec2(0.21 * t, 0.13 * t)) +
           0.35 * water_value_noise(p * 3.1 + vec2(-0.33 * t, 0.27 * t));
}

#endif
