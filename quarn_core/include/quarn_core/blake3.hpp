#pragma once
// BLAKE3 (default mode, 32-byte output) over the C implementation with runtime SIMD dispatch.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <blake3.h>

namespace quarn_core {

using Hash32 = std::array<std::uint8_t, 32>;

namespace detail {
/// Has the C code choose its SIMD path once, under a thread-safe static: it caches the CPU's
/// features lazily in a plain global, which hashers starting on several threads at once (brick
/// hashing on job workers) would otherwise race to fill.
void blake3_features_once();
} // namespace detail

/// Incremental hasher; finalize() may be called more than once.
class Blake3 {
public:
    Blake3() {
        detail::blake3_features_once();
        blake3_hasher_init(&m_state);
    }
    Blake3& update(std::span<const std::uint8_t> bytes) {
        blake3_hasher_update(&m_state, bytes.data(), bytes.size());
        return *this;
    }
    Blake3& update(const void* data, std::size_t size) {
        blake3_hasher_update(&m_state, data, size);
        return *this;
    }
    Blake3& update(std::string_view text) { return update(text.data(), text.size()); }
    Hash32 finalize() const {
        Hash32 out;
        blake3_hasher_finalize(&m_state, out.data(), out.size());
        return out;
    }

private:
    blake3_hasher m_state;
};

/// One-shot hash.
Hash32 blake3(std::span<const std::uint8_t> bytes);
Hash32 blake3(std::string_view bytes);

/// 64 lowercase hex digits.
std::string hash_hex(const Hash32& hash);

} // namespace quarn_core
