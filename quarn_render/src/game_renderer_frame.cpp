// One frame of the scene renderer and the intake after its submission.
#include <quarn_render/game_renderer.hpp>

#include <algorithm>

#include <quarn_render/cube_mesh.hpp>
#include <quarn_render/materials_buffer.hpp>
#include <quarn_render/tone_map.hpp>

#include "gpu_work.hpp"

namespace quarn_render {

using namespace quarn_gpu;

namespace {

constexpr Color kOpaqueBlack{0, 0, 0, 1};

// Chunks draw in ascending (z, y, x) key order so the order is the same from frame to frame.
bool zyx_less(const ChunkKey& a, const ChunkKey& b) {
    return std::tie(a[2], a[1], a[0]) < std::tie(b[2], b[1], b[0]);
}

// The squared distance from the eye to the nearest point of a chunk's box (0 inside it).
float box_distance2(const ChunkBox& chunk, const Vec3& eye) {
    float d2 = 0;
    for (int a = 0; a < 3; ++a) {
        const float d = std::max({chunk.min[a] - eye[a], eye[a] - chunk.max[a], 0.0f});
        d2 += d * d;
    }
    return d2;
}

// Chunks draw nearest the eye first, so that the depth test turns away the fragments of farther
// chunks they hide before those are shaded; equal distances (and an eye no distance can be
// measured from) keep ascending (z, y, x) key order, so the order is the same from frame to frame.
void sort_nearest_chunks_first(std::vector<ChunkBox>& chunks, std::vector<std::pair<float, std::uint32_t>>& order,
                               std::vector<ChunkBox>& scratch, const Vec3& eye) {
    std::stable_sort(chunks.begin(), chunks.end(), [](const ChunkBox& a, const ChunkBox& b) { return zyx_less(a.key, b.key); });
    order.clear();
    for (std::size_t i = 0; i < chunks.size(); ++i)
        order.emplace_back(box_distance2(chunks[i], eye), static_cast<std::uint32_t>(i));
    sort_nearest_first(order);
    scratch.clear();
    for (const auto& [distance, index] : order)
        scratch.push_back(chunks[index]);
    chunks.swap(scratch);
}

void draw_mesh(CommandEncoder& encoder, const GpuMesh& mesh) {
    encoder.set_vertex_buffer(0, mesh.vertices);
    encoder.set_index_buffer(mesh.indices, IndexFormat::Uint32);
    encoder.draw_indexed(mesh.index_count, 1, 0, 0, 0);
}

// Copies the part of a layer where either layer may hold depth; elsewhere both hold the cleared 1.0.
void copy_layer(CommandEncoder& encoder, const std::shared_ptr<Texture>& from, const std::shared_ptr<Texture>& to,
                std::uint32_t layer, const TexelRect& rect) {
    if (rect.empty())
        return;
    encoder.copy_texture_to_texture({from, layer, rect.x0, rect.y0}, {to, layer, rect.x0, rect.y0}, rect.x1 - rect.x0,
                                    rect.y1 - rect.y0);
}

RenderPassDesc depth_pass(const char* label, const std::shared_ptr<TextureView>& view, LoadOp load,
                          std::optional<PassTimestampWrites> timestamps) {
    RenderPassDesc pass;
    pass.label = label;
    pass.depth = DepthAttachment{view, load, 1.0f, StoreOp::Store, false};
    pass.timestamps = std::move(timestamps);
    return pass;
}

} // namespace

void GameRenderer::draw_cube_lists(CommandEncoder& encoder, std::initializer_list<const CubeInstanceBuffer*> lists) const {
    encoder.set_vertex_buffer(0, m_cube_vertices);
    encoder.set_index_buffer(m_cube_indices, IndexFormat::Uint16);
    for (const CubeInstanceBuffer* list : lists) {
        if (!list->buffer() || list->count() == 0)
            continue;
        encoder.set_vertex_buffer(1, list->buffer());
        encoder.draw_indexed(m_cube_index_count, list->count(), 0, 0, 0);
    }
}

void GameRenderer::draw_foliage(CommandEncoder& encoder, const Frustum& frustum) const {
    if (!m_foliage_buffer.buffer() || m_foliage_buffer.count() == 0)
        return;
    encoder.set_vertex_buffer(0, m_cube_vertices);
    encoder.set_index_buffer(m_cube_indices, IndexFormat::Uint16);
    encoder.set_vertex_buffer(1, m_foliage_buffer.buffer());
    for (const FoliageRun& run : m_foliage.runs())
        if (frustum.intersects_box(run.box.min, run.box.max))
            encoder.draw_indexed(m_cube_index_count, run.count, 0, 0, run.first_instance);
}

void GameRenderer::prepare_opaque_cubes(Device& device, OpaqueCubeList& list, const CubeInstanceBuffer& into,
                                        const Frustum& frustum, const Vec3& eye) {
    nearest_visible_cubes(list.list, frustum, eye, m_visible_cubes, m_nearest_order);
    into.write(device, m_visible_cubes);
    list.drawn = static_cast<std::uint32_t>(m_visible_cubes.size());
}

void GameRenderer::draw_opaque_cubes(CommandEncoder& encoder) const {
    encoder.set_vertex_buffer(0, m_cube_vertices);
    encoder.set_index_buffer(m_cube_indices, IndexFormat::Uint16);
    const std::pair<const CubeInstanceBuffer*, std::uint32_t> lists[] = {{&m_opaque_world.own, m_opaque_world.drawn},
                                                                         {&m_opaque_occluders.own, m_opaque_occluders.drawn},
                                                                         {&m_cubes, m_opaque_cubes.drawn}};
    for (const auto& [buffer, drawn] : lists) {
        if (!buffer->buffer() || drawn == 0)
            continue;
        encoder.set_vertex_buffer(1, buffer->buffer());
        encoder.draw_indexed(m_cube_index_count, drawn, 0, 0, 0);
    }
}

void GameRenderer::draw_nearest_foliage(CommandEncoder& encoder, const Frustum& frustum, const Vec3& eye) {
    if (!m_foliage_buffer.buffer() || m_foliage_buffer.count() == 0)
        return;
    encoder.set_vertex_buffer(0, m_cube_vertices);
    encoder.set_index_buffer(m_cube_indices, IndexFormat::Uint16);
    encoder.set_vertex_buffer(1, m_foliage_buffer.buffer());
    nearest_visible_runs(m_foliage.runs(), frustum, eye, m_visible_runs, m_nearest_order);
    for (const FoliageRun& run : m_visible_runs)
        encoder.draw_indexed(m_cube_index_count, run.count, 0, 0, run.first_instance);
}

void GameRenderer::draw_bodies(CommandEncoder& encoder) const {
    for (const auto& [id, mesh] : m_bodies) {
        encoder.set_vertex_buffer(0, mesh.vertex_buffer());
        encoder.set_index_buffer(mesh.index_buffer(), IndexFormat::Uint32);
        encoder.draw_indexed(mesh.index_count(), 1, 0, 0, 0);
    }
}

void GameRenderer::bind_scene_groups(CommandEncoder& encoder, const std::shared_ptr<RenderPipeline>& pipeline,
                                     const std::shared_ptr<BindGroup>& scene_group) const {
    encoder.set_render_pipeline(pipeline);
    encoder.set_bind_group(0, scene_group);
    encoder.set_bind_group(1, m_indirect.display_bind);
    encoder.set_bind_group(2, m_light_cache ? m_light_cache->display_bind() : m_scene->disabled_sky.group);
}

TexelRect GameRenderer::terrain_texels(const Mat4& matrix, const Frustum& frustum) const {
    const auto& boxes = m_terrain.boxes();
    if (boxes.size() != m_terrain.meshes().size())
        return TexelRect::whole();  // a chunk without a box is drawn wherever it is
    TexelRect rect;
    for (const auto& [key, box] : boxes)
        if (frustum.intersects_box(box.min, box.max))
            rect = united(rect, box_texels(box, matrix));
    return rect;
}

void GameRenderer::encode_shadows(Device& device, CommandEncoder& encoder, const ShadowCascades& cascades, bool timed) {
    using namespace pass_timestamp;
    ScenePipeline& p = *m_scene;
    const std::uint64_t revision = m_terrain.revision();
    // The depth-only forms the shadow mesh thread finished since; a pending chunk's depth is the
    // same drawn from its chunk mesh, so the layers need not be drawn again for them.
    if (m_shadow_terrain_ok) {
        (void)m_shadow_terrain.collect();
        m_shadow_terrain_ok = m_shadow_terrain.upload(device).has_value();
    }

    // Which of the three layers each cascade draws again, decided first so that the first pass
    // drawn opens the shadow timestamps and the last one closes them, whichever those are.
    struct Plan {
        bool redraw_static, redraw_merged, redraw_casters;
        Frustum frustum;
    };
    std::array<std::optional<Plan>, kShadowCascades> plans;
    std::optional<std::uint32_t> last_drawn;
    for (std::uint32_t c = 0; c < kShadowCascades; ++c) {
        const Mat4& matrix = cascades.matrices[c];
        const Frustum frustum = Frustum::from_matrix(matrix);
        const bool redraw_static =
            static_layer_needs_redraw(m_static[c], matrix, m_terrain_meshes_enabled, m_terrain.changes(), frustum);
        const bool redraw_merged = redraw_static || merged_layer_needs_redraw(m_merged[c], m_foliage.revision());
        const bool redraw_casters = caster_layer_needs_redraw(m_casters[c], matrix, redraw_merged, m_casters_revision);
        plans[c] = Plan{redraw_static, redraw_merged, redraw_casters, frustum};
        if (redraw_static || redraw_merged || redraw_casters)
            last_drawn = c;
    }
    if (m_timing)
        m_timing->set_shadow_drawn(last_drawn.has_value());
    bool opened = false;
    // The timestamps of the next pass: the beginning on the first one drawn, the end on the last.
    const auto writes = [&](bool last) -> std::optional<PassTimestampWrites> {
        std::optional<std::uint32_t> begin, end;
        if (!opened)
            begin = kShadowBegin;
        if (last)
            end = kShadowEnd;
        opened = true;
        return timed && (begin || end) ? m_timing->pass_writes(begin, end) : std::nullopt;
    };

    for (std::uint32_t c = 0; c < kShadowCascades; ++c) {
        const Mat4& matrix = cascades.matrices[c];
        const Plan& plan = *plans[c];
        StaticCascadeSlot& entry = m_static[c];
        CascadeRects& rects = m_cascade_rects[c];
        if (!plan.redraw_static && entry)
            entry->revision = revision;
        if (!plan.redraw_static && !plan.redraw_merged && !plan.redraw_casters)
            continue;  // the sampled layer already holds this frame's depth
        const ShadowGlobals globals{matrix};
        device.write_buffer(p.shadow_globals[c], 0, std::as_bytes(std::span(&globals, 1)));
        const auto group = device.create_bind_group(
            {"quarn-shadow-bind-group", p.shadow_layout, {whole_buffer(0, p.shadow_globals[c])}});
        const Frustum& frustum = plan.frustum;

        if (plan.redraw_static) {
            encoder.begin_render_pass(depth_pass("quarn-game-shadow-terrain-pass", p.shadow_static_layer_views[c],
                                                 LoadOp::Clear, writes(false)));
            if (m_terrain_meshes_enabled && m_shadow_terrain_ok && !m_shadow_every_caster) {
                encoder.set_render_pipeline(p.shadow_positions);
                encoder.set_bind_group(0, group);
                m_shadow_terrain.draw(encoder, matrix, frustum);
                if (!m_shadow_terrain.pending().empty()) {
                    encoder.set_render_pipeline(p.shadow_mesh);
                    encoder.set_bind_group(0, group);
                    const auto& meshes = m_terrain.meshes();
                    const auto& boxes = m_terrain.boxes();
                    for (const ChunkKey& key : m_shadow_terrain.pending()) {
                        auto mesh = meshes.find(key);
                        auto box = boxes.find(key);
                        if (mesh != meshes.end() &&
                            (box == boxes.end() || frustum.intersects_box(box->second.min, box->second.max)))
                            draw_mesh(encoder, mesh->second);
                    }
                }
            } else if (m_terrain_meshes_enabled) {
                encoder.set_render_pipeline(p.shadow_mesh);
                encoder.set_bind_group(0, group);
                const auto& boxes = m_terrain.boxes();
                m_shadow_chunks.clear();
                for (const auto& [key, mesh] : m_terrain.meshes()) {
                    auto box = boxes.find(key);
                    if (boxes.empty() || box == boxes.end() || frustum.intersects_box(box->second.min, box->second.max))
                        m_shadow_chunks.emplace_back(key, &mesh);
                }
                std::stable_sort(m_shadow_chunks.begin(), m_shadow_chunks.end(),
                                 [](const auto& a, const auto& b) { return zyx_less(a.first, b.first); });
                for (const auto& [key, mesh] : m_shadow_chunks)
                    draw_mesh(encoder, *mesh);
            }
            encoder.end_render_pass();
            entry = StaticCascadeEntry{matrix, revision, m_terrain_meshes_enabled};
            rects.static_layer = m_terrain_meshes_enabled ? terrain_texels(matrix, frustum) : TexelRect{};
        }

        if (plan.redraw_merged) {
            copy_layer(encoder, p.shadow_static_cascades, p.shadow_merged_cascades, c,
                       m_shadow_whole_copies ? TexelRect::whole() : united(rects.static_layer, rects.merged_layer));
            rects.merged_layer = rects.static_layer;
            if (m_foliage_buffer.count() > 0)
                for (const FoliageRun& run : m_foliage.runs())
                    if (frustum.intersects_box(run.box.min, run.box.max))
                        rects.merged_layer = united(rects.merged_layer, box_texels(run.box, matrix));
            encoder.begin_render_pass(
                depth_pass("quarn-game-shadow-foliage-pass", p.shadow_merged_layer_views[c], LoadOp::Load, writes(false)));
            // Each cascade draws the faces toward the light of the instances that reach one of its
            // texels; the instances themselves when the corners could not be made.
            if (auto kept = m_shadow_every_caster ? std::nullopt
                                                  : m_cascade_foliage.prepare(device, c, matrix, frustum,
                                                                              m_foliage.list(), m_foliage.runs())) {
                if (*kept > 0) {
                    encoder.set_render_pipeline(p.shadow_positions);
                    encoder.set_bind_group(0, group);
                    encoder.set_vertex_buffer(0, m_cascade_foliage.positions());
                    encoder.set_index_buffer(m_cascade_foliage.indices(), IndexFormat::Uint32);
                    encoder.draw_indexed(*kept, 1, m_cascade_foliage.first_index(c), 0, 0);
                }
            } else {
                encoder.set_render_pipeline(p.shadow_cube);
                encoder.set_bind_group(0, group);
                draw_foliage(encoder, frustum);
            }
            encoder.end_render_pass();
            m_merged[c] = {true, m_foliage.revision()};
        }

        // A redrawn merged layer always takes its casters again, so this pass is the cascade's last.
        copy_layer(encoder, p.shadow_merged_cascades, p.shadow_cascades, c,
                   m_shadow_whole_copies ? TexelRect::whole() : united(rects.merged_layer, rects.live_layer));
        // The moving casters' extent is not kept on this side: with any, the whole layer may hold them.
        const bool casters = !m_bodies.empty() || m_world_cubes.count() > 0 || m_occluder_cubes.count() > 0;
        rects.live_layer = casters ? TexelRect::whole() : rects.merged_layer;
        encoder.begin_render_pass(
            depth_pass("quarn-game-shadow-pass", p.shadow_layer_views[c], LoadOp::Load, writes(c == last_drawn)));
        encoder.set_render_pipeline(p.shadow_cube);
        encoder.set_bind_group(0, group);
        if (!m_bodies.empty()) {
            encoder.set_render_pipeline(p.shadow_mesh);
            encoder.set_bind_group(0, group);
            draw_bodies(encoder);
            encoder.set_render_pipeline(p.shadow_cube);
            encoder.set_bind_group(0, group);
        }
        draw_cube_lists(encoder, {&m_world_cubes, &m_occluder_cubes});
        encoder.end_render_pass();
        m_casters[c] = {true, matrix, m_casters_revision};
    }
}

std::expected<void, RenderError> GameRenderer::render(Device& device, CommandEncoder& encoder,
                                                      const std::shared_ptr<TextureView>& target,
                                                      const SceneCamera& camera_in, const SceneLighting& lighting,
                                                      RenderView view) {
    using namespace pass_timestamp;
    ScenePipeline& p = *m_scene;

    // 1. The camera with the targets' aspect.
    SceneCamera camera = camera_in;
    camera.aspect = static_cast<float>(m_targets.width) / static_cast<float>(m_targets.height);
    const Mat4 view_proj = camera.view_projection();

    // 2. Weather ribbons and uniform.
    if (auto prepared = m_weather.prepare(device, view_proj, lighting, camera); !prepared)
        return std::unexpected(gpu_work(std::move(prepared.error())));

    // 3. Timing intake and this frame's slot.
    if (m_timing) {
        // Mapping outcomes arrive only in a device poll. Occlusion's frame start polls; with culling
        // switched off nothing else would, and the slots would stay busy for good.
        if (!m_occlusion_enabled)
            device.poll();
        m_timing->begin_frame();
        if (m_light_cache)
            for (double ms : m_timing->take_bounce_times())
                m_light_cache->record_bounce_time(ms);
    }
    const bool timed = m_timing && m_timing->timed_this_frame();
    const auto writes = [&](std::optional<std::uint32_t> begin, std::optional<std::uint32_t> end) {
        return timed ? m_timing->pass_writes(begin, end) : std::nullopt;
    };

    // 4.–6. Cascades, pruning of the changes every layer has caught up with, the three shadow levels.
    const ShadowCascades cascades = fit_shadow_cascades(camera, lighting.sun_direction);
    prune_terrain_changes(m_terrain.changes(), m_static);
    encode_shadows(device, encoder, cascades, timed);

    // 7. The light cache's passes.
    LightFrameResult light{};
    if (m_light_cache) {
        m_light_cache->set_lighting(device, lighting);
        m_light_cache->set_camera(camera.eye);
        light = m_light_cache->encode_frame(p.light, device, encoder, writes(kSkyBegin, kSkyEnd),
                                            writes(kBounceBegin, kBounceEnd));
    }

    // 8. Scene globals and their group, built while the water state is locked.
    auto scene_group = write_scene_globals(
        device, p.globals, p.inputs, p.water, camera, view, lighting, [&](const std::shared_ptr<TextureView>& water) {
            return device.create_bind_group({"quarn-t12-scene-bind-group",
                                             p.scene_layout,
                                             {whole_buffer(0, p.globals)},
                                             {{2, p.shadow_array_view}, {4, water ? water : p.water_none_view}},
                                             {{3, p.shadow_compare_sampler}},
                                             {material_texels(1, m_materials)}});
        });

    // 9. Tone globals and group.
    const ToneGlobals tone = build_tone_globals(lighting.exposure, view, m_grade);
    device.write_buffer(p.tone_globals, 0, std::as_bytes(std::span(&tone, 1)));
    auto tone_group = create_tone_bind_group(device, p.tone_layout, m_targets.hdr_view, p.linear_sampler, p.tone_globals);

    // 10. The sky's globals, in the shaded view only; the sky is drawn last in the opaque pass.
    const bool shaded = view == RenderView::Shaded;
    const std::shared_ptr<BindGroup>* sky_group = shaded ? &p.skybox.write_globals(device, camera, lighting) : nullptr;

    // 11. Chunks with a box in the view frustum.
    const Frustum frustum = camera.frustum();
    m_frustum_list.clear();
    if (m_terrain_meshes_enabled) {
        const auto& boxes = m_terrain.boxes();
        for (const auto& [key, mesh] : m_terrain.meshes()) {
            auto box = boxes.find(key);
            if (box != boxes.end() && frustum.intersects_box(box->second.min, box->second.max))
                m_frustum_list.push_back({key, box->second.min, box->second.max});
        }
    }

    // 12.–13. Occlusion results and the draw list.
    if (m_occlusion_enabled)
        m_occlusion.begin_frame(device, camera.eye);
    m_draw_list.clear();
    for (const ChunkBox& chunk : m_frustum_list)
        if (!m_occlusion_enabled || m_occlusion.should_draw(chunk.key))
            m_draw_list.push_back(chunk);
    sort_nearest_chunks_first(m_draw_list, m_nearest_order, m_draw_scratch, camera.eye);
    m_drawn_chunks = m_draw_list.size();

    // 14. The opaque world. Cubes and foliage draw nearest first, so that the depth test turns
    // away what they hide before it is shaded.
    prepare_opaque_cubes(device, m_opaque_world, m_opaque_world.own, frustum, camera.eye);
    prepare_opaque_cubes(device, m_opaque_occluders, m_opaque_occluders.own, frustum, camera.eye);
    prepare_opaque_cubes(device, m_opaque_cubes, m_cubes, frustum, camera.eye);
    {
        RenderPassDesc opaque;
        opaque.label = "quarn-game-opaque-pass";
        opaque.colors = {ColorAttachment{m_targets.hdr_view, LoadOp::Clear, kOpaqueBlack, StoreOp::Store}};
        opaque.depth = DepthAttachment{m_targets.depth_view, LoadOp::Clear, 1.0f, StoreOp::Store, false};
        opaque.timestamps = writes(kOpaqueBegin, kOpaqueEnd);
        encoder.begin_render_pass(opaque);
        // The terrain's depth first and its shading last, where that depth still holds: a pixel
        // the terrain covers several times, or that snow, a body, a cube or a leaf hides, costs
        // the terrain no shading. The others test against the terrain's depth as they did when it
        // was drawn whole before them, and it keeps the pixels where it ties with them.
        const auto& meshes = m_terrain.meshes();
        const auto draw_terrain = [&](const std::shared_ptr<RenderPipeline>& pipeline) {
            bind_scene_groups(encoder, pipeline, scene_group);
            for (const ChunkBox& chunk : m_draw_list)
                if (auto it = meshes.find(chunk.key); it != meshes.end())
                    draw_mesh(encoder, it->second);
        };
        if (m_terrain_meshes_enabled) {
            draw_terrain(p.terrain_depth);
            bind_scene_groups(encoder, p.opaque_terrain, scene_group);
            // The map is ordered by (first, second, third) key component already.
            for (const auto& [key, snow] : m_snow)
                if (frustum.intersects_box(snow.box.min, snow.box.max))
                    draw_mesh(encoder, snow.mesh);
        }
        if (!m_bodies.empty()) {
            bind_scene_groups(encoder, p.opaque_mesh, scene_group);
            draw_bodies(encoder);
        }
        bind_scene_groups(encoder, p.opaque_cube, scene_group);
        draw_opaque_cubes(encoder);
        draw_nearest_foliage(encoder, frustum, camera.eye);
        if (m_terrain_meshes_enabled)
            draw_terrain(p.terrain_on_depth);
        if (sky_group) {
            // The sky last, behind every surface: its pixels are shaded only where it shows.
            encoder.set_render_pipeline(p.skybox.behind);
            encoder.set_bind_group(0, *sky_group);
            encoder.draw(3, 1, 0, 0);
        }
        encoder.end_render_pass();
    }

    // 15. The water grid's draws: the rows of tiles of the live field that hold water.
    m_water_draws.clear();
    if (m_water_grid_enabled) {
        auto held = p.water.lock();
        const WaterState& state = p.water.state(held);
        if (state.live && state.current) {
            if (m_water_grid_whole_field)
                m_water_draws.push_back({0, state.live->side, 0, state.live->side});
            else
                water_grid_draws(state.current_wet_tiles, m_water_draws);
        }
    }

    // 16. Occlusion queries against this frame's depth.
    if (m_occlusion_enabled && m_terrain_meshes_enabled)
        m_occlusion.record_pass(device, encoder, m_targets.depth_view, view_proj, m_frustum_list, camera.eye);

    // 17. Transparent cubes, the water surface and the water grid.
    if (m_transparent_cubes.count() > 0 || !m_water_draws.empty() || m_water_surface.index_count() > 0) {
        RenderPassDesc transparent;
        transparent.label = "quarn-game-transparent-cube-pass";
        transparent.colors = {ColorAttachment{m_targets.hdr_view, LoadOp::Load, {}, StoreOp::Store}};
        transparent.depth = DepthAttachment{m_targets.depth_view, LoadOp::Load, 1.0f, StoreOp::Store, false};
        encoder.begin_render_pass(transparent);
        bind_scene_groups(encoder, p.transparent_cube, scene_group);
        draw_cube_lists(encoder, {&m_transparent_cubes});
        if (m_water_surface.index_count() > 0) {
            bind_scene_groups(encoder, p.water_surface, scene_group);
            encoder.set_vertex_buffer(0, m_water_surface.vertex_buffer());
            encoder.set_index_buffer(m_water_surface.index_buffer(), IndexFormat::Uint32);
            encoder.draw_indexed(m_water_surface.index_count(), 1, 0, 0, 0);
        }
        if (!m_water_draws.empty()) {
            bind_scene_groups(encoder, p.water_grid, scene_group);
            // Six vertices a cell from the draw's first cell; the instance is the row.
            for (const WaterGridDraw& draw : m_water_draws)
                encoder.draw(draw.cells * 6, draw.rows, draw.first_cell * 6, draw.first_row);
        }
        encoder.end_render_pass();
    }

    // 18. Weather ribbons and the atmosphere overlay.
    m_weather.record_weather_pass(encoder, m_targets.hdr_view, m_targets.depth_view);
    m_weather.record_atmosphere_pass(encoder, m_targets.hdr_view);

    // 19. The tone map into the caller's target.
    {
        RenderPassDesc pass;
        pass.label = "quarn-game-tone-map-pass";
        pass.colors = {ColorAttachment{target, LoadOp::Clear, kOpaqueBlack, StoreOp::Store}};
        pass.timestamps = writes(kToneBegin, kToneEnd);
        encoder.begin_render_pass(pass);
        encoder.set_render_pipeline(tone_variant(tone) == ToneVariant::Plain ? p.tone_map_plain : p.tone_map);
        encoder.set_bind_group(0, tone_group);
        encoder.draw(3, 1, 0, 0);
        encoder.end_render_pass();
    }

    // 20. Timestamps into this frame's read-back slot.
    if (timed)
        m_timing->resolve(encoder, light.sky, light.bounce);
    // 21. The frame's groups are released here; the encoder keeps what it recorded alive.
    return {};
}

void GameRenderer::after_submit(Device& device) {
    m_occlusion.after_submit(device);
    if (m_timing)
        m_timing->after_submit(device);
}

} // namespace quarn_render
