#pragma once
// A render target of the UI pass on the recording GPU device.

#include <cstdint>
#include <memory>

#include <quarn_gpu/testsupport/fake_device.hpp>

namespace quarn_client::window::hud {

/// A view of an sRGB RGBA8 render attachment "ui-target" of the size.
inline std::shared_ptr<quarn_gpu::TextureView> fake_ui_target(quarn_gpu::Device& device, std::uint32_t width,
                                                               std::uint32_t height) {
    quarn_gpu::TextureDesc desc{"ui-target", width, height};
    desc.format = quarn_gpu::TextureFormat::Rgba8UnormSrgb;
    desc.usage = quarn_gpu::TextureUsage::RenderAttachment;
    return device.create_texture(desc)->create_view();
}

} // namespace quarn_client::window::hud
