#version 450
// Textures are sampled as linear values (sRGB images decode in the sampler). On a target that does
// not encode sRGB itself the vertex colours stay encoded and the texel is encoded to match them.

layout(location = 0) in vec2 in_uv;
layout(location = 1) in vec4 in_color;

layout(set = 0, binding = 0) uniform UiGlobals {
    vec4 transform;
    uvec4 flags;
} globals;

layout(set = 1, binding = 0) uniform texture2D ui_texture;
layout(set = 1, binding = 1) uniform sampler ui_sampler;

layout(location = 0) out vec4 out_color;

vec3 linear_to_srgb(vec3 c) {
    return mix(c * 12.92, 1.055 * pow(c, vec3(1.0 / 2.4)) - 0.055, greaterThan(c, vec3(0.0031308)));
}

void main() {
    vec4 texel = texture(sampler2D(ui_texture, ui_sampler), in_uv);
    if (globals.flags.x == 0u)
        texel.rgb = linear_to_srgb(texel.rgb);
    out_color = in_color * texel;
}
