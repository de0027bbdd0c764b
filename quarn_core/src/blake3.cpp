#include <quarn_core/blake3.hpp>
#include <quarn_core/hex.hpp>

namespace quarn_core {

Hash32 blake3(std::span<const std::uint8_t> bytes) { return Blake3().update(bytes).finalize(); }

Hash32 blake3(std::string_view bytes) { return Blake3().update(bytes).finalize(); }

std::string hash_hex(const Hash32& hash) { return to_hex(hash); }

} // namespace quarn_core
