#pragma once
// The UI's own pass on the GPU layer: the toolkit's triangle lists drawn over a target with alpha
// blending, one indexed draw per command with its clip rectangle as the scissor and its texture's
// bind group. Vertex, index and uniform buffers grow as needed and are reused, one set per frame
// in flight.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <quarn_client/window/hud/ui_layout.hpp>
#include <quarn_gpu/device.hpp>

namespace quarn_client::window::hud {

/// One vertex as the toolkit writes it (20 bytes): position, texture coordinates, and the colour
/// packed as R in the low byte to A in the high byte.
struct UiVertex {
    float x = 0, y = 0;
    float u = 0, v = 0;
    std::uint32_t color = 0;
};
static_assert(sizeof(UiVertex) == 20);

/// One draw of a list: its clip rectangle (min x, min y, max x, max y in display coordinates), its
/// texture, its indices from `index_offset` on, added to `vertex_offset`.
struct UiDrawCommand {
    std::array<float, 4> clip{};
    TextureHandle texture;
    std::uint32_t index_offset = 0;
    std::uint32_t element_count = 0;
    std::uint32_t vertex_offset = 0;
};

struct UiDrawList {
    std::span<const UiVertex> vertices;
    std::span<const std::uint16_t> indices;
    std::vector<UiDrawCommand> commands;
};

/// A frame's UI geometry in logical pixels; framebuffer pixels are display coordinates times the scale.
struct UiDrawData {
    Vec2 display_pos;
    Vec2 display_size;
    Vec2 framebuffer_scale{1, 1};
    std::vector<UiDrawList> lists;
};

class UiRenderer {
public:
    static constexpr std::size_t kFramesInFlight = 2;

    /// A renderer for targets of `target_format`.
    UiRenderer(std::shared_ptr<quarn_gpu::Device> device, quarn_gpu::TextureFormat target_format);

    /// Uploads a width × height RGBA8 image (rows top first) and returns its handle.
    TextureHandle register_texture(std::string_view label, std::uint32_t width, std::uint32_t height,
                                   std::span<const std::uint8_t> rgba, bool srgb);
    /// The same for an image whose size comes from outside. Errors: the device refused the
    /// texture; nothing is registered then.
    std::expected<TextureHandle, quarn_gpu::AllocationError> try_register_texture(std::string_view label,
                                                                                  std::uint32_t width,
                                                                                  std::uint32_t height,
                                                                                  std::span<const std::uint8_t> rgba,
                                                                                  bool srgb);
    /// Replaces the pixels of a registered texture with an image of a possibly different size.
    /// Errors: the device refused the new texture; the handle keeps its old one then.
    std::expected<void, quarn_gpu::AllocationError> replace_texture(TextureHandle handle, std::uint32_t width,
                                                                    std::uint32_t height,
                                                                    std::span<const std::uint8_t> rgba, bool srgb);
    /// The texture behind a handle (for tests and read-backs).
    const std::shared_ptr<quarn_gpu::Texture>& texture(TextureHandle handle) const;

    /// Records the pass "quarn-ui" over the target, loading it or clearing it to `clear`.
    /// Errors: the device refused a grown vertex or index buffer; no pass is recorded then.
    std::expected<void, quarn_gpu::AllocationError> record(quarn_gpu::CommandEncoder& encoder, const UiDrawData& data,
                                                           const std::shared_ptr<quarn_gpu::TextureView>& target,
                                                           std::optional<quarn_gpu::Color> clear);

    quarn_gpu::Device& device() { return *m_device; }

private:
    struct TextureSlot {
        std::shared_ptr<quarn_gpu::Texture> texture;
        std::shared_ptr<quarn_gpu::BindGroup> group;
    };
    struct FrameBuffers {
        std::shared_ptr<quarn_gpu::Buffer> vertices, indices, globals;
        std::shared_ptr<quarn_gpu::BindGroup> globals_group;
    };
    static quarn_gpu::TextureDesc slot_desc(std::string_view label, std::uint32_t width, std::uint32_t height,
                                            std::span<const std::uint8_t> rgba, bool srgb);
    TextureSlot fill_slot(std::shared_ptr<quarn_gpu::Texture> texture, std::span<const std::uint8_t> rgba);
    std::expected<void, quarn_gpu::AllocationError> ensure(std::shared_ptr<quarn_gpu::Buffer>& buffer,
                                                           const char* label, std::uint64_t bytes,
                                                           quarn_gpu::BufferUsage usage);

    std::shared_ptr<quarn_gpu::Device> m_device;
    quarn_gpu::TextureFormat m_format;
    std::shared_ptr<quarn_gpu::BindGroupLayout> m_globals_layout, m_texture_layout;
    std::shared_ptr<quarn_gpu::RenderPipeline> m_pipeline;
    std::shared_ptr<quarn_gpu::Sampler> m_sampler;
    std::vector<TextureSlot> m_textures;
    std::array<FrameBuffers, kFramesInFlight> m_frames;
    std::size_t m_frame = 0;
    std::vector<std::uint16_t> m_index_scratch;
};

} // namespace quarn_client::window::hud
