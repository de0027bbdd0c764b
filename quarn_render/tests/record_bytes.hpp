#pragma once
// Reads fields of an uploaded record at byte offsets, the way a shader sees them.

#include <cstdint>
#include <cstring>
#include <vector>

#include <quarn_gpu/testsupport/fake_device.hpp>

namespace quarn_render::test {

/// What the recording fake holds for `buffer`, as plain bytes.
inline std::vector<std::uint8_t> buffer_bytes(quarn_gpu::Buffer& buffer) {
    const auto& c = quarn_gpu::testsupport::FakeDevice::contents(buffer);
    std::vector<std::uint8_t> out(c.size());
    std::memcpy(out.data(), c.data(), c.size());
    return out;
}

template <class T>
std::vector<std::uint8_t> bytes_of(const T& record) {
    std::vector<std::uint8_t> out(sizeof(T));
    std::memcpy(out.data(), &record, sizeof(T));
    return out;
}

inline std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t offset) {
    return std::uint32_t{b.at(offset)} | std::uint32_t{b.at(offset + 1)} << 8 | std::uint32_t{b.at(offset + 2)} << 16 |
           std::uint32_t{b.at(offset + 3)} << 24;
}

inline float f32_at(const std::vector<std::uint8_t>& b, std::size_t offset) {
    std::uint32_t bits = u32_at(b, offset);
    float v;
    std::memcpy(&v, &bits, 4);
    return v;
}

} // namespace quarn_render::test
