// The full-screen triangle of the tone map and the skybox: corners (-1, -1), (3, -1), (-1, 3)
// computed from the vertex index. A constant array indexed by it crashed pipeline creation on one
// driver whenever the fragment stage also read a uniform buffer.
#ifndef QUARN_FULLSCREEN_TRIANGLE_GLSL
#define QUARN_FULLSCREEN_TRIANGLE_GLSL

vec2 fullscreen_corner(int i) {
    return vec2(float((i << 1) & 2) * 2.0 - 1.0, float(i & 2) * 2.0 - 1.0);
}

#endif
