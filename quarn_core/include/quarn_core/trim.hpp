#pragma once
// Trimming of text read from settings, the command line and files. Each reader keeps the rule its
// format documents, so the rules stay distinct: blanks only, the C locale's six space bytes, or
// Unicode white space.

#include <string_view>

namespace quarn_core {

/// The text without leading and trailing bytes for which `is_space` holds.
template <class IsSpace>
constexpr std::string_view trim_bytes(std::string_view text, IsSpace is_space) {
    while (!text.empty() && is_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_space(text.back()))
        text.remove_suffix(1);
    return text;
}

/// The text without leading and trailing spaces and tabs.
constexpr std::string_view trim_blanks(std::string_view text) {
    return trim_bytes(text, [](char c) { return c == ' ' || c == '\t'; });
}

/// The text without leading and trailing ASCII white space (space, `\t`, `\n`, `\v`, `\f`, `\r`).
constexpr std::string_view trim_ascii_space(std::string_view text) {
    return trim_bytes(text, [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

/// The text without leading and trailing Unicode white space (the White_Space property). Only
/// well-formed UTF-8 sequences count: an overlong or broken sequence is kept, whatever it would
/// decode to.
std::string_view trim_white_space(std::string_view text);

} // namespace quarn_core
