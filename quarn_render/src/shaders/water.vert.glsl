#version 450
// vs_water: the water sheet as a grid of cells of six vertices generated from the vertex index
// (the cell's column × 6 plus the corner) and the instance index (the cell's row), displaced by
// the smoothed height. Dry cells and corners collapse to degenerate vertices outside the view.
#extension GL_GOOGLE_include_directive : require

#include "water_common.glsl"

layout(location = 0) out vec3 out_world_pos;
layout(location = 1) out vec3 out_normal;
layout(location = 2) out vec2 out_wet_agitation;

const ivec2 CORNERS[6] = ivec2[6](ivec2(0, 0), ivec2(1, 0), ivec2(1, 1), ivec2(0, 0), ivec2(1, 1), ivec2(0, 1));

void main() {
    gl_Position = vec4(2.0, 2.0, 2.0, 1.0);
    out_world_pos = vec3(0.0);
    out_normal = vec3(0.0, 1.0, 0.0);
    out_wet_agitation = vec2(0.0);
    int side = water_side();
    if (globals.water_cam.w < 0.5 || side <= 0)
        return;
    ivec2 cell = ivec2(gl_VertexIndex / 6, gl_InstanceIndex);
    if (cell.x >= side || cell.y >= side)
        return;
    ivec2 c = cell + CORNERS[gl_VertexIndex % 6];
    if (!is_water(field_texel(cell).b))
        return;
    float h = corner_height(c);
    if (!is_water(h))
        return;
    float hl = corner_height(c + ivec2(-1, 0));
    float hr = corner_height(c + ivec2(1, 0));
    float hd = corner_height(c + ivec2(0, -1));
    float hu = corner_height(c + ivec2(0, 1));
    hl = is_water(hl) ? hl : h;
    hr = is_water(hr) ? hr : h;
    hd = is_water(hd) ? hd : h;
    hu = is_water(hu) ? hu : h;

    float wet = 0.0;
    float agitation = 0.0;
    for (int k = 0; k < 4; ++k) {
        vec4 t = field_texel(c + ivec2(k & 1, k >> 1) - ivec2(1, 1));
        if (is_water(t.r)) {
            wet += 0.25;
            agitation += 0.25 * decode_agitation(t.a);
        }
    }
    float cell_size = globals.water_field.z;
    vec3 position = vec3(globals.water_field.x + float(c.x) * cell_size, h, globals.water_field.y + float(c.y) * cell_size);
    gl_Position = globals.view_proj * vec4(position, 1.0);
    out_world_pos = position;
    out_normal = normalize(vec3(hl - hr, 2.0 * cell_size, hd - hu));
    out_wet_agitation = vec2(wet, agitation);
}
