#version 450
// Per air cell near a surface, the fraction of sky each of the six axis directions sees.
#extension GL_GOOGLE_include_directive : require

#include "wgsl_compat.glsl"

layout(local_size_x = 64) in;

layout(std430, set = 0, binding = 0) readonly buffer Cells { uint cells[]; };
layout(std430, set = 0, binding = 1) buffer Visibility { uvec2 visibility[]; };
layout(std140, set = 0, binding = 2) uniform SkyGlobals {
    vec4 origin_cell_size;
    uvec4 dimensions;  // cells per axis, enabled, max ray cells, bounce on
    uvec4 region;      // z begin, z end, slice stride, first slice layer
} globals;

#include "voxel_traversal.glsl"

const float TILT_WEIGHT = 0.70710678;
const uint CONE_RAYS = 30u;

// Per tracing slot, one bit per cone ray (face × 5 + ray) that reaches the sky.
shared uint reach_bits[64];

const vec3 X = vec3(1.0, 0.0, 0.0), Y = vec3(0.0, 1.0, 0.0), Z = vec3(0.0, 0.0, 1.0);

// Ray k of face f's cone: the face axis a, then normalize(a + u), normalize(a - u),
// normalize(a + v), normalize(a - v), with (u, v) = (+y, +z), (+z, +x), (+x, +y) for the x, y and
// z faces.
vec3 cone_ray(uint ray) {
    uint f = ray / 5u, k = ray % 5u;
    uint axis = f / 2u;
    vec3 a = axis == 0u ? X : (axis == 1u ? Y : Z);
    if ((f & 1u) != 0u) a = -a;
    vec3 u = axis == 0u ? Y : (axis == 1u ? Z : X);
    vec3 v = axis == 0u ? Z : (axis == 1u ? X : Y);
    if (k == 0u) return a;
    vec3 tilt = k < 3u ? u : v;
    return normalize((k & 1u) != 0u ? a + tilt : a - tilt);
}

// ray_reaches_sky for cone ray `ray` from the centre of `cell`. A cone ray is a face axis alone or
// a face axis and a tilt axis at 45 degrees, so from a cell centre its walk is a fixed staircase:
// one cell along the axis per step at distances 0.5, 1.5, ..., or pairs of steps that cross the
// lower-numbered axis first, both at the same distance. Walking whole cells with those distances
// gives the same answer as the general walk with a fraction of its work per step.
float cone_ray_reaches_sky(ivec3 cell, uint ray, int dim, float max_cells) {
    uint f = ray / 5u, k = ray % 5u;
    int a = int(f / 2u);
    int a_step = (f & 1u) != 0u ? -1 : 1;
    int tilt = k < 3u ? (a + 1) % 3 : (a + 2) % 3;
    int tilt_step = (k & 1u) != 0u ? 1 : -1;
    bool diagonal = k != 0u;
    int p = diagonal ? min(a, tilt) : a;
    int q = diagonal ? max(a, tilt) : a;
    int p_step = p == a ? a_step : tilt_step;
    int q_step = q == a ? a_step : tilt_step;
    // Steps each axis can take before the walk leaves the grid through it.
    int p_room = p_step > 0 ? dim - 1 - cell[p] : cell[p];
    int q_room = q_step > 0 ? dim - 1 - cell[q] : cell[q];
    int p_stride = p_step * (p == 0 ? 1 : (p == 1 ? dim : dim * dim));
    int q_stride = q_step * (q == 0 ? 1 : (q == 1 ? dim : dim * dim));
    vec3 dir = cone_ray(ray);
    float t = 0.5 / abs(dir[p]);
    float t_delta = 1.0 / abs(dir[p]);
    int index = index_of(cell, dim);
    int taken = 0;
    for (int j = 0; taken < MAX_DDA_STEPS; ++j) {
        if (t > max_cells) return 1.0;
        if (j == p_room) return (p == 1 && p_step > 0) ? 1.0 : 0.0;
        index += p_stride;
        if (cells[index] != 0u) return 0.0;
        ++taken;
        if (diagonal) {
            if (taken == MAX_DDA_STEPS) break;
            if (j == q_room) return (q == 1 && q_step > 0) ? 1.0 : 0.0;
            index += q_stride;
            if (cells[index] != 0u) return 0.0;
            ++taken;
        }
        t += t_delta;
    }
    return 1.0;
}

// A cosine-weighted cone of five rays about the face axis, from their reach bits.
float face_visibility(uint bits) {
    float r0 = float(bits & 1u), r1 = float((bits >> 1) & 1u), r2 = float((bits >> 2) & 1u),
          r3 = float((bits >> 3) & 1u), r4 = float((bits >> 4) & 1u);
    float tilted = r1 + r2 + r3 + r4;
    return (r0 + TILT_WEIGHT * tilted) / (1.0 + 4.0 * TILT_WEIGHT);
}

uint q(float v) { return wgsl_u32(clamp(v, 0.0, 1.0) * 255.0 + 0.5); }

void main() {
    int dim = int(globals.dimensions.x);
    ivec3 cell;
    bool in_sweep = sweep_cell(block_invocation(), globals.region, dim, cell);
    begin_block(globals.region, dim);

    int index = in_sweep ? index_of(cell, dim) : 0;
    int slot = -1;
    if (in_sweep) {
        if (occupied_in_block(block_local(), globals.region)) {
            visibility[index] = uvec2(0u);
        } else if (!near_solid_in_block(block_local())) {
            visibility[index] = uvec2(0xFFFFFFFFu);
        } else {
            slot = int(claim_tracing_slot(cell));
            reach_bits[slot] = 0u;
        }
    }
    barrier();

    // Ray-major order: neighbouring invocations trace the same direction from different cells.
    uint tracing = tracing_count;
    float max_cells = float(globals.dimensions.z);
    for (uint task = gl_LocalInvocationIndex; task < tracing * CONE_RAYS; task += gl_WorkGroupSize.x) {
        uint ray = task / tracing, s = task % tracing;
        if (cone_ray_reaches_sky(tracing_cell(s), ray, dim, max_cells) > 0.5) atomicOr(reach_bits[s], 1u << ray);
    }
    barrier();
    if (slot < 0) return;

    uint bits = reach_bits[slot];
    float px = face_visibility(bits), nx = face_visibility(bits >> 5), py = face_visibility(bits >> 10),
          ny = face_visibility(bits >> 15), pz = face_visibility(bits >> 20), nz = face_visibility(bits >> 25);
    visibility[index] = uvec2(q(px) | (q(nx) << 8) | (q(py) << 16) | (q(ny) << 24), q(pz) | (q(nz) << 8) | (255u << 16));
}
