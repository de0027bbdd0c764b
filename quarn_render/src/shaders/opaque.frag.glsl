#version 450
// fs_main of the direct-light module: linear HDR radiance of opaque and transparent surfaces (sun
// with GGX and soft shadows, moon, skylight with the cached visibility and bounce, indirect light,
// emission, point lights, under-water light and view fog, distance fog) and the debug views.
// Display encoding happens only in the tone map.
#extension GL_GOOGLE_include_directive : require

#include "opaque_lighting.glsl"

layout(location = 0) in vec3 in_world_pos;
layout(location = 1) in vec3 in_normal;
layout(location = 2) in vec2 in_local_uv;
layout(location = 3) in float in_ao;
layout(location = 4) flat in uint in_material;
layout(location = 5) flat in float in_jitter_on;

layout(location = 0) out vec4 out_color;

const vec3 CASCADE_COLORS[4] = vec3[4](vec3(0.95, 0.22, 0.18), vec3(0.20, 0.85, 0.28), vec3(0.20, 0.42, 0.95),
                                       vec3(0.90, 0.34, 0.88));

void main() {
    vec3 world_pos = in_world_pos;
    vec3 n = normalize(in_normal);
    int mode = wgsl_i32(wgsl_round(globals.params.x));
    Material mat = get_material(in_material);
    vec3 base = mat.base_color.rgb;
    float roughness = clamp(mat.params.x, 0.04, 1.0);
    float metallic = clamp(mat.params.y, 0.0, 1.0);

    // Voxel grid lines where the face coordinates are whole numbers.
    vec2 g = fract(in_local_uv);
    float line = min(min(g.x, g.y), min(1.0 - g.x, 1.0 - g.y));
    base = base * (0.92 + 0.08 * smoothstep(0.0, 0.06, line));

    // Per-voxel colour jitter, keyed on the 0.25 m cell just inside the face.
    float j = mat.params.w * in_jitter_on;
    if (j > 0.0) {
        vec3 cell = floor((world_pos - n * 0.02) / 0.25);
        vec3 h = hash_cell(cell) * 2.0 - 1.0;
        base = max(base * (1.0 + j * (h.x + 0.45 * h.yzx)), vec3(0.0));
    }

    if (in_material >= SNOW_BASE) {
        vec3 column = floor((world_pos - n * 0.01) / 0.0625);
        base = base * (1.0 + 0.04 * (hash_cell(column).x * 2.0 - 1.0));
    }

    if (mode == 1) {
        out_color = vec4(n * 0.5 + 0.5, 1.0);
        return;
    }
    float eye_depth = -(globals.view * vec4(world_pos, 1.0)).z;
    if (mode == 2) {
        float near = globals.params.y;
        float far = globals.params.z;
        out_color = vec4(vec3(1.0 - clamp((eye_depth - near) / (far - near), 0.0, 1.0)), 1.0);
        return;
    }
    if (mode == 3) {
        out_color = vec4(base, 1.0);
        return;
    }
    if (mode == 5) {
        out_color = vec4(vec3(roughness), 1.0);
        return;
    }

    SkyLight skylight = sky_light(world_pos, n);
    vec3 indirect = sample_indirect(world_pos, n, base);
    if (mode == 6) {
        out_color = vec4(indirect + base * skylight.bounce, 1.0);
        return;
    }
    if (mode == 8) {
        out_color = vec4(vec3(skylight.visibility), 1.0);
        return;
    }

    int cascade = 3;
    if (eye_depth <= globals.cascade_splits.x)
        cascade = 0;
    else if (eye_depth <= globals.cascade_splits.y)
        cascade = 1;
    else if (eye_depth <= globals.cascade_splits.z)
        cascade = 2;

    vec3 l = normalize(-globals.sun_dir.xyz);
    vec3 v = normalize(globals.camera_pos.xyz - world_pos);
    vec3 h = normalize(v + l);
    float n_dot_l = max(dot(n, l), 0.0);
    float n_dot_v = max(dot(n, v), 0.001);

    float visibility = shadow_visibility(world_pos, n, n_dot_l, cascade, gl_FragCoord.xy);
    if (mode == 7) {
        out_color = vec4(vec3(visibility), 1.0);
        return;
    }
    if (mode == 4) {
        out_color = vec4(CASCADE_COLORS[cascade] * (0.3 + 0.7 * visibility), 1.0);
        return;
    }

    // Sun: Cook-Torrance with GGX.
    vec3 f0 = mix(vec3(0.04), base, metallic);
    vec3 fresnel = f0 + (vec3(1.0) - f0) * pow(1.0 - max(dot(h, v), 0.0), 5.0);
    float a = roughness * roughness;
    float a2 = a * a;
    float n_dot_h = max(dot(n, h), 0.0);
    float dd = n_dot_h * n_dot_h * (a2 - 1.0) + 1.0;
    float distribution = a2 / max(PI * dd * dd, 0.0001);
    float k = (roughness + 1.0) * (roughness + 1.0) / 8.0;
    float geometry = (n_dot_v / max(n_dot_v * (1.0 - k) + k, 0.0001)) * (n_dot_l / max(n_dot_l * (1.0 - k) + k, 0.0001));
    vec3 specular = distribution * geometry * fresnel / max(4.0 * n_dot_v * n_dot_l, 0.001);
    vec3 diffuse = (vec3(1.0) - fresnel) * (1.0 - metallic) * base / PI;
    vec3 direct = (diffuse + specular) * globals.sun.rgb * globals.sun.w * n_dot_l * visibility;

    vec3 moon_direct =
        base * globals.moon.rgb * globals.moon.w * max(dot(n, normalize(-globals.moon_dir.xyz)), 0.0) / PI;

    vec3 ambient = base * skylight.radiance * mix(0.35, 1.0, clamp(in_ao, 0.0, 1.0));

    vec2 probe_xz = world_pos.xz + n.xz * 0.06;
    vec2 wet = water_bounds_at(probe_xz);
    vec3 sub_light = vec3(1.0);
    for (int pass = 0; pass < water_passes(); ++pass) {
        if (world_pos.y >= wet.y - water_bottom_tol(distance(world_pos, globals.camera_pos.xyz)) && world_pos.y < wet.x) {
            float depth = wet.x - world_pos.y;
            float sun_path = depth / max(l.y, 0.3);
            direct = direct * exp(-WATER_ABSORB * sun_path) * water_caustics(world_pos, depth, n);
            ambient = ambient * exp(-WATER_ABSORB * 0.5 * depth);
            sub_light = exp(-WATER_ABSORB * 0.5 * depth);
        }
    }

    // The material's own colour, without grid lines or jitter.
    vec3 emission = mat.base_color.rgb * max(mat.params.z, 0.0);
    vec3 bounced = base * skylight.bounce;

    vec3 point = vec3(0.0);
    for (int i = 0; i < 8; ++i) {
        if (float(i) >= globals.point_count.x)
            break;
        vec3 to = globals.point_lights[i].xyz - world_pos;
        float d2 = max(dot(to, to), 0.0004);
        float range = globals.point_lights[i].w;
        float falloff = clamp(1.0 - d2 / (range * range), 0.0, 1.0);
        float ndl = max(dot(n, to / sqrt(d2)), 0.0);
        point += globals.point_colors[i].rgb * ndl * falloff * falloff / (1.0 + d2);
    }
    vec3 torch_light = base * point / PI;

    vec3 lit = ambient + direct + moon_direct + (indirect + bounced) * sub_light + emission + torch_light;
    out_color = vec4(apply_fog(apply_water_view(lit, world_pos, wet), world_pos), mat.base_color.a);
}
