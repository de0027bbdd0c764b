/*
 * Appends text to a buffer as a quoted JSON string. The input is cut at each fault check_utf8
 * reports: the good stretch before it is escaped, and the fault becomes one U+FFFD.
 */
#include <quarn_core/json_string.hpp>

#include <quarn_core/utf8.hpp>

namespace quarn_core {

namespace {

void append_valid(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
            if (byte < 0x20) {
                out += "\\u00";
                out.push_back(kHex[byte >> 4]);
                out.push_back(kHex[byte & 15]);
            } else {
                out.push_back(c);
            }
        }
    }
}

} // namespace

void append_json_string(std::string& out, std::string_view text) {
    out.push_back('"');
    while (!text.empty()) {
        const auto fault = check_utf8(text);
        if (!fault) {
            append_valid(out, text);
            break;
        }
        append_valid(out, text.substr(0, fault->valid_up_to));
        out += "\xEF\xBF\xBD";
        // An incomplete sequence can only be the tail.
        const std::size_t skip = fault->error_len ? *fault->error_len : text.size() - fault->valid_up_to;
        // Drops the good prefix and the fault together: with "ab", 0xFF, "c" the first pass
        // removes three bytes and the second sees "c".
        text.remove_prefix(fault->valid_up_to + skip);
    }
    out.push_back('"');
}

} // namespace quarn_core
