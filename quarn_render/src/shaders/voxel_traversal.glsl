// Voxel traversal over the occupancy grid. The including shader declares `cells` (the grid, u32
// per cell, 0 = air) and `occupancy_bits` (the same grid a bit a cell: texel (w + 4 y, z) holds
// the cells 32 w .. 32 w + 31 of row (y, z)) before including this file. Walks test the bits: a
// CPU driver fetches texels of all lanes in one gather but loads storage words lane by lane.
#ifndef QUARN_VOXEL_TRAVERSAL_GLSL
#define QUARN_VOXEL_TRAVERSAL_GLSL

const int MAX_DDA_STEPS = 256;
const int NEAR_SOLID_RADIUS = 2;

int index_of(ivec3 cell, int dim) { return cell.x + dim * (cell.y + dim * cell.z); }

// Whether a cell inside the grid is not air.
bool occupied(ivec3 cell) {
    uint word = texelFetch(occupancy_bits, ivec2((cell.x >> 5) + 4 * cell.y, cell.z), 0).x;
    return ((word >> uint(cell.x & 31)) & 1u) != 0u;
}

// Bits 0..7: whether the cells x0 .. x0 + 7 of row (y, z) inside the grid are occupied; cells
// outside the grid read as air.
uint row_bits8(int x0, int y, int z, int dim) {
    if (y < 0 || y >= dim || z < 0 || z >= dim || x0 >= dim || x0 + 8 <= 0) return 0u;
    int first = x0 >> 5;  // the word of x0, -1 left of the grid
    int shift = x0 & 31;
    uint low = first >= 0 ? texelFetch(occupancy_bits, ivec2(first + 4 * y, z), 0).x : 0u;
    uint bits = low >> uint(shift);
    if (shift > 24 && (first + 1) * 32 < dim)
        bits |= texelFetch(occupancy_bits, ivec2(first + 1 + 4 * y, z), 0).x << uint(32 - shift);
    uint inside_count = uint(min(dim - x0, 8));
    return bits & ((1u << inside_count) - 1u);
}

bool inside(ivec3 cell, int dim) {
    return all(greaterThanEqual(cell, ivec3(0))) && all(lessThan(cell, ivec3(dim)));
}

// The 4 × 4 × 4 block of cells a workgroup covers, in units of blocks. A CPU driver hands each of
// its threads one contiguous run of workgroup indices, and the cells that trace rays crowd a few
// heights and layers of the grid, so workgroups take runs of 16 neighbouring blocks in
// bit-reversed run order: every thread's share then holds runs from all over the grid, and each
// run still walks and writes cells its neighbours have just brought into the cache. Each block is
// covered exactly once. A shader whose cost lies in its rays rather than in its memory traffic
// defines SPREAD_BLOCKS: a workgroup then takes the block its index times an odd constant names
// modulo the block count, which spreads every thread's share over the grid in every axis (the
// runs left the busiest thread of a bounce slice half as much again as the mean).
const uint BLOCK_RUN_BITS = 4u;
const uint BLOCK_SPREAD = 0x9E3779B1u;

uvec3 block_id() {
    uvec3 n = gl_NumWorkGroups;
    uint total = n.x * n.y * n.z;
    if (total <= (1u << BLOCK_RUN_BITS) || (total & (total - 1u)) != 0u)
        return gl_WorkGroupID;
    uint index = gl_WorkGroupID.x + n.x * (gl_WorkGroupID.y + n.y * gl_WorkGroupID.z);
#ifdef SPREAD_BLOCKS
    uint block = (index * BLOCK_SPREAD) & (total - 1u);
#else
    uint run_bits = uint(findMSB(total)) - BLOCK_RUN_BITS;
    uint run = bitfieldReverse(index >> BLOCK_RUN_BITS) >> (32u - run_bits);
    uint block = (run << BLOCK_RUN_BITS) | (index & ((1u << BLOCK_RUN_BITS) - 1u));
#endif
    return uvec3(block % n.x, (block / n.x) % n.y, block / (n.x * n.y));
}

// The grid invocation of a workgroup that covers a 4 × 4 × 4 block of cells. The workgroup is
// declared 64 × 1 × 1: CPU drivers run a workgroup's x invocations as SIMD lanes, and a 4-wide x
// would leave half of 8-wide lanes idle.
uvec3 block_invocation() {
    uint l = gl_LocalInvocationIndex;
    return block_id() * 4u + uvec3(l & 3u, (l >> 2) & 3u, l >> 4);
}

// The invocation's place in its block: x and y in 0..3, z the block's layer 0..3.
uvec3 block_local() {
    uint l = gl_LocalInvocationIndex;
    return uvec3(l & 3u, (l >> 2) & 3u, l >> 4);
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
        if (occupied(s.cell)) return 0.0;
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
        if (occupied(s.cell)) {
            h.hit = true;
            h.front = previous;
            h.normal[axis] = -s.step_dir[axis];
            h.value = cells[index_of(s.cell, dim)];
            return h;
        }
    }
    return h;
}

// The occupancy around a block, one bit a cell, for the near-solid test. The grid layers the
// block's cells look at are eight about the block in a whole-grid sweep and five about each of its
// four layers in a sliced one; each holds the eight rows from two below the block to two above.
// A row word holds, in bits 0..7, the eight cells from two before the block to two after, and in
// bits 8..11 the block's four cells with an occupied cell within two of them along the row. A
// whole-grid sweep's neighbouring block layers share their grid layers, so it reads 512 cells a
// block instead of 1280.
const uint NEAR_ROWS = 8u;
shared uint near_rows[4u * 5u * NEAR_ROWS];
// Per looked-at grid layer, the block's 4 × 4 columns (bit x + 4y) with an occupied cell within
// two rows and two cells of them.
shared uint near_layers[4u * 5u];
// Per block layer, its cells (bit x + 4y) with an occupied cell within Chebyshev distance 2.
shared uint near_block[4];

// The block's cells that trace rays, gathered so that every invocation takes a share of their
// rays: only a few cells of a block lie near a surface, and one cell per invocation would leave
// most SIMD lanes of a CPU driver idle while those few trace. Cells are packed x | y << 10 | z << 20.
shared uint tracing_count;
shared uint tracing_cells[64];

// The slot of grid layer `dz` (0..4, two below to two above) about block layer `k`.
uint near_slot(uint k, uint dz, uvec4 region) { return region.z > 1u ? k * 5u + dz : k + dz; }

// Fills the block's occupancy tables for a block swept over `region` and empties the tracing list;
// every invocation of the workgroup must call it.
void begin_block(uvec4 region, int dim) {
    if (gl_LocalInvocationIndex == 0u) tracing_count = 0u;
    bool sliced = region.z > 1u;
    uint slots = sliced ? 20u : 8u;
    uvec3 block = block_id();
    ivec2 corner = ivec2(block.xy) * 4 - NEAR_SOLID_RADIUS;
    for (uint r = gl_LocalInvocationIndex; r < slots * NEAR_ROWS; r += gl_WorkGroupSize.x) {
        uint slot = r / NEAR_ROWS;
        int z = sliced ? int(region.w + (block.z * 4u + slot / 5u) * region.z) + int(slot % 5u) - NEAR_SOLID_RADIUS
                       : int(block.z * 4u + slot) - NEAR_SOLID_RADIUS;
        int y = corner.y + int(r % NEAR_ROWS);
        uint bits = row_bits8(corner.x, y, z, dim);
        uint near = 0u;
        for (uint x = 0u; x < 4u; ++x)
            if (((bits >> x) & 31u) != 0u) near |= 1u << x;
        near_rows[r] = bits | (near << 8);
    }
    barrier();
    if (gl_LocalInvocationIndex < slots) {
        uint columns = 0u;  // row r's four cells in bits 4r..4r+3
        for (uint r = 0u; r < NEAR_ROWS; ++r) columns |= (near_rows[gl_LocalInvocationIndex * NEAR_ROWS + r] >> 8) << (4u * r);
        uint near = 0u;
        for (uint y = 0u; y < 4u; ++y) {
            uint rows = columns >> (4u * y);
            near |= ((rows | (rows >> 4) | (rows >> 8) | (rows >> 12) | (rows >> 16)) & 15u) << (4u * y);
        }
        near_layers[gl_LocalInvocationIndex] = near;
    }
    barrier();
    if (gl_LocalInvocationIndex < 4u) {
        uint near = 0u;
        for (uint dz = 0u; dz < 5u; ++dz) near |= near_layers[near_slot(gl_LocalInvocationIndex, dz, region)];
        near_block[gl_LocalInvocationIndex] = near;
    }
    barrier();
}

// Whether the cell at `local` in its block is occupied, from the block's tables.
bool occupied_in_block(uvec3 local, uvec4 region) {
    uint row = near_rows[near_slot(local.z, uint(NEAR_SOLID_RADIUS), region) * NEAR_ROWS + local.y + uint(NEAR_SOLID_RADIUS)];
    return ((row >> (local.x + uint(NEAR_SOLID_RADIUS))) & 1u) != 0u;
}

// Adds the invocation's cell to the tracing list and returns its slot.
uint claim_tracing_slot(ivec3 cell) {
    uint slot = atomicAdd(tracing_count, 1u);
    tracing_cells[slot] = uint(cell.x) | (uint(cell.y) << 10) | (uint(cell.z) << 20);
    return slot;
}

ivec3 tracing_cell(uint slot) {
    uint packed = tracing_cells[slot];
    return ivec3(packed & 1023u, (packed >> 10) & 1023u, packed >> 20);
}

// Whether any cell within Chebyshev distance 2 of the cell at `local` in its block is occupied.
bool near_solid_in_block(uvec3 local) { return ((near_block[local.z] >> (local.x + 4u * local.y)) & 1u) != 0u; }

#endif
