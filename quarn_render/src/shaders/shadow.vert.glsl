#version 450
// Shadow depth stages, one per build: SHADOW_VS_MAIN (meshes) and SHADOW_VS_CUBE (unit cube
// instances). There is no fragment stage: the pipelines write depth only, with the bias of their
// pipeline.
layout(set = 0, binding = 0) uniform ShadowGlobals {
    mat4 light_view_proj;
} shadow;

layout(location = 0) in vec3 in_position;
#if defined(SHADOW_VS_CUBE)
layout(location = 3) in vec3 in_offset;
layout(location = 5) in vec3 in_size;
layout(location = 6) in vec4 in_rotation;

vec3 quat_rotate(vec4 q, vec3 v) {
    vec3 t = 2.0 * cross(q.xyz, v);
    return v + q.w * t + cross(q.xyz, t);
}
#endif

void main() {
#if defined(SHADOW_VS_CUBE)
    vec3 world = quat_rotate(in_rotation, in_position * in_size) + in_offset;
#else
    vec3 world = in_position;
#endif
    gl_Position = shadow.light_view_proj * vec4(world, 1.0);
}
