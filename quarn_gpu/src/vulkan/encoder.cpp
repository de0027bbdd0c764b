/*
 * Records GPU work into the one command buffer m_cmd. Copies, query resolves and compute commands
 * are written at once, each memory access announced to m_sync first so that its barriers precede
 * the command. A render pass works differently: between begin_render_pass and end_render_pass the
 * setters and draws only append closures and resource uses, and write_render_pass then emits one
 * set of barriers, opens rendering and replays the closures. Render and compute passes exclude
 * each other, and copies, resolves and encoder timestamps must come between passes. finish() comes
 * last, after the recorded work.
 */
#include "encoder.hpp"

#include "vulkan_device.hpp"

#include <algorithm>

#include <quarn_core/expect.hpp>

namespace quarn_gpu::vulkan {

namespace {

// Stage and access pairs for the two sides of a copy. resolve_query_set uses the write side too,
// because Vulkan counts copying query results into a buffer as a transfer write in the copy stage.
constexpr SyncScope kCopyRead{VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_READ_BIT};
constexpr SyncScope kCopyWrite{VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT};

} // namespace

// An encoder that was never submitted still owns its command buffer. Recording is ended first, so
// the buffer is no longer in the recording state when it goes back to the device. With m_submitted
// set, the destructor leaves the buffer alone.
VkEncoder::~VkEncoder() {
    if (!m_submitted) {
        vkEndCommandBuffer(m_cmd);
        m_device.free_command_buffer(m_cmd);
    }
}

void VkEncoder::finish() {
    // The write scope is read before restore() records its own commands, so host_barrier gets the
    // scope as the encoder's work left it. Keep this order.
    const SyncScope written = m_sync.writes();
    m_sync.restore(m_cmd);
    host_barrier(m_cmd, written);
}

// Opens a pass without recording a Vulkan command: it checks the description and resets the
// per-pass state. Pipeline and index buffer do not carry over from the previous pass, so each pass
// has to set its own before drawing.
void VkEncoder::begin_render_pass(const RenderPassDesc& desc) {
    QUARN_EXPECT(!m_in_pass && !m_in_compute, "passes do not nest");
    QUARN_EXPECT(!desc.colors.empty() || desc.depth, "a render pass has an attachment");
    for (const auto& color : desc.colors)
        QUARN_EXPECT(color.view != nullptr && color.view->layer_count() == 1, "attachments are single-layer views");
    if (desc.depth)
        QUARN_EXPECT(desc.depth->view != nullptr && desc.depth->view->layer_count() == 1,
                     "attachments are single-layer views");
    if (desc.timestamps) {
        QUARN_EXPECT(desc.timestamps->query_set != nullptr, "timestamp writes name a query set");
        // Either index may be absent, which means that end of the pass gets no timestamp. Only an
        // index that is present is checked against the set.
        for (auto index : {desc.timestamps->beginning, desc.timestamps->end})
            QUARN_EXPECT(!index || *index < desc.timestamps->query_set->count(), "timestamp index inside the query set");
    }
    // The description is copied because write_render_pass needs it at the end of the pass, when
    // the caller's object may be gone. The copy also shares ownership of the attachment views
    // until then.
    m_pass = desc;
    m_pass_commands.clear();
    m_pass_images.clear();
    m_pass_buffers.clear();
    m_render_pipeline.reset();
    m_index_bound = false;
    m_occlusion_query.reset();
    m_in_pass = true;
    // Draw statistics are grouped by label: two passes labelled the same share one entry, whose
    // passes count becomes 2. For a new label the search stops at the end, and that position is
    // exactly where push_back puts the new entry. An index is stored, not a pointer, since growing
    // the vector moves its entries.
    const auto same = std::find_if(m_draws.begin(), m_draws.end(), [&](const PassDraws& d) { return d.label == desc.label; });
    m_pass_draws = static_cast<std::size_t>(same - m_draws.begin());
    if (same == m_draws.end())
        m_draws.push_back({desc.label, 0, 0, 0});
    ++m_draws[m_pass_draws].passes;
}

// Adds one draw call to the current pass's statistics. The caller must have checked that a
// pipeline is set, as its topology decides the triangle count: a list of 36 vertices drawn with 10
// instances adds 36 / 3 * 10 = 120 triangles, and lines and points add none.
void VkEncoder::count_draw(std::uint32_t vertices, std::uint32_t instances) {
    PassDraws& d = m_draws[m_pass_draws];
    ++d.draws;
    std::uint64_t triangles = 0;
    switch (m_render_pipeline->desc().primitive.topology) {
    case PrimitiveTopology::TriangleList:
        triangles = vertices / 3;
        break;
    case PrimitiveTopology::TriangleStrip:
        // A strip of 4 vertices makes 2 triangles. The test guards the unsigned subtraction, which
        // would wrap to a huge number for 0 or 1 vertices.
        triangles = vertices > 2 ? vertices - 2 : 0;
        break;
    case PrimitiveTopology::LineList:
    case PrimitiveTopology::LineStrip:
    case PrimitiveTopology::PointList:
        break;
    }
    d.triangles += triangles * instances;
}

void VkEncoder::end_render_pass() {
    QUARN_EXPECT(m_in_pass, "a render pass is open");
    QUARN_EXPECT(!m_occlusion_query, "occlusion queries end inside their pass");
    // Must run before the state below is cleared, because it reads m_pass and the collected
    // commands, images and buffers.
    write_render_pass();
    m_in_pass = false;
    m_pass.reset();
    m_pass_commands.clear();
    m_pass_images.clear();
    m_pass_buffers.clear();
    m_render_pipeline.reset();
}

// Turns the collected pass into commands. Layout transitions and query resets may not be recorded
// while rendering is active, and the full list of resources is known only once the pass is over.
// That is why everything is gathered first, then synchronised in a single step before
// vkCmdBeginRendering.
void VkEncoder::write_render_pass() {
    const RenderPassDesc& desc = *m_pass;
    // Starts from the images bound through bind groups; the attachments are added to the same
    // list, so the tracker sees sampled and attached layers together.
    std::vector<ImageUse> uses = m_pass_images;
    std::uint32_t width = 0, height = 0;
    auto attach = [&](const std::shared_ptr<TextureView>& view, VkImageLayout layout, SyncScope scope) {
        auto* texture = static_cast<VkTextureObject*>(view->texture().get());
        uses.push_back(ImageUse{texture, view->base_layer(), 1, layout, scope});
        // The last attachment passed in decides the render area, the viewport and the default
        // scissor; depth comes after the colours. Vulkan requires the render area to fit every
        // attachment, so attachments of one pass should share one size.
        width = texture->width();
        height = texture->height();
        keep(view);
    };
    for (const auto& color : desc.colors)
        attach(color.view, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
               {VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT});
    VkImageLayout depth_layout = VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL;
    if (desc.depth) {
        // The read-only layout allows the depth image to be tested against and sampled in the same
        // pass. Write access is left out only when the attachment is read-only and its contents
        // are loaded, since clearing it is itself a write.
        depth_layout = desc.depth->read_only ? VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_OPTIMAL : VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL;
        attach(desc.depth->view, depth_layout,
               {VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT,
                VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_READ_BIT |
                    (desc.depth->read_only && desc.depth->load == LoadOp::Load ? VkAccessFlags2{0}
                                                                               : VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT)});
    }
    if (desc.timestamps) {
        const auto& t = *desc.timestamps;
        auto pool = static_cast<VkQueryObject&>(*t.query_set).handle();
        keep(t.query_set);
        // Resets belong outside the pass.
        for (auto index : {t.beginning, t.end})
            if (index)
                vkCmdResetQueryPool(m_cmd, pool, *index, 1);
    }
    if (desc.occlusion_query_set) {
        keep(desc.occlusion_query_set);
        // Resets the whole set, not just the queries this pass will use. Results from an earlier
        // pass in the same set are lost unless they were resolved before this point.
        vkCmdResetQueryPool(m_cmd, static_cast<VkQueryObject&>(*desc.occlusion_query_set).handle(), 0,
                            desc.occlusion_query_set->count());
    }
    // A sampled layer that is also written as an attachment in the same pass fails here.
    m_sync.use(m_cmd, m_pass_buffers, uses);
    // Comes after the resets above, since the beginning timestamp written here needs a query that
    // has already been reset.
    open_pass_marks(desc.label, desc.timestamps);

    auto views = [](const std::shared_ptr<TextureView>& view) { return static_cast<VkViewObject&>(*view).handle(); };
    std::vector<VkRenderingAttachmentInfo> colors;
    for (const auto& color : desc.colors) {
        VkRenderingAttachmentInfo info{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
        info.imageView = views(color.view);
        info.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        // Everything other than Clear loads the old contents, and everything other than Store
        // leaves the attachment's contents undefined after the pass.
        info.loadOp = color.load == LoadOp::Clear ? VK_ATTACHMENT_LOAD_OP_CLEAR : VK_ATTACHMENT_LOAD_OP_LOAD;
        info.storeOp = color.store == StoreOp::Store ? VK_ATTACHMENT_STORE_OP_STORE : VK_ATTACHMENT_STORE_OP_DONT_CARE;
        info.clearValue.color.float32[0] = static_cast<float>(color.clear.r);
        info.clearValue.color.float32[1] = static_cast<float>(color.clear.g);
        info.clearValue.color.float32[2] = static_cast<float>(color.clear.b);
        info.clearValue.color.float32[3] = static_cast<float>(color.clear.a);
        colors.push_back(info);
    }
    VkRenderingAttachmentInfo depth{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    if (desc.depth) {
        depth.imageView = views(desc.depth->view);
        depth.imageLayout = depth_layout;
        depth.loadOp = desc.depth->load == LoadOp::Clear ? VK_ATTACHMENT_LOAD_OP_CLEAR : VK_ATTACHMENT_LOAD_OP_LOAD;
        depth.storeOp = desc.depth->store == StoreOp::Store ? VK_ATTACHMENT_STORE_OP_STORE : VK_ATTACHMENT_STORE_OP_DONT_CARE;
        depth.clearValue.depthStencil = {desc.depth->clear, 0};
    }
    VkRenderingInfo info{VK_STRUCTURE_TYPE_RENDERING_INFO};
    info.renderArea = {{0, 0}, {width, height}};
    info.layerCount = 1;
    info.colorAttachmentCount = static_cast<std::uint32_t>(colors.size());
    // The pointer is taken after the last push_back, because growing the vector would have moved
    // the array. It has to stay valid until vkCmdBeginRendering has read it.
    info.pColorAttachments = colors.data();
    info.pDepthAttachment = desc.depth ? &depth : nullptr;
    vkCmdBeginRendering(m_cmd, &info);
    // A negative-height viewport keeps clip space +Y up with depth 0..1, as the shaders expect;
    // with it, counter-clockwise triangles stay the front faces.
    VkViewport viewport{0.0f, static_cast<float>(height), static_cast<float>(width), -static_cast<float>(height), 0.0f, 1.0f};
    VkRect2D scissor{{0, 0}, {width, height}};
    // Viewport and scissor are dynamic state that outlives a pass within the command buffer.
    // Setting both before the replay keeps a scissor from an earlier pass from clipping this one.
    vkCmdSetViewport(m_cmd, 0, 1, &viewport);
    vkCmdSetScissor(m_cmd, 0, 1, &scissor);
    // Replays in the order of the calls, so a draw sees the pipeline, buffers and scissor that
    // were set before it.
    for (const auto& command : m_pass_commands)
        command(m_cmd);
    vkCmdEndRendering(m_cmd);
    close_pass_marks(desc.timestamps);
}

// Checks the pipeline against the open pass, then defers the bind. With dynamic rendering there is
// no render pass object to tie the two together, so attachment count and formats are compared
// here.
void VkEncoder::set_render_pipeline(const std::shared_ptr<RenderPipeline>& pipeline) {
    QUARN_EXPECT(m_in_pass && pipeline != nullptr, "a render pipeline is set inside a render pass");
    const RenderPipelineDesc& p = pipeline->desc();
    const RenderPassDesc& pass = *m_pass;
    // A pipeline without a fragment stage has zero targets and so fits only a pass without colour
    // attachments, such as a depth-only one.
    std::size_t targets = p.fragment ? p.fragment->targets.size() : 0;
    QUARN_EXPECT(targets == pass.colors.size(), "a pipeline writes the pass's colour attachments");
    for (std::size_t i = 0; i < targets; ++i)
        QUARN_EXPECT(p.fragment->targets[i].format == pass.colors[i].view->texture()->format(),
                     "a pipeline's target formats are the pass's");
    QUARN_EXPECT(p.depth_stencil.has_value() == pass.depth.has_value() &&
                     (!p.depth_stencil || p.depth_stencil->format == pass.depth->view->texture()->format()),
                 "a pipeline's depth format is the pass's");
    // Reading p.depth_stencil here relies on the check before it, which established that the
    // pipeline has a depth state exactly when the pass has a depth attachment.
    QUARN_EXPECT(!pass.depth || !pass.depth->read_only || !p.depth_stencil->depth_write,
                 "pipelines in a read-only depth pass do not write depth");
    keep(pipeline);
    m_render_pipeline = pipeline;
    VkPipeline handle = static_cast<VkRenderPipelineObject&>(*pipeline).handle();
    // The closure holds just the raw handle, and m_render_pipeline moves on to the next pipeline
    // set, so neither keeps this pipeline alive until the GPU has used it.
    m_pass_commands.push_back([handle](VkCommandBuffer cmd) { vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, handle); });
}

void VkEncoder::set_vertex_buffer(std::uint32_t slot, const std::shared_ptr<Buffer>& buffer, std::uint64_t offset) {
    QUARN_EXPECT(m_in_pass, "vertex buffers are set inside a render pass");
    VkBufferObject& object = use(buffer);
    QUARN_EXPECT(has(buffer->usage(), BufferUsage::Vertex) && offset <= buffer->size(),
                 "a vertex buffer has the vertex usage and the offset lies inside it");
    // The use is only noted here; its barrier is recorded ahead of the whole pass. Setting the
    // same buffer twice simply adds a second entry.
    m_pass_buffers.push_back({&object, {VK_PIPELINE_STAGE_2_VERTEX_ATTRIBUTE_INPUT_BIT, VK_ACCESS_2_VERTEX_ATTRIBUTE_READ_BIT}});
    VkBuffer handle = object.handle();
    m_pass_commands.push_back([=](VkCommandBuffer cmd) {
        VkDeviceSize at = offset;
        vkCmdBindVertexBuffers(cmd, slot, 1, &handle, &at);
    });
}

void VkEncoder::set_index_buffer(const std::shared_ptr<Buffer>& buffer, IndexFormat format, std::uint64_t offset) {
    QUARN_EXPECT(m_in_pass, "index buffers are set inside a render pass");
    VkBufferObject& object = use(buffer);
    QUARN_EXPECT(has(buffer->usage(), BufferUsage::Index) && offset <= buffer->size(),
                 "an index buffer has the index usage and the offset lies inside it");
    m_pass_buffers.push_back({&object, {VK_PIPELINE_STAGE_2_INDEX_INPUT_BIT, VK_ACCESS_2_INDEX_READ_BIT}});
    VkBuffer handle = object.handle();
    VkIndexType type = format == IndexFormat::Uint16 ? VK_INDEX_TYPE_UINT16 : VK_INDEX_TYPE_UINT32;
    m_pass_commands.push_back([=](VkCommandBuffer cmd) { vkCmdBindIndexBuffer(cmd, handle, offset, type); });
    // Stays set for the rest of the pass, also across pipeline changes, so later indexed draws can
    // reuse the buffer.
    m_index_bound = true;
}

void VkEncoder::draw(std::uint32_t vertex_count, std::uint32_t instance_count, std::uint32_t first_vertex,
                     std::uint32_t first_instance) {
    QUARN_EXPECT(m_in_pass && m_render_pipeline != nullptr, "draws follow a render pipeline");
    count_draw(vertex_count, instance_count);
    m_pass_commands.push_back([=](VkCommandBuffer cmd) { vkCmdDraw(cmd, vertex_count, instance_count, first_vertex, first_instance); });
}

void VkEncoder::draw_indexed(std::uint32_t index_count, std::uint32_t instance_count, std::uint32_t first_index,
                             std::int32_t base_vertex, std::uint32_t first_instance) {
    QUARN_EXPECT(m_in_pass && m_render_pipeline != nullptr && m_index_bound, "indexed draws follow a pipeline and indices");
    // Indices take the place of vertices in the count: a cube drawn with 36 indices counts as 12
    // triangles, however many vertices they share.
    count_draw(index_count, instance_count);
    m_pass_commands.push_back([=](VkCommandBuffer cmd) {
        vkCmdDrawIndexed(cmd, index_count, instance_count, first_index, base_vertex, first_instance);
    });
}

// The rectangle applies to the draws that follow, until another one replaces it or the pass ends.
// Before the first call the scissor covers the whole render area.
void VkEncoder::set_scissor_rect(std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height) {
    QUARN_EXPECT(m_in_pass, "scissor rectangles are set inside a render pass");
    VkRect2D rect{{static_cast<std::int32_t>(x), static_cast<std::int32_t>(y)}, {width, height}};
    m_pass_commands.push_back([rect](VkCommandBuffer cmd) { vkCmdSetScissor(cmd, 0, 1, &rect); });
}

// Starts counting samples for the draws up to end_occlusion_query, with one query open at a time.
// The set is reset only at the start of the pass, so an index can be used once per pass.
void VkEncoder::begin_occlusion_query(std::uint32_t index) {
    QUARN_EXPECT(m_in_pass && !m_occlusion_query && m_pass->occlusion_query_set != nullptr &&
                     m_pass->occlusion_query_set->desc().type == QueryType::Occlusion &&
                     index < m_pass->occlusion_query_set->count(),
                 "an occlusion query of the pass's set begins inside the pass");
    m_occlusion_query = index;
    VkQueryPool pool = static_cast<VkQueryObject&>(*m_pass->occlusion_query_set).handle();
    // The zero flags ask for no precise count: the result tells whether samples passed, but a
    // non-zero value need not be their number.
    m_pass_commands.push_back([=](VkCommandBuffer cmd) { vkCmdBeginQuery(cmd, pool, index, 0); });
}

void VkEncoder::end_occlusion_query() {
    QUARN_EXPECT(m_in_pass && m_occlusion_query, "an occlusion query is open");
    VkQueryPool pool = static_cast<VkQueryObject&>(*m_pass->occlusion_query_set).handle();
    // The index is copied out before the optional is cleared, since the closure still needs it to
    // end the same query.
    const std::uint32_t index = *m_occlusion_query;
    m_occlusion_query.reset();
    m_pass_commands.push_back([=](VkCommandBuffer cmd) { vkCmdEndQuery(cmd, pool, index); });
}

void VkEncoder::copy_texture_to_buffer(const TextureCopySource& source, const BufferCopyLayout& destination,
                                       std::uint32_t width, std::uint32_t height) {
    QUARN_EXPECT(!m_in_pass && !m_in_compute, "copies happen outside passes");
    QUARN_EXPECT(source.texture != nullptr, "a copy names its texture");
    auto& texture = static_cast<VkTextureObject&>(*source.texture);
    QUARN_EXPECT(texture.dimension() == TextureDimension::D2, "texture read-backs copy 2D layers");
    std::uint32_t texel = texel_size(texture.format());
    // Rows are padded to a multiple of 256 bytes: 100 texels of 4 bytes take 400 bytes, so
    // bytes_per_row must be at least 512.
    QUARN_EXPECT(destination.bytes_per_row % 256 == 0 && destination.bytes_per_row >= width * texel,
                 "copy rows are padded to 256 bytes");
    QUARN_EXPECT(source.layer < texture.desc_layers() && source.x + width <= texture.width() &&
                     source.y + height <= texture.height(),
                 "the copied region lies inside the texture");
    VkBufferObject& buffer = use(destination.buffer);
    // The last row needs no padding. With 3 rows of 400 bytes and bytes_per_row 512 the copy needs
    // 512 * 2 + 400 = 1424 bytes, not 1536. Zero height is handled apart because height - 1 would
    // wrap.
    std::uint64_t needed = height == 0 ? 0 : std::uint64_t{destination.bytes_per_row} * (height - 1) + std::uint64_t{width} * texel;
    QUARN_EXPECT(destination.offset + needed <= buffer.size(), "the copy fits its buffer");
    keep(source.texture);
    ImageUse read{&texture, source.layer, 1, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, kCopyRead};
    BufferUse written{&buffer, kCopyWrite};
    m_sync.use(m_cmd, std::span(&written, 1), std::span(&read, 1));
    VkBufferImageCopy region{};
    region.bufferOffset = destination.offset;
    // Vulkan counts the row length in texels, so 512 bytes at 4 bytes per texel become 128.
    region.bufferRowLength = destination.bytes_per_row / texel;
    // Vulkan wants a non-zero image height to be no smaller than the copied height; the maximum
    // ensures that when rows_per_image is left small. With a single layer the value does not move
    // the data.
    region.bufferImageHeight = std::max(destination.rows_per_image, height);
    region.imageSubresource = {texture.aspect(), 0, source.layer, 1};
    region.imageOffset = {static_cast<std::int32_t>(source.x), static_cast<std::int32_t>(source.y), 0};
    region.imageExtent = {width, height, 1};
    vkCmdCopyImageToBuffer(m_cmd, texture.handle(), VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer.handle(), 1, &region);
}

void VkEncoder::copy_texture_to_texture(const TextureCopySource& source, const TextureCopyDestination& destination,
                                        std::uint32_t width, std::uint32_t height) {
    QUARN_EXPECT(!m_in_pass && !m_in_compute, "copies happen outside passes");
    QUARN_EXPECT(source.texture != nullptr && destination.texture != nullptr, "a copy names its textures");
    auto& from = static_cast<VkTextureObject&>(*source.texture);
    auto& to = static_cast<VkTextureObject&>(*destination.texture);
    QUARN_EXPECT(from.format() == to.format() && from.dimension() == TextureDimension::D2 &&
                     to.dimension() == TextureDimension::D2,
                 "texture copies join 2D layers of one format");
    QUARN_EXPECT(source.layer < from.desc_layers() && source.x + width <= from.width() && source.y + height <= from.height() &&
                     destination.layer < to.desc_layers() && destination.x + width <= to.width() &&
                     destination.y + height <= to.height(),
                 "the copied regions lie inside their textures");
    // Copying between two layers of the same texture is allowed, as each layer can have its own
    // layout. A single layer could not be in the source and the destination layout at once.
    QUARN_EXPECT(&from != &to || source.layer != destination.layer, "a layer is not copied onto itself");
    keep(source.texture);
    keep(destination.texture);
    ImageUse uses[] = {{&from, source.layer, 1, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, kCopyRead},
                       {&to, destination.layer, 1, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, kCopyWrite}};
    m_sync.use(m_cmd, {}, uses);
    VkImageCopy region{};
    region.srcSubresource = {from.aspect(), 0, source.layer, 1};
    region.srcOffset = {static_cast<std::int32_t>(source.x), static_cast<std::int32_t>(source.y), 0};
    region.dstSubresource = {to.aspect(), 0, destination.layer, 1};
    region.dstOffset = {static_cast<std::int32_t>(destination.x), static_cast<std::int32_t>(destination.y), 0};
    region.extent = {width, height, 1};
    vkCmdCopyImage(m_cmd, from.handle(), VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, to.handle(),
                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
}

void VkEncoder::copy_buffer_to_buffer(const std::shared_ptr<Buffer>& source, std::uint64_t source_offset,
                                      const std::shared_ptr<Buffer>& destination, std::uint64_t destination_offset,
                                      std::uint64_t size) {
    QUARN_EXPECT(!m_in_pass && !m_in_compute, "copies happen outside passes");
    VkBufferObject& from = use(source);
    VkBufferObject& to = use(destination);
    // Size is compared first, so the subtraction cannot wrap and no sum can overflow. In a 64-byte
    // buffer a 16-byte copy may start at offset 48 at the latest.
    QUARN_EXPECT(size <= from.size() && source_offset <= from.size() - size && size <= to.size() &&
                     destination_offset <= to.size() - size,
                 "buffer copies lie inside their buffers");
    // Vulkan does not accept an empty copy region. The return comes after the checks, so even an
    // empty copy must name offsets inside its buffers.
    if (size == 0)
        return;
    const BufferUse uses[] = {{&from, kCopyRead}, {&to, kCopyWrite}};
    m_sync.use(m_cmd, uses, {});
    VkBufferCopy copy{source_offset, destination_offset, size};
    vkCmdCopyBuffer(m_cmd, from.handle(), to.handle(), 1, &copy);
}

void VkEncoder::resolve_query_set(const std::shared_ptr<QuerySet>& set, std::uint32_t first, std::uint32_t count,
                                  const std::shared_ptr<Buffer>& destination, std::uint64_t destination_offset) {
    QUARN_EXPECT(!m_in_pass && !m_in_compute, "query resolves happen outside passes");
    // Checking first before subtracting avoids wrapping: in a set of 8 queries, first 6 allows a
    // count of at most 2.
    QUARN_EXPECT(set != nullptr && first <= set->count() && count <= set->count() - first, "resolved queries exist");
    VkBufferObject& to = use(destination);
    // Each result takes 8 bytes, so 3 queries resolved to offset 256 need a buffer of at least 280
    // bytes.
    QUARN_EXPECT(destination_offset % 256 == 0 && destination_offset + 8ull * count <= to.size(),
                 "a resolve fits its buffer");
    keep(set);
    const BufferUse written{&to, kCopyWrite};
    m_sync.use(m_cmd, std::span(&written, 1), {});
    // The queries themselves are no memory the tracker knows: the copy waits for every earlier
    // command to have finished writing them, an execution dependency without memory accesses.
    VkMemoryBarrier2 queries{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
    queries.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    queries.dstStageMask = VK_PIPELINE_STAGE_2_COPY_BIT;
    VkDependencyInfo info{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    info.memoryBarrierCount = 1;
    info.pMemoryBarriers = &queries;
    vkCmdPipelineBarrier2(m_cmd, &info);
    // No WAIT: a query not written since its reset is unavailable and leaves the destination as it
    // was, instead of blocking the queue forever.
    vkCmdCopyQueryPoolResults(m_cmd, static_cast<VkQueryObject&>(*set).handle(), first, count, to.handle(),
                              destination_offset, 8, VK_QUERY_RESULT_64_BIT);
}

void VkEncoder::write_timestamp(const std::shared_ptr<QuerySet>& set, std::uint32_t index) {
    QUARN_EXPECT(!m_in_pass && !m_in_compute, "encoder timestamps are written between passes");
    QUARN_EXPECT(has(m_device.features(), Features::TimestampQueryInsideEncoders),
                 "encoder timestamps need the device feature");
    QUARN_EXPECT(set != nullptr && set->desc().type == QueryType::Timestamp && index < set->count(),
                 "an encoder timestamp names a query of a timestamp set");
    keep(set);
    VkQueryPool pool = static_cast<VkQueryObject&>(*set).handle();
    // A query must be reset before it is written again, so a second timestamp at the same index
    // replaces the first. The ALL_COMMANDS stage below makes the value mark the completion of the
    // commands recorded before it.
    vkCmdResetQueryPool(m_cmd, pool, index, 1);
    vkCmdWriteTimestamp2(m_cmd, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, pool, index);
}

// Shared by render and compute passes, and paired with close_pass_marks. The label function may be
// null, in which case the pass goes unlabelled but its timestamps are still written.
void VkEncoder::open_pass_marks(const std::string& label, const std::optional<PassTimestampWrites>& timestamps) {
    if (m_device.core().begin_label) {
        VkDebugUtilsLabelEXT info{VK_STRUCTURE_TYPE_DEBUG_UTILS_LABEL_EXT};
        info.pLabelName = label.c_str();
        m_device.core().begin_label(m_cmd, &info);
    }
    if (timestamps && timestamps->beginning)
        vkCmdWriteTimestamp2(m_cmd, VK_PIPELINE_STAGE_2_TOP_OF_PIPE_BIT,
                             static_cast<VkQueryObject&>(*timestamps->query_set).handle(), *timestamps->beginning);
}

void VkEncoder::close_pass_marks(const std::optional<PassTimestampWrites>& timestamps) {
    // Waits for all earlier commands, so the end mark includes the pass's own work. It is written
    // before the label closes, mirroring the order in open_pass_marks.
    if (timestamps && timestamps->end)
        vkCmdWriteTimestamp2(m_cmd, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                             static_cast<VkQueryObject&>(*timestamps->query_set).handle(), *timestamps->end);
    if (m_device.core().end_label)
        m_device.core().end_label(m_cmd);
}

// Unlike a render pass, a compute pass records immediately: barriers are allowed between
// dispatches, so nothing has to be deferred.
void VkEncoder::begin_compute_pass(const ComputePassDesc& desc) {
    QUARN_EXPECT(!m_in_pass && !m_in_compute, "passes do not nest");
    if (desc.timestamps) {
        const auto& t = *desc.timestamps;
        QUARN_EXPECT(t.query_set != nullptr, "timestamp writes name a query set");
        keep(t.query_set);
        for (auto index : {t.beginning, t.end})
            if (index) {
                QUARN_EXPECT(*index < t.query_set->count(), "timestamp index inside the query set");
                vkCmdResetQueryPool(m_cmd, static_cast<VkQueryObject&>(*t.query_set).handle(), *index, 1);
            }
    }
    open_pass_marks(desc.label, desc.timestamps);
    m_in_compute = true;
    // A null layout means that no pipeline has been set in this pass; set_bind_group and dispatch
    // both test for it.
    m_compute_layout = VK_NULL_HANDLE;
    m_compute_groups.clear();
    // Kept because end_compute_pass receives no description but has to write the end timestamp.
    m_pass_timestamps = desc.timestamps;
}

void VkEncoder::end_compute_pass() {
    QUARN_EXPECT(m_in_compute, "a compute pass is open");
    close_pass_marks(m_pass_timestamps);
    m_in_compute = false;
    m_compute_groups.clear();
    m_pass_timestamps.reset();
}

void VkEncoder::set_compute_pipeline(const std::shared_ptr<ComputePipeline>& pipeline) {
    QUARN_EXPECT(m_in_compute && pipeline != nullptr, "a compute pipeline is set inside a compute pass");
    keep(pipeline);
    m_compute_layout = static_cast<VkPipelineLayoutObject&>(*pipeline->layout()).handle();
    vkCmdBindPipeline(m_cmd, VK_PIPELINE_BIND_POINT_COMPUTE, static_cast<VkComputePipelineObject&>(*pipeline).handle());
}

// Binds a group for the open pass. In a render pass its resource uses join the pass-wide lists and
// the bind is deferred; in a compute pass the bind is recorded now and the uses are left to
// dispatch.
void VkEncoder::set_bind_group(std::uint32_t index, const std::shared_ptr<BindGroup>& group) {
    QUARN_EXPECT(group != nullptr, "a bind group is named");
    auto& object = static_cast<VkBindGroupObject&>(*group);
    VkDescriptorSet set = object.handle();
    if (m_in_pass) {
        QUARN_EXPECT(m_render_pipeline != nullptr, "bind groups follow the pipeline inside a render pass");
        keep(group);
        for (const auto& buffer : object.buffers())
            use(buffer);
        // Uses accumulate for the whole pass, so a group replaced later at the same index still
        // takes part in the pass's barriers.
        m_pass_buffers.insert(m_pass_buffers.end(), object.buffer_uses().begin(), object.buffer_uses().end());
        m_pass_images.insert(m_pass_images.end(), object.images().begin(), object.images().end());
        // The layout is that of the pipeline current at this call and is captured by value, so a
        // later set_render_pipeline does not change it.
        VkPipelineLayout layout = static_cast<VkPipelineLayoutObject&>(*m_render_pipeline->layout()).handle();
        m_pass_commands.push_back([=](VkCommandBuffer cmd) {
            vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, index, 1, &set, 0, nullptr);
        });
        return;
    }
    QUARN_EXPECT(m_in_compute && m_compute_layout != VK_NULL_HANDLE, "bind groups follow the pipeline inside a pass");
    keep(group);
    for (const auto& buffer : object.buffers())
        use(buffer);
    // Groups may be set in any order: setting index 2 first grows the list to 3 entries, with null
    // at 0 and 1, which dispatch skips.
    if (m_compute_groups.size() <= index)
        m_compute_groups.resize(index + 1);
    m_compute_groups[index] = group;
    vkCmdBindDescriptorSets(m_cmd, VK_PIPELINE_BIND_POINT_COMPUTE, m_compute_layout, index, 1, &set, 0, nullptr);
}

void VkEncoder::dispatch(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    QUARN_EXPECT(m_in_compute && m_compute_layout != VK_NULL_HANDLE, "dispatches follow a pipeline");
    // Orders this dispatch after the earlier commands that touched what its groups bind, with the
    // bound textures in their layouts.
    std::vector<BufferUse> buffers;
    std::vector<ImageUse> images;
    // The lists are rebuilt for each dispatch from the groups bound now, so a replaced group no
    // longer counts. This lets one dispatch read what the previous one wrote within the same pass.
    for (const auto& group : m_compute_groups)
        if (group) {
            const auto& object = static_cast<VkBindGroupObject&>(*group);
            buffers.insert(buffers.end(), object.buffer_uses().begin(), object.buffer_uses().end());
            images.insert(images.end(), object.images().begin(), object.images().end());
        }
    m_sync.use(m_cmd, buffers, images);
    vkCmdDispatch(m_cmd, x, y, z);
}

} // namespace quarn_gpu::vulkan
