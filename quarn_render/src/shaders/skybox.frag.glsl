#version 450
// The voxel skybox: horizon-to-zenith gradient, a stepped sun disc with a warm halo, quantised
// clouds, the moon with its phase and a stable star field at night, in linear HDR.
#extension GL_GOOGLE_include_directive : require
#include "wgsl_compat.glsl"

layout(set = 0, binding = 0) uniform SkyGlobals {
    vec4 right;
    vec4 up;
    vec4 forward;
    vec4 sun_direction;
    vec4 moon_direction;
    vec4 horizon;
    vec4 zenith;
    vec4 cloud;
    vec4 params;  // tan(fov_y / 2), aspect, sun angular radius, sun shown
    vec4 moon_color;
    vec4 moon_params;  // angular radius, phase, visibility, intensity
} sky;

layout(location = 0) in vec2 in_ndc;
layout(location = 0) out vec4 out_color;

// Small coordinates only (the clouds).
float hash21(vec2 p) {
    vec3 h = vec3(p.x, p.y, p.x) * 0.1031;
    return fract((h.x + h.y) * h.z * (h.x + 19.19));
}

float value_noise(vec2 p) {
    vec2 i = floor(p);
    vec2 f = fract(p);
    vec2 u = f * f * (3.0 - 2.0 * f);
    float a = hash21(i);
    float b = hash21(i + vec2(1.0, 0.0));
    float c = hash21(i + vec2(0.0, 1.0));
    float d = hash21(i + vec2(1.0, 1.0));
    return mix(mix(a, b, u.x), mix(c, d, u.x), u.y);
}

uint pcg(uint v) {
    uint s = v * 747796405u + 2891336453u;
    uint w = ((s >> ((s >> 28u) + 4u)) ^ s) * 277803737u;
    return (w >> 22u) ^ w;
}

// An integer hash: a float hash collapses into dotted lines at star-field coordinates. Negative
// cells keep their two's-complement bits (a saturating cast would fold them all onto cell 0).
uint star_hash(vec2 cell) {
    uint x = uint(wgsl_i32(cell.x));
    uint y = uint(wgsl_i32(cell.y));
    return pcg(x + pcg(y + 2654435769u));
}

float star_field(vec2 p, float pixel) {
    vec2 grid = p * 120.0;
    vec2 cell = floor(grid);
    uint h = star_hash(cell);
    if ((h & 31u) != 0u)
        return 0.0;
    vec2 jitter = vec2(float((h >> 5u) & 255u), float((h >> 13u) & 255u)) / 255.0;
    vec2 spot = 0.3 + jitter * 0.4;
    float rank = float((h >> 21u) & 255u) / 255.0;
    float brightness = 0.3 + 0.7 * rank * rank;
    float d = distance(fract(grid), spot);
    float size = 0.04 + 0.06 * brightness;
    float radius = max(pixel * 120.0 * 0.75, size);
    // A star smaller than its pixels is dimmed so that its energy stays the same.
    float fade = min(1.0, size / radius * 1.6);
    return (1.0 - smoothstep(0.4 * radius, radius, d)) * brightness * fade;
}

void main() {
    vec3 ray = normalize(sky.forward.xyz + sky.right.xyz * (in_ndc.x * sky.params.y * sky.params.x) +
                         sky.up.xyz * (in_ndc.y * sky.params.x));
    float elevation = clamp(ray.y * 0.5 + 0.5, 0.0, 1.0);
    // Derivatives in uniform control flow.
    vec2 star_p = ray.xz / (1.0 + max(ray.y, 0.0));
    vec2 dx = abs(dFdx(star_p));
    vec2 dy = abs(dFdy(star_p));
    float star_pixel = max(max(dx.x, dx.y), max(dy.x, dy.y));

    vec3 color = mix(sky.horizon.rgb, sky.zenith.rgb, smoothstep(-0.08, 0.72, ray.y)) +
                 vec3(0.12, 0.16, 0.2) * exp(-abs(ray.y) * 5.0) * 0.22;

    vec3 s = normalize(sky.sun_direction.xyz);
    float sun_cos = dot(ray, s);
    float sun_radius = max(sky.params.z, 0.009);
    float sun_distance = acos(clamp(sun_cos, -1.0, 1.0));
    float angular_step = max(sun_radius * 0.13, 0.001);
    float stepped = floor(sun_distance / angular_step) * angular_step;
    float disc = 1.0 - smoothstep(0.82 * sun_radius, sun_radius, stepped);
    color += vec3(1.0, 0.76, 0.42) * exp(-sun_distance * 38.0) * 0.18;
    if (sky.params.w > 0.5 && sun_cos > cos(sun_radius))
        color = mix(color, vec3(1.0, 0.91, 0.68), disc);

    float cloud_cover = 0.0;
    if (ray.y > -0.02) {
        vec2 projection = ray.xz / max(ray.y + 0.22, 0.18);
        vec2 cuv = floor(projection * 13.0) / 13.0;
        float density = 0.76 * value_noise(cuv * 1.9 + vec2(7.3, 2.1)) + 0.24 * value_noise(cuv * 5.7 + vec2(1.7, 9.2));
        float cloud_alpha = smoothstep(0.57, 0.72, density) * smoothstep(-0.03, 0.14, ray.y) * 0.88;
        float lighting = 0.78 + 0.22 * max(dot(ray, s), 0.0);
        color = mix(color, sky.cloud.rgb * lighting, cloud_alpha);
        cloud_cover = cloud_alpha;
    }
    // The sun stays readable over the clouds.
    color = mix(color, vec3(1.0, 0.91, 0.68), disc * sky.params.w);

    // The moon weighed by its visibility and the stars under a mixed condition: a branch or loop
    // on the globals alone makes the software driver keep about 1 MB of every frame that draws
    // this shader, never given back.
    vec3 m = normalize(sky.moon_direction.xyz);
    float moon_distance = acos(clamp(dot(ray, m), -1.0, 1.0));
    float moon_radius = max(sky.moon_params.x, 0.006);
    float moon_disc = 1.0 - smoothstep(0.88 * moon_radius, moon_radius, moon_distance);
    vec3 to_sun = normalize(s - m * dot(s, m));
    vec3 tangent = normalize(ray - m * dot(ray, m));
    float sunward = dot(tangent, to_sun);
    float illumination = 0.5 - 0.5 * cos(sky.moon_params.y * 6.2831853);
    float terminator = cos(illumination * 3.14159265);
    float phase_light = smoothstep(terminator - 0.035, terminator + 0.035, sunward);
    vec3 lunar = mix(vec3(0.09, 0.12, 0.2), sky.moon_color.rgb, phase_light);
    color = mix(color, lunar, moon_disc * sky.moon_params.z);

    if (sky.params.w < 0.5 && ray.y > 0.04)
        color += vec3(0.52, 0.62, 0.82) * star_field(star_p, star_pixel) * 1.4 * (1.0 - cloud_cover);

    out_color = vec4(color * (0.92 + 0.08 * elevation), 1.0);
}
