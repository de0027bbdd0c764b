#pragma once
// Read-only access to a scene renderer's resources and state for tests and benchmarks: what the
// frame recorded into, the caches and revisions behind its draws, and its timing resources.

#include <map>
#include <span>
#include <unordered_map>

#include <quarn_render/game_renderer.hpp>

namespace quarn_render {

class GameRendererInspection {
public:
    explicit GameRendererInspection(const GameRenderer& renderer) : m_r(renderer) {}

    const std::unordered_map<ChunkKey, Aabb, ChunkKeyHash>& chunk_boxes() const { return m_r.m_terrain.boxes(); }
    std::uint64_t terrain_revision() const { return m_r.m_terrain.revision(); }
    std::span<const TerrainChange> terrain_changes() const { return m_r.m_terrain.changes(); }
    std::uint64_t foliage_revision() const { return m_r.m_foliage.revision(); }
    std::span<const FoliageRun> foliage_runs() const { return m_r.m_foliage.runs(); }
    std::span<const CubeInstance> foliage_list() const { return m_r.m_foliage.list(); }
    const std::map<std::uint64_t, GrowableMesh>& body_meshes() const { return m_r.m_bodies; }
    const std::map<snow_mesh::SnowChunkKey, SnowMesh>& snow_meshes() const { return m_r.m_snow; }
    const StaticCascades& static_cascades() const { return m_r.m_static; }
    const ShadowTerrain& shadow_terrain() const { return m_r.m_shadow_terrain; }
    const MergedCascades& merged_cascades() const { return m_r.m_merged; }
    const CaptureTargets& targets() const { return m_r.m_targets; }
    const ScenePipeline& scene() const { return *m_r.m_scene; }
    const std::shared_ptr<quarn_gpu::Buffer>& materials() const { return m_r.m_materials; }
    const OcclusionCulling& occlusion() const { return m_r.m_occlusion; }
    bool occlusion_enabled() const { return m_r.m_occlusion_enabled; }
    const WeatherLayer& weather() const { return m_r.m_weather; }
    /// Null without a light cache.
    const LightCache* light_cache() const { return m_r.m_light_cache.get(); }
    /// The timestamp queries and read-back slots; null when built without timestamps.
    const GpuTiming* timing() const { return m_r.m_timing ? &*m_r.m_timing : nullptr; }
    const GrowableMesh& water_surface() const { return m_r.m_water_surface; }
    const CubeInstanceBuffer& transparent_cubes() const { return m_r.m_transparent_cubes; }
    const CubeInstanceBuffer& cube_list() const { return m_r.m_cubes; }
    const CubeInstanceBuffer& world_cube_list() const { return m_r.m_world_cubes; }
    /// The water grid's draws of the last frame.
    std::span<const WaterGridDraw> water_grid_draws() const { return m_r.m_water_draws; }

private:
    const GameRenderer& m_r;
};

/// Switches of a scene renderer that only tests turn.
class GameRendererTestSwitches {
public:
    /// On: the water grid is drawn over the whole field in one draw, dry tiles included.
    static void draw_whole_water_grid(GameRenderer& renderer, bool on) { renderer.m_water_grid_whole_field = on; }
    /// On: every cascade's shadow layers are drawn from all their casters, none left out.
    static void draw_every_shadow_caster(GameRenderer& renderer, bool on) { renderer.m_shadow_every_caster = on; }
    /// On: each copy between shadow layers takes the whole layer.
    static void copy_whole_shadow_layers(GameRenderer& renderer, bool on) { renderer.m_shadow_whole_copies = on; }
    /// On: the shadow mesh thread starts no new build, so the chunks applied meanwhile stay pending.
    static void hold_shadow_builds(GameRenderer& renderer, bool on) { renderer.m_shadow_terrain.hold_builds(on); }
    /// Waits for the shadow mesh thread's builds and takes them in.
    static void finish_shadow_builds(GameRenderer& renderer) { renderer.m_shadow_terrain.finish_pending(); }
};

inline GameRendererInspection inspect(const GameRenderer& renderer) { return GameRendererInspection(renderer); }

} // namespace quarn_render
