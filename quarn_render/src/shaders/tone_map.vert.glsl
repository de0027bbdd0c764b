#version 450
// Tone map vertex stage: the full-screen triangle with its image coordinates (v down).
#extension GL_GOOGLE_include_directive : require
#include "fullscreen_triangle.glsl"

layout(location = 0) out vec2 out_uv;

void main() {
    vec2 p = fullscreen_corner(gl_VertexIndex);
    gl_Position = vec4(p, 0.0, 1.0);
    out_uv = vec2(p.x * 0.5 + 0.5, 0.5 - p.y * 0.5);
}
