#version 450
// Tone map and screen grade: exposure, the fitted ACES curve, saturation and tint, an edge blur,
// frost veins and a vignette. Debug views pass their values through, clamped. The output target is
// sRGB, so the hardware encodes on write. Built with TONE_PLAIN, for grades without edge blur or
// frost, it leaves out their loops: a CPU device pays for a loop's texture taps and noise even when
// no lane enters it.
#extension GL_GOOGLE_include_directive : require
#include "wgsl_compat.glsl"

layout(set = 0, binding = 0) uniform texture2D hdr;
layout(set = 0, binding = 1) uniform sampler linear_sampler;
layout(set = 0, binding = 2) uniform ToneGlobals {
    float exposure;
    float debug_passthrough;
    float saturation;
    float edge_blur;
    vec4 tint_frost;
    vec4 vignette;
} globals;

layout(location = 0) in vec2 in_uv;
layout(location = 0) out vec4 out_color;

vec3 aces_fitted(vec3 x) {
    return clamp(x * (2.51 * x + 0.03) / (x * (2.43 * x + 0.59) + 0.14), 0.0, 1.0);
}

float hash2(vec2 p) { return fract(sin(dot(p, vec2(127.1, 311.7))) * 43758.5453); }

float value_noise(vec2 p) {
    vec2 i = floor(p);
    vec2 f = fract(p);
    vec2 u = f * f * (3.0 - 2.0 * f);
    float a = hash2(i);
    float b = hash2(i + vec2(1.0, 0.0));
    float c = hash2(i + vec2(0.0, 1.0));
    float d = hash2(i + vec2(1.0, 1.0));
    return mix(mix(a, b, u.x), mix(c, d, u.x), u.y);
}

float edge_distance(vec2 uv, float aspect) {
    vec2 p = (uv - 0.5) * 2.0;
    return length(vec2(p.x * sqrt(aspect), p.y / sqrt(aspect)));
}

float frost(vec2 uv, float aspect, float edge, float amount) {
    vec2 q = vec2(uv.x * aspect, uv.y) * 18.0;
    float n = 0.0;
    float scale = 1.0;
    float weight = 0.5;
    for (int octave = 0; octave < 4; ++octave) {
        n += weight * value_noise(q * scale);
        scale *= 2.1;
        weight *= 0.5;
    }
    float veins = pow(1.0 - abs(n * 2.0 - 1.0), 6.0);
    float reach = 1.25 - amount * 0.75;
    float mask = smoothstep(reach - 0.25, reach + 0.1, edge + (n - 0.5) * 0.35);
    return clamp(mask * (0.35 + 0.65 * veins), 0.0, 1.0) * amount;
}

void main() {
    vec3 centre = texture(sampler2D(hdr, linear_sampler), in_uv).rgb;
    if (globals.debug_passthrough > 0.5) {
        out_color = vec4(clamp(centre, 0.0, 1.0), 1.0);
        return;
    }
    vec2 size = vec2(textureSize(sampler2D(hdr, linear_sampler), 0));
    float aspect = size.x / max(size.y, 1.0);
    float edge = edge_distance(in_uv, aspect);

    vec3 linear = centre;
#ifndef TONE_PLAIN
    float blur = globals.edge_blur * smoothstep(0.2, 1.1, edge);
    // Without an edge blur no tap is taken. A CPU device runs both sides of a branch but skips a
    // loop that no lane enters, so the taps sit in a loop whose count is the same for every pixel.
    int taps = globals.edge_blur > 0.0 ? 8 : 0;
    vec2 radius = blur * 0.012 * vec2(1.0 / aspect, 1.0);
    vec3 sum = centre;
    for (int tap = 0; tap < taps; ++tap) {
        float a = float(tap) * 0.785398;
        // Level 0 explicitly: implicit derivatives need uniform control flow.
        sum += textureLod(sampler2D(hdr, linear_sampler), in_uv + vec2(cos(a), sin(a)) * radius, 0.0).rgb;
    }
    if (blur > 0.001)
        linear = sum / 9.0;
#endif

    vec3 color = aces_fitted(linear * globals.exposure);
    float luma = dot(color, vec3(0.2126, 0.7152, 0.0722));
    color = mix(vec3(luma), color, globals.saturation) * globals.tint_frost.rgb;
    // Without frost the noise would be multiplied by zero: skip its four octaves, in a loop too.
#ifndef TONE_PLAIN
    float ice = 0.0;
    for (int pass = 0; pass < (globals.tint_frost.w > 0.0 ? 1 : 0); ++pass)
        ice = frost(in_uv, aspect, edge, globals.tint_frost.w);
    color = mix(color, vec3(0.86, 0.93, 1.0), ice * 0.85);
#endif
    float v = smoothstep(0.35, 1.25, edge) * globals.vignette.w;
    color = mix(color, globals.vignette.rgb, v);
    out_color = vec4(color, 1.0);
}
