#include <quarn_render/shadow_terrain.hpp>

#include <algorithm>
#include <array>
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
    friend bool operator<(const Plane& a, const Plane& b) {
        return std::tie(a.axis, a.positive, a.at) < std::tie(b.axis, b.positive, b.at);
    }
};

struct Rect {
    float u0, u1, v0, v1;
    friend bool operator<(const Rect& a, const Rect& b) {
        return std::tie(a.u0, a.u1, a.v0, a.v1) < std::tie(b.u0, b.u1, b.v0, b.v1);
    }
};

std::size_t group_of(const Plane& p) { return static_cast<std::size_t>(2 * p.axis + (p.positive ? 0 : 1)); }

Vec3 point(const Plane& p, float u, float v) {
    Vec3 out{};
    out[static_cast<std::size_t>(p.axis)] = p.at;
    out[static_cast<std::size_t>((p.axis + 1) % 3)] = u;
    out[static_cast<std::size_t>((p.axis + 2) % 3)] = v;
    return out;
}

// The cells of the breakpoint grid that the rectangles cover, merged greedily into maximal
// rectangles: widest along u first, then as far along v as the whole width stays covered.
std::vector<Rect> merge_rectangles(const std::vector<Rect>& rects) {
    std::vector<float> us, vs;
    for (const Rect& r : rects) {
        us.insert(us.end(), {r.u0, r.u1});
        vs.insert(vs.end(), {r.v0, r.v1});
    }
    std::sort(us.begin(), us.end());
    us.erase(std::unique(us.begin(), us.end()), us.end());
    std::sort(vs.begin(), vs.end());
    vs.erase(std::unique(vs.begin(), vs.end()), vs.end());
    const std::size_t nu = us.size() - 1, nv = vs.size() - 1;
    // 0: empty, 1: covered, 2: covered and already in an output rectangle.
    std::vector<std::uint8_t> cells(nu * nv, 0);
    const auto index_of = [](const std::vector<float>& axis, float value) {
        return static_cast<std::size_t>(std::lower_bound(axis.begin(), axis.end(), value) - axis.begin());
    };
    for (const Rect& r : rects)
        for (std::size_t v = index_of(vs, r.v0), v_end = index_of(vs, r.v1); v < v_end; ++v)
            for (std::size_t u = index_of(us, r.u0), u_end = index_of(us, r.u1); u < u_end; ++u)
                cells[v * nu + u] = 1;
    std::vector<Rect> out;
    for (std::size_t v = 0; v < nv; ++v)
        for (std::size_t u = 0; u < nu; ++u) {
            if (cells[v * nu + u] != 1)
                continue;
            std::size_t u_end = u + 1;
            while (u_end < nu && cells[v * nu + u_end] == 1)
                ++u_end;
            std::size_t v_end = v + 1;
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
    return out;
}

// The form without its box, reading vertex positions through `position_of(index)`.
template <class PositionOf>
ShadowChunkMesh build_shadow_form(PositionOf position_of, std::span<const std::uint32_t> indices) {
    ShadowChunkMesh out;
    std::array<std::vector<std::uint32_t>, kShadowFacingGroups> groups;
    // Per plane and box, the corners left out: gathered flat and sorted once, since a chunk has
    // thousands of halves and a tree of trees paid an allocation for each.
    struct HalfBox {
        Plane plane;
        Rect box;
        std::uint8_t missing;
    };
    std::vector<HalfBox> halves;
    halves.reserve(indices.size() / 3);
    const auto keep_triangle = [&](std::size_t group, const Vec3& a, const Vec3& b, const Vec3& c) {
        const auto first = static_cast<std::uint32_t>(out.positions.size());
        out.positions.insert(out.positions.end(), {a, b, c});
        groups[group].insert(groups[group].end(), {first, first + 1, first + 2});
    };

    for (std::size_t t = 0; t + 2 < indices.size(); t += 3) {
        const Vec3& a = position_of(indices[t]);
        const Vec3& b = position_of(indices[t + 1]);
        const Vec3& c = position_of(indices[t + 2]);
        const Vec3 n = cross({b[0] - a[0], b[1] - a[1], b[2] - a[2]}, {c[0] - a[0], c[1] - a[1], c[2] - a[2]});
        if (n[0] == 0 && n[1] == 0 && n[2] == 0)
            continue;  // no area: draws nothing
        int axis = -1;
        for (int k = 0; k < 3; ++k)
            if (a[k] == b[k] && a[k] == c[k])
                axis = k;
        if (axis < 0) {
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
        if (ca < 0 || cb < 0 || cc < 0 || ca == cb || cb == cc || ca == cc || !std::isfinite(u1 - u0) ||
            !std::isfinite(v1 - v0)) {
            keep_triangle(group_of(plane), a, b, c);
            continue;
        }
        halves.push_back({plane, Rect{u0, u1, v0, v1}, static_cast<std::uint8_t>(1u << (6 - ca - cb - cc))});
    }
    std::sort(halves.begin(), halves.end(), [](const HalfBox& a, const HalfBox& b) {
        return a.plane < b.plane || (!(b.plane < a.plane) && a.box < b.box);
    });
    const auto same_plane = [](const Plane& a, const Plane& b) { return !(a < b) && !(b < a); };
    const auto same_box = [](const Rect& a, const Rect& b) { return !(a < b) && !(b < a); };

    std::vector<Rect> whole;
    for (std::size_t run = 0; run < halves.size();) {
        const Plane plane = halves[run].plane;
        std::size_t end = run;
        while (end < halves.size() && same_plane(halves[end].plane, plane))
            ++end;
        whole.clear();
        for (std::size_t i = run; i < end;) {
            const Rect box = halves[i].box;
            std::uint8_t missing = 0;
            for (; i < end && same_box(halves[i].box, box); ++i)
                missing |= halves[i].missing;
            // Two halves that leave out opposite corners share a diagonal and cover the box.
            if ((missing & 0b1001) == 0b1001 || (missing & 0b0110) == 0b0110) {
                whole.push_back(box);
                continue;
            }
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
        if (whole.empty())
            continue;
        auto& group = groups[group_of(plane)];
        for (const Rect& r : merge_rectangles(whole)) {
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
    if (!vertices.empty())
        out.box = vertex_bounds(vertices);
    return out;
}

bool facing_group_seen(std::size_t group, const Vec3& forward) {
    if (group + 1 >= kShadowFacingGroups)
        return true;
    const float along = forward[group / 2];
    // A face is seen from outside when its normal points back at the light; edge-on ones draw
    // nothing either way, and a sliver of doubt is left to the rasteriser's own culling.
    return (group % 2 == 0 ? along : -along) <= 1e-4f;
}

Vec3 light_forward(const Mat4& m) {
    return normalised(Vec3{m[2], m[6], m[10]}).value_or(Vec3{0, -1, 0});
}

bool ShadowTerrain::ZyxLess::operator()(const ChunkKey& a, const ChunkKey& b) const {
    return std::tie(a[2], a[1], a[0]) < std::tie(b[2], b[1], b[0]);
}

// The builder thread and its two lists. The frame side asks by key and ticket and takes back
// what was finished; a form asked for again before the thread reached it is built once, for the
// newest request.
class ShadowTerrain::Builder {
public:
    struct Job {
        ChunkKey key{};
        std::uint64_t ticket = 0;
        std::vector<Vec3> positions;
        std::vector<std::uint32_t> indices;
        Aabb box;
    };
    struct Done {
        ChunkKey key{};
        std::uint64_t ticket = 0;
        std::shared_ptr<const ShadowChunkMesh> mesh;
    };

    /// Errors: std::system_error when the thread cannot start.
    Builder() : m_thread(quarn_core::spawn_named("quarn-shadows", [this] { run(); })) {}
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
    std::vector<Done> take() {
        std::lock_guard lock(m_mutex);
        return std::exchange(m_done, {});
    }
    std::vector<Done> take_all() {
        std::unique_lock lock(m_mutex);
        QUARN_EXPECT(!m_held, "shadow forms are waited for only while their builds may run");
        m_idle.wait(lock, [&] { return m_jobs.empty() && m_building == 0; });
        return std::exchange(m_done, {});
    }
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
                jobs.assign(std::make_move_iterator(m_jobs.begin()), std::make_move_iterator(m_jobs.end()));
                m_jobs.clear();
                m_building = jobs.size();
            }
            for (std::size_t i = 0; i < jobs.size(); ++i) {
                Job& job = jobs[i];
                const bool superseded = std::any_of(jobs.begin() + static_cast<std::ptrdiff_t>(i) + 1, jobs.end(),
                                                    [&](const Job& later) { return later.key == job.key; });
                std::shared_ptr<const ShadowChunkMesh> mesh;
                if (!superseded) {
                    auto built = std::make_shared<ShadowChunkMesh>(shadow_terrain_detail::build_shadow_form(
                        [&](std::uint32_t k) -> const Vec3& { return job.positions[k]; }, job.indices));
                    built->box = job.box;
                    mesh = std::move(built);
                }
                std::lock_guard lock(m_mutex);
                if (mesh)
                    m_done.push_back({job.key, job.ticket, std::move(mesh)});
                --m_building;
            }
            jobs.clear();
            {
                std::lock_guard lock(m_mutex);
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
        return false;
    }
    return true;
}

void ShadowTerrain::apply(std::span<const TerrainChunkMesh> meshes, std::span<const ChunkKey> removed) {
    for (const ChunkKey& key : removed) {
        m_pending.erase(key);
        m_dirty |= m_chunks.erase(key) > 0;
    }
    for (const TerrainChunkMesh& mesh : meshes) {
        m_dirty = true;
        if (mesh.indices.empty()) {
            m_chunks.erase(mesh.key);
            m_pending.erase(mesh.key);
            continue;
        }
        if (!m_builder) {
            m_chunks.insert_or_assign(
                mesh.key, Chunk{std::make_shared<const ShadowChunkMesh>(build_shadow_chunk_mesh(mesh.vertices, mesh.indices)), 0});
            continue;
        }
        // Its old form goes now: a changed chunk must not cast the shadow it had.
        const std::uint64_t ticket = ++m_next_ticket;
        m_chunks.insert_or_assign(mesh.key, Chunk{nullptr, ticket});
        m_pending.insert(mesh.key);
        Builder::Job job{mesh.key, ticket, {}, mesh.indices, {}};
        job.positions.reserve(mesh.vertices.size());
        for (const SceneVertex& v : mesh.vertices)
            job.positions.push_back(v.position);
        if (!mesh.vertices.empty())
            job.box = vertex_bounds(mesh.vertices);
        m_builder->push(std::move(job));
    }
}

namespace shadow_terrain_detail {

// Takes finished forms that still answer their chunk's newest request.
template <class Chunks, class Pending, class Done>
bool take_forms(Chunks& chunks, Pending& pending, std::vector<Done> done) {
    bool took = false;
    for (Done& d : done) {
        auto found = chunks.find(d.key);
        if (found == chunks.end() || found->second.mesh || found->second.ticket != d.ticket)
            continue;
        found->second.mesh = std::move(d.mesh);
        pending.erase(d.key);
        took = true;
    }
    return took;
}

} // namespace shadow_terrain_detail

bool ShadowTerrain::collect() {
    if (!m_builder || m_pending.empty())
        return false;
    const bool took = shadow_terrain_detail::take_forms(m_chunks, m_pending, m_builder->take());
    m_dirty |= took;
    return took;
}

void ShadowTerrain::finish_pending() {
    if (!m_builder)
        return;
    m_dirty |= shadow_terrain_detail::take_forms(m_chunks, m_pending, m_builder->take_all());
}

void ShadowTerrain::hold_builds(bool held) {
    if (m_builder)
        m_builder->hold(held);
}

std::expected<void, RenderError> ShadowTerrain::upload(Device& device) {
    if (!m_dirty)
        return {};
    m_all_positions.clear();
    m_all_indices.clear();
    m_placed.clear();
    std::vector<std::uint32_t> base;
    base.reserve(m_chunks.size());
    for (const auto& [key, chunk] : m_chunks) {
        if (!chunk.mesh)
            continue;
        base.push_back(static_cast<std::uint32_t>(m_all_positions.size()));
        m_all_positions.insert(m_all_positions.end(), chunk.mesh->positions.begin(), chunk.mesh->positions.end());
        m_placed.push_back({chunk.mesh->box, {}});
    }
    // Facing-major, so that the chunks of one group that a cascade takes lie side by side.
    for (std::size_t g = 0; g < kShadowFacingGroups; ++g) {
        std::size_t i = 0;
        for (const auto& [key, chunk] : m_chunks) {
            if (!chunk.mesh)
                continue;
            const ShadowChunkMesh& mesh = *chunk.mesh;
            Range& range = m_placed[i].groups[g];
            range.first = static_cast<std::uint32_t>(m_all_indices.size());
            for (std::uint32_t k = mesh.group_first[g]; k < mesh.group_first[g + 1]; ++k)
                m_all_indices.push_back(base[i] + mesh.indices[k]);
            range.count = static_cast<std::uint32_t>(m_all_indices.size()) - range.first;
            ++i;
        }
    }
    QUARN_EXPECT(m_all_positions.size() <= UINT32_MAX, "shadow terrain vertices fit 32-bit indices");
    if (auto grown = grow_buffer(device, m_positions, "quarn-shadow-terrain-positions", BufferUsage::Vertex,
                          m_all_positions.size() * sizeof(Vec3));
        !grown)
        return grown;
    if (auto grown = grow_buffer(device, m_indices, "quarn-shadow-terrain-indices", BufferUsage::Index, m_all_indices.size() * 4);
        !grown)
        return grown;
    if (!m_all_positions.empty())
        device.write_buffer(m_positions, 0, std::as_bytes(std::span(m_all_positions)));
    if (!m_all_indices.empty())
        device.write_buffer(m_indices, 0, std::as_bytes(std::span(m_all_indices)));
    m_index_count = m_all_indices.size();
    m_dirty = false;
    return {};
}

void ShadowTerrain::draw(CommandEncoder& encoder, const Mat4& light_view_proj, const Frustum& frustum) const {
    if (m_index_count == 0)
        return;
    encoder.set_vertex_buffer(0, m_positions);
    encoder.set_index_buffer(m_indices, IndexFormat::Uint32);
    const Vec3 forward = light_forward(light_view_proj);
    std::vector<std::uint8_t>& inside = m_inside;
    inside.resize(m_placed.size());
    for (std::size_t i = 0; i < m_placed.size(); ++i)
        inside[i] = frustum.intersects_box(m_placed[i].box.min, m_placed[i].box.max) ? 1 : 0;
    for (std::size_t g = 0; g < kShadowFacingGroups; ++g) {
        if (!facing_group_seen(g, forward))
            continue;
        std::uint32_t first = 0, count = 0;
        for (std::size_t i = 0; i < m_placed.size(); ++i) {
            const Range& range = m_placed[i].groups[g];
            if (inside[i] == 0 || range.count == 0) {
                if (count > 0 && inside[i] == 0) {
                    encoder.draw_indexed(count, 1, first, 0, 0);
                    count = 0;
                }
                continue;
            }
            if (count == 0)
                first = range.first;
            count += range.count;
        }
        if (count > 0)
            encoder.draw_indexed(count, 1, first, 0, 0);
    }
}

} // namespace quarn_render
