#pragma once
// A scene renderer on the recording device and helpers that read back what one frame recorded.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <quarn_gpu/testsupport/fake_device.hpp>
#include <quarn_render/game_renderer.hpp>

namespace quarn_render::testing {

using quarn_gpu::testsupport::FakeDevice;
using quarn_gpu::testsupport::FakeEvent;
using quarn_gpu::testsupport::FakePass;
using quarn_gpu::testsupport::FakeTextureToTexture;

/// A chunk mesh whose box is [centre − half, centre + half] and which draws `triangles` triangles
/// (the index count tells chunks apart in recorded draws), each across the box, in no axis plane.
inline TerrainChunkMesh chunk_mesh(ChunkKey key, Vec3 centre, float half, std::uint32_t triangles = 1) {
    TerrainChunkMesh m;
    m.key = key;
    SceneVertex lo, hi, mid;
    lo.position = {centre[0] - half, centre[1] - half, centre[2] - half};
    hi.position = {centre[0] + half, centre[1] + half, centre[2] + half};
    mid.position = {centre[0] - half, centre[1] + half, centre[2]};
    m.vertices = {lo, hi, mid};
    for (std::uint32_t t = 0; t < triangles; ++t)
        m.indices.insert(m.indices.end(), {0, 1, 2});
    return m;
}

/// A 0.5 m falling streak.
inline WeatherParticle raindrop(Vec3 position) {
    WeatherParticle p;
    p.colour = {0.7f, 0.8f, 0.9f, 0.5f};
    p.position = position;
    p.direction = {0, -1, 0};
    p.length = 0.5f;
    p.width = 0.05f;
    return p;
}

/// The looking-down-−Z camera at 2 m above the origin.
inline SceneCamera test_camera() { return SceneCamera::create({0, 2, 0}, {0, 0, -1}, 1.0f, 1.0f); }

struct RendererFixture : ::testing::Test {
    FakeDevice device;
    std::unique_ptr<GameRenderer> renderer;
    std::shared_ptr<quarn_gpu::TextureView> output;

    void build(bool timestamps = true, std::uint32_t width = 64, std::uint32_t height = 36) {
        const Material grey{{0.5f, 0.5f, 0.5f}, 0.8f, 0, 0, 1, 0};
        auto made = GameRenderer::create(device, quarn_gpu::TextureFormat::Rgba8UnormSrgb, std::span(&grey, 1), width,
                                         height, timestamps, 1.0f);
        ASSERT_TRUE(made.has_value());
        renderer = std::move(*made);
        output = device.create_texture({"quarn-test-output", width, height, 1, quarn_gpu::TextureFormat::Rgba8UnormSrgb,
                                        quarn_gpu::TextureUsage::RenderAttachment})
                     ->create_view();
    }

    /// One frame recorded, submitted and followed by after_submit; the events it produced.
    std::vector<FakeEvent> frame(const SceneCamera& camera = test_camera(), RenderView view = RenderView::Shaded,
                                 const SceneLighting& lighting = SceneLighting::create_default()) {
        const std::size_t mark = device.events.size();
        auto encoder = device.create_command_encoder("quarn-test-frame");
        renderer->render(device, *encoder, output, camera, lighting, view);
        device.submit(std::move(encoder));
        renderer->after_submit(device);
        return {device.events.begin() + static_cast<std::ptrdiff_t>(mark), device.events.end()};
    }
};

template <class T>
std::vector<T> only(const std::vector<FakeEvent>& events) {
    std::vector<T> out;
    for (const auto& e : events)
        if (const T* t = std::get_if<T>(&e))
            out.push_back(*t);
    return out;
}

inline std::vector<FakePass> passes_named(const std::vector<FakeEvent>& events, const std::string& label) {
    std::vector<FakePass> out;
    for (const FakePass& p : only<FakePass>(events))
        if (p.label == label)
            out.push_back(p);
    return out;
}

/// Pass labels and layer copies in recorded order ("copy <source> <layer>" for a copy).
inline std::vector<std::string> frame_outline(const std::vector<FakeEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) {
        if (const auto* p = std::get_if<FakePass>(&e))
            out.push_back(p->label);
        else if (const auto* c = std::get_if<FakeTextureToTexture>(&e))
            out.push_back("copy " + c->source + " " + std::to_string(c->source_layer));
    }
    return out;
}

} // namespace quarn_render::testing
