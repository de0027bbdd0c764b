/*
 * Makes text received from the server printable in one pass over its bytes: well-formed UTF-8 is
 * copied, while control characters and bytes that start no valid sequence each become a
 * replacement character.
 */
#include <quarn_client/net/server_text.hpp>

#include <cstdint>

namespace quarn_client::net {

namespace {
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
} // namespace

std::string printable_server_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<std::uint8_t>(text[i]);
        if (b < 0x80) {
            if (b < 0x20 || b == 0x7f)
                out += kReplacement;
            else
                out += static_cast<char>(b);
            ++i;
            continue;
        }
        // One UTF-8 sequence: its length from the lead byte, then continuation bytes, shortest
        // form and no surrogates.
        std::size_t len = b >= 0xF0 && b <= 0xF4 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 && b <= 0xDF ? 2 : 0;
        // Length 0 marks a byte that can't lead a sequence: a stray continuation byte, 0xC0, 0xC1,
        // or anything from 0xF5 up.
        if (b >= 0xF5)
            len = 0;
        bool ok = len != 0 && i + len <= text.size();
        std::uint32_t cp = 0;
        if (ok) {
            cp = len == 2 ? b & 0x1F : len == 3 ? b & 0x0F : b & 0x07;
            for (std::size_t k = 1; k < len; ++k) {
                const auto c = static_cast<std::uint8_t>(text[i + k]);
                if ((c & 0xC0) != 0x80) {
                    ok = false;
                    break;
                }
                cp = (cp << 6) | (c & 0x3F);
            }
        }
        // Rejects overlong forms and surrogates: E0 80 80 decodes to 0, below 0x800, and fails.
        if (ok)
            ok = (len != 3 || (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF))) && (len != 4 || (cp >= 0x10000 && cp <= 0x10FFFF));
        if (!ok) {
            out += kReplacement;
            // Skips one byte only, so a valid character after a broken lead survives: E2 41 gives
            // the mark, then "A".
            ++i;
            continue;
        }
        // These are control characters too, encoded in two bytes but replaced by one mark.
        if (cp >= 0x80 && cp <= 0x9F)
            out += kReplacement;
        else
            out.append(text.substr(i, len));
        i += len;
    }
    return out;
}

} // namespace quarn_client::net
