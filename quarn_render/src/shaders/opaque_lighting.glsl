// Fragment-side declarations of the direct-light module: materials, the sun's shadow cascades,
// the older indirect radiance (group 1), the light cache's sky visibility and bounce (group 2),
// and the lighting helpers built on them.
#ifndef QUARN_OPAQUE_LIGHTING_GLSL
#define QUARN_OPAQUE_LIGHTING_GLSL

#include "opaque_globals.glsl"

#include "material_record.glsl"

// Per-cell and per-material data arrive as texel buffers over the storage buffers the compute
// passes write: a CPU device gathers a texel fetch across lanes, while a storage load with per-lane
// addresses runs one lane at a time. The fetches return the stored bits unchanged.
layout(set = 0, binding = 1) uniform samplerBuffer materials;  // two texels per record
layout(set = 0, binding = 2) uniform texture2DArray shadow_maps;
layout(set = 0, binding = 3) uniform samplerShadow shadow_sampler;

layout(set = 1, binding = 0) uniform samplerBuffer indirect_radiance;
layout(std140, set = 1, binding = 1) uniform IndirectGlobals {
    vec4 origin_cell_size;
    uvec4 dimensions;  // x cells per side, z 0 when disabled
    vec4 sky;
    uvec4 trace_region_min;
    uvec4 trace_region_max;
    vec4 temporal;
} indirect_globals;

layout(set = 2, binding = 0) uniform usamplerBuffer sky_faces;  // one texel of two words per cell
layout(std140, set = 2, binding = 1) uniform SkyGlobals {
    vec4 origin_cell_size;
    uvec4 dimensions;  // x cells per side, y 0 for the stand-by stub, w 1 when the bounce is on
    uvec4 region;
} sky_globals;
layout(set = 2, binding = 2) uniform usamplerBuffer sky_bounce;

const int SHADOW_TAPS = 16;
const float MAX_OCCLUDER_DISTANCE_M = 24.0;
const float MAX_FILTER_TEXELS = 24.0;
// Tap i of the shadow filter's spiral before its turn: radius sqrt((i + 0.5) / 16) at the golden
// angle i × 2.39996323.
const vec2 SHADOW_SPIRAL[SHADOW_TAPS] = vec2[SHADOW_TAPS](
    vec2(0.176776695, 0.000000000), vec2(-0.225772188, 0.206825818),
    vec2(0.034558052, -0.393771179), vec2(0.284571220, 0.371172764),
    vec2(-0.522223187, -0.092373929), vec2(0.494695392, -0.314684714),
    vec2(-0.165465928, 0.615525001), vec2(-0.315561467, -0.607594405),
    vec2(0.684642161, 0.250030221), vec2(-0.712256087, 0.294008957),
    vec2(0.343354501, -0.733728619), vec2(0.253730238, 0.808931991),
    vec2(-0.764745891, -0.443185879), vec2(0.897133984, -0.197232386),
    vec2(-0.547506908, 0.778772230), vec2(-0.126486769, -0.976089697));

Material get_material(uint id) {
    if (id >= SNOW_BASE) {
        if (id == SNOW_BASE + 1u)
            return Material(vec4(0.20, 0.30, 0.48, 1.0), vec4(0.9, 0.0, 0.0, 0.0));
        return Material(vec4(0.74, 0.78, 0.86, 1.0), vec4(0.85, 0.0, 0.0, 0.0));
    }
    if (id < uint(textureSize(materials)) / 2u)
        return Material(texelFetch(materials, int(2u * id)), texelFetch(materials, int(2u * id + 1u)));
    return Material(vec4(0.8, 0.1, 0.8, 1.0), vec4(0.8, 0.0, 0.0, 0.0));
}

vec3 decode_rgb9e5(uint v) {
    // 2^(exponent - 24) built from its bits: exact, and cheaper than exp2 on a CPU device.
    float scale = uintBitsToFloat(((v >> 27) + 103u) << 23);
    return vec3(float(v & 511u), float((v >> 9) & 511u), float((v >> 18) & 511u)) * scale;
}

float face_visibility(uvec2 texel, uint face) {
    uint word = face >= 4u ? texel.y : texel.x;
    return float((word >> (8u * (face & 3u))) & 255u) / 255.0;
}

bool sky_cell_is_air(uvec2 texel) { return ((texel.y >> 16) & 255u) != 0u; }

struct SkyLight {
    vec3 radiance;
    float visibility;
    vec3 bounce;
};

// The bounce's tent over the 27 cells around `nearest`. `weighed` faces of `faces` weigh. The
// visibility's eight cells among them take a loop of their own: a CPU device runs the body of a
// branch for every lane, so the visibility's terms inside this loop cost all 27 cells, where a
// second fetch of the eight costs less.
void gather_bounce(ivec3 nearest, vec3 c, int dim, uvec3 faces, vec3 face_weights, int weighed, inout vec3 bounce_sum,
                   inout float bounce_weight) {
    for (int k = 0; k < 27; ++k) {
        ivec3 cc = nearest + ivec3(k % 3 - 1, (k / 3) % 3 - 1, k / 9 - 1);
        if (any(lessThan(cc, ivec3(0))) || any(greaterThanEqual(cc, ivec3(dim))))
            continue;
        int idx = cc.x + dim * (cc.y + dim * cc.z);
        uvec2 texel = texelFetch(sky_faces, idx).rg;
        if (!sky_cell_is_air(texel))
            continue;  // solid and unmapped cells add neither value nor weight
        vec3 tent = max(vec3(1.5) - abs(vec3(cc) - c), vec3(0.0));
        float w = tent.x * tent.y * tent.z;
        if (w <= 0.0)
            continue;
        int at = idx * 6;
        vec3 radiance = face_weights.x * decode_rgb9e5(texelFetch(sky_bounce, at + int(faces.x)).r);
        for (int j = 1; j < weighed; ++j) {
            radiance += j == 1 ? face_weights.y * decode_rgb9e5(texelFetch(sky_bounce, at + int(faces.y)).r)
                               : face_weights.z * decode_rgb9e5(texelFetch(sky_bounce, at + int(faces.z)).r);
        }
        bounce_sum += w * radiance;
        bounce_weight += w;
    }
}

// The skylight from the light cache's cells around the surface; `s` as it is outside the grid.
SkyLight cached_sky_light(vec3 world_pos, vec3 n, SkyLight s) {
    int dim = int(sky_globals.dimensions.x);
    float cell = sky_globals.origin_cell_size.w;
    // One cell in front of the surface, so a sub-cell offset never quantises back into the wall.
    vec3 sample_point = world_pos + n * (cell * 1.1);
    vec3 c = (sample_point - sky_globals.origin_cell_size.xyz) / cell - 0.5;
    if (any(lessThan(c, vec3(0.0))) || any(greaterThanEqual(c, vec3(float(dim - 1)))))
        return s;
    vec3 base = floor(c);
    vec3 f = c - base;
    ivec3 b = ivec3(base);
    uint face_x = n.x >= 0.0 ? 0u : 1u;
    uint face_y = n.y >= 0.0 ? 2u : 3u;
    uint face_z = n.z >= 0.0 ? 4u : 5u;

    vec3 vis_sum = vec3(0.0);
    float weight = 0.0;
    bool bounce_on = sky_globals.dimensions.w == 1u;
    vec3 bounce_sum = vec3(0.0);
    float bounce_weight = 0.0;
    for (int i = 0; i < 8; ++i) {
        ivec3 o = ivec3(i & 1, (i >> 1) & 1, (i >> 2) & 1);
        ivec3 cc = b + o;
        uvec2 texel = texelFetch(sky_faces, cc.x + dim * (cc.y + dim * cc.z)).rg;
        if (!sky_cell_is_air(texel))
            continue;  // solid and unmapped cells add neither value nor weight
        vec3 w3 = mix(vec3(1.0) - f, f, vec3(o));
        float w = w3.x * w3.y * w3.z;
        vis_sum += w * vec3(face_visibility(texel, face_x), face_visibility(texel, face_y), face_visibility(texel, face_z));
        weight += w;
    }
    // The bounce runs in a loop of uniform count: a CPU device would run both sides of a branch.
    for (int pass = 0; pass < (bounce_on ? 1 : 0); ++pass) {
        // A wider tent than the visibility's: the bounce estimate is noisy.
        ivec3 nearest = ivec3(floor(c + 0.5));
        vec3 n2 = n * n;
        // The faces the normal weighs, in x, y, z order: a face of weight zero adds exactly nothing,
        // and a voxel face's normal weighs one.
        uvec3 faces = uvec3(0u);
        vec3 face_weights = vec3(0.0);
        int weighed = 0;
        for (int a = 0; a < 3; ++a) {
            if (n2[a] == 0.0)
                continue;
            uint face = a == 0 ? face_x : (a == 1 ? face_y : face_z);
            if (weighed == 0) {
                faces.x = face;
                face_weights.x = n2[a];
            } else if (weighed == 1) {
                faces.y = face;
                face_weights.y = n2[a];
            } else {
                faces.z = face;
                face_weights.z = n2[a];
            }
            ++weighed;
        }
        // Voxel faces weigh one face: their pass has no loop over further faces, which a CPU device
        // would set up in each of the 27 cells even when no pixel of a block enters it.
        for (int one = 0; one < (weighed <= 1 ? 1 : 0); ++one)
            gather_bounce(nearest, c, dim, faces, face_weights, 1, bounce_sum, bounce_weight);
        for (int more = 0; more < (weighed > 1 ? 1 : 0); ++more)
            gather_bounce(nearest, c, dim, faces, face_weights, weighed, bounce_sum, bounce_weight);
    }

    // Buried (every neighbour solid): no skylight at all.
    vec3 v = weight > 0.0001 ? vis_sum / weight : vec3(0.0);
    vec3 w = n * n;
    float up = n.y >= 0.0 ? 1.0 : -1.0;
    // Side faces see only rays above the horizon; the ground's share arrives through the bounce.
    s.radiance = w.x * v.x * hemisphere_radiance(SIDE_SKY_DY) + w.y * v.y * hemisphere_radiance(up) +
                 w.z * v.z * hemisphere_radiance(SIDE_SKY_DY);
    s.visibility = w.x * v.x + w.y * v.y + w.z * v.z;
    s.bounce = bounce_on && bounce_weight > 0.0001 ? bounce_sum / bounce_weight : vec3(0.0);
    return s;
}

SkyLight sky_light(vec3 world_pos, vec3 n) {
    SkyLight s = SkyLight(hemisphere_radiance(n.y), 1.0, vec3(0.0));
    // Without a light cache the flat hemisphere; a loop of uniform count, as a CPU device would run
    // the cache's cells in a skipped branch all the same.
    for (int cached = 0; cached < (sky_globals.dimensions.y == 0u ? 0 : 1); ++cached)
        s = cached_sky_light(world_pos, n, s);
    return s;
}

vec3 sample_indirect(vec3 world_pos, vec3 n, vec3 base) {
    vec3 radiance = vec3(0.0);
    // One pass when the cache is enabled: a CPU device would run a skipped branch all the same.
    for (int pass = 0; pass < (indirect_globals.dimensions.z == 0u ? 0 : 1); ++pass) {
        float cell = indirect_globals.origin_cell_size.w;
        vec3 coord = floor((world_pos + n * cell * 1.1 - indirect_globals.origin_cell_size.xyz) / cell);
        int dim = int(indirect_globals.dimensions.x);
        ivec3 c = ivec3(wgsl_i32(coord.x), wgsl_i32(coord.y), wgsl_i32(coord.z));
        if (all(greaterThanEqual(c, ivec3(0))) && all(lessThan(c, ivec3(dim))))
            radiance = base * texelFetch(indirect_radiance, c.x + dim * (c.y + dim * c.z)).rgb / PI;
    }
    return radiance;
}

float interleaved_gradient_noise(vec2 p) { return fract(52.9829189 * fract(dot(p, vec2(0.06711056, 0.00583715)))); }

// Normal-offset and slope-scaled bias in world texel units, then percentage-closer soft shadows
// whose penumbra widens with the receiver-to-occluder distance and the sun's angular size.
float shadow_visibility(vec3 world_pos, vec3 normal, float n_dot_l, int cascade, vec2 pixel) {
    mat4 m = globals.light_view_proj[cascade];
    vec2 dims = vec2(textureSize(shadow_maps, 0).xy);
    float half_extent = 1.0 / length(vec3(m[0][0], m[1][0], m[2][0]));
    float depth_range = 1.0 / length(vec3(m[0][2], m[1][2], m[2][2]));
    float texel_world = 2.0 * half_extent / dims.x;
    float grazing = 1.0 - n_dot_l;
    vec3 offset_point = world_pos + normal * texel_world * (0.75 + 1.5 * grazing);
    vec4 clip = m * vec4(offset_point, 1.0);
    vec3 ndc = clip.xyz / clip.w;
    vec2 uv = vec2(ndc.x * 0.5 + 0.5, 1.0 - (ndc.y * 0.5 + 0.5));
    if (uv.x < 0.0 || uv.x > 1.0 || uv.y < 0.0 || uv.y > 1.0 || ndc.z <= 0.0 || ndc.z >= 1.0)
        return 1.0;
    float z = ndc.z - texel_world * (0.5 + 1.0 * grazing) / depth_range;
    float phi = interleaved_gradient_noise(pixel) * 6.2831853;
    float tan_half = globals.sun_dir.w;

    float search_texels = clamp(MAX_OCCLUDER_DISTANCE_M * tan_half / texel_world, 1.5, MAX_FILTER_TEXELS);
    float blocker_sum = 0.0;
    float blockers = 0.0;
    // Both loops walk the same spiral, turned by the pixel's angle: one sine and cosine, as a CPU
    // device pays for every one.
    vec2 turn = vec2(cos(phi), sin(phi));
    vec2 spiral[SHADOW_TAPS];
    for (int i = 0; i < SHADOW_TAPS; ++i) {
        vec2 d = SHADOW_SPIRAL[i];
        spiral[i] = vec2(d.x * turn.x - d.y * turn.y, d.y * turn.x + d.x * turn.y);
        vec2 tap_uv = uv + spiral[i] * search_texels / dims;
        vec2 texel = clamp(floor(tap_uv * dims), vec2(0.0), dims - 1.0);
        float occluder = texelFetch(shadow_maps, ivec3(ivec2(texel), cascade), 0).r;
        if (occluder < z) {
            blocker_sum += occluder;
            blockers += 1.0;
        }
    }
    if (blockers == 0.0)
        return 1.0;

    float occluder_distance_m = (z - blocker_sum / max(blockers, 1.0)) * depth_range;
    float filter_texels = clamp(occluder_distance_m * tan_half / texel_world, 1.0, MAX_FILTER_TEXELS);
    float lit = 0.0;
    // A lane without blockers has returned already; a CPU device runs this loop only while one
    // lane of its block still needs it, where the early return alone would not spare it.
    int filter_taps = blockers == 0.0 ? 0 : SHADOW_TAPS;
    for (int i = 0; i < filter_taps; ++i) {
        vec2 tap_uv = uv + spiral[i] * filter_texels / dims;
        // Explicit zero gradients: the taps sit in non-uniform control flow, and the array has one mip.
        lit += textureGrad(sampler2DArrayShadow(shadow_maps, shadow_sampler), vec4(tap_uv, float(cascade), z), vec2(0.0),
                           vec2(0.0));
    }
    return lit / float(SHADOW_TAPS);
}

// Drifting Worley F2 − F1 veins on surfaces under water.
float water_caustics(vec3 p, float depth, vec3 n) {
    float time = globals.water_cam.z;
    vec2 g = p.xz * 0.8 + vec2(0.31 * time, 0.19 * time);
    vec2 cell = floor(g);
    vec2 f = g - cell;
    float f1 = 8.0;
    float f2 = 8.0;
    for (int j = -1; j <= 1; ++j) {
        for (int i = -1; i <= 1; ++i) {
            vec2 o = vec2(float(i), float(j));
            vec2 h = hash_cell(vec3(cell + o, 11.0)).xy;
            float dist = length(o + h - f);
            if (dist < f1) {
                f2 = f1;
                f1 = dist;
            } else if (dist < f2) {
                f2 = dist;
            }
        }
    }
    float vein = 1.0 - smoothstep(0.0, 0.22, f2 - f1);
    float far = 1.0 - smoothstep(25.0, 70.0, length(p - globals.camera_pos.xyz));
    float strength = exp(-0.12 * depth) * clamp(n.y, 0.0, 1.0) * far;
    return mix(1.0, 0.72 + vein, strength);
}

// The view through water in front of a lit point, while the scene has a water field; `bounds` is
// water_bounds_at of the point's probe, which the caller has read already.
vec3 water_view(vec3 lit, vec3 p, vec2 bounds) {
    vec3 camera = globals.camera_pos.xyz;
    bool cam_in = globals.water_cam.x > 0.5;
    if (p.y < bounds.y - water_bottom_tol(distance(p, camera)))
        return lit;  // a dry space below a pool
    float s = cam_in ? globals.water_cam.y : bounds.x;
    if (s <= WATER_NONE)
        return lit;
    vec3 d = p - camera;
    vec3 enter = camera;
    vec3 leave = p;
    if (cam_in) {
        if (p.y > s)
            leave = camera + d * ((s - camera.y) / max(d.y, 1e-5));
    } else {
        if (p.y >= s)
            return lit;
        if (camera.y > s)
            enter = camera + d * ((s - camera.y) / min(d.y, -1e-5));
    }
    return water_fog(lit, enter, leave, s);
}

vec3 apply_water_view(vec3 lit, vec3 p, vec2 bounds) {
    vec3 result = lit;
    for (int pass = 0; pass < water_passes(); ++pass)
        result = water_view(lit, p, bounds);
    return result;
}

#endif
