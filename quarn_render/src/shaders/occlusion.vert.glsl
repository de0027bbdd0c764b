#version 450
// A depth-only proxy for the occlusion test of a terrain chunk: a query around the draw counts the
// samples that pass, none means hidden. No colour is written and no fragment stage runs.

layout(set = 0, binding = 0) uniform Globals {
    mat4 view_proj;
} globals;

layout(location = 0) in vec3 corner;   // a corner of the unit cube, 0 or 1 per axis
layout(location = 1) in vec3 box_min;
layout(location = 2) in vec3 box_max;

void main() {
    vec3 p = box_min + corner * (box_max - box_min);
    gl_Position = globals.view_proj * vec4(p, 1.0);
}
