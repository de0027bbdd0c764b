#version 450
// Copies what texel fetches return into storage, so a test compares them bit for bit.
layout(local_size_x = 4) in;
layout(set = 0, binding = 0) uniform usamplerBuffer words;
layout(set = 0, binding = 1) uniform samplerBuffer quads;
layout(std430, set = 0, binding = 2) writeonly buffer Out {
    uint fetched_words[4];
    uint fetched_sizes[2];
    vec4 fetched_quads[4];
    uvec2 fetched_pairs[4];
};
layout(set = 0, binding = 3) uniform usamplerBuffer pairs;

void main() {
    uint i = gl_GlobalInvocationID.x;
    fetched_words[i] = texelFetch(words, int(i)).r;
    fetched_quads[i] = texelFetch(quads, int(i));
    fetched_pairs[i] = texelFetch(pairs, int(i)).rg;
    if (i == 0u)
        fetched_sizes = uint[2](uint(textureSize(words)), uint(textureSize(quads)));
}
