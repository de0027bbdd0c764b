#pragma once
// The scene renderer's weather: the stored particles and atmosphere, the ribbons' vertex buffer and
// the two passes drawn into the HDR image after the transparent pass.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include <quarn_gpu/device.hpp>
#include <quarn_render/camera.hpp>
#include <quarn_render/lighting.hpp>
#include <quarn_render/weather.hpp>

namespace quarn_render {

class WeatherLayer {
public:
    /// The uniform, layouts, the ribbon and atmosphere pipelines and a 28-byte vertex buffer.
    /// Errors: the device cannot back a buffer.
    static std::expected<WeatherLayer, quarn_gpu::AllocationError> create(quarn_gpu::Device& device);

    /// Replaces the particles and stores the atmosphere clamped. Errors: CountExceedsBound (more
    /// than 12,288), NonFinite; on an error the previous weather stays in effect.
    std::expected<void, WeatherParticleError> set_weather(std::span<const WeatherParticle> particles,
                                                          const WeatherAtmosphere& atmosphere);

    /// The frame's preparation: the uniform, the ribbons and their upload (growing the buffer).
    /// Errors: the device cannot back the grown buffer; the ribbons drawn are then the previous ones.
    std::expected<void, quarn_gpu::AllocationError> prepare(quarn_gpu::Device& queue, const Mat4& view_projection,
                                                            const SceneLighting& lighting, const SceneCamera& camera);

    /// "quarn-game-weather-pass", when there are ribbons to draw.
    void record_weather_pass(quarn_gpu::CommandEncoder& encoder, const std::shared_ptr<quarn_gpu::TextureView>& hdr,
                             const std::shared_ptr<quarn_gpu::TextureView>& depth) const;
    /// "quarn-game-weather-atmosphere-pass", when the atmosphere draws the overlay.
    void record_atmosphere_pass(quarn_gpu::CommandEncoder& encoder,
                                const std::shared_ptr<quarn_gpu::TextureView>& hdr) const;

    std::span<const WeatherParticle> particles() const { return m_particles; }
    const WeatherAtmosphere& atmosphere() const { return m_atmosphere; }
    std::uint32_t vertex_count() const { return m_vertex_count; }
    const std::shared_ptr<quarn_gpu::Buffer>& vertex_buffer() const { return m_vertices; }
    const std::shared_ptr<quarn_gpu::Buffer>& uniform_buffer() const { return m_uniform; }

private:
    std::vector<WeatherParticle> m_particles;
    WeatherAtmosphere m_atmosphere;
    std::vector<WeatherVertex> m_cpu_vertices;
    std::uint32_t m_vertex_count = 0;
    std::shared_ptr<quarn_gpu::Buffer> m_uniform, m_vertices;
    std::shared_ptr<quarn_gpu::BindGroup> m_bind;
    std::shared_ptr<quarn_gpu::RenderPipeline> m_ribbons, m_overlay;
};

} // namespace quarn_render
