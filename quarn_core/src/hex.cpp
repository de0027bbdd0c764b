/*
 * Writes bytes as lowercase hex, high nibble first: 0xA5 becomes "a5", and empty input gives an
 * empty string.
 */
#include <quarn_core/hex.hpp>

namespace quarn_core {

std::string to_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(bytes.size() * 2, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 15];
    }
    return out;
}

} // namespace quarn_core
