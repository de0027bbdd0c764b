#version 450
// fs_water_grid: the water sheet with still ripples, streaks along the current, Fresnel sky
// reflection, a sun glint, the deep-water body colour, shore and rapid foam, and from below a
// Snell's window; it thins to nothing at the shore.
#extension GL_GOOGLE_include_directive : require

#include "water_common.glsl"

layout(location = 0) in vec3 in_world_pos;
layout(location = 1) in vec3 in_normal;
layout(location = 2) in vec2 in_wet_agitation;

layout(location = 0) out vec4 out_color;

vec2 ripple_gradient(vec2 p, float t, float e) {
    return vec2(water_ripple(p + vec2(e, 0.0), t) - water_ripple(p - vec2(e, 0.0), t),
                water_ripple(p + vec2(0.0, e), t) - water_ripple(p - vec2(0.0, e), t)) / (2.0 * e);
}

void main() {
    vec3 camera = globals.camera_pos.xyz;
    vec3 v = normalize(camera - in_world_pos);
    float t = globals.water_cam.z;
    float agit = clamp(in_wet_agitation.y, 0.0, 1.0);
    float wet = in_wet_agitation.x;
    vec2 p = in_world_pos.xz;
    const float e = 0.06;

    vec2 grad_still = ripple_gradient(p, t, e);
    vec2 flow = water_flow_at(p);
    float speed = length(flow);
    float moving = smoothstep(0.05, 0.4, speed);  // slow water keeps the still look
    vec2 dir = flow / max(speed, 0.0001);
    vec2 across = vec2(-dir.y, dir.x);
    vec2 advected = p - flow * (t * 0.9);
    float stretch = 1.0 / (1.0 + 0.8 * min(speed, 3.0));
    vec2 streak_p = dir * (dot(advected, dir) * stretch) + across * dot(advected, across);
    vec2 grad_flow = ripple_gradient(streak_p, 0.0, e);

    vec2 grad = mix(grad_still, grad_flow, moving);
    float amount = 0.012 + 0.07 * agit + 0.05 * moving * min(speed / 1.5, 1.0);
    vec3 n = normalize(normalize(in_normal) + vec3(grad.x, 0.0, grad.y) * amount);
    if (dot(n, v) < 0.0)
        n = -n;
    float cos_t = clamp(dot(n, v), 0.0, 1.0);
    vec3 l = normalize(-globals.sun_dir.xyz);

    float depth = water_depth_at(p);
    // Water thins to nothing at the shore, by depth and across the last cell.
    float cover = smoothstep(0.0, 0.07, depth) * smoothstep(0.0, 0.9, wet);
    float sky_lum = sky_luminance();

    if (camera.y < in_world_pos.y) {
        // A Snell's window onto the sky ringed by a mirror of the water.
        float window = smoothstep(0.60, 0.72, cos_t);
        vec3 color = mix(water_scatter(in_world_pos.y - camera.y), hemisphere_radiance(1.0) * vec3(0.55, 0.85, 1.0), window);
        color = water_fog(color, camera, in_world_pos, in_world_pos.y);
        out_color = vec4(apply_fog(color, in_world_pos), clamp(mix(0.92, 0.18, window), 0.0, 1.0) * cover);
        return;
    }

    float fresnel = 0.02 + 0.98 * pow(1.0 - cos_t, 5.0);
    vec3 r = reflect(-v, n);
    vec3 sky = hemisphere_radiance(max(r.y, 0.0));
    float glint = pow(max(dot(r, l), 0.0), 360.0) * globals.sun.w * 0.7;
    float avail = 0.5 * sky_lum + 0.08;
    // Clear in the shallows, deep teal below.
    vec3 body = mix(vec3(0.06, 0.30, 0.32) * avail, vec3(0.015, 0.10, 0.17) * avail, 1.0 - exp(-depth * 0.9));
    vec3 color = sky * fresnel + body * (1.0 - fresnel) + globals.sun.rgb * glint;

    float ragged = water_value_noise(p * 5.0 + vec2(0.3 * t, -0.2 * t));
    float patches = water_value_noise(p * 1.1 + vec2(-0.12 * t, 0.09 * t));
    float shore = smoothstep(0.015, 0.05, depth) * (1.0 - smoothstep(0.05, 0.16, depth)) * (0.35 + 0.65 * ragged);
    float churn = smoothstep(0.55, 1.0, agit) * smoothstep(0.50, 0.80, patches) * (0.5 + 0.5 * ragged) * 0.75;
    float rapid = smoothstep(1.0, 2.2, speed) * smoothstep(0.40, 0.78, water_value_noise(streak_p * 4.5)) * 0.8;
    float foam = clamp(0.85 * shore + churn + rapid, 0.0, 1.0);
    vec3 foam_color = vec3(0.85, 0.92, 0.95) * (0.30 * sky_lum + 0.35 * globals.sun.w * max(l.y, 0.0) + 0.04);
    color = mix(color, foam_color, foam);

    float alpha = clamp(mix(0.18 + 0.75 * fresnel + 0.55 * (1.0 - exp(-depth * 1.1)) + glint, 0.80, foam), 0.0, 1.0) * cover;
    out_color = vec4(apply_fog(color, in_world_pos), alpha);
}
