#version 450
// Precipitation ribbons and the full-screen weather overlay. One source, four entry points chosen
// by a build-time define: WEATHER_VS (vs_weather), WEATHER_FS (fs_weather), OVERLAY_VS (vs_overlay)
// and OVERLAY_FS (fs_overlay).

layout(set = 0, binding = 0) uniform Camera {
    mat4 view_projection;
    vec4 effects;  // visibility, storm dimming, lightning, scene brightness estimate
} camera;

#if defined(WEATHER_VS)
layout(location = 0) in vec3 position;
layout(location = 1) in vec4 colour;
layout(location = 0) out vec4 v_colour;

void main() {
    gl_Position = camera.view_projection * vec4(position, 1.0);
    v_colour = colour;
}
#elif defined(WEATHER_FS)
layout(location = 0) in vec4 v_colour;
layout(location = 0) out vec4 out_colour;

void main() { out_colour = v_colour; }
#elif defined(OVERLAY_VS)
void main() {
    vec2 corners[3] = vec2[3](vec2(-1.0, -1.0), vec2(3.0, -1.0), vec2(-1.0, 3.0));
    gl_Position = vec4(corners[gl_VertexIndex], 0.0, 1.0);
}
#elif defined(OVERLAY_FS)
layout(location = 0) out vec4 out_colour;

void main() {
    float fog = clamp(1.0 - camera.effects.x, 0.0, 1.0);
    float dim = clamp(camera.effects.y, 0.0, 0.22);
    float flash = clamp(camera.effects.z, 0.0, 0.08);
    // Distance fog does most of the whiteout, so its white follows the scene's brightness.
    vec3 white = vec3(0.9, 0.95, 1.0) * camera.effects.w * 1.15;
    vec3 fog_colour = mix(vec3(0.08, 0.11, 0.15), white, clamp(fog * 2.0, 0.0, 1.0));
    vec3 colour = fog_colour * (1.0 - dim) + vec3(flash * 2.0);
    float alpha = clamp(fog * 0.3 + dim + flash, 0.0, 0.36);
    out_colour = vec4(colour, alpha);
}
#endif
