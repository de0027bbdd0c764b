#version 450
// Per air cell near a surface, the fraction of sky each of the six axis directions sees.
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_samplerless_texture_functions : require

#include "wgsl_compat.glsl"

layout(local_size_x = 64) in;

layout(std430, set = 0, binding = 0) readonly buffer Cells { uint cells[]; };
layout(std430, set = 0, binding = 1) buffer Visibility { uvec2 visibility[]; };
layout(std140, set = 0, binding = 2) uniform SkyGlobals {
    vec4 origin_cell_size;
    uvec4 dimensions;  // cells per axis, enabled, max ray cells, bounce on
    uvec4 region;      // z begin, z end, slice stride, first slice layer
} globals;
layout(set = 0, binding = 3) uniform utexture2D occupancy_bits;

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

// The axes a cone ray steps along: p first, then q (q = p for an axis ray), each with its sign.
struct ConeAxes {
    int p, q, p_step, q_step;
    bool diagonal;
};

ConeAxes cone_axes(uint ray) {
    uint f = ray / 5u, k = ray % 5u;
    int a = int(f / 2u);
    int a_step = (f & 1u) != 0u ? -1 : 1;
    int tilt = k < 3u ? (a + 1) % 3 : (a + 2) % 3;
    int tilt_step = (k & 1u) != 0u ? 1 : -1;
    ConeAxes c;
    c.diagonal = k != 0u;
    c.p = c.diagonal ? min(a, tilt) : a;
    c.q = c.diagonal ? max(a, tilt) : a;
    c.p_step = c.p == a ? a_step : tilt_step;
    c.q_step = c.q == a ? a_step : tilt_step;
    return c;
}

// Per cone ray, the steps of its walk (one cell along the axis, or a pair of cells for a tilted
// ray) that start within max_cells and the step budget; the same for every cell, so a workgroup
// works them out once.
shared int cone_ray_steps[30];

// How many steps of cone ray `ray` start before the walk ends in open sky: the distance at step j
// is 0.5 / |d_p| plus j times 1 / |d_p|, summed as the general walk sums it.
int cone_ray_open_steps(uint ray, float max_cells) {
    ConeAxes c = cone_axes(ray);
    vec3 dir = cone_ray(ray);
    float t = 0.5 / abs(dir[c.p]);
    float t_delta = 1.0 / abs(dir[c.p]);
    int budget = c.diagonal ? MAX_DDA_STEPS / 2 : MAX_DDA_STEPS;
    int j = 0;
    for (; j < budget; ++j) {
        if (t > max_cells) break;
        t += t_delta;
    }
    return j;
}

// ray_reaches_sky for cone ray `ray` from the centre of `cell`. A cone ray is a face axis alone or
// a face axis and a tilt axis at 45 degrees, so from a cell centre its walk is a fixed staircase:
// one cell along the axis per step at distances 0.5, 1.5, ..., or pairs of steps that cross the
// lower-numbered axis first, both at the same distance. Walking whole cells with those distances
// gives the same answer as the general walk with a fraction of its work per step, and the step at
// which the walk ends in open sky or at the grid's edge is known before it starts, so the steps
// before it only read cells.
float cone_ray_reaches_sky(ivec3 cell, uint ray, int dim) {
    ConeAxes c = cone_axes(ray);
    // Steps each axis can take before the walk leaves the grid through it.
    int p_room = c.p_step > 0 ? dim - 1 - cell[c.p] : cell[c.p];
    int q_room = c.q_step > 0 ? dim - 1 - cell[c.q] : cell[c.q];
    ivec3 p_move = ivec3(0), q_move = ivec3(0);
    p_move[c.p] = c.p_step;
    q_move[c.q] = c.q_step;
    int open = cone_ray_steps[ray];
    ivec3 at = cell;
    if (c.diagonal) {
        int n = min(open, min(p_room, q_room));
        for (int j = 0; j < n; ++j) {
            at += p_move;
            if (occupied(at)) return 0.0;
            at += q_move;
            if (occupied(at)) return 0.0;
        }
        if (n == open) return 1.0;
        if (n == p_room) return (c.p == 1 && c.p_step > 0) ? 1.0 : 0.0;
        at += p_move;
        if (occupied(at)) return 0.0;
        return (c.q == 1 && c.q_step > 0) ? 1.0 : 0.0;
    }
    int n = min(open, p_room);
    for (int j = 0; j < n; ++j) {
        at += p_move;
        if (occupied(at)) return 0.0;
    }
    if (n == open) return 1.0;
    return (c.p == 1 && c.p_step > 0) ? 1.0 : 0.0;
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
    // Nine blocks in ten lie far from every surface or inside solid ground: they are done.
    uint tracing = tracing_count;
    if (tracing == 0u) return;
    if (gl_LocalInvocationIndex < CONE_RAYS)
        cone_ray_steps[gl_LocalInvocationIndex] = cone_ray_open_steps(gl_LocalInvocationIndex, float(globals.dimensions.z));
    barrier();

    // Ray-major order: neighbouring invocations trace the same direction from different cells.
    for (uint task = gl_LocalInvocationIndex; task < tracing * CONE_RAYS; task += gl_WorkGroupSize.x) {
        uint ray = task / tracing, s = task % tracing;
        if (cone_ray_reaches_sky(tracing_cell(s), ray, dim) > 0.5) atomicOr(reach_bits[s], 1u << ray);
    }
    barrier();
    if (slot < 0) return;

    uint bits = reach_bits[slot];
    float px = face_visibility(bits), nx = face_visibility(bits >> 5), py = face_visibility(bits >> 10),
          ny = face_visibility(bits >> 15), pz = face_visibility(bits >> 20), nz = face_visibility(bits >> 25);
    visibility[index] = uvec2(q(px) | (q(nx) << 8) | (q(py) << 16) | (q(ny) << 24), q(pz) | (q(nz) << 8) | (255u << 16));
}
