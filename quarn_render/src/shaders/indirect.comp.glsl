#version 450
// The older indirect-light cache over the occupancy grid: a twelve-ray first-hit trace, a
// seven-point denoise and a temporal blend against a clamped history. One module per entry point
// (INDIRECT_TRACE, INDIRECT_DENOISE, INDIRECT_TEMPORAL).
#extension GL_GOOGLE_include_directive : require

#include "wgsl_compat.glsl"

layout(local_size_x = 4, local_size_y = 4, local_size_z = 4) in;

#include "material_record.glsl"

layout(std430, set = 0, binding = 0) readonly buffer Cells { uint cells[]; };
layout(std430, set = 0, binding = 1) readonly buffer Materials { Material materials[]; };
layout(std430, set = 0, binding = 2) readonly buffer Source { vec4 source[]; };
layout(std430, set = 0, binding = 3) buffer Target { vec4 target[]; };
layout(std140, set = 0, binding = 4) uniform IndirectGlobals {
    vec4 origin_cell_size;
    uvec4 dimensions;  // cells per axis, steps per ray, enabled, 0
    vec4 sky;
    uvec4 trace_region_min;
    uvec4 trace_region_max;
    vec4 temporal;  // weight of the current estimate outside the region, clamp slack
} globals;

int grid_dim() { return int(globals.dimensions.x); }
bool inside(ivec3 c) { return all(greaterThanEqual(c, ivec3(0))) && all(lessThan(c, ivec3(grid_dim()))); }
int index_of(ivec3 c) { return c.x + grid_dim() * (c.y + grid_dim() * c.z); }
bool in_region(ivec3 c) {
    return all(greaterThanEqual(c, ivec3(globals.trace_region_min.xyz))) &&
           all(lessThan(c, ivec3(globals.trace_region_max.xyz)));
}

vec3 material_radiance(uint id, float upward) {
    if (id >= uint(materials.length())) return vec3(0.0);
    Material m = materials[id];
    return m.base_color.rgb * (m.params.z + 0.12 * max(upward, 0.0));
}

const ivec3 NEIGHBOURS[6] = ivec3[6](ivec3(1, 0, 0), ivec3(-1, 0, 0), ivec3(0, 1, 0), ivec3(0, -1, 0), ivec3(0, 0, 1),
                                     ivec3(0, 0, -1));

void main() {
    ivec3 cell = ivec3(gl_GlobalInvocationID);
    if (!inside(cell)) return;
    int index = index_of(cell);
    bool occupied = cells[index] != 0u;

#if defined(INDIRECT_TRACE)
    if (!in_region(cell)) return;
    if (occupied) {
        target[index] = vec4(material_radiance(cells[index], 0.0), 1.0);
        return;
    }
    const vec3 DIRECTIONS[12] = vec3[12](
        vec3(1.0, 0.0, 0.0), vec3(-1.0, 0.0, 0.0), vec3(0.0, 1.0, 0.0), vec3(0.0, -1.0, 0.0), vec3(0.0, 0.0, 1.0),
        vec3(0.0, 0.0, -1.0), vec3(0.70710677, 0.70710677, 0.0), vec3(-0.70710677, 0.70710677, 0.0),
        vec3(0.0, 0.70710677, 0.70710677), vec3(0.0, 0.70710677, -0.70710677),
        vec3(0.57735026, 0.57735026, 0.57735026), vec3(-0.57735026, 0.57735026, -0.57735026));
    vec3 sum = vec3(0.0);
    for (int d = 0; d < 12; ++d) {
        vec3 dir = DIRECTIONS[d];
        vec3 sample_value = globals.sky.rgb * (0.35 + 0.65 * max(dir.y, 0.0));
        vec3 position = vec3(cell) + 0.5;
        for (uint s = 0u; s < globals.dimensions.y; ++s) {
            position += dir;
            ivec3 c = ivec3(floor(position));
            if (!inside(c)) break;
            uint value = cells[index_of(c)];
            if (value != 0u) {
                sample_value = material_radiance(value, dir.y);
                break;
            }
        }
        sum += sample_value;
    }
    target[index] = vec4(sum / 12.0, 1.0);

#elif defined(INDIRECT_DENOISE)
    if (occupied) {
        target[index] = source[index];
        return;
    }
    vec3 sum = source[index].rgb;
    float count = 1.0;
    for (int n = 0; n < 6; ++n) {
        ivec3 c = cell + NEIGHBOURS[n];
        if (inside(c) && cells[index_of(c)] == 0u) {
            sum += source[index_of(c)].rgb;
            count += 1.0;
        }
    }
    target[index] = vec4(sum / count, 1.0);

#elif defined(INDIRECT_TEMPORAL)
    vec3 current = source[index].rgb;
    if (occupied) {
        target[index] = vec4(current, 1.0);
        return;
    }
    float alpha = in_region(cell) ? 1.0 : globals.temporal.x;
    if (alpha >= 1.0) {
        target[index] = vec4(current, 1.0);
        return;
    }
    vec3 lo = current, hi = current;
    for (int n = 0; n < 6; ++n) {
        ivec3 c = cell + NEIGHBOURS[n];
        if (inside(c) && cells[index_of(c)] == 0u) {
            lo = min(lo, source[index_of(c)].rgb);
            hi = max(hi, source[index_of(c)].rgb);
        }
    }
    // A value that should have gone dark cannot linger as a trail.
    vec3 slack = globals.temporal.y * (hi - lo) + 0.001;
    vec3 history = clamp(target[index].rgb, lo - slack, hi + slack);
    target[index] = vec4(mix(history, current, alpha), 1.0);

#else
#error "one of INDIRECT_TRACE, INDIRECT_DENOISE, INDIRECT_TEMPORAL"
#endif
}
