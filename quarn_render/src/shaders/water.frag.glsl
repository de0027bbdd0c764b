#version 450
// fs_water: the surface mesh drawn with vs_main, flat-shaded per triangle, with a faint
// world-aligned voxel grain that matches the terrain voxels.
#extension GL_GOOGLE_include_directive : require

#include "opaque_globals.glsl"

layout(location = 0) in vec3 in_world_pos;
layout(location = 1) in vec3 in_normal;

layout(location = 0) out vec4 out_color;

void main() {
    vec3 camera = globals.camera_pos.xyz;
    vec3 to_camera = camera - in_world_pos;
    vec3 v = to_camera / max(length(to_camera), 0.0001);
    vec3 n = normalize(in_normal);
    if (dot(n, v) < 0.0)
        n = -n;
    float cos_t = clamp(dot(n, v), 0.0, 1.0);
    vec3 l = normalize(-globals.sun_dir.xyz);
    bool below = camera.y < in_world_pos.y;

    vec2 grid = in_world_pos.xz / WATER_VOXEL_M;
    float rnd = hash_cell(vec3(floor(grid), 5.0)).x * 2.0 - 1.0;
    vec2 g = fract(grid);
    float seam = 1.0 - smoothstep(0.0, 0.07, min(min(g.x, g.y), min(1.0 - g.x, 1.0 - g.y)));
    float voxel = 1.0 + WATER_VOXEL_HINT * (rnd - 0.8 * seam);

    if (below) {
        float window = smoothstep(0.60, 0.72, cos_t);
        vec3 color = mix(water_scatter(max(in_world_pos.y - camera.y, 0.0)),
                         hemisphere_radiance(1.0) * vec3(0.55, 0.85, 1.0), window) * voxel;
        color = water_fog(color, camera, in_world_pos, in_world_pos.y);
        out_color = vec4(apply_fog(color, in_world_pos), clamp(mix(0.92, 0.18, window) * voxel, 0.0, 1.0));
        return;
    }

    float fresnel = 0.02 + 0.98 * pow(1.0 - cos_t, 5.0);
    vec3 r = reflect(-v, n);
    vec3 sky = hemisphere_radiance(max(r.y, 0.0));
    float glint = pow(max(dot(r, l), 0.0), 220.0) * globals.sun.w * 0.5;
    vec3 tint = vec3(0.03, 0.17, 0.22) * (0.5 * sky_luminance() + 0.1);
    vec3 color = (sky * fresnel + globals.sun.rgb * glint + tint * (1.0 - fresnel)) * voxel;
    float alpha = clamp((0.16 + 0.8 * fresnel + glint) * voxel, 0.0, 1.0);
    out_color = vec4(apply_fog(color, in_world_pos), alpha);
}
