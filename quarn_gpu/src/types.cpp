/*
 * Describes formats, backends and errors, subtracts pass counters, and carries a buffer mapping
 * through its states. A request that passes refusal turns its buffer from Unmapped to Pending and
 * waits in m_pending until complete finds its submission done and marks it Mapped; from then until
 * unmap, mapped_range gives out its bytes. complete and fail_all return the callbacks as functions
 * instead of running them, so that the caller can let go of its locks first.
 */
#include <quarn_gpu/device.hpp>
#include <quarn_gpu/map_tracker.hpp>

#include <quarn_core/expect.hpp>

namespace quarn_gpu {

// Matches entries by label and keeps the order of `after`. A label at 3 passes before and 5 after
// yields 2; one missing from `before` keeps its full counts, and one whose pass count did not
// change is left out.
std::vector<PassDraws> pass_draws_between(const std::vector<PassDraws>& before, const std::vector<PassDraws>& after) {
    std::vector<PassDraws> out;
    for (const PassDraws& now : after) {
        PassDraws d = now;
        for (const PassDraws& then : before)
            if (then.label == now.label) {
                d.passes -= then.passes;
                d.draws -= then.draws;
                d.triangles -= then.triangles;
                break;
            }
        if (d.passes != 0)
            out.push_back(std::move(d));
    }
    return out;
}

std::shared_ptr<Buffer> Device::create_buffer(const BufferDesc& desc) { return fixed_size(try_create_buffer(desc)); }

std::shared_ptr<Texture> Device::create_texture(const TextureDesc& desc) { return fixed_size(try_create_texture(desc)); }

std::string_view name(Backend backend) {
    switch (backend) {
    case Backend::Vulkan:
        return "vulkan";
    case Backend::Dx12:
        return "dx12";
    }
    return "vulkan";
}

std::uint32_t texel_size(TextureFormat format) {
    switch (format) {
    case TextureFormat::Rgba8Unorm:
    case TextureFormat::Rgba8UnormSrgb:
    case TextureFormat::Bgra8Unorm:
    case TextureFormat::Bgra8UnormSrgb:
    case TextureFormat::R32Float:
    case TextureFormat::R32Uint:
    case TextureFormat::Depth32Float:
        return 4;
    case TextureFormat::Rgba16Float:
    case TextureFormat::Rg32Uint:
        return 8;
    case TextureFormat::Rgba32Float:
        return 16;
    }
    return 4;
}

bool is_depth(TextureFormat format) { return format == TextureFormat::Depth32Float; }

bool is_srgb(TextureFormat format) {
    return format == TextureFormat::Rgba8UnormSrgb || format == TextureFormat::Bgra8UnormSrgb;
}

std::string_view name(TextureFormat format) {
    switch (format) {
    case TextureFormat::Rgba8Unorm:
        return "Rgba8Unorm";
    case TextureFormat::Rgba8UnormSrgb:
        return "Rgba8UnormSrgb";
    case TextureFormat::Bgra8Unorm:
        return "Bgra8Unorm";
    case TextureFormat::Bgra8UnormSrgb:
        return "Bgra8UnormSrgb";
    case TextureFormat::Rgba16Float:
        return "Rgba16Float";
    case TextureFormat::R32Float:
        return "R32Float";
    case TextureFormat::Rgba32Float:
        return "Rgba32Float";
    case TextureFormat::R32Uint:
        return "R32Uint";
    case TextureFormat::Rg32Uint:
        return "Rg32Uint";
    case TextureFormat::Depth32Float:
        return "Depth32Float";
    }
    return "unknown";
}

// A 3D texture reports D3 even when the view asks for an array.
TextureViewDimension view_dimension(const TextureView& view) {
    if (view.texture()->dimension() == TextureDimension::D3)
        return TextureViewDimension::D3;
    return view.array() ? TextureViewDimension::D2Array : TextureViewDimension::D2;
}

std::string_view message(MapError error) {
    switch (error) {
    case MapError::AlreadyMapped:
        return "buffer is already mapped or a mapping of it is pending";
    case MapError::Usage:
        return "buffer was not created for mapping in this mode";
    case MapError::OutOfRange:
        return "mapping range lies outside the buffer";
    case MapError::DeviceLost:
        return "device lost";
    }
    return "mapping failed";
}

// The offset counts from the start of the buffer, not of the mapping. With 128 bytes mapped at 64,
// a range of 64 bytes at 128 fits exactly, while one at 132 is refused. Subtracting instead of
// adding keeps large values from wrapping round.
std::optional<std::span<std::byte>> Buffer::mapped_range(std::uint64_t offset, std::uint64_t size) {
    if (m_map_state != MapState::Mapped || offset < m_map_offset || size > m_map_size ||
        offset - m_map_offset > m_map_size - size)
        return std::nullopt;
    std::byte* bytes = host_bytes();
    if (bytes == nullptr)
        return std::nullopt;
    return std::span<std::byte>(bytes + offset, static_cast<std::size_t>(size));
}

// A Pending mapping stays pending here; it ends through complete or fail_all.
void Buffer::unmap() {
    if (m_map_state == MapState::Mapped)
        m_map_state = MapState::Unmapped;
}

void MapTracker::request(const std::shared_ptr<Buffer>& buffer, MapMode mode, std::uint64_t offset,
                         std::uint64_t size, MapCallback callback, SubmissionIndex ready_after) {
    QUARN_EXPECT(buffer != nullptr, "a mapping names a buffer");
    if (auto error = refusal(*buffer, mode, offset, size)) {
        callback(std::unexpected(*error));
        return;
    }
    buffer->m_map_state = MapState::Pending;
    m_pending.push_back(Request{buffer, offset, size, std::move(callback), ready_after});
}

// The state is tested first, so a buffer already mapped reports that whatever the range. In a
// buffer of 256 bytes, 64 bytes at 192 pass and 64 at 196 do not. Testing the size first keeps the
// subtraction from wrapping.
std::optional<MapError> MapTracker::refusal(const Buffer& buffer, MapMode mode, std::uint64_t offset,
                                            std::uint64_t size) {
    if (buffer.m_map_state != MapState::Unmapped)
        return MapError::AlreadyMapped;
    if (!has(buffer.usage(), mode == MapMode::Read ? BufferUsage::MapRead : BufferUsage::MapWrite))
        return MapError::Usage;
    if (size > buffer.size() || offset > buffer.size() - size)
        return MapError::OutOfRange;
    return std::nullopt;
}

// The state and range are set before the callbacks are handed back, so each callback finds its
// buffer mapped when it runs. Requests awaiting a later submission stay queued.
std::vector<std::function<void()>> MapTracker::complete(SubmissionIndex completed) {
    std::vector<std::function<void()>> ready;
    std::erase_if(m_pending, [&](Request& request) {
        if (request.ready_after > completed)
            return false;
        Buffer& buffer = *request.buffer;
        buffer.m_map_state = MapState::Mapped;
        buffer.m_map_offset = request.offset;
        buffer.m_map_size = request.size;
        ready.push_back([callback = std::move(request.callback)] { callback({}); });
        return true;
    });
    return ready;
}

// Completes nothing itself: with 0 as the awaited submission, the next call to complete takes
// these requests whatever index it is given.
void MapTracker::release_all() {
    for (Request& request : m_pending)
        request.ready_after = 0;
}

std::vector<std::function<void()>> MapTracker::fail_all(MapError error) {
    std::vector<std::function<void()>> failed;
    for (Request& request : m_pending) {
        request.buffer->m_map_state = MapState::Unmapped;
        failed.push_back([callback = std::move(request.callback), error] { callback(std::unexpected(error)); });
    }
    m_pending.clear();
    return failed;
}

} // namespace quarn_gpu
