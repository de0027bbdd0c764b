#version 450
// One texel from each bound kind of texture: a layer of a 2D array, a slice of a 3D texture and a
// depth comparison, with the pixel's column choosing the reference depth.
layout(set = 0, binding = 0) uniform texture2DArray layers;
layout(set = 0, binding = 1) uniform sampler nearest;
layout(set = 0, binding = 2) uniform texture3D volume;
layout(set = 0, binding = 3) uniform texture2D depth_map;
layout(set = 0, binding = 4) uniform samplerShadow compare;
layout(location = 0) out vec4 out_color;

void main() {
    float a = texture(sampler2DArray(layers, nearest), vec3(0.5, 0.5, 1.0)).r;
    float b = texture(sampler3D(volume, nearest), vec3(0.5, 0.5, 0.75)).g;
    float reference = gl_FragCoord.x < 2.0 ? 0.25 : 0.75;
    float lit = texture(sampler2DShadow(depth_map, compare), vec3(0.5, 0.5, reference));
    out_color = vec4(a, b, lit, 1.0);
}
