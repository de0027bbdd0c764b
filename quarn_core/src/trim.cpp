#include <quarn_core/trim.hpp>

#include <cstddef>
#include <cstdint>

namespace quarn_core {
namespace {

// Length of the UTF-8 white space character at the start of `t`, or 0. White space code points
// are at most three bytes long, and none of them has an overlong or surrogate form to worry
// about once the lead byte and the decoded value are checked.
std::size_t leading_space(std::string_view t) {
    if (t.empty())
        return 0;
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(t[i]); };
    if ((b(0) >= 0x09 && b(0) <= 0x0D) || b(0) == 0x20)
        return 1;
    if (t.size() >= 2 && b(0) == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0))
        return 2;
    if (t.size() >= 3 && (b(0) & 0xF0) == 0xE0 && (b(1) & 0xC0) == 0x80 && (b(2) & 0xC0) == 0x80) {
        const std::uint32_t cp = ((b(0) & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
        if (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
            cp == 0x205F || cp == 0x3000)
            return 3;
    }
    return 0;
}

// Length of the UTF-8 white space character that ends `t`, or 0.
std::size_t trailing_space(std::string_view t) {
    for (std::size_t n = 1; n <= 3 && n <= t.size(); ++n)
        if (leading_space(t.substr(t.size() - n)) == n)
            return n;
    return 0;
}

} // namespace

std::string_view trim_white_space(std::string_view text) {
    while (const std::size_t n = leading_space(text))
        text.remove_prefix(n);
    while (const std::size_t n = trailing_space(text))
        text.remove_suffix(n);
    return text;
}

} // namespace quarn_core
