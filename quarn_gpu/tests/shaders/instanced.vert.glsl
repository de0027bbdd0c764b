#version 450
// Instanced quads: a per-vertex corner and a per-instance offset, depth and colour.
layout(location = 0) in vec2 corner;
layout(location = 1) in vec2 offset;
layout(location = 2) in float depth;
layout(location = 3) in vec4 color;
layout(location = 0) out vec4 v_color;

void main() {
    gl_Position = vec4(corner + offset, depth, 1.0);
    v_color = color;
}
