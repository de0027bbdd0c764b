#version 450
// One diffuse bounce per air cell near a surface: up to 66 rotated rays take the outgoing radiance
// of the surface they enter first, far emitters are added analytically, and the six face
// radiances are stored as RGB9E5. DIM and MAX_EMITTERS are defined by the build.
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_samplerless_texture_functions : require

#include "wgsl_compat.glsl"

layout(local_size_x = 64) in;

#include "material_record.glsl"

layout(std430, set = 0, binding = 0) readonly buffer Cells { uint cells[]; };
layout(std430, set = 0, binding = 1) readonly buffer Visibility { uvec2 visibility[]; };
layout(std430, set = 0, binding = 2) readonly buffer Materials { Material materials[]; };
layout(std430, set = 0, binding = 3) buffer Radiance { uint radiance[]; };
layout(std140, set = 0, binding = 4) uniform BounceGlobals {
    vec4 origin_cell_size;
    uvec4 dimensions;  // cells per axis, max ray cells, rays per cell (0: all), 0
    vec4 sun_dir;
    vec4 sun_radiance;
    vec4 sky_color;
    vec4 ground_color;
    uvec4 region;
    ivec4 scroll;  // shift, margin
    vec4 focus;    // camera in cells from the origin, known
} globals;
// The uniform words that branches and loop bounds test, copied to workgroup memory before anything
// reads them. Lavapipe folds uniform-buffer words that steer control flow into a copy of the
// shader specialised to their values, compiled at each dispatch on one thread before the dispatch
// runs (a third of a bounce slice's time); words read from workgroup memory it leaves alone.
struct Steering {
    uvec4 dimensions;
    uvec4 region;
    ivec4 scroll;
    vec4 focus;
    uint emitter_count;
};
shared Steering steer;
layout(std140, set = 0, binding = 5) uniform EmitterBlock {
    uvec4 header;
    vec4 items[MAX_EMITTERS * 3u];
} emitters;
layout(set = 0, binding = 6) uniform utexture2D occupancy_bits;

#define SPREAD_BLOCKS
#include "voxel_traversal.glsl"

const int RAY_COUNT = 66;
const float MAX_JITTER_RAD = 0.45;
const float NEE_NEAR_CELLS = 3.0;
const float NEE_FAR_CELLS = 6.0;
const float PI = 3.14159265;

const vec3 AXES[6] = vec3[6](vec3(1.0, 0.0, 0.0), vec3(-1.0, 0.0, 0.0), vec3(0.0, 1.0, 0.0), vec3(0.0, -1.0, 0.0),
                             vec3(0.0, 0.0, 1.0), vec3(0.0, 0.0, -1.0));
const float E = 0.70710678;
const vec3 EDGES[12] = vec3[12](vec3(E, E, 0.0), vec3(E, -E, 0.0), vec3(-E, E, 0.0), vec3(-E, -E, 0.0), vec3(E, 0.0, E),
                                vec3(E, 0.0, -E), vec3(-E, 0.0, E), vec3(-E, 0.0, -E), vec3(0.0, E, E), vec3(0.0, E, -E),
                                vec3(0.0, -E, E), vec3(0.0, -E, -E));
// Ring pattern: 1 = a, 2 = b, the sign in front.
const ivec3 RING[24] = ivec3[24](ivec3(1, 2, 0), ivec3(1, -2, 0), ivec3(1, 0, 2), ivec3(1, 0, -2), ivec3(-1, 2, 0),
                                 ivec3(-1, -2, 0), ivec3(-1, 0, 2), ivec3(-1, 0, -2), ivec3(2, 1, 0), ivec3(-2, 1, 0),
                                 ivec3(0, 1, 2), ivec3(0, 1, -2), ivec3(2, -1, 0), ivec3(-2, -1, 0), ivec3(0, -1, 2),
                                 ivec3(0, -1, -2), ivec3(2, 0, 1), ivec3(-2, 0, 1), ivec3(0, 2, 1), ivec3(0, -2, 1),
                                 ivec3(2, 0, -1), ivec3(-2, 0, -1), ivec3(0, 2, -1), ivec3(0, -2, -1));

float ring_component(int code, float a, float b) {
    float v = abs(code) == 1 ? a : (abs(code) == 2 ? b : 0.0);
    return code < 0 ? -v : v;
}

// Every prefix of the set is evenly spread.
vec3 ray_direction(int i) {
    if (i < 6) return AXES[i];
    if (i < 18) return EDGES[i - 6];
    float a = i < 42 ? 0.33035042 : 0.14834045;
    float b = i < 42 ? 0.94385836 : 0.98893635;
    ivec3 code = RING[i < 42 ? i - 18 : i - 42];
    return vec3(ring_component(code.x, a, b), ring_component(code.y, a, b), ring_component(code.z, a, b));
}

uint pcg(uint v) {
    uint s = v * 747796405u + 2891336453u;
    uint w = ((s >> ((s >> 28u) + 4u)) ^ s) * 277803737u;
    return (w >> 22u) ^ w;
}

// The per-cell rotation, a pure function of the world cell, so a wall keeps its rays when the grid
// re-centres.
struct Jitter {
    vec3 axis;
    float c;
    float s;
};

Jitter cell_jitter(ivec3 world_cell) {
    uint h0 = pcg(uint(world_cell.x) ^ pcg(uint(world_cell.y) ^ pcg(uint(world_cell.z))));
    uint h1 = pcg(h0);
    uint h2 = pcg(h1);
    float u0 = float(h0) / 4294967295.0, u1 = float(h1) / 4294967295.0, u2 = float(h2) / 4294967295.0;
    float z = 2.0 * u0 - 1.0;
    float phi = 2.0 * PI * u1;
    float r = sqrt(max(1.0 - z * z, 0.0));
    float angle = (2.0 * u2 - 1.0) * MAX_JITTER_RAD;
    Jitter j;
    j.axis = vec3(r * cos(phi), r * sin(phi), z);
    j.c = cos(angle);
    j.s = sin(angle);
    return j;
}

vec3 rotate(Jitter j, vec3 v) { return v * j.c + cross(j.axis, v) * j.s + j.axis * dot(j.axis, v) * (1.0 - j.c); }

int ray_count_for(vec3 centre) {
    int count = steer.dimensions.z > 0u ? min(int(steer.dimensions.z), RAY_COUNT) : RAY_COUNT;
    if (steer.focus.w > 0.5) {
        float d = distance(centre, steer.focus.xyz);
        if (d > 64.0) {
            count = min(count, 18);
        } else if (d > 32.0) {
            count = min(count, 42);
        }
    }
    return count;
}

int face_of_normal(vec3 n) {
    if (n.x > 0.5) return 0;
    if (n.x < -0.5) return 1;
    if (n.y > 0.5) return 2;
    if (n.y < -0.5) return 3;
    if (n.z > 0.5) return 4;
    return 5;
}

float stored_sky(ivec3 cell, int face, int dim) {
    uvec2 t = visibility[index_of(cell, dim)];
    uint word = face < 4 ? t.x : t.y;
    return float((word >> uint(8 * (face % 4))) & 255u) / 255.0;
}

// Recent sun-ray answers of the workgroup, empty as all ones (no front cell's word).
const uint SUN_MEMO_BITS = 7u;
shared uint sun_memo[1u << SUN_MEMO_BITS];

vec3 source_radiance(Hit h, vec3 ray_origin, bool complete, int dim, float max_cells) {
    if (h.value >= uint(materials.length())) return vec3(0.0);
    Material m = materials[h.value];
    vec3 base = m.base_color.rgb;
    vec3 front_centre = vec3(h.front) + 0.5;
    vec3 emitted = base * max(m.params.z, 0.0);
    // Near emission comes from rays and far emission from the emitter list, with a smooth hand-off.
    if (complete) emitted *= 1.0 - smoothstep(NEE_NEAR_CELLS, NEE_FAR_CELLS, distance(ray_origin, front_centre));
    vec3 n = vec3(h.normal);
    float dy = abs(n.y) < 0.5 ? 0.5 : n.y;
    vec3 hemisphere = mix(globals.ground_color.rgb, globals.sky_color.rgb, dy * 0.5 + 0.5);
    vec3 result = emitted + base * stored_sky(h.front, face_of_normal(n), dim) * hemisphere;
    float n_dot_l = dot(n, -globals.sun_dir.xyz);
    if (n_dot_l > 0.0) {
        // Rays of neighbouring cells keep entering the same surfaces, and the sun ray depends on
        // the front cell alone: a small table of recent answers, each word the front cell's index
        // and its answer, spares most of those walks. Whoever fills a slot writes the same answer.
        uint front = uint(index_of(h.front, dim));
        uint slot = (front * 2654435761u) >> (32u - SUN_MEMO_BITS);
        uint memo = atomicAdd(sun_memo[slot], 0u);
        float lit = float(memo & 1u);
        if ((memo >> 1) != front) {
            lit = ray_reaches_sky(front_centre, -globals.sun_dir.xyz, dim, max_cells);
            atomicExchange(sun_memo[slot], (front << 1) | uint(lit));
        }
        result += base / PI * globals.sun_radiance.rgb * n_dot_l * lit;
    }
    return result;
}

uint encode_rgb9e5(vec3 rgb) {
    vec3 c = clamp(rgb, vec3(0.0), vec3(65408.0));
    float peak = max(c.r, max(c.g, c.b));
    int exponent = max(-16, int(floor(log2(max(peak, 1.0e-20))))) + 16;
    float denominator = exp2(float(exponent - 24));
    if (floor(peak / denominator + 0.5) >= 512.0) {
        exponent += 1;
        denominator *= 2.0;
    }
    uvec3 m = uvec3(floor(c / denominator + 0.5));
    return m.r | (m.g << 9) | (m.b << 18) | (uint(exponent) << 27);
}

// Cells traced per round: their rays' source radiance waits in workgroup memory until the cells'
// sums are taken in ray order.
const uint BATCH_CELLS = 16u;
shared float batch_source[3u * BATCH_CELLS * uint(RAY_COUNT)];
shared vec4 slot_jitter[64];  // axis, cos
shared float slot_jitter_sin[64];
shared int slot_rays[64];

Jitter slot_rotation(uint slot) {
    Jitter j;
    j.axis = slot_jitter[slot].xyz;
    j.c = slot_jitter[slot].w;
    j.s = slot_jitter_sin[slot];
    return j;
}

void main() {
    if (gl_LocalInvocationIndex == 0u) {
        steer.dimensions = globals.dimensions;
        steer.region = globals.region;
        steer.scroll = globals.scroll;
        steer.focus = globals.focus;
        steer.emitter_count = emitters.header.x;
    }
    barrier();
    int dim = int(steer.dimensions.x);
    ivec3 cell;
    bool relit = sweep_cell(block_invocation(), steer.region, dim, cell);
    begin_block(steer.region, dim);

    // After a scroll only cells near the moved edges are relit; the rest keep the copied radiance.
    if (relit && steer.scroll.w > 0) {
        ivec3 old = cell + steer.scroll.xyz;
        int margin = steer.scroll.w;
        bool recompute = false;
        for (int a = 0; a < 3; ++a)
            if (steer.scroll[a] != 0 && (old[a] < margin || old[a] >= dim - margin)) recompute = true;
        relit = recompute;
    }

    for (uint m = gl_LocalInvocationIndex; m < (1u << SUN_MEMO_BITS); m += gl_WorkGroupSize.x) sun_memo[m] = 0xFFFFFFFFu;

    int index = relit ? index_of(cell, dim) : 0;
    uint base = uint(index) * 6u;
    if (relit) {
        if (occupied_in_block(block_local(), steer.region) || !near_solid_in_block(block_local())) {
            for (uint f = 0u; f < 6u; ++f) radiance[base + f] = 0u;
        } else {
            uint slot = claim_tracing_slot(cell);
            ivec3 world_cell = cell + ivec3(wgsl_round(globals.origin_cell_size.xyz / globals.origin_cell_size.w));
            Jitter j = cell_jitter(world_cell);
            slot_jitter[slot] = vec4(j.axis, j.c);
            slot_jitter_sin[slot] = j.s;
            slot_rays[slot] = ray_count_for(vec3(cell) + 0.5);
        }
    }
    barrier();

    uint tracing = tracing_count;
    float max_cells = float(steer.dimensions.y);
    bool complete = steer.emitter_count <= MAX_EMITTERS;
    for (uint first = 0u; first < tracing; first += BATCH_CELLS) {
        uint cells_now = min(BATCH_CELLS, tracing - first);
        // Far cells cast fewer rays: only as many rounds as the batch's longest list.
        int rays_now = 0;
        for (uint at = 0u; at < cells_now; ++at) rays_now = max(rays_now, slot_rays[first + at]);
        // Ray-major order: neighbouring invocations trace the same ray index from different cells.
        for (uint task = gl_LocalInvocationIndex; task < cells_now * uint(rays_now); task += gl_WorkGroupSize.x) {
            uint ray = task / cells_now, at = task % cells_now;
            if (int(ray) >= slot_rays[first + at]) continue;
            vec3 from = vec3(tracing_cell(first + at)) + 0.5;
            vec3 dir = rotate(slot_rotation(first + at), ray_direction(int(ray)));
            Hit h = trace_first_hit(from, dir, dim, max_cells);
            // Sky and open space count as zero: shading applies skylight from the sky visibility.
            vec3 source_value = h.hit ? source_radiance(h, from, complete, dim, max_cells) : vec3(0.0);
            uint to = 3u * (at * uint(RAY_COUNT) + ray);
            batch_source[to] = source_value.r;
            batch_source[to + 1u] = source_value.g;
            batch_source[to + 2u] = source_value.b;
        }
        barrier();
        // The batch's first invocations sum its cells wherever the cells' own invocations lie: a CPU
        // driver then runs the sums as one or two SIMD rows instead of in every row holding a cell.
        if (gl_LocalInvocationIndex < cells_now) {
            uint at = gl_LocalInvocationIndex;
            uint summed = first + at;
            ivec3 summed_cell = tracing_cell(summed);
            vec3 origin = vec3(summed_cell) + 0.5;
            Jitter jitter = slot_rotation(summed);
            int count = slot_rays[summed];

            vec3 sum[6];
            float weight[6];
            vec3 direct[6];
            for (int f = 0; f < 6; ++f) {
                sum[f] = vec3(0.0);
                weight[f] = 0.0;
                direct[f] = vec3(0.0);
            }
            for (int i = 0; i < count; ++i) {
                vec3 dir = rotate(jitter, ray_direction(i));
                uint from = 3u * (at * uint(RAY_COUNT) + uint(i));
                vec3 source_value = vec3(batch_source[from], batch_source[from + 1u], batch_source[from + 2u]);
                for (int f = 0; f < 6; ++f) {
                    float w = max(dot(dir, AXES[f]), 0.0);
                    sum[f] += source_value * w;
                    weight[f] += w;
                }
            }
            if (complete) {
                for (uint e = 0u; e < steer.emitter_count; ++e) {
                    vec4 r0 = emitters.items[3u * e];
                    vec4 r1 = emitters.items[3u * e + 1u];
                    vec4 r2 = emitters.items[3u * e + 2u];
                    vec3 position = r0.xyz;
                    float d = distance(origin, position);
                    float w_e = smoothstep(NEE_NEAR_CELLS, NEE_FAR_CELLS, d);
                    if (w_e <= 0.0 || d > max_cells) continue;
                    vec3 dir = (position - origin) / d;
                    Hit h = trace_first_hit(origin, dir, dim, d + 2.0);
                    if (!h.hit || h.value >= uint(materials.length()) || materials[h.value].params.z <= 0.0 ||
                        distance(vec3(h.front) + 0.5, position) > 5.0)
                        continue;
                    vec3 back = -dir;
                    float area = r0.w * max(back.x, 0.0) + r1.w * max(-back.x, 0.0) + r2.x * max(back.y, 0.0) +
                                 r2.y * max(-back.y, 0.0) + r2.z * max(back.z, 0.0) + r2.w * max(-back.z, 0.0);
                    if (area <= 0.0) continue;
                    float s = globals.origin_cell_size.w;
                    float distance_m = d * s;
                    float scale = w_e * area * s * s / (distance_m * distance_m * PI);
                    for (int f = 0; f < 6; ++f) direct[f] += r1.rgb * scale * max(dot(dir, AXES[f]), 0.0);
                }
            }

            uint summed_base = uint(index_of(summed_cell, dim)) * 6u;
            for (int f = 0; f < 6; ++f)
                radiance[summed_base + uint(f)] = encode_rgb9e5(sum[f] / max(weight[f], 0.0001) + direct[f]);
        }
        barrier();
    }
}
