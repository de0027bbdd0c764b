#include <brimlet_client/cuts_file.hpp>

#include <brimlet/bounded_file.hpp>


#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <variant>

#include <fmt/format.h>

#include <quarn_core/utf8.hpp>

namespace brimlet_client {
namespace {

// Shortest round-trip digits; whole values keep ".0" and far magnitudes use an exponent
// ("100.0", "2.5", "1e20", "1.5e-7").
std::string format_float(double v) {
    if (v == 0.0)
        return std::signbit(v) ? "-0.0" : "0.0";
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    std::string out;
    if (sci.front() == '-') {
        out.push_back('-');
        sci.remove_prefix(1);
    }
    std::size_t e_at = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_at))
        if (c != '.')
            digits.push_back(c);
    int exp10 = std::atoi(std::string(sci.substr(e_at + 1)).c_str());
    int length = static_cast<int>(digits.size());
    int k = exp10 - (length - 1);
    int kk = length + k;
    if (k >= 0 && kk <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(kk - length), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        out += digits.substr(0, static_cast<std::size_t>(kk));
        out.push_back('.');
        out += digits.substr(static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else if (length == 1) {
        out += digits;
        out += fmt::format("e{}", kk - 1);
    } else {
        out.push_back(digits[0]);
        out.push_back('.');
        out += digits.substr(1);
        out += fmt::format("e{}", kk - 1);
    }
    return out;
}

// The debug form of a string: quoted, with quotes, backslashes and controls escaped.
std::string debug_string(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
            if (c < 0x20 || c == 0x7f)
                out += fmt::format("\\u{{{:x}}}", c);
            else
                out.push_back(static_cast<char>(c));
        }
    }
    out.push_back('"');
    return out;
}

struct Number {
    enum Kind { U64, I64, F64 } kind = U64;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0.0;

    std::string unexpected() const {
        switch (kind) {
        case U64: return fmt::format("integer `{}`", u);
        case I64: return fmt::format("integer `{}`", i);
        case F64: return fmt::format("floating point `{}`", format_float(f));
        }
        return {};
    }
};

struct Error {
    std::string message;
    std::optional<std::size_t> at; // byte index; none until the position is fixed
};

// A pull reader over the whole document. Every read function returns false with `m_err` set on
// the first problem; "custom" errors (type and length mismatches) take the position where the
// enclosing value ends.
class Reader {
public:
    explicit Reader(std::string_view text) : m_s(text) {}

    std::expected<std::vector<CutFileEntry>, std::string> document() {
        std::vector<CutFileEntry> entries;
        if (!read_document(entries))
            return std::unexpected(render());
        auto c = ws();
        if (c) {
            peek_error("trailing characters");
            return std::unexpected(render());
        }
        return entries;
    }

private:
    static constexpr int kDepthLimit = 128;

    std::string_view m_s;
    std::size_t m_i = 0;
    int m_remaining_depth = kDepthLimit;
    std::optional<Error> m_err;

    std::string render() const {
        std::size_t index = m_err->at.value_or(m_i);
        std::size_t start_of_line = 0;
        std::size_t line = 1;
        for (std::size_t k = 0; k < index; ++k) {
            if (m_s[k] == '\n') {
                ++line;
                start_of_line = k + 1;
            }
        }
        return fmt::format("{} at line {} column {}", m_err->message, line, index - start_of_line);
    }

    // Positioned at the next unread byte.
    bool error(std::string message) {
        m_err = Error{std::move(message), m_i};
        return false;
    }
    // Positioned one past the next unread byte (the peeked byte, counted from 1).
    bool peek_error(std::string message) {
        m_err = Error{std::move(message), std::min(m_s.size(), m_i + 1)};
        return false;
    }
    bool custom(std::string message) {
        m_err = Error{std::move(message), std::nullopt};
        return false;
    }
    bool fix() {
        if (m_err && !m_err->at)
            m_err->at = m_i;
        return false;
    }

    std::optional<char> peek() const {
        if (m_i < m_s.size())
            return m_s[m_i];
        return std::nullopt;
    }
    void eat() { ++m_i; }
    std::optional<char> ws() {
        while (m_i < m_s.size()) {
            char c = m_s[m_i];
            if (c != ' ' && c != '\n' && c != '\t' && c != '\r')
                return c;
            ++m_i;
        }
        return std::nullopt;
    }

    bool enter() {
        if (--m_remaining_depth == 0)
            return peek_error("recursion limit exceeded");
        return true;
    }
    void leave() { ++m_remaining_depth; }

    bool ident(std::string_view rest) {
        for (char want : rest) {
            if (m_i >= m_s.size())
                return error("EOF while parsing a value");
            char got = m_s[m_i++];
            if (got != want)
                return error("expected ident");
        }
        return true;
    }

    // After the opening quote. Resolves escapes into `out`.
    bool string_body(std::string& out) {
        out.clear();
        for (;;) {
            if (m_i >= m_s.size())
                return error("EOF while parsing a string");
            unsigned char c = static_cast<unsigned char>(m_s[m_i]);
            if (c == '"') {
                ++m_i;
                return true;
            }
            if (c == '\\') {
                ++m_i;
                if (!escape(out))
                    return false;
                continue;
            }
            ++m_i;
            if (c < 0x20)
                return error("control character (\\u0000-\\u001F) found while parsing a string");
            out.push_back(static_cast<char>(c));
        }
    }

    bool hex4(std::uint32_t& value) {
        if (m_i + 4 > m_s.size()) {
            m_i = m_s.size();
            return error("EOF while parsing a string");
        }
        value = 0;
        for (int k = 0; k < 4; ++k) {
            char h = m_s[m_i++];
            std::uint32_t d;
            if (h >= '0' && h <= '9')
                d = static_cast<std::uint32_t>(h - '0');
            else if (h >= 'a' && h <= 'f')
                d = static_cast<std::uint32_t>(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F')
                d = static_cast<std::uint32_t>(h - 'A' + 10);
            else
                return error("invalid escape");
            value = value * 16 + d;
        }
        return true;
    }

    static void append_utf8(std::string& out, std::uint32_t cp) {
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }

    bool escape(std::string& out) {
        if (m_i >= m_s.size())
            return error("EOF while parsing a string");
        char c = m_s[m_i++];
        switch (c) {
        case '"': out.push_back('"'); return true;
        case '\\': out.push_back('\\'); return true;
        case '/': out.push_back('/'); return true;
        case 'b': out.push_back('\b'); return true;
        case 'f': out.push_back('\f'); return true;
        case 'n': out.push_back('\n'); return true;
        case 'r': out.push_back('\r'); return true;
        case 't': out.push_back('\t'); return true;
        case 'u': break;
        default: return error("invalid escape");
        }
        std::uint32_t cp = 0;
        if (!hex4(cp))
            return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF)
            return error("lone leading surrogate in hex escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (m_i + 2 > m_s.size() || m_s[m_i] != '\\' || m_s[m_i + 1] != 'u') {
                if (m_i < m_s.size())
                    ++m_i;
                return error("unexpected end of hex escape");
            }
            m_i += 2;
            std::uint32_t low = 0;
            if (!hex4(low))
                return false;
            if (low < 0xDC00 || low > 0xDFFF)
                return error("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, cp);
        return true;
    }

    static bool digit(char c) { return c >= '0' && c <= '9'; }

    // After a consumed '-' when negative. Integers beyond 64 bits become floats, as do
    // fractions and exponents; the float value is read with correct rounding.
    bool number(bool positive, Number& out) {
        std::size_t start = positive ? m_i : m_i - 1;
        if (m_i >= m_s.size())
            return error("EOF while parsing a value");
        char first = m_s[m_i++];
        std::uint64_t significand = 0;
        bool is_float = false;
        if (first == '0') {
            if (peek() && digit(*peek()))
                return peek_error("invalid number");
        } else if (digit(first)) {
            significand = static_cast<std::uint64_t>(first - '0');
            while (peek() && digit(*peek())) {
                auto d = static_cast<std::uint64_t>(*peek() - '0');
                if (!is_float && significand > (UINT64_MAX - d) / 10)
                    is_float = true;
                if (!is_float)
                    significand = significand * 10 + d;
                eat();
            }
        } else {
            return error("invalid number");
        }
        if (peek() == '.') {
            is_float = true;
            eat();
            std::size_t digits = 0;
            while (peek() && digit(*peek())) {
                eat();
                ++digits;
            }
            if (digits == 0) {
                if (peek())
                    return peek_error("invalid number");
                return peek_error("EOF while parsing a value");
            }
        }
        if (peek() == 'e' || peek() == 'E') {
            is_float = true;
            eat();
            if (peek() == '+' || peek() == '-')
                eat();
            if (m_i >= m_s.size())
                return error("EOF while parsing a value");
            char e = m_s[m_i++];
            if (!digit(e))
                return error("invalid number");
            while (peek() && digit(*peek()))
                eat();
        }
        if (is_float) {
            std::string text(m_s.substr(start, m_i - start));
            double v = std::strtod(text.c_str(), nullptr);
            if (std::isinf(v))
                return error("number out of range");
            out.kind = Number::F64;
            out.f = v;
            return true;
        }
        if (positive) {
            out.kind = Number::U64;
            out.u = significand;
            return true;
        }
        if (significand == 0) {
            // "-0" is zero, not a float.
            out.kind = Number::I64;
            out.i = 0;
            return true;
        }
        if (significand > (std::uint64_t{1} << 63)) {
            out.kind = Number::F64;
            out.f = -static_cast<double>(significand);
            return true;
        }
        out.kind = Number::I64;
        out.i = static_cast<std::int64_t>(0 - significand);
        return true;
    }

    // The "invalid type: <found>, expected <what>" error for the value at the cursor (white
    // space already skipped). Consumes scalars so the error points past them.
    bool invalid_type_here(std::string_view expected) {
        std::string found;
        char c = peek().value_or('\0');
        if (c == 'n') {
            eat();
            if (!ident("ull"))
                return false;
            found = "null";
        } else if (c == 't') {
            eat();
            if (!ident("rue"))
                return false;
            found = "boolean `true`";
        } else if (c == 'f') {
            eat();
            if (!ident("alse"))
                return false;
            found = "boolean `false`";
        } else if (c == '-' || digit(c)) {
            bool positive = c != '-';
            if (!positive)
                eat();
            Number n;
            if (!number(positive, n))
                return false;
            found = n.unexpected();
        } else if (c == '"') {
            eat();
            std::string s;
            if (!string_body(s))
                return false;
            found = "string " + debug_string(s);
        } else if (c == '[') {
            found = "sequence";
        } else if (c == '{') {
            found = "map";
        } else {
            return peek_error("expected value");
        }
        custom(fmt::format("invalid type: {}, expected {}", found, expected));
        return fix();
    }

    bool has_next_element(bool& first, bool& more) {
        auto c = ws();
        if (!c)
            return peek_error("EOF while parsing a list");
        if (*c == ']') {
            more = false;
            return true;
        }
        if (first) {
            first = false;
            more = true;
            return true;
        }
        if (*c == ',') {
            eat();
            auto n = ws();
            if (n == ']')
                return peek_error("trailing comma");
            if (!n)
                return peek_error("EOF while parsing a value");
            more = true;
            return true;
        }
        return peek_error("expected `,` or `]`");
    }

    bool end_seq() {
        auto c = ws();
        if (c == ']') {
            eat();
            return true;
        }
        if (c == ',') {
            eat();
            if (ws() == ']')
                return peek_error("trailing comma");
            return peek_error("trailing characters");
        }
        if (c)
            return peek_error("trailing characters");
        return peek_error("EOF while parsing a list");
    }

    bool end_map() {
        auto c = ws();
        if (c == '}') {
            eat();
            return true;
        }
        if (c == ',')
            return peek_error("trailing comma");
        if (c)
            return peek_error("trailing characters");
        return peek_error("EOF while parsing an object");
    }

    // The closing bracket is read even after a failed body, so a length or field error points
    // past the container.
    bool finish_after(bool body_ok, bool (Reader::*closer)()) {
        if (!body_ok) {
            if (m_err && !m_err->at) {
                auto saved = std::move(m_err);
                (this->*closer)();
                m_err = std::move(saved);
            }
            return fix();
        }
        return (this->*closer)();
    }

    bool colon() {
        auto c = ws();
        if (c == ':') {
            eat();
            return true;
        }
        if (c)
            return peek_error("expected `:`");
        return peek_error("EOF while parsing an object");
    }

    // The number at the cursor, its sign included; anything else is an invalid type, `expected` wanted.
    bool read_number(std::string_view expected, Number& n) {
        auto c = ws();
        if (!c)
            return peek_error("EOF while parsing a value");
        if (*c != '-' && !digit(*c))
            return invalid_type_here(expected);
        bool positive = *c != '-';
        if (!positive)
            eat();
        return number(positive, n);
    }

    bool read_u64(std::uint64_t& out) {
        Number n;
        if (!read_number("u64", n))
            return false;
        switch (n.kind) {
        case Number::U64: out = n.u; return true;
        case Number::I64:
            if (n.i >= 0) {
                out = static_cast<std::uint64_t>(n.i);
                return true;
            }
            custom(fmt::format("invalid value: {}, expected u64", n.unexpected()));
            return fix();
        case Number::F64:
            custom(fmt::format("invalid type: {}, expected u64", n.unexpected()));
            return fix();
        }
        return false;
    }

    bool read_i64(std::int64_t& out, std::int64_t lo, std::int64_t hi, std::string_view range_text) {
        Number n;
        if (!read_number("i64", n))
            return false;
        switch (n.kind) {
        case Number::U64:
            if (n.u > static_cast<std::uint64_t>(INT64_MAX)) {
                custom(fmt::format("invalid value: {}, expected i64", n.unexpected()));
                return fix();
            }
            out = static_cast<std::int64_t>(n.u);
            break;
        case Number::I64: out = n.i; break;
        case Number::F64:
            custom(fmt::format("invalid type: {}, expected i64", n.unexpected()));
            return fix();
        }
        if (out < lo || out > hi) {
            custom(fmt::format("invalid value: integer `{}`, expected {}", out, range_text));
            return fix();
        }
        return true;
    }

    bool read_coord(std::int64_t& out) {
        return read_i64(out, kMinCutCell, kMaxCutCell,
                        "a cell coordinate from -36028797018963968 to 36028797018963967");
    }
    bool read_radius(std::int64_t& out) {
        return read_i64(out, 0, kMaxCutRadius, "a radius of 0 to 256 cells");
    }

    bool read_cell(std::array<std::int64_t, 3>& cell) {
        auto c = ws();
        if (!c)
            return peek_error("EOF while parsing a value");
        if (*c != '[')
            return invalid_type_here("an array of length 3");
        if (!enter())
            return false;
        eat();
        bool first = true;
        bool ok = true;
        for (std::size_t k = 0; k < 3 && ok; ++k) {
            bool more = false;
            ok = has_next_element(first, more);
            if (ok && !more)
                ok = custom(fmt::format("invalid length {}, expected an array of length 3", k));
            if (ok)
                ok = read_coord(cell[k]);
        }
        leave();
        return finish_after(ok, &Reader::end_seq);
    }

    bool variant_name(std::string_view name, CutTarget& out) {
        if (name == "terrain") {
            out = CutTarget::Terrain;
            return true;
        }
        if (name == "body") {
            out = CutTarget::Body;
            return true;
        }
        custom(fmt::format("unknown variant `{}`, expected `terrain` or `body`", name));
        return fix();
    }

    bool read_target(CutTarget& out) {
        auto c = ws();
        if (!c)
            return peek_error("EOF while parsing a value");
        if (*c == '"') {
            eat();
            std::string word;
            if (!string_body(word))
                return false;
            return variant_name(word, out);
        }
        if (*c != '{')
            return peek_error("expected value");
        if (!enter())
            return false;
        eat();
        auto k = ws();
        if (!k)
            return peek_error("EOF while parsing a value");
        if (*k != '"')
            return invalid_type_here("variant identifier");
        eat();
        std::string word;
        if (!string_body(word) || !variant_name(word, out) || !colon())
            return false;
        auto v = ws();
        if (!v)
            return peek_error("EOF while parsing a value");
        if (*v != 'n')
            return invalid_type_here("unit");
        eat();
        if (!ident("ull"))
            return false;
        leave();
        auto end = ws();
        if (end == '}') {
            eat();
            return true;
        }
        if (end)
            return error("expected value");
        return error("EOF while parsing an object");
    }

    bool read_entity(std::optional<std::uint64_t>& out) {
        if (ws() == 'n') {
            eat();
            out.reset();
            return ident("ull");
        }
        std::uint64_t v = 0;
        if (!read_u64(v))
            return false;
        out = v;
        return true;
    }

    // Skips one value of any shape without recursion; unknown keys may hold anything.
    bool ignore_value() {
        std::vector<char> stack;
        std::optional<char> enclosing;
        for (;;) {
            auto c = ws();
            if (!c)
                return peek_error("EOF while parsing a value");
            std::optional<char> frame;
            switch (*c) {
            case 'n': eat(); if (!ident("ull")) return false; break;
            case 't': eat(); if (!ident("rue")) return false; break;
            case 'f': eat(); if (!ident("alse")) return false; break;
            case '"': {
                eat();
                std::string ignored;
                if (!string_body(ignored))
                    return false;
                break;
            }
            case '[':
            case '{':
                if (enclosing)
                    stack.push_back(*enclosing);
                enclosing.reset();
                eat();
                frame = *c;
                break;
            default:
                if (*c == '-' || digit(*c)) {
                    bool positive = *c != '-';
                    if (!positive)
                        eat();
                    Number n;
                    if (!number(positive, n))
                        return false;
                    break;
                }
                return peek_error("expected value");
            }
            bool accept_comma;
            char current;
            if (frame) {
                accept_comma = false;
                current = *frame;
            } else if (enclosing) {
                accept_comma = true;
                current = *enclosing;
                enclosing.reset();
            } else if (!stack.empty()) {
                accept_comma = true;
                current = stack.back();
                stack.pop_back();
            } else {
                return true;
            }
            for (;;) {
                auto n = ws();
                if (n == ',' && accept_comma) {
                    eat();
                    break;
                }
                bool closes = (n == ']' && current == '[') || (n == '}' && current == '{');
                if (!closes) {
                    if (!n)
                        return peek_error(current == '[' ? "EOF while parsing a list"
                                                         : "EOF while parsing an object");
                    if (accept_comma)
                        return peek_error(current == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
                    break;
                }
                eat();
                if (stack.empty())
                    return true;
                current = stack.back();
                stack.pop_back();
                accept_comma = true;
            }
            if (current == '{') {
                auto k = ws();
                if (!k)
                    return peek_error("EOF while parsing an object");
                if (*k != '"')
                    return peek_error("key must be a string");
                eat();
                std::string ignored;
                if (!string_body(ignored))
                    return false;
                if (!colon())
                    return false;
            }
            enclosing = current;
        }
    }

    bool entry_from_array(CutFileEntry& e) {
        bool first = true, more = false;
        auto need = [&](std::size_t index) {
            if (!has_next_element(first, more))
                return false;
            if (!more)
                return custom(fmt::format(
                    "invalid length {}, expected struct CutFileEntry with 5 elements", index));
            return true;
        };
        if (!need(0) || !read_u64(e.tick) || !need(1) || !read_cell(e.cell) || !need(2) ||
            !read_radius(e.radius))
            return false;
        if (!has_next_element(first, more))
            return false;
        if (more) {
            if (!read_target(e.target))
                return false;
            if (!has_next_element(first, more))
                return false;
            if (more && !read_entity(e.entity))
                return false;
        }
        return true;
    }

    bool entry_from_object(CutFileEntry& e) {
        bool first = true;
        std::array<bool, 5> seen{};
        static constexpr std::array<std::string_view, 5> kFields{"tick", "cell", "radius", "target", "entity"};
        std::string key;
        for (;;) {
            auto c = ws();
            if (!c)
                return peek_error("EOF while parsing an object");
            if (*c == '}')
                break;
            if (*c == ',' && !first) {
                eat();
                c = ws();
            } else if (first) {
                first = false;
            } else {
                return peek_error("expected `,` or `}`");
            }
            if (!c)
                return peek_error("EOF while parsing a value");
            if (*c == '}')
                return peek_error("trailing comma");
            if (*c != '"')
                return peek_error("key must be a string");
            eat();
            if (!string_body(key))
                return false;
            std::size_t field = kFields.size();
            for (std::size_t f = 0; f < kFields.size(); ++f)
                if (key == kFields[f])
                    field = f;
            if (field == kFields.size()) {
                if (!colon() || !ignore_value())
                    return false;
                continue;
            }
            if (seen[field])
                return custom(fmt::format("duplicate field `{}`", kFields[field]));
            seen[field] = true;
            if (!colon())
                return false;
            bool ok = false;
            switch (field) {
            case 0: ok = read_u64(e.tick); break;
            case 1: ok = read_cell(e.cell); break;
            case 2: ok = read_radius(e.radius); break;
            case 3: ok = read_target(e.target); break;
            case 4: ok = read_entity(e.entity); break;
            }
            if (!ok)
                return false;
        }
        for (std::size_t f = 0; f < 3; ++f)
            if (!seen[f])
                return custom(fmt::format("missing field `{}`", kFields[f]));
        return true;
    }

    bool read_entry(CutFileEntry& e) {
        auto c = ws();
        if (!c)
            return peek_error("EOF while parsing a value");
        if (*c == '[') {
            if (!enter())
                return false;
            eat();
            bool ok = entry_from_array(e);
            leave();
            return finish_after(ok, &Reader::end_seq);
        }
        if (*c == '{') {
            if (!enter())
                return false;
            eat();
            bool ok = entry_from_object(e);
            leave();
            return finish_after(ok, &Reader::end_map);
        }
        return invalid_type_here("struct CutFileEntry");
    }

    bool read_document(std::vector<CutFileEntry>& entries) {
        auto c = ws();
        if (!c)
            return peek_error("EOF while parsing a value");
        if (*c != '[')
            return invalid_type_here("a sequence");
        if (!enter())
            return false;
        eat();
        bool first = true;
        bool ok = true;
        for (;;) {
            bool more = false;
            ok = has_next_element(first, more);
            if (!ok || !more)
                break;
            CutFileEntry e;
            ok = read_entry(e);
            if (!ok)
                break;
            entries.push_back(e);
        }
        leave();
        return finish_after(ok, &Reader::end_seq);
    }
};

} // namespace

std::expected<std::vector<CutFileEntry>, std::string> parse_cuts_json(std::string_view text) {
    return Reader(text).document();
}

std::vector<CutSpec> cuts_file_entries_to_cuts(const std::vector<CutFileEntry>& entries) {
    std::vector<CutSpec> cuts;
    cuts.reserve(entries.size());
    for (const auto& e : entries)
        cuts.push_back(CutSpec{e.tick, e.cell, e.radius, e.target});
    return cuts;
}

std::expected<std::vector<CutSpec>, std::string> read_cuts_file(const std::filesystem::path& path) {
    auto bytes = brimlet::read_file_bounded(path, kCutsFileByteLimit);
    if (!bytes) {
        if (bytes.error().fault == brimlet::FileFault::TooLarge)
            return std::unexpected(fmt::format("file is larger than {} bytes", kCutsFileByteLimit));
        return std::unexpected(bytes.error().detail);
    }
    const std::string text(bytes->begin(), bytes->end());
    if (!quarn_core::is_valid_utf8(text))
        return std::unexpected(std::string("stream did not contain valid UTF-8"));
    auto entries = parse_cuts_json(text);
    if (!entries)
        return std::unexpected(entries.error());
    return cuts_file_entries_to_cuts(*entries);
}

std::vector<CutSpec> load_cuts_file(const std::filesystem::path& path) {
    auto cuts = read_cuts_file(path);
    if (cuts)
        return std::move(*cuts);
    std::string line = fmt::format("brimlet-client: --cuts-file {}: {}\n", path.string(), cuts.error());
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    return {};
}

} // namespace brimlet_client
