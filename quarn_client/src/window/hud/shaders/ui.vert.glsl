#version 450
// The UI's vertices: logical-pixel positions, atlas or image coordinates and a packed RGBA8 colour.

layout(location = 0) in vec2 in_position;
layout(location = 1) in vec2 in_uv;
layout(location = 2) in uint in_color;

layout(set = 0, binding = 0) uniform UiGlobals {
    vec4 transform;  // clip = position × xy + zw
    uvec4 flags;     // x: the target stores sRGB, so colours are blended as linear values
} globals;

layout(location = 0) out vec2 out_uv;
layout(location = 1) out vec4 out_color;

vec3 srgb_to_linear(vec3 c) {
    return mix(c / 12.92, pow((c + 0.055) / 1.055, vec3(2.4)), greaterThan(c, vec3(0.04045)));
}

void main() {
    vec4 color = unpackUnorm4x8(in_color);
    if (globals.flags.x != 0u)
        color.rgb = srgb_to_linear(color.rgb);
    out_color = color;
    out_uv = in_uv;
    gl_Position = vec4(in_position * globals.transform.xy + globals.transform.zw, 0.0, 1.0);
}
