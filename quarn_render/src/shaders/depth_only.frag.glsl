#version 450
// The fragment stage of depth-only draws into a pass with a colour target: its pipeline writes no
// colour channel, so only the depth test and write remain.

layout(location = 0) out vec4 out_color;

void main() { out_color = vec4(0.0); }
