// The scene material record of "quarn-materials" (32 bytes) as every shader that reads it declares it.
#ifndef QUARN_MATERIAL_RECORD_GLSL
#define QUARN_MATERIAL_RECORD_GLSL

struct Material {
    vec4 base_color;
    vec4 params;  // roughness, metalness, emissive strength, colour jitter
};

#endif
