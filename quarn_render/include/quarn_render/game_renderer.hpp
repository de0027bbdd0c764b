#pragma once
// The scene renderer: every GPU resource needed to draw one view of the world, the per-frame
// inputs, the encoding of one frame (cached sun shadows, the light cache, sky, opaque world,
// occlusion queries, transparent geometry and water, weather, tone map) and the intake of GPU
// results after the submission. Used by the one thread that owns it.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include <quarn_gpu/device.hpp>
#include <quarn_render/camera.hpp>
#include <quarn_render/capture_targets.hpp>
#include <quarn_render/cube_instance.hpp>
#include <quarn_render/gpu_timing.hpp>
#include <quarn_render/growable.hpp>
#include <quarn_render/indirect.hpp>
#include <quarn_render/light_cache.hpp>
#include <quarn_render/lighting.hpp>
#include <quarn_render/material.hpp>
#include <quarn_render/occlusion.hpp>
#include <quarn_render/occupancy_cache.hpp>
#include <quarn_render/point_light.hpp>
#include <quarn_render/render_error.hpp>
#include <quarn_render/scene_globals.hpp>
#include <quarn_render/scene_pipeline.hpp>
#include <quarn_render/scene_vertex.hpp>
#include <quarn_render/shadow_cache.hpp>
#include <quarn_render/shadow_culling.hpp>
#include <quarn_render/shadow_terrain.hpp>
#include <quarn_render/snow_mesh.hpp>
#include <quarn_render/terrain_inputs.hpp>
#include <quarn_render/water_field.hpp>
#include <quarn_render/water_textures.hpp>
#include <quarn_render/weather_layer.hpp>

namespace quarn_render {

/// Budgets of one snow chunk mesh.
inline constexpr std::uint64_t kSnowVertexBudget = 67'108'864;  // 64 MiB
inline constexpr std::uint64_t kSnowIndexBudget = 33'554'432;   // 32 MiB

/// The MeshBudget error of a snow chunk mesh of these counts, if it exceeds a budget.
std::optional<RenderError> snow_mesh_budget(std::uint64_t vertex_count, std::uint64_t index_count);

struct SnowChunkMesh {
    snow_mesh::SnowChunkKey key{};
    std::vector<SceneVertex> vertices;
    std::vector<std::uint32_t> indices;
};

struct SnowMesh {
    GpuMesh mesh;
    Aabb box;
};

/// A body's mesh, already in world space.
struct BodyMesh {
    std::uint64_t id = 0;
    std::vector<SceneVertex> vertices;
    std::vector<std::uint32_t> indices;
};

struct MeshStats {
    std::uint64_t terrain_chunk_meshes = 0;
    std::uint64_t terrain_triangles = 0;
    std::uint64_t body_meshes = 0;
    std::uint64_t body_triangles = 0;
    std::uint64_t mesh_bytes = 0;
    friend bool operator==(const MeshStats&, const MeshStats&) = default;
};

class GameRenderer {
public:
    /// Everything for drawing into targets of `output_format`, with off-screen HDR and depth
    /// targets of width × height (at least 1 × 1). With `timestamps` the frames measure their
    /// passes on the GPU. Errors: OutputFormat when the format is not an sRGB one; GpuWork when the
    /// device cannot back one of its resources.
    static std::expected<std::unique_ptr<GameRenderer>, RenderError>
    create(quarn_gpu::Device& device, quarn_gpu::TextureFormat output_format, std::span<const Material> materials,
           std::uint32_t width, std::uint32_t height, bool timestamps, float timestamp_period_ns);

    GameRenderer(const GameRenderer&) = delete;
    GameRenderer& operator=(const GameRenderer&) = delete;

    /// Rebuilds the targets for a new size (each side at least 1); false when the size is the same.
    /// Every call below that takes the device fails with GpuWork when the device cannot back a
    /// resource it needs; the renderer is still whole then, but what the call set is unspecified.
    std::expected<bool, RenderError> resize(quarn_gpu::Device& device, std::uint32_t width, std::uint32_t height);

    MeshStats mesh_stats() const;
    /// The fixed figure of the light cache's GPU memory while one exists, else 0.
    std::uint64_t light_cache_gpu_bytes() const;
    /// Frames the light cache's last completed sweep took; none without a light cache.
    std::optional<std::uint32_t> light_cache_counter() const;
    /// The light cache's last recompute time (ms); none without one or before a first recompute.
    std::optional<double> light_recompute_times() const;

    // Inputs between frames. None depends on another; the frame uses whatever was set last.
    std::expected<void, RenderError> set_cube_instances(quarn_gpu::Device& device, std::span<const CubeInstance> cubes);
    std::expected<void, RenderError> set_world_cubes(quarn_gpu::Device& device, std::span<const CubeInstance> cubes);
    /// Also rasterised into the light cache's grid when one exists.
    std::expected<void, RenderError> set_occluder_cubes(quarn_gpu::Device& device, std::span<const CubeInstance> cubes);
    /// Sorted back to front by the caller.
    std::expected<void, RenderError> set_transparent_cubes(quarn_gpu::Device& device, std::span<const CubeInstance> cubes);
    /// Sorted by 16 m chunk, uploaded on every call; the foliage revision rises only on a change.
    std::expected<void, RenderError> set_foliage_instances(quarn_gpu::Device& device, std::span<const CubeInstance> instances);
    /// End ≤ start switches the fog off.
    void set_fog(float start, float end);
    void set_fog_weather(float amount);
    void set_clock(float seconds);
    void set_point_lights(std::span<const PointLight> lights);
    std::expected<void, RenderError> set_materials(quarn_gpu::Device& device, std::span<const Material> materials);
    /// With a source the light cache is created when absent and given the grid; without one it is
    /// dropped and shading falls back to the flat ambient.
    std::expected<void, RenderError> set_skylight(quarn_gpu::Device& device, std::optional<OccupancyCache> source);
    /// Nothing (and nothing remembered) without a light cache.
    std::expected<void, RenderError> set_bounce_enabled(quarn_gpu::Device& device, bool on);
    /// Nothing (and nothing remembered) without a light cache.
    std::expected<void, RenderError> set_lighting_quality(quarn_gpu::Device& device, LightingQuality quality);
    /// Installs the field at once, or with none releases it.
    std::expected<void, RenderError> set_water_field(quarn_gpu::Device& device, const WaterField* field);
    std::expected<void, RenderError> stage_water_field(quarn_gpu::Device& device, WaterField field);
    /// Whether rows of a staged field remain.
    std::expected<bool, RenderError> advance_water_field(quarn_gpu::Device& device, std::uint32_t max_rows);
    std::expected<void, RenderError> update_water_rect(quarn_gpu::Device& device, std::uint32_t x, std::uint32_t z,
                                                       std::uint32_t width, std::uint32_t height,
                                                       std::span<const WaterTexel> texels);
    /// update_water_rect for each rectangle of `source`, packed without a texel list of each.
    std::expected<void, RenderError> update_water_rects(quarn_gpu::Device& device, const WaterField& source,
                                                        std::span<const WaterRect> rects);
    /// Errors: MeshIndex; the previous surface stays then.
    std::expected<void, RenderError> set_water_surface_mesh(quarn_gpu::Device& device,
                                                            std::span<const SceneVertex> vertices,
                                                            std::span<const std::uint32_t> indices);
    /// Drops the bodies not live, then uploads each mesh with geometry (one without removes its
    /// entry). Errors: MeshIndex; the list stops there with the earlier meshes applied.
    std::expected<void, RenderError> set_body_meshes(quarn_gpu::Device& device, std::span<const BodyMesh> meshes,
                                                     std::span<const std::uint64_t> live_ids);
    /// Removals first, then the meshes in order (one without indices removes its chunk). Errors:
    /// MeshBudget, MeshIndex; the list stops there with the earlier meshes applied.
    std::expected<void, RenderError> update_snow_meshes(quarn_gpu::Device& device, std::span<const SnowChunkMesh> meshes,
                                                        std::span<const snow_mesh::SnowChunkKey> removed);
    /// One batch of the terrain rebuild. Errors: MeshBudget, MeshIndex; the batch stops there with the
    /// revision raised, the removals done and the earlier meshes applied.
    std::expected<void, RenderError> apply_terrain_meshes(quarn_gpu::Device& device,
                                                          std::span<const TerrainChunkMesh> meshes,
                                                          std::span<const ChunkKey> removed,
                                                          std::span<const ChunkKey> shape_unchanged);
    /// From now on the terrain's depth-only shadow meshes are built on a thread of their own, off
    /// the frame; until a chunk's is in, the static shadow layers draw it from its chunk mesh.
    /// False when the thread cannot start: they are then built in apply_terrain_meshes.
    bool build_shadow_meshes_off_thread() { return m_shadow_terrain.build_off_thread(); }
    /// Errors: CountExceedsBound, NonFinite; the previous weather stays in effect then.
    std::expected<void, WeatherParticleError> set_weather(std::span<const WeatherParticle> particles,
                                                          const WeatherAtmosphere& atmosphere);

    /// Records one frame into `encoder`, ending with the tone map into `target` (a view in the
    /// output format). The camera's aspect is replaced by the targets'. Errors: GpuWork when the
    /// device cannot back a resource of the frame; drop the encoder then.
    std::expected<void, RenderError> render(quarn_gpu::Device& device, quarn_gpu::CommandEncoder& encoder,
                const std::shared_ptr<quarn_gpu::TextureView>& target, const SceneCamera& camera,
                const SceneLighting& lighting, RenderView view);

    /// Once the encoder holding the frame is submitted: requests the read-backs of its occlusion
    /// results and timestamps. Never waits for the GPU.
    void after_submit(quarn_gpu::Device& device);

    // Switches the frame reads as they were set last.
    /// Off: no terrain chunk or snow mesh is drawn and no occlusion pass runs.
    void set_terrain_meshes_enabled(bool on) { m_terrain_meshes_enabled = on; }
    bool terrain_meshes_enabled() const { return m_terrain_meshes_enabled; }
    /// Off: the water grid is not drawn.
    void set_water_grid_enabled(bool on) { m_water_grid_enabled = on; }
    bool water_grid_enabled() const { return m_water_grid_enabled; }
    /// Clamped by the tone map before use.
    void set_grade(const ScreenGrade& grade) { m_grade = grade; }
    const ScreenGrade& grade() const { return m_grade; }

    /// The last GPU measurement (timing off when the renderer was built without timestamps).
    const GpuPassTimes& gpu_pass_times() const;
    /// Terrain chunks the last frame drew in its opaque pass.
    std::uint64_t drawn_chunks() const { return m_drawn_chunks; }
    /// Raised by every apply_terrain_meshes that changed the terrain meshes.
    std::uint64_t terrain_revision() const { return m_terrain.revision(); }
    /// The atmosphere of the last accepted set_weather, as stored (visibility 1 before the first).
    const WeatherAtmosphere& weather_atmosphere() const { return m_weather.atmosphere(); }

    /// The terrain chunk meshes by key, to read (iteration order carries no meaning).
    GpuMeshMapView terrain_meshes() const { return GpuMeshMapView(m_terrain.meshes()); }
    /// The keys of the snow meshes held, in key order.
    std::vector<snow_mesh::SnowChunkKey> snow_mesh_keys() const;
    /// Bytes of terrain buffers kept for later meshes.
    std::uint64_t terrain_pool_bytes() const { return m_terrain.pool().kept_bytes(); }
    /// The instance lists' figures the HUD counts.
    CubeInstanceFigures cubes() const { return CubeInstanceFigures(m_cubes); }
    CubeInstanceFigures world_cubes() const { return CubeInstanceFigures(m_world_cubes); }
    CubeInstanceFigures occluder_cubes() const { return CubeInstanceFigures(m_occluder_cubes); }
    CubeInstanceFigures foliage() const { return CubeInstanceFigures(m_foliage_buffer); }

private:
    friend class GameRendererInspection;
    friend class GameRendererTestSwitches;
    GameRenderer() = default;
    static std::expected<std::unique_ptr<GameRenderer>, RenderError>
    create_with(quarn_gpu::Device& device, std::unique_ptr<ScenePipeline> scene, std::span<const Material> materials,
                std::uint32_t width, std::uint32_t height, bool timestamps, float timestamp_period_ns);

    // Frame pieces.
    void encode_shadows(quarn_gpu::Device& device, quarn_gpu::CommandEncoder& encoder, const ShadowCascades& cascades,
                        bool timed);
    /// The texels of a static layer the chunks in the cascade's frustum can cover.
    TexelRect terrain_texels(const Mat4& matrix, const Frustum& frustum) const;
    void draw_cube_lists(quarn_gpu::CommandEncoder& encoder,
                         std::initializer_list<const CubeInstanceBuffer*> lists) const;
    void draw_foliage(quarn_gpu::CommandEncoder& encoder, const Frustum& frustum) const;
    // The opaque pass's cube lists and foliage: what the view frustum holds, nearest the eye first.
    struct OpaqueCubeList;
    void prepare_opaque_cubes(quarn_gpu::Device& device, OpaqueCubeList& list, const CubeInstanceBuffer& into,
                              const Frustum& frustum, const Vec3& eye);
    void draw_opaque_cubes(quarn_gpu::CommandEncoder& encoder) const;
    void draw_nearest_foliage(quarn_gpu::CommandEncoder& encoder, const Frustum& frustum, const Vec3& eye);
    void draw_bodies(quarn_gpu::CommandEncoder& encoder) const;
    void bind_scene_groups(quarn_gpu::CommandEncoder& encoder, const std::shared_ptr<quarn_gpu::RenderPipeline>& pipeline,
                           const std::shared_ptr<quarn_gpu::BindGroup>& scene_group) const;

    std::unique_ptr<ScenePipeline> m_scene;
    bool m_terrain_meshes_enabled = true;
    bool m_water_grid_enabled = false;
    ScreenGrade m_grade{};
    std::shared_ptr<quarn_gpu::Buffer> m_materials;
    IndirectResources m_indirect;
    CaptureTargets m_targets;
    OcclusionCulling m_occlusion;
    bool m_occlusion_enabled = true;
    std::unique_ptr<LightCache> m_light_cache;
    std::shared_ptr<quarn_gpu::Buffer> m_cube_vertices, m_cube_indices;
    std::uint32_t m_cube_index_count = 0;

    CubeInstanceBuffer m_cubes, m_world_cubes, m_occluder_cubes, m_foliage_buffer, m_transparent_cubes;
    FoliageInstances m_foliage;
    /// A cube list as the opaque pass draws it: the list kept, and each frame the part the frustum
    /// holds, nearest the eye first, written into `own` (grown by the setter) for the lists the
    /// shadow passes draw whole, else into the list's only buffer.
    struct OpaqueCubeList {
        std::vector<CubeInstance> list;
        CubeInstanceBuffer own;
        std::uint32_t drawn = 0;
    };
    OpaqueCubeList m_opaque_world, m_opaque_occluders, m_opaque_cubes;
    std::vector<CubeInstance> m_visible_cubes;
    std::vector<FoliageRun> m_visible_runs;
    std::vector<std::pair<float, std::uint32_t>> m_nearest_order;
    CascadeFoliage m_cascade_foliage;
    bool m_cascade_foliage_set = false;

    TerrainMeshes m_terrain;
    ShadowTerrain m_shadow_terrain;
    bool m_shadow_terrain_ok = true;  ///< false once it may no longer match the terrain
    std::map<std::uint64_t, GrowableMesh> m_bodies;  ///< ordered: bodies draw in ascending id order
    std::map<snow_mesh::SnowChunkKey, SnowMesh> m_snow;
    GrowableMesh m_water_surface;

    WeatherLayer m_weather;

    StaticCascades m_static{};
    MergedCascades m_merged{};
    CasterCascades m_casters{};
    std::array<CascadeRects, kShadowCascades> m_cascade_rects{};
    // Raised whenever the bodies, world cubes or occluder cubes may have changed.
    std::uint64_t m_casters_revision = 0;

    std::optional<GpuTiming> m_timing;
    GpuPassTimes m_timing_off = TimingOff{};

    std::uint64_t m_drawn_chunks = 0;

    // Reused every frame so that a warm frame allocates little.
    std::vector<std::pair<ChunkKey, const GpuMesh*>> m_shadow_chunks;
    std::vector<ChunkBox> m_frustum_list;
    std::vector<ChunkBox> m_draw_list, m_draw_scratch;
    std::vector<const SnowMesh*> m_snow_list;
    std::vector<WaterGridDraw> m_water_draws;
    // Tests only: the grid drawn over the whole field, dry tiles included, as the reference the
    // draws of the wet tiles must match.
    bool m_water_grid_whole_field = false;
    // Tests only: the shadow layers drawn from every caster, without the per-cascade cut, as the
    // reference the cut layers must match.
    bool m_shadow_every_caster = false;
    // Tests only: shadow layers copied whole, as the reference of the copies of their used parts.
    bool m_shadow_whole_copies = false;
};

} // namespace quarn_render
