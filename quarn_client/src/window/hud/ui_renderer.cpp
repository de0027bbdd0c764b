/*
 * Uploads UI draw lists to the GPU and encodes them as one render pass. The constructor builds the
 * fixed objects: bind group layouts, pipeline, sampler and a set of uniforms per frame slot.
 * Textures are registered ahead of the draws that name them, through handles that index
 * m_textures. record then gathers the lists, fills the current slot's buffers, draws the commands
 * with their scissor and texture, and moves to the next slot.
 */
#include <quarn_client/window/hud/ui_renderer.hpp>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include <quarn_client/window/hud/shaders/kUiFragment.hpp>
#include <quarn_client/window/hud/shaders/kUiVertex.hpp>
#include <quarn_core/expect.hpp>

namespace quarn_client::window::hud {

using namespace quarn_gpu;

namespace {

// The uniform block behind binding 0 of group 0. transform holds the x and y scale followed by the
// x and y offset; flags[0] says whether the target format is sRGB.
struct UiGlobals {
    float transform[4];
    std::uint32_t flags[4];
};
// The struct is uploaded byte for byte, so it has to stay two tightly packed 16-byte rows that
// match the shader's block.
static_assert(sizeof(UiGlobals) == 32);

} // namespace

UiRenderer::UiRenderer(std::shared_ptr<Device> device, TextureFormat target_format)
    : m_device(std::move(device)), m_format(target_format) {
    Device& d = *m_device;
    m_globals_layout =
        d.create_bind_group_layout({"quarn-ui-globals-layout", {{0, ShaderStage::Vertex | ShaderStage::Fragment, BindingType::Uniform}}});
    m_texture_layout = d.create_bind_group_layout(
        {"quarn-ui-texture-layout",
         {texture_entry(0, ShaderStage::Fragment, TextureSampleType::Float),
          sampler_entry(1, ShaderStage::Fragment, SamplerBindingType::Filtering)}});
    // The order here fixes the group numbers record binds: 0 for the globals, 1 for a texture with
    // its sampler.
    auto layout = d.create_pipeline_layout({"quarn-ui-pipeline-layout", {m_globals_layout, m_texture_layout}});
    QUARN_EXPECT(layout.has_value(), "the UI pipeline layout fits the baseline limits");

    RenderPipelineDesc desc;
    desc.label = "quarn-ui-pipeline";
    desc.layout = *layout;
    desc.vertex.shader = {d.create_shader_module("quarn-ui-vertex", shaders::kUiVertex)};
    // The offsets 0, 8 and 16 follow from two pairs of 4-byte floats and one 32-bit integer. They
    // must change together with UiVertex and the shader's inputs.
    desc.vertex.buffers = {VertexBufferLayout{sizeof(UiVertex),
                                              VertexStepMode::Vertex,
                                              {{VertexFormat::Float32x2, 0, 0},
                                               {VertexFormat::Float32x2, 8, 1},
                                               {VertexFormat::Uint32, 16, 2}}}};
    // The pipeline is built for m_format, so the targets given to record need that format.
    desc.fragment = FragmentState{{d.create_shader_module("quarn-ui-fragment", shaders::kUiFragment)},
                                  {{.format = m_format, .blend = kAlphaBlending}}};
    m_pipeline = d.create_render_pipeline(desc);

    SamplerDesc sampler{.label = "quarn-ui-sampler"};
    sampler.mag_filter = sampler.min_filter = FilterMode::Linear;
    m_sampler = d.create_sampler(sampler);

    // Separate globals for each slot let a new frame be written without touching those an earlier
    // one may still be reading. The vertex and index buffers are left to ensure, which makes them
    // when first needed.
    for (std::size_t i = 0; i < kFramesInFlight; ++i) {
        FrameBuffers& f = m_frames[i];
        f.globals = d.create_buffer(
            {fmt::format("quarn-ui-globals-{}", i), sizeof(UiGlobals), BufferUsage::Uniform | BufferUsage::CopyDst});
        f.globals_group = d.create_bind_group(
            {fmt::format("quarn-ui-globals-{}", i), m_globals_layout, {whole_buffer(0, f.globals)}});
    }
}

// Checks the pixel data against the size and describes the texture; the pixels themselves are not
// kept here. CopyDst is needed for the upload in fill_slot.
TextureDesc UiRenderer::slot_desc(std::string_view label, std::uint32_t width, std::uint32_t height,
                                  std::span<const std::uint8_t> rgba, bool srgb) {
    // A 2 by 3 texture needs 24 bytes. Width is widened first so the product is computed in
    // std::size_t and not in 32 bits.
    QUARN_EXPECT(width > 0 && height > 0 && rgba.size() == std::size_t{width} * height * 4,
                 "a UI texture holds width × height RGBA8 texels");
    TextureDesc desc{std::string(label), width, height};
    desc.format = srgb ? TextureFormat::Rgba8UnormSrgb : TextureFormat::Rgba8Unorm;
    desc.usage = TextureUsage::TextureBinding | TextureUsage::CopyDst;
    return desc;
}

// Uploads the pixels and builds the bind group that record sets for this texture, so drawing with
// it needs no further setup.
UiRenderer::TextureSlot UiRenderer::fill_slot(std::shared_ptr<Texture> texture, std::span<const std::uint8_t> rgba) {
    TextureSlot slot;
    slot.texture = std::move(texture);
    m_device->write_texture({slot.texture}, std::as_bytes(rgba), slot.texture->width(), slot.texture->height());
    slot.group = m_device->create_bind_group(
        {slot.texture->label(), m_texture_layout, {}, {{0, slot.texture->create_view()}}, {{1, m_sampler}}});
    return slot;
}

TextureHandle UiRenderer::register_texture(std::string_view label, std::uint32_t width, std::uint32_t height,
                                           std::span<const std::uint8_t> rgba, bool srgb) {
    m_textures.push_back(fill_slot(m_device->create_texture(slot_desc(label, width, height, rgba, srgb)), rgba));
    // The handle is the slot's position plus one, so the first texture gets 1 and an id of 0 fails
    // the range checks below.
    return TextureHandle{static_cast<std::uint32_t>(m_textures.size())};
}

std::expected<TextureHandle, quarn_gpu::AllocationError> UiRenderer::try_register_texture(
    std::string_view label, std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> rgba, bool srgb) {
    auto texture = m_device->try_create_texture(slot_desc(label, width, height, rgba, srgb));
    // Returning before the push leaves m_textures as it was, so a refused allocation uses up no
    // handle.
    if (!texture)
        return std::unexpected(std::move(texture.error()));
    m_textures.push_back(fill_slot(std::move(*texture), rgba));
    return TextureHandle{static_cast<std::uint32_t>(m_textures.size())};
}

std::expected<void, quarn_gpu::AllocationError> UiRenderer::replace_texture(TextureHandle handle, std::uint32_t width,
                                                                            std::uint32_t height,
                                                                            std::span<const std::uint8_t> rgba,
                                                                            bool srgb) {
    QUARN_EXPECT(handle.id >= 1 && handle.id <= m_textures.size(), "a replaced UI texture was registered");
    TextureSlot& slot = m_textures[handle.id - 1];
    // The replacement is created before the slot is touched: on failure the old texture stays in
    // use under the same handle. The new size may differ from the old.
    auto texture = m_device->try_create_texture(slot_desc(slot.texture->label(), width, height, rgba, srgb));
    if (!texture)
        return std::unexpected(std::move(texture.error()));
    slot = fill_slot(std::move(*texture), rgba);
    return {};
}

// The reference is to the slot's own pointer, so after replace_texture it shows the new texture;
// copy the shared_ptr to hold on to the old one.
const std::shared_ptr<Texture>& UiRenderer::texture(TextureHandle handle) const {
    QUARN_EXPECT(handle.id >= 1 && handle.id <= m_textures.size(), "a UI texture handle was registered");
    return m_textures[handle.id - 1].texture;
}

// Makes sure the buffer holds at least `bytes`, reusing it when it is large enough. A replacement
// starts without the old contents, so callers write their data afterwards. On failure the old
// buffer stays.
std::expected<void, quarn_gpu::AllocationError> UiRenderer::ensure(std::shared_ptr<Buffer>& buffer, const char* label,
                                                                   std::uint64_t bytes, BufferUsage usage) {
    if (buffer != nullptr && buffer->size() >= bytes)
        return {};
    // Doubling keeps a growing UI from reallocating every frame.
    std::uint64_t size = std::bit_ceil(std::max<std::uint64_t>(bytes, 4096));
    auto made = m_device->try_create_buffer({fmt::format("{}-{}", label, m_frame), size, usage | BufferUsage::CopyDst});
    if (!made)
        return std::unexpected(std::move(made.error()));
    buffer = std::move(*made);
    return {};
}

std::expected<void, quarn_gpu::AllocationError> UiRenderer::record(CommandEncoder& encoder, const UiDrawData& data,
                                                                   const std::shared_ptr<TextureView>& target,
                                                                   std::optional<Color> clear) {
    const std::uint32_t target_w = target->texture()->width(), target_h = target->texture()->height();
    FrameBuffers& frame = m_frames[m_frame];

    std::size_t vertex_count = 0, index_count = 0;
    for (const UiDrawList& list : data.lists) {
        vertex_count += list.vertices.size();
        index_count += list.indices.size();
    }
    // Vertices go to the buffer list by list; indices are gathered first, since a list's 16-bit
    // indices may start halfway into a 32-bit word and queue writes move whole words.
    m_index_scratch.clear();
    m_index_scratch.reserve(index_count + 1);
    for (const UiDrawList& list : data.lists)
        m_index_scratch.insert(m_index_scratch.end(), list.indices.begin(), list.indices.end());
    // Two 16-bit indices fill a 32-bit word, so an odd total gets one more entry: lists of 3 and 6
    // indices upload 10. The extra 0 belongs to no list.
    if (m_index_scratch.size() % 2 != 0)
        m_index_scratch.push_back(0);

    const float w = data.display_size.x, h = data.display_size.y;
    UiGlobals globals{};
    if (w > 0 && h > 0) {
        // Clip space has +Y up, display coordinates y down.
        globals.transform[0] = 2.0f / w;
        globals.transform[1] = -2.0f / h;
        // Scale and offset map display_pos to the left edge at -1: for a width of 800 and
        // display_pos.x 100, the scale is 0.0025 and the offset -1.25, so x = 100 gives 0.25 -
        // 1.25 = -1.
        globals.transform[2] = -1.0f - data.display_pos.x * 2.0f / w;
        globals.transform[3] = 1.0f + data.display_pos.y * 2.0f / h;
    }
    globals.flags[0] = is_srgb(m_format) ? 1u : 0u;
    m_device->write_buffer(frame.globals, 0, std::as_bytes(std::span(&globals, 1)));
    const bool any = vertex_count > 0 && index_count > 0;
    // A failure in here returns before the pass begins and before m_frame advances, so the encoder
    // is untouched and the next call uses the same slot.
    if (any) {
        // The UI's geometry grows with what it shows: a refused buffer is the frame's failure.
        if (auto made = ensure(frame.vertices, "quarn-ui-vertices", vertex_count * sizeof(UiVertex), BufferUsage::Vertex);
            !made)
            return made;
        if (auto made = ensure(frame.indices, "quarn-ui-indices", m_index_scratch.size() * sizeof(std::uint16_t),
                               BufferUsage::Index);
            !made)
            return made;
        // Byte position of the next list. The lists lie back to back in the order the draw loop
        // walks them, which its running offsets rely on.
        std::uint64_t at = 0;
        for (const UiDrawList& list : data.lists) {
            m_device->write_buffer(frame.vertices, at, std::as_bytes(list.vertices));
            at += list.vertices.size_bytes();
        }
        m_device->write_buffer(frame.indices, 0, as_bytes(m_index_scratch));
    }

    RenderPassDesc pass;
    pass.label = "quarn-ui";
    ColorAttachment color{target};
    color.load = clear ? LoadOp::Clear : LoadOp::Load;
    color.clear = clear.value_or(Color{});
    pass.colors.push_back(color);
    // The pass is begun even with nothing to draw, so a requested clear still happens.
    encoder.begin_render_pass(pass);
    if (any && target_w > 0 && target_h > 0) {
        encoder.set_render_pipeline(m_pipeline);
        encoder.set_bind_group(0, frame.globals_group);
        encoder.set_vertex_buffer(0, frame.vertices);
        encoder.set_index_buffer(frame.indices, IndexFormat::Uint16);
        const float sx = data.framebuffer_scale.x, sy = data.framebuffer_scale.y;
        const auto fw = static_cast<float>(target_w), fh = static_cast<float>(target_h);
        // Where the current list starts in the shared buffers, counted in vertices and indices.
        std::uint32_t list_vertices = 0, list_indices = 0;
        TextureHandle bound{};
        for (const UiDrawList& list : data.lists) {
            for (const UiDrawCommand& cmd : list.commands) {
                // Clips are left, top, right, bottom in display units. They are moved to the
                // display's origin, scaled to target pixels and cut to the target.
                float x0 = std::clamp((cmd.clip[0] - data.display_pos.x) * sx, 0.0f, fw);
                float y0 = std::clamp((cmd.clip[1] - data.display_pos.y) * sy, 0.0f, fh);
                float x1 = std::clamp((cmd.clip[2] - data.display_pos.x) * sx, 0.0f, fw);
                float y1 = std::clamp((cmd.clip[3] - data.display_pos.y) * sy, 0.0f, fh);
                // NaN clips fail these comparisons too and are skipped.
                if (!(x1 > x0 && y1 > y0) || cmd.element_count == 0)
                    continue;
                // Rounds outward so partly covered pixels stay visible: 20.6 to 40.4 becomes 20 to
                // 41, a scissor 21 wide.
                auto ix = static_cast<std::uint32_t>(x0), iy = static_cast<std::uint32_t>(y0);
                auto ix1 = static_cast<std::uint32_t>(std::ceil(x1)), iy1 = static_cast<std::uint32_t>(std::ceil(y1));
                if (ix1 <= ix || iy1 <= iy)
                    continue;
                QUARN_EXPECT(cmd.texture.id >= 1 && cmd.texture.id <= m_textures.size(),
                             "UI draw commands name registered textures");
                // Consecutive commands with the same texture skip the rebind, across lists too.
                if (cmd.texture != bound) {
                    encoder.set_bind_group(1, m_textures[cmd.texture.id - 1].group);
                    bound = cmd.texture;
                }
                encoder.set_scissor_rect(ix, iy, std::min(ix1, target_w) - ix, std::min(iy1, target_h) - iy);
                // Indices count from their own list's vertices. If the first list has 100 vertices
                // and 150 indices, a command of the second with index_offset 6 and vertex_offset 0
                // starts at index 156, and its index 0 reads vertex 100.
                encoder.draw_indexed(cmd.element_count, 1, list_indices + cmd.index_offset, 
                                     static_cast<std::int32_t>(list_vertices + cmd.vertex_offset), 0);
            }
            // Advanced after the command loop, so skipped commands do not shift the lists that
            // follow.
            list_vertices += static_cast<std::uint32_t>(list.vertices.size());
            list_indices += static_cast<std::uint32_t>(list.indices.size());
        }
    }
    encoder.end_render_pass();
    // Each successful call uses up one slot, and a slot's buffers are overwritten kFramesInFlight
    // such calls later.
    m_frame = (m_frame + 1) % kFramesInFlight;
    return {};
}

} // namespace quarn_client::window::hud
