#version 450
// The surface vertex stages of the direct-light module, one per build: OPAQUE_VS_MAIN (body meshes
// and the water surface mesh), OPAQUE_VS_TERRAIN (static terrain and ground snow, colour jitter on)
// and OPAQUE_VS_CUBE (unit cube instances).
#extension GL_GOOGLE_include_directive : require

#include "opaque_globals.glsl"

#if defined(OPAQUE_VS_CUBE)
layout(location = 0) in vec3 in_position;
layout(location = 1) in vec3 in_normal;
layout(location = 2) in vec2 in_local_uv;
layout(location = 3) in vec3 in_offset;
layout(location = 4) in uint in_material;
layout(location = 5) in vec3 in_size;
layout(location = 6) in vec4 in_rotation;
#else
layout(location = 0) in vec3 in_position;
layout(location = 1) in vec3 in_normal;
layout(location = 2) in vec2 in_local_uv;
layout(location = 3) in float in_ao;
layout(location = 4) in uint in_material;
#endif

layout(location = 0) out vec3 out_world_pos;
layout(location = 1) out vec3 out_normal;
layout(location = 2) out vec2 out_local_uv;
layout(location = 3) out float out_ao;
layout(location = 4) flat out uint out_material;
layout(location = 5) flat out float out_jitter_on;

// The terrain's depth-only and shading draws must reach the same depth for the same vertex.
invariant gl_Position;

vec3 quat_rotate(vec4 q, vec3 v) {
    vec3 t = 2.0 * cross(q.xyz, v);
    return v + q.w * t + cross(q.xyz, t);
}

void main() {
#if defined(OPAQUE_VS_CUBE)
    vec3 world = quat_rotate(in_rotation, in_position * in_size) + in_offset;
    out_world_pos = world;
    out_normal = quat_rotate(in_rotation, in_normal);
    out_ao = 1.0;  // no baked occlusion on cubes
    // Only world-aligned cubes keep a stable per-voxel jitter.
    out_jitter_on = abs(in_rotation.w) > 0.99999 ? 1.0 : 0.0;
#else
    vec3 world = in_position;
    out_world_pos = world;
    out_normal = in_normal;
    out_ao = in_ao;
#if defined(OPAQUE_VS_TERRAIN)
    out_jitter_on = 1.0;
#else
    out_jitter_on = 0.0;
#endif
#endif
    out_local_uv = in_local_uv;
    out_material = in_material;
    gl_Position = globals.view_proj * vec4(world, 1.0);
}
