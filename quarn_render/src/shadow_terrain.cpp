/*
 * Turns terrain chunks into reduced, position-only forms for the shadow pass and draws them from
 * one shared vertex and one shared index buffer. A form merges axis-aligned faces into larger
 * rectangles and groups its indices by facing, so that groups turned from the light are skipped.
 * ShadowTerrain::apply builds forms at once or queues them on the Builder's thread, collect or
 * finish_pending takes finished ones, upload places them in the buffers and draw reads what was
 * placed. What the two threads share lives in the Builder, under its mutex.
 */
#include <quarn_render/shadow_terrain.hpp>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <mutex>
#include <system_error>
#include <thread>
#include <tuple>

#include <quarn_core/expect.hpp>
#include <quarn_core/thread.hpp>

#include "gpu_work.hpp"

namespace quarn_render {

using namespace quarn_gpu;

namespace shadow_terrain_detail {

// A right triangle in an axis plane covering half of its box: which corner it leaves out, corner
// i being (u max when i & 1, v max when i & 2).
struct Half {
    float u0, u1, v0, v1;
    int missing;
};

// The plane of a face: its axis, which way it faces, and where it lies on the axis.
struct Plane {
    int axis;
    bool positive;
    float at;
};

// Extents in a plane's own coordinates: u runs along axis (axis + 1) % 3 and v along (axis + 2) %
// 3. In a y plane, u is z and v is x.
struct Rect {
    float u0, u1, v0, v1;
};

// Gives 0 to 5 for +x, −x, +y, −y, +z, −z. facing_group_seen reads the same numbering back through
// group / 2 and group % 2, so the two must change together.
std::size_t group_of(const Plane& p) { return static_cast<std::size_t>(2 * p.axis + (p.positive ? 0 : 1)); }

// The cyclic order of the axes makes u × v point along +axis; the winding of every rebuilt face
// relies on it.
Vec3 point(const Plane& p, float u, float v) {
    Vec3 out{};
    out[static_cast<std::size_t>(p.axis)] = p.at;
    out[static_cast<std::size_t>((p.axis + 1) % 3)] = u;
    out[static_cast<std::size_t>((p.axis + 2) % 3)] = v;
    return out;
}

// Buffers of one thread's builds, kept from chunk to chunk: a chunk has hundreds of planes, and
// fresh lists for each were most of a build's allocations and page faults.
struct Scratch {
    struct HalfBox {
        std::uint64_t plane_key, u_key, v_key;  ///< the order of (plane, box), as integers
        Plane plane;
        Rect box;
        // One bit, 1 << corner, so that halves of the same box can be combined with OR.
        std::uint8_t missing;
    };
    std::vector<HalfBox> halves;
    // Index lists by facing, joined into the form's single index list at the end of a build.
    std::array<std::vector<std::uint32_t>, kShadowFacingGroups> groups;
    // The fully covered boxes of the plane in hand, and what merge_rectangles makes of them. Both
    // are overwritten for the next plane.
    std::vector<Rect> whole, merged;
    std::vector<float> us, vs;
    std::vector<std::uint8_t> cells;
};

// One set per thread, so the builder thread and a caller that builds in place do not share lists.
// The contents outlive a build, so each user clears a list before filling it.
Scratch& thread_scratch() {
    thread_local Scratch scratch;
    return scratch;
}

// A float's order as an unsigned integer (no NaN here; −0 is 0, as it compares).
std::uint32_t ordered_bits(float f) {
    // Negative floats are inverted, because their bits grow as the value falls; the others get the
    // top bit and sort above them. So −1 (0xBF800000) becomes 0x407FFFFF, 0 becomes 0x80000000 and
    // 1 (0x3F800000) becomes 0xBF800000.
    const auto bits = std::bit_cast<std::uint32_t>(f == 0 ? 0.0f : f);
    return bits & 0x8000'0000u ? ~bits : bits | 0x8000'0000u;
}

// The cells of the breakpoint grid that the rectangles cover, merged greedily into maximal
// rectangles: widest along u first, then as far along v as the whole width stays covered.
void merge_rectangles(const std::vector<Rect>& rects, Scratch& scratch) {
    std::vector<float>& us = scratch.us;
    std::vector<float>& vs = scratch.vs;
    us.clear();
    vs.clear();
    for (const Rect& r : rects) {
        us.insert(us.end(), {r.u0, r.u1});
        vs.insert(vs.end(), {r.v0, r.v1});
    }
    std::sort(us.begin(), us.end());
    us.erase(std::unique(us.begin(), us.end()), us.end());
    std::sort(vs.begin(), vs.end());
    vs.erase(std::unique(vs.begin(), vs.end()), vs.end());
    // Distinct edges bound one cell fewer than their number. Boxes 0..1 and 1..2 along u, both
    // 0..1 along v, give the edges 0, 1, 2 and 0, 1: two cells in one row, which merge into a
    // single rectangle 0..2 by 0..1.
    const std::size_t nu = us.size() - 1, nv = vs.size() - 1;
    // 0: empty, 1: covered, 2: covered and already in an output rectangle.
    std::vector<std::uint8_t>& cells = scratch.cells;
    cells.assign(nu * nv, 0);
    const auto index_of = [](const std::vector<float>& axis, float value) {
        return static_cast<std::size_t>(std::lower_bound(axis.begin(), axis.end(), value) - axis.begin());
    };
    // Each edge is in the sorted lists, so lower_bound finds it exactly. Overlapping rectangles
    // set the same cell to 1 again, which does no harm.
    for (const Rect& r : rects)
        for (std::size_t v = index_of(vs, r.v0), v_end = index_of(vs, r.v1); v < v_end; ++v)
            for (std::size_t u = index_of(us, r.u0), u_end = index_of(us, r.u1); u < u_end; ++u)
                cells[v * nu + u] = 1;
    std::vector<Rect>& out = scratch.merged;
    out.clear();
    for (std::size_t v = 0; v < nv; ++v)
        for (std::size_t u = 0; u < nu; ++u) {
            if (cells[v * nu + u] != 1)
                continue;
            std::size_t u_end = u + 1;
            while (u_end < nu && cells[v * nu + u_end] == 1)
                ++u_end;
            std::size_t v_end = v + 1;
            // The test is for 1, not for nonzero: a cell already marked 2 stops the growth, so
            // output rectangles do not overlap.
            while (v_end < nv &&
                   std::all_of(cells.begin() + static_cast<std::ptrdiff_t>(v_end * nu + u),
                               cells.begin() + static_cast<std::ptrdiff_t>(v_end * nu + u_end),
                               [](std::uint8_t c) { return c == 1; }))
                ++v_end;
            for (std::size_t y = v; y < v_end; ++y)
                std::fill(cells.begin() + static_cast<std::ptrdiff_t>(y * nu + u),
                          cells.begin() + static_cast<std::ptrdiff_t>(y * nu + u_end), std::uint8_t{2});
            out.push_back({us[u], us[u_end], vs[v], vs[v_end]});
        }
}

// The form without its box, reading vertex positions through `position_of(index)`.
template <class PositionOf>
ShadowChunkMesh build_shadow_form(PositionOf position_of, std::span<const std::uint32_t> indices) {
    ShadowChunkMesh out;
    Scratch& scratch = thread_scratch();
    auto& groups = scratch.groups;
    for (auto& group : groups)
        group.clear();
    // Per plane and box, the corners left out: gathered flat and sorted once, since a chunk has
    // thousands of halves and a tree of trees paid an allocation for each.
    auto& halves = scratch.halves;
    halves.clear();
    // Gives the triangle three vertices of its own and keeps their order, and with it the winding.
    const auto keep_triangle = [&](std::size_t group, const Vec3& a, const Vec3& b, const Vec3& c) {
        const auto first = static_cast<std::uint32_t>(out.positions.size());
        out.positions.insert(out.positions.end(), {a, b, c});
        groups[group].insert(groups[group].end(), {first, first + 1, first + 2});
    };

    // Indices left over after the last full triple are ignored.
    for (std::size_t t = 0; t + 2 < indices.size(); t += 3) {
        const Vec3& a = position_of(indices[t]);
        const Vec3& b = position_of(indices[t + 1]);
        const Vec3& c = position_of(indices[t + 2]);
        const Vec3 n = cross({b[0] - a[0], b[1] - a[1], b[2] - a[2]}, {c[0] - a[0], c[1] - a[1], c[2] - a[2]});
        if (n[0] == 0 && n[1] == 0 && n[2] == 0)
            continue;  // no area: draws nothing
        // An axis is found only when all three coordinates on it are exactly equal. Being equal on
        // two axes would have left no area, so for finite positions at most one axis qualifies.
        int axis = -1;
        for (int k = 0; k < 3; ++k)
            if (a[k] == b[k] && a[k] == c[k])
                axis = k;
        if (axis < 0) {
            // Slanted triangles go to the last group, which facing_group_seen lets through for any
            // light direction.
            keep_triangle(kShadowFacingGroups - 1, a, b, c);
            continue;
        }
        const Plane plane{axis, n[axis] > 0, a[axis]};
        const int u = (axis + 1) % 3, v = (axis + 2) % 3;
        const float u0 = std::min({a[u], b[u], c[u]}), u1 = std::max({a[u], b[u], c[u]});
        const float v0 = std::min({a[v], b[v], c[v]}), v1 = std::max({a[v], b[v], c[v]});
        // Corners of the box, or -1 for a vertex that is not one.
        const auto corner = [&](const Vec3& p) {
            const bool at_u = p[u] == u0 || p[u] == u1, at_v = p[v] == v0 || p[v] == v1;
            return at_u && at_v ? (p[u] == u1 ? 1 : 0) | (p[v] == v1 ? 2 : 0) : -1;
        };
        const int ca = corner(a), cb = corner(b), cc = corner(c);
        // Only a triangle on three different corners is half of its box. One with a vertex partway
        // along an edge, or with an extent that overflows, keeps its shape but still goes to its
        // facing group.
        if (ca < 0 || cb < 0 || cc < 0 || ca == cb || cb == cc || ca == cc || !std::isfinite(u1 - u0) ||
            !std::isfinite(v1 - v0)) {
            keep_triangle(group_of(plane), a, b, c);
            continue;
        }
        const std::uint64_t plane_key = std::uint64_t(axis) << 33 | std::uint64_t(plane.positive) << 32 | ordered_bits(plane.at);
        // Corner numbers add up to 0 + 1 + 2 + 3 = 6, so 6 minus the three used is the one left
        // out: corners 0, 1 and 3 leave 2, stored as the bit 0b0100.
        halves.push_back({plane_key, std::uint64_t(ordered_bits(u0)) << 32 | ordered_bits(u1),
                          std::uint64_t(ordered_bits(v0)) << 32 | ordered_bits(v1), plane, Rect{u0, u1, v0, v1},
                          static_cast<std::uint8_t>(1u << (6 - ca - cb - cc))});
    }
    // By plane (axis, facing, place) and then box (u0, u1, v0, v1), as the floats compare.
    using HalfBox = Scratch::HalfBox;
    // Sorting puts the halves of a plane next to each other, and within it those of the same box,
    // so the loops below find both kinds of run in one pass.
    std::sort(halves.begin(), halves.end(), [](const HalfBox& a, const HalfBox& b) {
        return std::tie(a.plane_key, a.u_key, a.v_key) < std::tie(b.plane_key, b.u_key, b.v_key);
    });

    std::vector<Rect>& whole = scratch.whole;
    for (std::size_t run = 0; run < halves.size();) {
        const Plane plane = halves[run].plane;
        const std::uint64_t plane_key = halves[run].plane_key;
        std::size_t end = run;
        while (end < halves.size() && halves[end].plane_key == plane_key)
            ++end;
        whole.clear();
        for (std::size_t i = run; i < end;) {
            const Rect box = halves[i].box;
            const std::uint64_t u_key = halves[i].u_key, v_key = halves[i].v_key;
            std::uint8_t missing = 0;
            // A half that occurs twice sets the same bit, so duplicates come out as one.
            for (; i < end && halves[i].u_key == u_key && halves[i].v_key == v_key; ++i)
                missing |= halves[i].missing;
            // Two halves that leave out opposite corners share a diagonal and cover the box.
            if ((missing & 0b1001) == 0b1001 || (missing & 0b0110) == 0b0110) {
                whole.push_back(box);
                continue;
            }
            // What gets here has no opposite pair. Bits 0b0011, for example, are two halves that
            // overlap and leave part of the box open, so both stay separate triangles.
            for (int m = 0; m < 4; ++m) {
                if ((missing & (1 << m)) == 0)
                    continue;
                std::array<Vec3, 3> corners{};
                std::size_t n = 0;
                // The three corners but m, counter-clockwise in (u, v): 0, 1, 3, 2 around the box.
                for (int k : {0, 1, 3, 2})
                    if (k != m)
                        corners[n++] = point(plane, k & 1 ? box.u1 : box.u0, k & 2 ? box.v1 : box.v0);
                if (plane.positive)
                    keep_triangle(group_of(plane), corners[0], corners[1], corners[2]);
                else
                    keep_triangle(group_of(plane), corners[0], corners[2], corners[1]);
            }
        }
        run = end;
        // merge_rectangles needs at least one rectangle, or its us.size() - 1 would wrap around. A
        // plane with only loose triangles has already put them in their group.
        if (whole.empty())
            continue;
        auto& group = groups[group_of(plane)];
        merge_rectangles(whole, scratch);
        for (const Rect& r : scratch.merged) {
            const auto first = static_cast<std::uint32_t>(out.positions.size());
            // Counter-clockwise in (u, v) faces +axis; the other way round faces −axis.
            out.positions.insert(out.positions.end(), {point(plane, r.u0, r.v0), point(plane, r.u1, r.v0),
                                                       point(plane, r.u1, r.v1), point(plane, r.u0, r.v1)});
            if (plane.positive)
                group.insert(group.end(), {first, first + 1, first + 2, first, first + 2, first + 3});
            else
                group.insert(group.end(), {first, first + 2, first + 1, first, first + 3, first + 2});
        }
    }

    // Group g occupies group_first[g] up to group_first[g + 1]. The extra entry after the loop
    // closes the last group, and an empty group has equal ends.
    for (std::size_t g = 0; g < kShadowFacingGroups; ++g) {
        out.group_first[g] = static_cast<std::uint32_t>(out.indices.size());
        out.indices.insert(out.indices.end(), groups[g].begin(), groups[g].end());
    }
    out.group_first[kShadowFacingGroups] = static_cast<std::uint32_t>(out.indices.size());
    return out;
}

} // namespace shadow_terrain_detail

ShadowChunkMesh build_shadow_chunk_mesh(std::span<const SceneVertex> vertices, std::span<const std::uint32_t> indices) {
    ShadowChunkMesh out = shadow_terrain_detail::build_shadow_form(
        [&](std::uint32_t i) -> const Vec3& { return vertices[i].position; }, indices);
    // The box spans all source vertices, even those whose triangles were dropped, so it may be
    // larger than the form needs. Without vertices the default box stays.
    if (!vertices.empty())
        out.box = vertex_bounds(vertices);
    return out;
}

bool facing_group_seen(std::size_t group, const Vec3& forward) {
    // The last group mixes directions, so no light direction rules it out.
    if (group + 1 >= kShadowFacingGroups)
        return true;
    // With the light going straight down, forward is (0, −1, 0): group 2 (+y) compares −1 and is
    // drawn, group 3 (−y) compares 1 and is skipped, and the four side groups compare 0 and are
    // drawn.
    const float along = forward[group / 2];
    // A face is seen from outside when its normal points back at the light; edge-on ones draw
    // nothing either way, and a sliver of doubt is left to the rasteriser's own culling.
    return (group % 2 == 0 ? along : -along) <= 1e-4f;
}

Vec3 light_forward(const Mat4& m) {
    // These three elements are the matrix's depth row. For an orthographic light they point the
    // way depth grows, which is away from the light; normalising removes the depth scale.
    return normalised(Vec3{m[2], m[6], m[10]}).value_or(Vec3{0, -1, 0});
}

bool ShadowTerrain::ZyxLess::operator()(const ChunkKey& a, const ChunkKey& b) const {
    // The last component weighs most. upload sorts changed keys by this order, which brings equal
    // keys together for std::unique.
    return std::tie(a[2], a[1], a[0]) < std::tie(b[2], b[1], b[0]);
}

// The builder thread and its two lists. The frame side asks by key and ticket and takes back
// what was finished; a form asked for again before the thread reached it is built once, for the
// newest request.
class ShadowTerrain::Builder {
public:
    // Owns its positions and indices, because the thread may reach the job after the caller's mesh
    // is gone.
    struct Job {
        ChunkKey key{};
        std::uint64_t ticket = 0;
        std::vector<Vec3> positions;
        std::vector<std::uint32_t> indices;
        Aabb box;
    };
    struct Done {
        ChunkKey key{};
        // Copied from the job; take_forms uses it to tell an answer to the newest request from an
        // outdated one.
        std::uint64_t ticket = 0;
        std::shared_ptr<const ShadowChunkMesh> mesh;
    };

    /// Errors: std::system_error when the thread cannot start.
    Builder() : m_thread(quarn_core::spawn_named("quarn-shadows", [this] { run(); })) {}
    // Stopping wins over queued jobs, which are dropped. A batch already taken is built to its end
    // first, since m_stop is read only between batches, so the join can last that long.
    ~Builder() {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }

    void push(Job job) {
        {
            std::lock_guard lock(m_mutex);
            m_jobs.push_back(std::move(job));
        }
        m_wake.notify_one();
    }
    // Does not wait for builds: it returns what is finished so far, possibly nothing, and leaves
    // the list empty.
    std::vector<Done> take() {
        std::lock_guard lock(m_mutex);
        return std::exchange(m_done, {});
    }
    std::vector<Done> take_all() {
        std::unique_lock lock(m_mutex);
        // While held, the thread takes no jobs, so a wait with jobs queued would not end.
        QUARN_EXPECT(!m_held, "shadow forms are waited for only while their builds may run");
        // m_building covers jobs that have left the queue but are not built yet; an empty queue
        // alone would let the wait end in the middle of a batch.
        m_idle.wait(lock, [&] { return m_jobs.empty() && m_building == 0; });
        return std::exchange(m_done, {});
    }
    // Holding stops only the taking of new batches; a batch the thread already has goes on and
    // still delivers its forms.
    void hold(bool held) {
        {
            std::lock_guard lock(m_mutex);
            m_held = held;
        }
        m_wake.notify_all();
    }

private:
    void run() {
        std::vector<Job> jobs;
        for (;;) {
            {
                std::unique_lock lock(m_mutex);
                m_wake.wait(lock, [&] { return m_stop || (!m_held && !m_jobs.empty()); });
                if (m_stop)
                    return;
                // The whole queue is taken at once and built without the lock, so push and take
                // need not wait for a build. m_building is set under the same lock that empties
                // the queue, so take_all cannot catch both at zero in between.
                jobs.assign(std::make_move_iterator(m_jobs.begin()), std::make_move_iterator(m_jobs.end()));
                m_jobs.clear();
                m_building = jobs.size();
            }
            for (std::size_t i = 0; i < jobs.size(); ++i) {
                Job& job = jobs[i];
                // In a batch A, B, A the first A is skipped. Only this batch is searched: a newer
                // request queued meanwhile does not stop the older build, whose form take_forms
                // then turns down by its ticket.
                const bool superseded = std::any_of(jobs.begin() + static_cast<std::ptrdiff_t>(i) + 1, jobs.end(),
                                                    [&](const Job& later) { return later.key == job.key; });
                std::shared_ptr<const ShadowChunkMesh> mesh;
                if (!superseded) {
                    auto built = std::make_shared<ShadowChunkMesh>(shadow_terrain_detail::build_shadow_form(
                        [&](std::uint32_t k) -> const Vec3& { return job.positions[k]; }, job.indices));
                    built->box = job.box;
                    mesh = std::move(built);
                }
                // Locked once per job, so take can fetch the first forms of a long batch early. A
                // skipped job delivers nothing but must count down too, or take_all would wait for
                // it.
                std::lock_guard lock(m_mutex);
                if (mesh)
                    m_done.push_back({job.key, job.ticket, std::move(mesh)});
                --m_building;
            }
            jobs.clear();
            {
                std::lock_guard lock(m_mutex);
                // Jobs may have been queued during the batch. Then the waiter is left asleep, and
                // the round that empties the queue wakes it.
                if (m_jobs.empty() && m_building == 0)
                    m_idle.notify_all();
            }
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake, m_idle;
    std::deque<Job> m_jobs;
    std::vector<Done> m_done;
    std::size_t m_building = 0;
    bool m_stop = false, m_held = false;
    std::thread m_thread;  ///< last, so that it starts once the rest is made
};

// These are defined here, after Builder, because destroying it through m_builder needs the
// complete type. The thread holds the Builder's own address, which a move of ShadowTerrain leaves
// unchanged.
ShadowTerrain::ShadowTerrain() = default;
ShadowTerrain::ShadowTerrain(ShadowTerrain&&) noexcept = default;
ShadowTerrain& ShadowTerrain::operator=(ShadowTerrain&&) noexcept = default;
ShadowTerrain::~ShadowTerrain() = default;

bool ShadowTerrain::build_off_thread() {
    if (m_builder)
        return true;
    try {
        m_builder = std::make_unique<Builder>();
    } catch (const std::system_error&) {
        // m_builder stays empty, and apply goes on building forms in place.
        return false;
    }
    return true;
}

void ShadowTerrain::clear_counts(Chunk& chunk) {
    if (chunk.slot == kNoSlot)
        return;
    // A count of zero takes the range out of every draw, while its place and room stay for
    // write_slot to fill again. m_index_count follows as the sum of all counts, and a second call
    // subtracts nothing.
    for (Range& range : m_placed[chunk.slot].groups) {
        m_index_count -= range.count;
        range.count = 0;
    }
}

void ShadowTerrain::leave_slot(Chunk& chunk) {
    if (chunk.slot == kNoSlot)
        return;
    clear_counts(chunk);
    Placed& placed = m_placed[chunk.slot];
    // The entry stays in m_placed, because chunks refer to their slots by index. Its rooms,
    // vertices and indices together, count as left behind until the next lay_out.
    placed.live = false;
    m_left_behind += placed.capacity;
    for (std::uint32_t room : placed.room)
        m_left_behind += room;
    chunk.slot = kNoSlot;
}

void ShadowTerrain::apply(std::span<const TerrainChunkMesh> meshes, std::span<const ChunkKey> removed) {
    const auto remove = [&](const ChunkKey& key) {
        auto found = m_chunks.find(key);
        if (found == m_chunks.end())
            return;
        leave_slot(found->second);
        m_chunks.erase(found);
        m_pending.erase(key);
    };
    // Removals come first, so a key in both lists ends up present with its new mesh.
    for (const ChunkKey& key : removed)
        remove(key);
    for (const TerrainChunkMesh& mesh : meshes) {
        // A chunk without triangles is dropped rather than kept as an empty form.
        if (mesh.indices.empty()) {
            remove(mesh.key);
            continue;
        }
        Chunk& chunk = m_chunks[mesh.key];
        // Its old form stops drawing now: a changed chunk must not cast the shadow it had. Its
        // room stays for the new form.
        clear_counts(chunk);
        if (!m_builder) {
            chunk.mesh = std::make_shared<const ShadowChunkMesh>(build_shadow_chunk_mesh(mesh.vertices, mesh.indices));
            m_changed.push_back(mesh.key);
            continue;
        }
        // A null mesh marks the chunk as pending: upload and lay_out pass over it, and take_forms
        // fills only such chunks. The new ticket makes any build still under way for this key
        // outdated.
        chunk.mesh = nullptr;
        chunk.ticket = ++m_next_ticket;
        m_pending.insert(mesh.key);
        Builder::Job job{mesh.key, chunk.ticket, {}, mesh.indices, {}};
        job.positions.reserve(mesh.vertices.size());
        for (const SceneVertex& v : mesh.vertices)
            job.positions.push_back(v.position);
        if (!mesh.vertices.empty())
            job.box = vertex_bounds(mesh.vertices);
        m_builder->push(std::move(job));
    }
}

namespace shadow_terrain_detail {

// Takes finished forms that still answer their chunk's newest request; lists the chunks taken.
template <class Chunks, class Pending, class Done, class Key>
bool take_forms(Chunks& chunks, Pending& pending, std::vector<Done> done, std::vector<Key>& changed) {
    bool took = false;
    for (Done& d : done) {
        auto found = chunks.find(d.key);
        // Drops a form whose chunk is gone, already filled, or asked for again since. If ticket 4
        // comes back after ticket 5 was issued, the chunk stays pending until 5 arrives.
        if (found == chunks.end() || found->second.mesh || found->second.ticket != d.ticket)
            continue;
        found->second.mesh = std::move(d.mesh);
        pending.erase(d.key);
        changed.push_back(d.key);
        took = true;
    }
    return took;
}

} // namespace shadow_terrain_detail

bool ShadowTerrain::collect() {
    // Returns true only when a form was taken, so there is something new to upload.
    if (!m_builder || m_pending.empty())
        return false;
    return shadow_terrain_detail::take_forms(m_chunks, m_pending, m_builder->take(), m_changed);
}

void ShadowTerrain::finish_pending() {
    // Blocks until the queue and the current batch are done, so builds must not be held at this
    // point.
    if (m_builder)
        (void)shadow_terrain_detail::take_forms(m_chunks, m_pending, m_builder->take_all(), m_changed);
}

void ShadowTerrain::hold_builds(bool held) {
    if (m_builder)
        m_builder->hold(held);
}

bool ShadowTerrain::place_at_end(Chunk& chunk) {
    const ShadowChunkMesh& mesh = *chunk.mesh;
    const auto vertices = static_cast<std::uint32_t>(mesh.positions.size());
    // Compared by subtraction, since the sum of end and size could overflow 32 bits; the end stays
    // at or below the room. The regions are checked the same way, all before any end moves, so a
    // false return changes nothing.
    if (vertices > m_vertex_room - m_vertex_end)
        return false;
    Placed placed{mesh.box, true, m_vertex_end, vertices, {}, {}};
    for (std::size_t g = 0; g < kShadowFacingGroups; ++g) {
        const std::uint32_t count = mesh.group_first[g + 1] - mesh.group_first[g];
        if (count > m_region_first[g] + m_region_room[g] - m_region_end[g])
            return false;
        // Only reserves: the range starts with a count of 0, and write_slot or lay_out sets it
        // once the indices are there. The room is exactly what this form needs.
        placed.groups[g] = {m_region_end[g], 0};
        placed.room[g] = count;
    }
    m_vertex_end += vertices;
    for (std::size_t g = 0; g < kShadowFacingGroups; ++g)
        m_region_end[g] += placed.room[g];
    chunk.slot = static_cast<std::uint32_t>(m_placed.size());
    m_placed.push_back(placed);
    return true;
}

void ShadowTerrain::write_slot(Device& device, std::uint32_t slot, const ShadowChunkMesh& mesh) {
    Placed& placed = m_placed[slot];
    placed.box = mesh.box;
    if (!mesh.positions.empty())
        device.write_buffer(m_positions, std::uint64_t{placed.base} * sizeof(Vec3), std::as_bytes(std::span(mesh.positions)));
    for (std::size_t g = 0; g < kShadowFacingGroups; ++g) {
        Range& range = placed.groups[g];
        // Adds to m_index_count, so the slot's old counts must be zero by now. apply clears them
        // for a changed chunk, and a fresh slot starts that way.
        range.count = mesh.group_first[g + 1] - mesh.group_first[g];
        m_index_count += range.count;
        if (range.count == 0)
            continue;
        // Indices are stored absolute, so one draw can span several chunks: at base 100, the
        // form's index 3 is written as 103.
        m_all_indices.clear();
        for (std::uint32_t k = mesh.group_first[g]; k < mesh.group_first[g + 1]; ++k)
            m_all_indices.push_back(placed.base + mesh.indices[k]);
        device.write_buffer(m_indices, std::uint64_t{range.first} * 4, std::as_bytes(std::span(m_all_indices)));
    }
}

std::expected<void, RenderError> ShadowTerrain::upload(Device& device) {
    if (!m_lay_out && m_changed.empty())
        return {};
    if (!m_lay_out) {
        // A chunk changed twice since the last upload is listed twice; writing it twice would
        // count its indices twice.
        std::sort(m_changed.begin(), m_changed.end(), ZyxLess{});
        m_changed.erase(std::unique(m_changed.begin(), m_changed.end()), m_changed.end());
        for (const ChunkKey& key : m_changed) {
            auto found = m_chunks.find(key);
            if (found == m_chunks.end() || !found->second.mesh)
                continue;  // gone or pending again: nothing of it is drawn
            Chunk& chunk = found->second;
            const ShadowChunkMesh& mesh = *chunk.mesh;
            // A form that fits its old rooms is written over them, even when smaller. One list
            // that is too long is enough to move the whole chunk.
            bool fits = chunk.slot != kNoSlot && mesh.positions.size() <= m_placed[chunk.slot].capacity;
            for (std::size_t g = 0; fits && g < kShadowFacingGroups; ++g)
                fits = mesh.group_first[g + 1] - mesh.group_first[g] <= m_placed[chunk.slot].room[g];
            if (!fits) {
                leave_slot(chunk);
                if (!place_at_end(chunk)) {
                    // The other changes can wait, because lay_out places every finished form
                    // afresh from m_chunks.
                    m_lay_out = true;
                    break;
                }
            }
            write_slot(device, chunk.slot, mesh);
        }
        // Rooms left behind cost draws (runs end at them) and memory; a quarter is enough.
        std::uint64_t used = m_vertex_end;
        for (std::size_t g = 0; g < kShadowFacingGroups; ++g)
            used += m_region_end[g] - m_region_first[g];
        // With 1000 vertices and indices in use, more than 250 left behind bring a new layout. The
        // |= keeps a request already made above.
        m_lay_out |= m_left_behind * 4 > used;
    }
    // If lay_out fails, m_lay_out stays set and the next upload tries again.
    if (m_lay_out)
        return lay_out(device);
    m_changed.clear();
    return {};
}

std::expected<void, RenderError> ShadowTerrain::lay_out(Device& device) {
    // Room for a quarter more in the vertex pool and in every region, so that changed chunks that
    // outgrow their rooms go to the ends for a while before the next layout.
    std::uint64_t vertices = 0;
    std::array<std::uint64_t, kShadowFacingGroups> used{};
    for (const auto& [key, chunk] : m_chunks) {
        if (!chunk.mesh)
            continue;
        vertices += chunk.mesh->positions.size();
        for (std::size_t g = 0; g < kShadowFacingGroups; ++g)
            used[g] += chunk.mesh->group_first[g + 1] - chunk.mesh->group_first[g];
    }
    // 100 becomes 125, while fewer than 4 get no spare room.
    const auto with_room = [](std::uint64_t n) { return n + n / 4; };
    std::uint64_t index_room = 0;
    for (std::uint64_t u : used)
        index_room += with_room(u);
    QUARN_EXPECT(with_room(vertices) <= UINT32_MAX && index_room <= UINT32_MAX,
                 "shadow terrain vertices and indices fit 32-bit indices");
    if (auto grown = grow_buffer(device, m_positions, "quarn-shadow-terrain-positions", BufferUsage::Vertex,
                                 with_room(vertices) * sizeof(Vec3));
        !grown)
        return grown;
    if (auto grown = grow_buffer(device, m_indices, "quarn-shadow-terrain-indices", BufferUsage::Index, index_room * 4);
        !grown)
        return grown;

    m_vertex_room = static_cast<std::uint32_t>(with_room(vertices));
    std::uint32_t first = 0;
    // Regions follow one another, spare room included: with 100 and 40 indices used, the first
    // starts at 0 with room for 125 and the second at 125 with room for 50.
    for (std::size_t g = 0; g < kShadowFacingGroups; ++g) {
        m_region_first[g] = m_region_end[g] = first;
        m_region_room[g] = static_cast<std::uint32_t>(with_room(used[g]));
        first += m_region_room[g];
    }
    m_all_positions.clear();
    m_all_indices.assign(first, 0);
    m_placed.clear();
    m_vertex_end = 0;
    for (auto& [key, chunk] : m_chunks) {
        // m_placed has just been emptied, so old slot numbers mean nothing; pending chunks must
        // lose theirs as well, or leave_slot would later reach into another chunk's entry.
        chunk.slot = kNoSlot;
        if (!chunk.mesh)
            continue;
        const ShadowChunkMesh& mesh = *chunk.mesh;
        QUARN_EXPECT(place_at_end(chunk), "a layout holds every chunk");
        Placed& placed = m_placed.back();
        // Positions are appended in the order in which place_at_end hands out bases, so
        // placed.base is also the form's offset in this list.
        m_all_positions.insert(m_all_positions.end(), mesh.positions.begin(), mesh.positions.end());
        for (std::size_t g = 0; g < kShadowFacingGroups; ++g) {
            Range& range = placed.groups[g];
            range.count = placed.room[g];
            for (std::uint32_t k = 0; k < range.count; ++k)
                m_all_indices[range.first + k] = placed.base + mesh.indices[mesh.group_first[g] + k];
        }
    }
    if (!m_all_positions.empty())
        device.write_buffer(m_positions, 0, std::as_bytes(std::span(m_all_positions)));
    // Each region is written only up to its end; the spare room behind it holds no indices that a
    // range refers to.
    for (std::size_t g = 0; g < kShadowFacingGroups; ++g)
        if (m_region_end[g] > m_region_first[g])
            device.write_buffer(m_indices, std::uint64_t{m_region_first[g]} * 4,
                                std::as_bytes(std::span(m_all_indices).subspan(m_region_first[g], m_region_end[g] - m_region_first[g])));
    // Right after a layout the regions have no gaps, so their filled lengths add up to the sum of
    // all counts.
    m_index_count = 0;
    for (std::size_t g = 0; g < kShadowFacingGroups; ++g)
        m_index_count += m_region_end[g] - m_region_first[g];
    m_left_behind = 0;
    m_changed.clear();
    m_lay_out = false;
    ++m_layouts;
    return {};
}

void ShadowTerrain::draw(CommandEncoder& encoder, const Mat4& light_view_proj, const Frustum& frustum) const {
    if (m_index_count == 0)
        return;
    encoder.set_vertex_buffer(0, m_positions);
    encoder.set_index_buffer(m_indices, IndexFormat::Uint32);
    const Vec3 forward = light_forward(light_view_proj);
    // Kept between calls to avoid an allocation per draw. It is written even though draw is const,
    // so two threads must not draw from one ShadowTerrain at the same time.
    std::vector<std::uint8_t>& inside = m_inside;
    inside.resize(m_placed.size());
    // Tested once per chunk here, as each group's loop needs the answer. Slots that were left are
    // ruled out by live.
    for (std::size_t i = 0; i < m_placed.size(); ++i)
        inside[i] = m_placed[i].live && frustum.intersects_box(m_placed[i].box.min, m_placed[i].box.max) ? 1 : 0;
    for (std::size_t g = 0; g < kShadowFacingGroups; ++g) {
        if (!facing_group_seen(g, forward))
            continue;
        // One draw per run of ranges that follow each other in the buffer.
        std::uint32_t first = 0, count = 0;
        for (std::size_t i = 0; i < m_placed.size(); ++i) {
            const Range& range = m_placed[i].groups[g];
            if (inside[i] == 0 || range.count == 0)
                continue;
            // Ranges 0..12, 12..18 and 30..36 become two draws, 18 indices from 0 and 6 from 30. A
            // culled chunk or unused room between two ranges ends a run, but an empty range that
            // takes no room does not.
            if (count > 0 && range.first == first + count) {
                count += range.count;
                continue;
            }
            if (count > 0)
                encoder.draw_indexed(count, 1, first, 0, 0);
            first = range.first;
            count = range.count;
        }
        // The last run has no following range to trigger its draw.
        if (count > 0)
            encoder.draw_indexed(count, 1, first, 0, 0);
    }
}

} // namespace quarn_render
