#version 450
// Skybox vertex stage: the full-screen triangle, passing clip-space x and y (+Y up).
#extension GL_GOOGLE_include_directive : require
#include "fullscreen_triangle.glsl"

layout(location = 0) out vec2 out_ndc;

void main() {
    vec2 p = fullscreen_corner(gl_VertexIndex);
    // On the far plane: behind the scene's depth, the sky passes only where the cleared depth stayed.
    gl_Position = vec4(p, 1.0, 1.0);
    out_ndc = p;
}
