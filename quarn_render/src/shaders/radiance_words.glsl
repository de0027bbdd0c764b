// The bounce's face radiance words as the bounce pass writes them and shading reads them.
#ifndef QUARN_RADIANCE_WORDS_GLSL
#define QUARN_RADIANCE_WORDS_GLSL

// Each of an occupied cell's six words: exponent 31 without mantissas, black when decoded, and a
// form the encoder never writes (its black is 0). Shading's bounce filter weighs only cells
// without it, so it reads a cell's air from the word it reads anyway.
const uint RADIANCE_SOLID = 0xF8000000u;

#endif
