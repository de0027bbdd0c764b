#version 450
// Per air cell near a surface, the fraction of sky each of the six axis directions sees.
#extension GL_GOOGLE_include_directive : require

#include "wgsl_compat.glsl"

layout(local_size_x = 4, local_size_y = 4, local_size_z = 4) in;

layout(std430, set = 0, binding = 0) readonly buffer Cells { uint cells[]; };
layout(std430, set = 0, binding = 1) buffer Visibility { uvec2 visibility[]; };
layout(std140, set = 0, binding = 2) uniform SkyGlobals {
    vec4 origin_cell_size;
    uvec4 dimensions;  // cells per axis, enabled, max ray cells, bounce on
    uvec4 region;      // z begin, z end, slice stride, first slice layer
} globals;

#include "voxel_traversal.glsl"

const float TILT_WEIGHT = 0.70710678;

float reach(vec3 origin, vec3 dir, int dim, float max_cells) {
    return ray_reaches_sky(origin, dir, dim, max_cells);
}

// A cosine-weighted cone of five rays about the face axis.
float face_visibility(vec3 origin, vec3 a, vec3 u, vec3 v, int dim, float max_cells) {
    float tilted = reach(origin, normalize(a + u), dim, max_cells) + reach(origin, normalize(a - u), dim, max_cells) +
                   reach(origin, normalize(a + v), dim, max_cells) + reach(origin, normalize(a - v), dim, max_cells);
    return (reach(origin, a, dim, max_cells) + TILT_WEIGHT * tilted) / (1.0 + 4.0 * TILT_WEIGHT);
}

uint q(float v) { return wgsl_u32(clamp(v, 0.0, 1.0) * 255.0 + 0.5); }

void main() {
    uvec3 id = gl_GlobalInvocationID;
    int dim = int(globals.dimensions.x);
    ivec3 cell;
    if (!sweep_cell(id, globals.region, dim, cell)) return;

    int index = index_of(cell, dim);
    if (cells[index] != 0u) {
        visibility[index] = uvec2(0u);
        return;
    }
    if (!near_solid(cell, dim)) {
        visibility[index] = uvec2(0xFFFFFFFFu);
        return;
    }
    vec3 origin = vec3(cell) + 0.5;
    float max_cells = float(globals.dimensions.z);
    const vec3 X = vec3(1.0, 0.0, 0.0), Y = vec3(0.0, 1.0, 0.0), Z = vec3(0.0, 0.0, 1.0);
    float px = face_visibility(origin, X, Y, Z, dim, max_cells);
    float nx = face_visibility(origin, -X, Y, Z, dim, max_cells);
    float py = face_visibility(origin, Y, Z, X, dim, max_cells);
    float ny = face_visibility(origin, -Y, Z, X, dim, max_cells);
    float pz = face_visibility(origin, Z, X, Y, dim, max_cells);
    float nz = face_visibility(origin, -Z, X, Y, dim, max_cells);
    visibility[index] = uvec2(q(px) | (q(nx) << 8) | (q(py) << 16) | (q(ny) << 24), q(pz) | (q(nz) << 8) | (255u << 16));
}
