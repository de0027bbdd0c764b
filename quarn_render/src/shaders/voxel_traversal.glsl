// Voxel traversal over the occupancy grid. The including shader declares `cells` (the grid, u32
// per cell, 0 = air) before including this file.
#ifndef QUARN_VOXEL_TRAVERSAL_GLSL
#define QUARN_VOXEL_TRAVERSAL_GLSL

const int MAX_DDA_STEPS = 256;
const int NEAR_SOLID_RADIUS = 2;

int index_of(ivec3 cell, int dim) { return cell.x + dim * (cell.y + dim * cell.z); }

bool inside(ivec3 cell, int dim) {
    return all(greaterThanEqual(cell, ivec3(0))) && all(lessThan(cell, ivec3(dim)));
}

// The cell of invocation `id` in a sweep over `region` (z begin, z end, slice stride, first slice
// layer; a stride above 1 takes every stride-th layer from the first); false outside the grid or
// the region.
bool sweep_cell(uvec3 id, uvec4 region, int dim, out ivec3 cell) {
    cell = ivec3(id);
    if (region.z > 1u) cell.z = int(region.w + id.z * region.z);
    return inside(cell, dim) && uint(cell.z) >= region.x && uint(cell.z) < region.y;
}

struct Dda {
    ivec3 cell;
    ivec3 step_dir;
    vec3 t_delta;
    vec3 t_max;
};

Dda dda_begin(vec3 origin, vec3 dir) {
    Dda s;
    s.cell = ivec3(floor(origin));
    s.step_dir = ivec3(sign(dir));
    s.t_delta = vec3(1.0e30);
    s.t_max = vec3(1.0e30);
    for (int a = 0; a < 3; ++a) {
        if (dir[a] != 0.0) {
            s.t_delta[a] = 1.0 / abs(dir[a]);
            s.t_max[a] = dir[a] > 0.0 ? (float(s.cell[a]) + 1.0 - origin[a]) / dir[a]
                                      : (float(s.cell[a]) - origin[a]) / dir[a];
        }
    }
    return s;
}

// Steps into the next cell; ties go to x, then y, then z. Returns the stepped axis and, in t, the
// distance at which the ray crossed into the new cell.
int dda_step(inout Dda s, out float t) {
    int axis = 2;
    if (s.t_max.x <= s.t_max.y && s.t_max.x <= s.t_max.z) {
        axis = 0;
    } else if (s.t_max.y <= s.t_max.z) {
        axis = 1;
    }
    t = s.t_max[axis];
    s.cell[axis] += s.step_dir[axis];
    s.t_max[axis] += s.t_delta[axis];
    return axis;
}

// 1 when the ray gets out to open sky: further than max_cells, or out through the top of the grid.
// Sides and bottom are unknown territory and count as blocked.
float ray_reaches_sky(vec3 origin, vec3 dir, int dim, float max_cells) {
    Dda s = dda_begin(origin, dir);
    for (int i = 0; i < MAX_DDA_STEPS; ++i) {
        float t = 0.0;
        int axis = dda_step(s, t);
        if (t > max_cells) return 1.0;
        if (!inside(s.cell, dim)) return (axis == 1 && s.cell.y >= dim) ? 1.0 : 0.0;
        if (cells[index_of(s.cell, dim)] != 0u) return 0.0;
    }
    return 1.0;
}

struct Hit {
    bool hit;
    ivec3 front;   // the air cell before the hit cell
    ivec3 normal;  // outward normal of the entered face
    uint value;
};

Hit trace_first_hit(vec3 origin, vec3 dir, int dim, float max_cells) {
    Hit h;
    h.hit = false;
    h.front = ivec3(0);
    h.normal = ivec3(0);
    h.value = 0u;
    Dda s = dda_begin(origin, dir);
    for (int i = 0; i < MAX_DDA_STEPS; ++i) {
        ivec3 previous = s.cell;
        float t = 0.0;
        int axis = dda_step(s, t);
        if (t > max_cells || !inside(s.cell, dim)) return h;
        uint v = cells[index_of(s.cell, dim)];
        if (v != 0u) {
            h.hit = true;
            h.front = previous;
            h.normal[axis] = -s.step_dir[axis];
            h.value = v;
            return h;
        }
    }
    return h;
}

bool near_solid(ivec3 cell, int dim) {
    for (int dz = -NEAR_SOLID_RADIUS; dz <= NEAR_SOLID_RADIUS; ++dz)
        for (int dy = -NEAR_SOLID_RADIUS; dy <= NEAR_SOLID_RADIUS; ++dy)
            for (int dx = -NEAR_SOLID_RADIUS; dx <= NEAR_SOLID_RADIUS; ++dx) {
                ivec3 c = cell + ivec3(dx, dy, dz);
                if (inside(c, dim) && cells[index_of(c, dim)] != 0u) return true;
            }
    return false;
}

#endif
