#version 450
// Carries the six face radiances of every cell that stays inside the grid across a re-centre.

layout(local_size_x = 4, local_size_y = 4, local_size_z = 4) in;

layout(std430, set = 0, binding = 0) readonly buffer Source { uint source[]; };
layout(std430, set = 0, binding = 1) buffer Destination { uint destination[]; };
layout(std140, set = 0, binding = 2) uniform ScrollParams {
    ivec4 shift;       // xyz: how far the grid origin moved, in cells
    uvec4 dimensions;  // x: cells per axis
} params;

void main() {
    int dim = int(params.dimensions.x);
    ivec3 cell = ivec3(gl_GlobalInvocationID);
    if (any(greaterThanEqual(cell, ivec3(dim)))) return;
    ivec3 old = cell + params.shift.xyz;
    uint to = uint(cell.x + dim * (cell.y + dim * cell.z)) * 6u;
    bool kept = all(greaterThanEqual(old, ivec3(0))) && all(lessThan(old, ivec3(dim)));
    uint from = kept ? uint(old.x + dim * (old.y + dim * old.z)) * 6u : 0u;
    for (uint f = 0u; f < 6u; ++f) destination[to + f] = kept ? source[from + f] : 0u;
}
