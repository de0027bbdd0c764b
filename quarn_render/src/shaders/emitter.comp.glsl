#version 450
// Emitter gather: emissive cells pooled into bins of 4³ cells, the non-empty bins compacted into a
// list the bounce lights receivers from. One module per entry point (EMITTER_GATHER,
// EMITTER_COMPACT, EMITTER_FINISH); DIM and MAX_EMITTERS are defined by the build.
#extension GL_GOOGLE_include_directive : require

#include "wgsl_compat.glsl"

#include "material_record.glsl"

layout(std430, set = 0, binding = 0) readonly buffer Cells { uint cells[]; };
layout(std430, set = 0, binding = 1) readonly buffer Materials { Material materials[]; };
layout(std430, set = 0, binding = 2) buffer Bins { uint bins[]; };
layout(std430, set = 0, binding = 3) buffer Records { vec4 records[]; };

const uint BIN_CELLS = 4u;
const uint BINS_PER_AXIS = uint(DIM) / BIN_CELLS;
const uint BIN_COUNT = BINS_PER_AXIS * BINS_PER_AXIS * BINS_PER_AXIS;
const uint BIN_STRIDE = 16u;
const uint COUNTER = BIN_COUNT * BIN_STRIDE;
const float POS_SCALE = 16.0;
const float RADIANCE_SCALE = 256.0;
// Keeps the fixed-point sums of a full bin of 64 cells inside a u32.
const float MAX_EMISSION = 1000.0;

#if defined(EMITTER_GATHER)
layout(local_size_x = 4, local_size_y = 4, local_size_z = 4) in;

bool inside(ivec3 c) { return all(greaterThanEqual(c, ivec3(0))) && all(lessThan(c, ivec3(DIM))); }
int index_of(ivec3 c) { return c.x + DIM * (c.y + DIM * c.z); }

void main() {
    ivec3 cell = ivec3(gl_GlobalInvocationID);
    if (!inside(cell)) return;
    uint value = cells[index_of(cell)];
    if (value == 0u || value >= uint(materials.length())) return;
    Material m = materials[value];
    vec3 emission = min(m.base_color.rgb * max(m.params.z, 0.0), vec3(MAX_EMISSION));
    if (max(emission.r, max(emission.g, emission.b)) <= 0.0) return;
    uvec3 bin = uvec3(cell) / BIN_CELLS;
    uint base = (bin.x + BINS_PER_AXIS * (bin.y + BINS_PER_AXIS * bin.z)) * BIN_STRIDE;
    atomicAdd(bins[base], 1u);
    for (int a = 0; a < 3; ++a) atomicAdd(bins[base + 1u + uint(a)], wgsl_u32((float(cell[a]) + 0.5) * POS_SCALE));
    for (int i = 0; i < 3; ++i) atomicAdd(bins[base + 4u + uint(i)], wgsl_u32(emission[i] * RADIANCE_SCALE));
    const ivec3 FACES[6] = ivec3[6](ivec3(1, 0, 0), ivec3(-1, 0, 0), ivec3(0, 1, 0), ivec3(0, -1, 0), ivec3(0, 0, 1),
                                    ivec3(0, 0, -1));
    for (int f = 0; f < 6; ++f) {
        ivec3 n = cell + FACES[f];
        // Faces toward solid, unknown or out-of-grid neighbours do not radiate.
        if (inside(n) && cells[index_of(n)] == 0u) atomicAdd(bins[base + 7u + uint(f)], 1u);
    }
}

#elif defined(EMITTER_COMPACT)
layout(local_size_x = 64) in;

void main() {
    uint bin = gl_GlobalInvocationID.x;
    if (bin >= BIN_COUNT) return;
    uint base = bin * BIN_STRIDE;
    uint k = bins[base];
    if (k == 0u) return;
    // The counter keeps counting past the capacity, so the bounce can tell the list overflowed.
    uint slot = atomicAdd(bins[COUNTER], 1u);
    if (slot >= MAX_EMITTERS) return;
    float kf = float(k);
    vec3 position = vec3(float(bins[base + 1u]), float(bins[base + 2u]), float(bins[base + 3u])) / (POS_SCALE * kf);
    vec3 radiance = vec3(float(bins[base + 4u]), float(bins[base + 5u]), float(bins[base + 6u])) / (RADIANCE_SCALE * kf);
    records[1u + 3u * slot] = vec4(position, float(bins[base + 7u]));
    records[2u + 3u * slot] = vec4(radiance, float(bins[base + 8u]));
    records[3u + 3u * slot] =
        vec4(float(bins[base + 9u]), float(bins[base + 10u]), float(bins[base + 11u]), float(bins[base + 12u]));
}

#elif defined(EMITTER_FINISH)
layout(local_size_x = 1) in;

void main() { records[0] = vec4(uintBitsToFloat(bins[COUNTER]), 0.0, 0.0, 0.0); }

#else
#error "one of EMITTER_GATHER, EMITTER_COMPACT, EMITTER_FINISH"
#endif
