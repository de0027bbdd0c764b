/*
 * Builds the scene renderer's GPU resources and takes in new scene content between frames, while
 * the frame itself only culls, uploads and draws what these setters left behind. Most setters
 * check or reserve first and replace the stored state last, so a refusal tends to leave usable
 * older content. The shadow layers are cached from frame to frame, so a change to a moving caster
 * must raise m_casters_revision or its old shadow would stay. Skylight, timing and the separate
 * shadow terrain are optional, and the frame has another path for when each is absent.
 */
#include <quarn_render/game_renderer.hpp>

#include <algorithm>
#include <unordered_set>

#include <quarn_render/cube_mesh.hpp>
#include <quarn_render/materials_buffer.hpp>

#include "gpu_work.hpp"

namespace quarn_render {

using namespace quarn_gpu;

// An empty result means the mesh fits; a filled one is the refusal that update_snow_meshes passes
// back to its caller.
std::optional<RenderError> snow_mesh_budget(std::uint64_t vertex_count, std::uint64_t index_count) {
    return mesh_budget(vertex_count, index_count, kSnowVertexBudget, kSnowIndexBudget);
}

// A scene error is already a RenderError and goes back as it is; errors from the device layer are
// wrapped by gpu_work in create_with.
std::expected<std::unique_ptr<GameRenderer>, RenderError>
GameRenderer::create(Device& device, TextureFormat output_format, std::span<const Material> materials,
                     std::uint32_t width, std::uint32_t height, bool timestamps, float timestamp_period_ns) {
    auto scene = ScenePipeline::create(device, output_format);
    if (!scene)
        return std::unexpected(std::move(scene.error()));
    return create_with(device, std::move(*scene), materials, width, height, timestamps, timestamp_period_ns);
}

// Fills the renderer step by step behind a unique_ptr, so an early return at any step frees
// everything made before it. The scene and the materials buffer have to be in place first, because
// the indirect resources are created from both.
std::expected<std::unique_ptr<GameRenderer>, RenderError>
GameRenderer::create_with(Device& device, std::unique_ptr<ScenePipeline> scene, std::span<const Material> materials,
                          std::uint32_t width, std::uint32_t height, bool timestamps, float timestamp_period_ns) {
    std::unique_ptr<GameRenderer> owned(new GameRenderer);
    GameRenderer& r = *owned;
    r.m_scene = std::move(scene);
    auto materials_buffer = create_materials_buffer(device, materials);
    if (!materials_buffer)
        return std::unexpected(gpu_work(std::move(materials_buffer.error())));
    r.m_materials = std::move(*materials_buffer);
    auto indirect = IndirectResources::create(device, r.m_scene->indirect, nullptr, r.m_materials);
    if (!indirect)
        return std::unexpected(gpu_work(std::move(indirect.error())));
    r.m_indirect = std::move(*indirect);

    auto weather = WeatherLayer::create(device);
    if (!weather)
        return std::unexpected(gpu_work(std::move(weather.error())));
    r.m_weather = std::move(*weather);
    // Until the first frame: the identity camera and clear weather at exposure 1.
    const WeatherUniform clear = weather_uniform(kIdentity, WeatherAtmosphere{}, 1.0f);
    device.write_buffer(r.m_weather.uniform_buffer(), 0, std::as_bytes(std::span(&clear, 1)));

    const UnitCubeMesh cube = unit_cube_mesh();
    // The targets set the aspect of every frame's camera, since render divides their width by
    // their height and ignores the aspect it is given.
    auto targets = CaptureTargets::try_create(device, width, height);
    if (!targets)
        return std::unexpected(gpu_work(std::move(targets.error())));
    r.m_targets = std::move(*targets);
    auto cube_vertices = device.try_create_buffer(
        {"quarn-game-cube-vertices", sizeof(cube.vertices), BufferUsage::Vertex | BufferUsage::CopyDst});
    if (!cube_vertices)
        return std::unexpected(gpu_work(std::move(cube_vertices.error())));
    r.m_cube_vertices = std::move(*cube_vertices);
    device.write_buffer(r.m_cube_vertices, 0, std::as_bytes(std::span(cube.vertices)));
    auto cube_indices = device.try_create_buffer(
        {"quarn-game-cube-indices", sizeof(cube.indices), BufferUsage::Index | BufferUsage::CopyDst});
    if (!cube_indices)
        return std::unexpected(gpu_work(std::move(cube_indices.error())));
    r.m_cube_indices = std::move(*cube_indices);
    device.write_buffer(r.m_cube_indices, 0, std::as_bytes(std::span(cube.indices)));
    // The draws take the index count from here and bind this buffer as 16-bit indices, so the
    // element type of the cube's index array must stay 16 bits wide.
    r.m_cube_index_count = static_cast<std::uint32_t>(cube.indices.size());

    auto occlusion = OcclusionCulling::create(device);
    if (!occlusion)
        return std::unexpected(gpu_work(std::move(occlusion.error())));
    // Made even when culling is switched off, because apply_terrain_meshes hands it over and
    // after_submit calls it without looking at the switch.
    r.m_occlusion = std::move(*occlusion);
    r.m_occlusion_enabled = occlusion_enabled_from_environment();

    auto water_surface = GrowableMesh::create(device);
    if (!water_surface)
        return std::unexpected(std::move(water_surface.error()));
    r.m_water_surface = std::move(*water_surface);
    // Without timestamps m_timing stays null, and each use of it in the frame tests for that.
    if (timestamps) {
        auto timing = GpuTiming::create(device, timestamp_period_ns);
        if (!timing)
            return std::unexpected(gpu_work(std::move(timing.error())));
        r.m_timing = std::move(*timing);
    }
    return owned;
}

// Returns true only when the targets were replaced. The new ones are made before the old ones are
// let go, so a refusal leaves the renderer drawing at its former size.
std::expected<bool, RenderError> GameRenderer::resize(Device& device, std::uint32_t width, std::uint32_t height) {
    // A zero side, as from a minimised window, becomes 1: 0 by 720 gives targets of 1 by 720. This
    // also keeps the aspect division in render away from zero.
    const std::uint32_t w = std::max(width, 1u), h = std::max(height, 1u);
    if (w == m_targets.width && h == m_targets.height)
        return false;
    auto targets = CaptureTargets::try_create(device, w, h);
    if (!targets)
        return std::unexpected(RenderError{render_error::GpuWork{std::move(targets.error())}});
    m_targets = std::move(*targets);
    return true;
}

// Counts terrain and bodies only; snow, the water surface and the cube lists are not part of these
// figures. Triangles are indices over three, so a mesh of 36 indices adds 12.
MeshStats GameRenderer::mesh_stats() const {
    MeshStats s;
    for (const auto& [key, mesh] : m_terrain.meshes()) {
        ++s.terrain_chunk_meshes;
        s.terrain_triangles += mesh.index_count / 3;
        s.mesh_bytes += mesh.vertices->size() + mesh.indices->size();
    }
    for (const auto& [id, mesh] : m_bodies) {
        ++s.body_meshes;
        s.body_triangles += mesh.index_count() / 3;
        // Bodies add the capacity of their growable buffers, which can be more than the current
        // mesh fills.
        s.mesh_bytes += mesh.vertex_capacity() + mesh.index_capacity();
    }
    return s;
}

// A fixed figure for as long as the cache exists, whatever it holds.
std::uint64_t GameRenderer::light_cache_gpu_bytes() const { return m_light_cache ? kLightCacheGpuBytes : 0; }

std::optional<std::uint32_t> GameRenderer::light_cache_counter() const {
    if (!m_light_cache)
        return std::nullopt;
    return m_light_cache->frames_last_sweep();
}

std::optional<double> GameRenderer::light_recompute_times() const {
    if (!m_light_cache)
        return std::nullopt;
    return m_light_cache->last_recompute_ms();
}

// Without a timer the reference is to a member of the renderer, so the caller never gets one to a
// temporary.
const GpuPassTimes& GameRenderer::gpu_pass_times() const {
    return m_timing ? m_timing->gpu_pass_times() : m_timing_off;
}

std::expected<void, RenderError> GameRenderer::set_cube_instances(Device& device, std::span<const CubeInstance> cubes) {
    // Written by the frame, which knows the eye: the opaque pass is the list's only one.
    if (auto grown = m_cubes.reserve(device, cubes.size()); !grown)
        return grown;
    // The list changes only once the buffer has room for all of it. Each frame then writes just
    // the visible cubes, nearest first, so of 500 cubes with 120 in view it writes 120, which the
    // reserve already covers. These cubes are not drawn into the shadow layers, so no revision is
    // raised.
    m_opaque_cubes.list.assign(cubes.begin(), cubes.end());
    return {};
}

// The cubes are kept twice: whole in m_world_cubes for the shadow passes, which must also draw
// casters outside the camera's view, and as a list that each frame culls and sorts into its own
// buffer for the opaque pass.
std::expected<void, RenderError> GameRenderer::set_world_cubes(Device& device, std::span<const CubeInstance> cubes) {
    if (auto grown = m_opaque_world.own.reserve(device, cubes.size()); !grown)
        return grown;
    // Replacing nothing with nothing keeps the cached shadow layers. An empty list over 12 cubes
    // still counts as a change, or those 12 shadows would remain. It is raised before the upload,
    // so a refused upload also leads to a redraw.
    if (!cubes.empty() || m_world_cubes.count() != 0)
        ++m_casters_revision;
    if (auto uploaded = m_world_cubes.upload(device, cubes); !uploaded)
        return uploaded;
    m_opaque_world.list.assign(cubes.begin(), cubes.end());
    return {};
}

// Works as set_world_cubes does, but the light cache gets the cubes first. Only a cache that
// exists at this call receives them, and it keeps them even if a buffer is refused afterwards.
std::expected<void, RenderError> GameRenderer::set_occluder_cubes(Device& device, std::span<const CubeInstance> cubes) {
    if (m_light_cache)
        m_light_cache->set_occluder_cubes(device, cubes);
    if (auto grown = m_opaque_occluders.own.reserve(device, cubes.size()); !grown)
        return grown;
    if (!cubes.empty() || m_occluder_cubes.count() != 0)
        ++m_casters_revision;
    if (auto uploaded = m_occluder_cubes.upload(device, cubes); !uploaded)
        return uploaded;
    m_opaque_occluders.list.assign(cubes.begin(), cubes.end());
    return {};
}

// The frame draws this buffer whole, with no culling or sorting of its own, and it casts no
// shadow.
std::expected<void, RenderError> GameRenderer::set_transparent_cubes(Device& device, std::span<const CubeInstance> cubes) {
    return m_transparent_cubes.upload(device, cubes);
}

std::expected<void, RenderError> GameRenderer::set_foliage_instances(Device& device,
                                                                     std::span<const CubeInstance> instances) {
    // Read before the new list is set, so that comparing it afterwards tells whether the list
    // really changed.
    const std::uint64_t revision = m_foliage.revision();
    m_foliage.set(instances);
    // Uploads the list as m_foliage holds it, not the caller's span, because the runs point into
    // it by first instance.
    if (auto uploaded = m_foliage_buffer.upload(device, m_foliage.list()); !uploaded)
        return uploaded;
    // The shadows' corners are made again only for a list that changed (or that could not be made).
    if (m_foliage.revision() == revision && m_cascade_foliage_set)
        return {};
    auto made = m_cascade_foliage.set(device, m_foliage.list());
    // Remembering a failure makes the next call try again even with the same list. Until then the
    // shadow pass can draw the foliage instances themselves.
    m_cascade_foliage_set = made.has_value();
    return made;
}

// This setter and the three after it take no device: the values wait in the scene's inputs and
// water state until render writes the scene globals.
void GameRenderer::set_fog(float start, float end) { m_scene->inputs.set_fog_range(start, end); }

void GameRenderer::set_fog_weather(float amount) { m_scene->inputs.set_fog_weather(amount); }

void GameRenderer::set_clock(float seconds) { m_scene->water.set_clock(seconds); }

void GameRenderer::set_point_lights(std::span<const PointLight> lights) { m_scene->inputs.set_point_lights(lights); }

// The indirect resources and the light cache were created with this same buffer, so rewriting it
// in place reaches them without new bind groups. The call inside is qualified because the plain
// name would find this member instead of the free function.
std::expected<void, RenderError> GameRenderer::set_materials(Device& device, std::span<const Material> materials) {
    // Writes into the buffer made at creation, so nothing here can be refused.
    quarn_render::set_materials(device, m_materials, materials);
    return {};
}

// No source drops the cache, and the frame then binds the scene's disabled sky group in its place.
// A later source creates a fresh cache, while a change from one source to another reuses the
// existing one.
std::expected<void, RenderError> GameRenderer::set_skylight(Device& device, std::optional<OccupancyCache> source) {
    if (!source) {
        m_light_cache.reset();
        return {};
    }
    if (!m_light_cache) {
        auto made = LightCache::create(device, m_scene->light, m_materials);
        if (!made)
            return std::unexpected(gpu_work(std::move(made.error())));
        m_light_cache = std::move(*made);
    }
    m_light_cache->set_source(device, std::move(*source));
    return {};
}

// The light-cache setters below only write into buffers made with the cache: nothing to refuse.
std::expected<void, RenderError> GameRenderer::set_bounce_enabled(Device& device, bool on) {
    // Without a cache the setting is dropped, not remembered, so it has to be given again once
    // set_skylight has made one. The same goes for the quality below.
    if (m_light_cache)
        m_light_cache->set_bounce_enabled(device, on);
    return {};
}

std::expected<void, RenderError> GameRenderer::set_lighting_quality(Device& device, LightingQuality quality) {
    if (m_light_cache)
        m_light_cache->set_quality(device, quality);
    return {};
}

std::expected<void, RenderError> GameRenderer::set_water_field(Device& device, const WaterField* field) {
    return as_gpu_work(m_scene->water.set_water_field(device, field));
}

// Takes the field by value and moves it on, so that advance_water_field can write it over later
// calls without relying on the caller's copy.
std::expected<void, RenderError> GameRenderer::stage_water_field(Device& device, WaterField field) {
    return as_gpu_work(m_scene->water.stage_water_field(device, std::move(field)));
}

std::expected<bool, RenderError> GameRenderer::advance_water_field(Device& device, std::uint32_t max_rows) {
    // Only writes into textures made already, so nothing here can be refused.
    return m_scene->water.advance_water_field(device, max_rows);
}

std::expected<void, RenderError> GameRenderer::update_water_rect(Device& device, std::uint32_t x, std::uint32_t z,
                                                                 std::uint32_t width, std::uint32_t height,
                                                                 std::span<const WaterTexel> texels) {
    m_scene->water.update_water_rect(device, x, z, width, height, texels);
    return {};
}

std::expected<void, RenderError> GameRenderer::update_water_rects(Device& device, const WaterField& source,
                                                                  std::span<const WaterRect> rects) {
    m_scene->water.update_water_rects(device, source, rects);
    return {};
}

std::expected<void, RenderError> GameRenderer::set_water_surface_mesh(Device& device,
                                                                      std::span<const SceneVertex> vertices,
                                                                      std::span<const std::uint32_t> indices) {
    // Checked before anything is uploaded, so a mesh with a bad index leaves the present surface
    // in place.
    if (auto refused = mesh_index_range(indices, vertices.size()))
        return std::unexpected(std::move(*refused));
    return m_water_surface.upload(device, vertices, indices);
}

// live_ids names every body that stays, while meshes holds only those to replace. With bodies 1, 2
// and 3 held, live ids 1 and 3 and a mesh for 3, body 2 is dropped, 1 keeps its buffers and 3 is
// uploaded again.
std::expected<void, RenderError> GameRenderer::set_body_meshes(Device& device, std::span<const BodyMesh> meshes,
                                                               std::span<const std::uint64_t> live_ids) {
    const std::size_t erased = std::erase_if(m_bodies, [&](const auto& entry) {
        return std::find(live_ids.begin(), live_ids.end(), entry.first) == live_ids.end();
    });
    // Counted before the uploads: a refused one may have changed the meshes before it.
    if (erased != 0 || !meshes.empty())
        ++m_casters_revision;
    for (const BodyMesh& mesh : meshes) {
        // An empty mesh removes the body even when its id is live.
        if (mesh.vertices.empty() || mesh.indices.empty()) {
            m_bodies.erase(mesh.id);
            continue;
        }
        if (auto refused = mesh_index_range(mesh.indices, mesh.vertices.size()))
            return std::unexpected(std::move(*refused));
        // A known body uploads into the GrowableMesh it already has; only a new id creates one.
        auto it = m_bodies.find(mesh.id);
        if (it == m_bodies.end()) {
            auto made = GrowableMesh::create(device);
            if (!made)
                return std::unexpected(std::move(made.error()));
            it = m_bodies.emplace(mesh.id, std::move(*made)).first;
        }
        if (auto uploaded = it->second.upload(device, mesh.vertices, mesh.indices); !uploaded)
            return uploaded;
    }
    return {};
}

// Removals come first, so a key that is both removed and supplied ends up with the new mesh. A
// refusal stops the batch there: earlier meshes stay in, and the refused key keeps its former mesh
// unless it was also in removed.
std::expected<void, RenderError> GameRenderer::update_snow_meshes(Device& device, std::span<const SnowChunkMesh> meshes,
                                                                  std::span<const snow_mesh::SnowChunkKey> removed) {
    for (const auto& key : removed)
        m_snow.erase(key);
    for (const SnowChunkMesh& mesh : meshes) {
        if (mesh.indices.empty()) {
            m_snow.erase(mesh.key);
            continue;
        }
        if (auto refused = snow_mesh_budget(mesh.vertices.size(), mesh.indices.size()))
            return std::unexpected(std::move(*refused));
        if (auto refused = mesh_index_range(mesh.indices, mesh.vertices.size()))
            return std::unexpected(std::move(*refused));
        const std::uint64_t vertex_bytes = std::uint64_t{mesh.vertices.size()} * sizeof(SceneVertex);
        // Four bytes an index, matching the 32-bit format draw_mesh binds: 1,500 indices take
        // 6,000 bytes.
        const std::uint64_t index_bytes = std::uint64_t{mesh.indices.size()} * 4;
        auto gpu = upload_buffers(device, vertex_bytes, index_bytes);
        if (!gpu)
            return std::unexpected(std::move(gpu.error()));
        SnowMesh snow{std::move(*gpu), {}};
        device.write_buffer(snow.mesh.vertices, 0, as_bytes(mesh.vertices));
        device.write_buffer(snow.mesh.indices, 0, as_bytes(mesh.indices));
        snow.mesh.index_count = static_cast<std::uint32_t>(mesh.indices.size());
        // render skips a snow mesh whose box misses the view frustum, so the box has to enclose
        // all of its vertices.
        snow.box = vertex_bounds(mesh.vertices);
        // Stored only when complete, which is what keeps the older mesh alive through a refusal
        // above.
        m_snow.insert_or_assign(mesh.key, std::move(snow));
    }
    return {};
}

std::vector<snow_mesh::SnowChunkKey> GameRenderer::snow_mesh_keys() const {
    std::vector<snow_mesh::SnowChunkKey> keys;
    keys.reserve(m_snow.size());
    for (const auto& [key, mesh] : m_snow)
        keys.push_back(key);
    return keys;
}

std::expected<void, RenderError> GameRenderer::apply_terrain_meshes(Device& device,
                                                                    std::span<const TerrainChunkMesh> meshes,
                                                                    std::span<const ChunkKey> removed,
                                                                    std::span<const ChunkKey> shape_unchanged) {
    // The result is held back instead of returned at once, because the shadow meshes must follow
    // the same batch even when it was refused part way.
    auto applied = m_terrain.apply(device, meshes, removed, shape_unchanged, &m_occlusion);
    // The shadow meshes take what the terrain took: a refused mesh stops the batch there, after
    // the removals and the meshes before it. Where the device refused a buffer it cannot be told
    // which meshes went in, and the static layers draw the chunk meshes from then on.
    std::size_t taken = meshes.size();
    if (!applied) {
        const auto& kind = applied.error().kind;
        // These two refusals come from checks on the mesh alone, so running them again finds where
        // the batch stopped. If the third of five meshes is over budget, the loop ends with taken
        // at 2 and the shadow side gets the first two.
        if (std::holds_alternative<render_error::MeshBudget>(kind) || std::holds_alternative<render_error::MeshIndex>(kind)) {
            taken = 0;
            while (taken < meshes.size() &&
                   !terrain_mesh_budget(meshes[taken].vertices.size(), meshes[taken].indices.size()) &&
                   !mesh_index_range(meshes[taken].indices, meshes[taken].vertices.size()))
                ++taken;
        } else {
            m_shadow_terrain_ok = false;
        }
    }
    // Once false, the flag is not raised again by this method or by the frame: the shadow meshes
    // miss every batch from then on and would no longer match the terrain.
    if (m_shadow_terrain_ok) {
        // Forms finished since the last frame go in with this batch's single upload.
        (void)m_shadow_terrain.collect();
        m_shadow_terrain.apply(meshes.first(taken), removed);
        m_shadow_terrain_ok = m_shadow_terrain.upload(device).has_value();
    }
    // Reports the terrain's outcome only. A failed shadow upload is not an error for the caller,
    // since the static layers can still be drawn from the chunk meshes.
    return applied;
}

// Needs no device, because the ribbons and the uniform are prepared at the start of render, when
// the camera is known.
std::expected<void, WeatherParticleError> GameRenderer::set_weather(std::span<const WeatherParticle> particles,
                                                                    const WeatherAtmosphere& atmosphere) {
    return m_weather.set_weather(particles, atmosphere);
}

} // namespace quarn_render
