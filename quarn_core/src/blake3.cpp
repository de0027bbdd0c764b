#include <quarn_core/blake3.hpp>
#include <quarn_core/hex.hpp>

namespace quarn_core {

void detail::blake3_features_once() {
    // Finalizing even an empty input compresses a block, which reads (and first fills) the cache.
    static const bool detected = [] {
        blake3_hasher hasher;
        blake3_hasher_init(&hasher);
        std::uint8_t out[BLAKE3_OUT_LEN];
        blake3_hasher_finalize(&hasher, out, sizeof out);
        return true;
    }();
    (void)detected;
}

Hash32 blake3(std::span<const std::uint8_t> bytes) { return Blake3().update(bytes).finalize(); }

Hash32 blake3(std::string_view bytes) { return Blake3().update(bytes).finalize(); }

std::string hash_hex(const Hash32& hash) { return to_hex(hash); }

} // namespace quarn_core
