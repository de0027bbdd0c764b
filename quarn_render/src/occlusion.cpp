/*
 * Tests the bounding boxes of chunks against the depth buffer with GPU occlusion queries and uses
 * the answers in later frames to skip hidden chunks. A frame runs begin_frame, then should_draw
 * per chunk, record_pass, and after_submit once the encoder is submitted. Results travel through
 * readback slots that go from Free to Written, MapRequested, Mapped and back to Free, so no frame
 * waits for its own queries. m_visibility holds the last answer per chunk, and a chunk without one
 * is drawn.
 */
#include <quarn_render/occlusion.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <quarn_core/expect.hpp>
#include <quarn_render/shaders/kOcclusionVertex.hpp>

#include "gpu_work.hpp"

namespace quarn_render {

using namespace quarn_gpu;

namespace {

// Min at byte 0 and max at byte 16, 12 bytes each; the vertex layout in create and the copies in
// record_pass rely on the same offsets.
constexpr std::uint64_t kInstanceStride = 32;
constexpr std::uint64_t kResultBytes = std::uint64_t{kMaxOcclusionQueries} * 8;

// The bits of i pick the corner: 5 is binary 101 and gives (1, 0, 1).
constexpr std::array<float, 24> unit_cube_corners() {
    std::array<float, 24> c{};
    for (std::uint32_t i = 0; i < 8; ++i) {
        c[i * 3 + 0] = static_cast<float>(i & 1);
        c[i * 3 + 1] = static_cast<float>((i >> 1) & 1);
        c[i * 3 + 2] = static_cast<float>((i >> 2) & 1);
    }
    return c;
}

constexpr std::array<std::uint16_t, 36> kCubeIndices{0, 1, 3, 0, 3, 2, 4, 6, 7, 4, 7, 5, 0, 2, 6, 0, 6, 4,
                                                      1, 5, 7, 1, 7, 3, 0, 4, 5, 0, 5, 1, 2, 3, 7, 2, 7, 6};

// Stops at 0, since an unsigned difference would wrap to a huge age.
std::uint64_t age(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

} // namespace

// Only the presence of the variable counts, so setting it to 0 disables culling as well.
bool occlusion_enabled_from_environment() { return std::getenv(kNoOcclusionVariable) == nullptr; }

std::expected<OcclusionCulling, AllocationError> OcclusionCulling::create(Device& device) {
    OcclusionCulling c;
    auto module = device.create_shader_module("quarn-occlusion", shaders::kOcclusionVertex);
    auto layout = device.create_bind_group_layout(
        {"quarn-occlusion-layout", {{0, ShaderStage::Vertex, BindingType::Uniform}}});
    auto pipeline_layout = device.create_pipeline_layout({"quarn-occlusion-pipeline-layout", {layout}});
    QUARN_EXPECT(pipeline_layout.has_value(), "the occlusion layout fits the baseline limits");

    RenderPipelineDesc desc;
    desc.label = "quarn-occlusion-pipeline";
    desc.layout = *pipeline_layout;
    desc.vertex.shader = {module, "main"};
    desc.vertex.buffers = {
        {12, VertexStepMode::Vertex, {{VertexFormat::Float32x3, 0, 0}}},
        {32, VertexStepMode::Instance, {{VertexFormat::Float32x3, 0, 1}, {VertexFormat::Float32x3, 16, 2}}},
    };
    desc.primitive = {PrimitiveTopology::TriangleList, FrontFace::Ccw, CullMode::None};
    DepthStencilState depth;
    depth.format = TextureFormat::Depth32Float;
    // The boxes are only tests: they leave the depth untouched, and LessEqual lets a box face pass
    // at the very depth of drawn geometry.
    depth.depth_write = false;
    depth.compare = CompareFunction::LessEqual;
    desc.depth_stencil = depth;
    c.m_pipeline = device.create_render_pipeline(desc);

    using enum BufferUsage;
    BufferMaker make{device, {}};
    if (!make(c.m_globals, {"quarn-occlusion-globals", 64, Uniform | CopyDst}))
        return make.refusal();
    c.m_bind = device.create_bind_group({"quarn-occlusion-bind", layout, {whole_buffer(0, c.m_globals)}});
    if (!make(c.m_corners, {"quarn-occlusion-corners", 96, Vertex | CopyDst}))
        return make.refusal();
    constexpr auto corners = unit_cube_corners();
    device.write_buffer(c.m_corners, 0, std::as_bytes(std::span(corners)));
    if (!make(c.m_indices, {"quarn-occlusion-indices", 72, Index | CopyDst}))
        return make.refusal();
    device.write_buffer(c.m_indices, 0, std::as_bytes(std::span(kCubeIndices)));
    if (!make(c.m_instances,
              {"quarn-occlusion-instances", std::uint64_t{kMaxOcclusionQueries} * kInstanceStride, Vertex | CopyDst}) ||
        !make(c.m_resolve, {"quarn-occlusion-resolve", kResultBytes, QueryResolve | CopySrc}))
        return make.refusal();
    c.m_queries = device.create_query_set({"quarn-occlusion-queries", QueryType::Occlusion, kMaxOcclusionQueries});
    for (OcclusionReadback& slot : c.m_slots) {
        if (!make(slot.buffer, {"quarn-occlusion-readback", kResultBytes, MapRead | CopyDst}))
            return make.refusal();
        // Shared with the map callback, which may run after this object has been moved or
        // destroyed.
        slot.state = std::make_shared<std::atomic<ReadbackState>>(ReadbackState::Free);
        slot.records.reserve(kMaxOcclusionQueries);
    }
    c.m_instance_bytes.reserve(kMaxOcclusionQueries * kInstanceStride);
    return c;
}

// Goes first in the frame, because it raises m_frame, which ages and records are measured against.
void OcclusionCulling::begin_frame(Device& device, const Vec3& camera) {
    const std::uint64_t f = ++m_frame;
    if (m_last_camera) {
        const Vec3& last = *m_last_camera;
        const float dx = camera[0] - last[0], dy = camera[1] - last[1], dz = camera[2] - last[2];
        // A NaN distance compares false and keeps the results.
        if (std::sqrt(dx * dx + dy * dy + dz * dz) > kOcclusionResetDistance) {
            m_visibility.clear();
            m_reset_frame = f;
        }
    }
    m_last_camera = camera;
    // Polling comes before the loop so that a mapping it completes is used in this same frame.
    device.poll();
    for (OcclusionReadback& slot : m_slots) {
        if (slot.state->load() != ReadbackState::Mapped)
            continue;
        if (auto bytes = slot.buffer->mapped_range(0, slot.records.size() * 8)) {
            for (std::size_t i = 0; i < slot.records.size(); ++i) {
                std::uint64_t passed = 0;
                std::memcpy(&passed, bytes->data() + 8 * i, 8);
                // invalidate_chunk raises the generation, so an answer about the old contents of a
                // chunk is dropped here.
                const OcclusionQueryRecord& r = slot.records[i];
                // A query from before the last reset tested the view of the old position.
                if (r.frame >= m_reset_frame && generation(r.key) == r.generation)
                    m_visibility[r.key] = ChunkVisibility{r.frame, f, passed != 0};
            }
        }
        slot.buffer->unmap();
        slot.records.clear();
        slot.state->store(ReadbackState::Free);
    }
}

// Calling this also marks the chunk as seen this frame. An entry touched in frame 10 is still used
// in frame 11 but erased in frame 12.
bool OcclusionCulling::should_draw(const ChunkKey& key) {
    auto it = m_visibility.find(key);
    if (it == m_visibility.end())
        return true;
    ChunkVisibility& v = it->second;
    if (v.touched_frame + 1 < m_frame) {
        // Out of the frustum last frame: its result is too old to trust.
        m_visibility.erase(it);
        return true;
    }
    v.touched_frame = m_frame;
    // A hidden answer expires after kHiddenHoldFrames, so a chunk whose query is not repeated gets
    // drawn again.
    return v.visible || age(m_frame, v.query_frame) > kHiddenHoldFrames;
}

// Lower priority values go first: unknown chunks at 0, then hidden ones, then visible ones due for
// a retest, with the oldest answers first in each group. Capping the age at 999,999 keeps the
// groups apart: hidden at age 3 gives 1,999,996, while a visible one at that cap still gives
// 2,000,000.
std::vector<ChunkBox> OcclusionCulling::select_queries(std::span<const ChunkBox> frustum, const Vec3& camera) {
    const std::uint64_t f = m_frame;
    m_candidates.clear();
    for (std::size_t i = 0; i < frustum.size(); ++i) {
        const ChunkBox& box = frustum[i];
        bool inside = true;
        for (int a = 0; a < 3; ++a)
            inside = inside && box.min[a] - 0.5f <= camera[a] && camera[a] <= box.max[a] + 0.5f;
        if (inside) {
            // Rasterising a box around the eye tests nothing.
            m_visibility[box.key] = ChunkVisibility{f, f, true};
            continue;
        }
        std::uint64_t priority = 0;
        if (auto it = m_visibility.find(box.key); it != m_visibility.end()) {
            const std::uint64_t a = std::min<std::uint64_t>(age(f, it->second.query_frame), 999'999);
            if (it->second.visible) {
                if (a <= kVisibleRetestAge)
                    continue;
                priority = 2'999'999 - a;
            } else {
                priority = 1'999'999 - a;
            }
        }
        m_candidates.emplace_back(priority, i);
    }
    // Stable, so chunks with equal priority keep the order of frustum; the cut below then drops
    // the least urgent.
    std::stable_sort(m_candidates.begin(), m_candidates.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    if (m_candidates.size() > kMaxOcclusionQueries)
        m_candidates.resize(kMaxOcclusionQueries);
    std::vector<ChunkBox> out;
    out.reserve(m_candidates.size());
    for (const auto& [priority, index] : m_candidates)
        out.push_back(frustum[index]);
    return out;
}

void OcclusionCulling::record_pass(Device& queue, CommandEncoder& encoder, const std::shared_ptr<TextureView>& depth,
                                   const Mat4& view_projection, std::span<const ChunkBox> frustum,
                                   const Vec3& camera) {
    // With every slot still in flight the frame records no queries instead of waiting for one.
    OcclusionReadback* slot = nullptr;
    for (OcclusionReadback& s : m_slots)
        if (slot == nullptr && s.state->load() == ReadbackState::Free)
            slot = &s;
    if (slot == nullptr)
        return;
    const std::vector<ChunkBox> kept = select_queries(frustum, camera);
    const auto n = static_cast<std::uint32_t>(kept.size());
    m_query_count = n;
    if (n == 0)
        return;

    queue.write_buffer(m_globals, 0, std::as_bytes(std::span(view_projection)));
    m_instance_bytes.assign(std::size_t{n} * kInstanceStride, std::byte{0});
    for (std::uint32_t k = 0; k < n; ++k) {
        std::byte* record = m_instance_bytes.data() + std::size_t{k} * kInstanceStride;
        std::memcpy(record, kept[k].min.data(), 12);
        std::memcpy(record + 16, kept[k].max.data(), 12);
    }
    queue.write_buffer(m_instances, 0, m_instance_bytes);

    RenderPassDesc pass;
    pass.label = "quarn-occlusion-pass";
    DepthAttachment attachment;
    attachment.view = depth;
    attachment.load = LoadOp::Load;
    attachment.store = StoreOp::Store;
    attachment.read_only = true;
    pass.depth = attachment;
    pass.occlusion_query_set = m_queries;
    encoder.begin_render_pass(pass);
    encoder.set_render_pipeline(m_pipeline);
    encoder.set_bind_group(0, m_bind);
    encoder.set_vertex_buffer(0, m_corners);
    encoder.set_vertex_buffer(1, m_instances);
    encoder.set_index_buffer(m_indices, IndexFormat::Uint16);
    // Query k, instance k and records[k] refer to the same box. Each box needs its own draw, as a
    // query covers the draws between its begin and end.
    for (std::uint32_t k = 0; k < n; ++k) {
        encoder.begin_occlusion_query(k);
        encoder.draw_indexed(36, 1, 0, 0, k);
        encoder.end_occlusion_query();
    }
    encoder.end_render_pass();
    encoder.resolve_query_set(m_queries, 0, n, m_resolve, 0);
    // The resolve buffer is not mappable, so the results are copied to the slot's readback buffer.
    encoder.copy_buffer_to_buffer(m_resolve, 0, slot->buffer, 0, std::uint64_t{n} * 8);

    // The generation is stored as it is now, for begin_frame to compare when the answer arrives.
    slot->records.clear();
    for (const ChunkBox& box : kept)
        slot->records.push_back({box.key, generation(box.key), m_frame});
    slot->state->store(ReadbackState::Written);
}

// Must run after submission: a buffer may not be mapped while commands that write it are yet to be
// submitted.
void OcclusionCulling::after_submit(Device& device) {
    for (OcclusionReadback& slot : m_slots) {
        if (slot.state->load() != ReadbackState::Written)
            continue;
        // Set before map_async, since a callback that ran at once would otherwise have its final
        // state overwritten.
        slot.state->store(ReadbackState::MapRequested);
        device.map_async(slot.buffer, MapMode::Read, 0, slot.records.size() * 8,
                         [state = slot.state](std::expected<void, MapError> result) {
                             // A failed mapping frees the slot and loses its answers; record_pass
                             // clears the old records before reuse.
                             state->store(result ? ReadbackState::Mapped : ReadbackState::Free);
                         });
    }
}

// The chunk is drawn until a new query answers for it, and answers still in flight no longer match
// the generation.
void OcclusionCulling::invalidate_chunk(const ChunkKey& key) {
    m_visibility.erase(key);
    ++m_generations[key];
}

std::optional<ChunkVisibility> OcclusionCulling::visibility(const ChunkKey& key) const {
    auto it = m_visibility.find(key);
    return it == m_visibility.end() ? std::nullopt : std::optional(it->second);
}

std::uint64_t OcclusionCulling::generation(const ChunkKey& key) const {
    auto it = m_generations.find(key);
    // A chunk that has not been invalidated yet has generation 0.
    return it == m_generations.end() ? 0 : it->second;
}

} // namespace quarn_render
