/*
 * A JSON reader that walks one cursor, m_i, over the text m_s and keeps a single error in m_err.
 * Methods return false once an error is recorded, and callers are expected to pass that straight
 * up. Syntax errors get their position at once, while errors about a value's meaning start without
 * one and receive it from fix or finish_after. Typed reads go through read_number, ignore_value
 * skips a value of any shape, and render turns the stored error into text with line and column.
 */
#include "json_reader.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

namespace brimlet_client {

namespace {

// Shortest round-trip digits; whole values keep ".0" and far magnitudes use an exponent
// ("100.0", "2.5", "1e20", "1.5e-7").
std::string format_float(double v) {
    // Zero is handled apart because it has no leading digit to scale, and its sign would otherwise
    // be easy to lose.
    if (v == 0.0)
        return std::signbit(v) ? "-0.0" : "0.0";
    char buf[64];
    // Scientific form gives the shortest digits that read back to the same double, in one fixed
    // layout that is then taken apart: sign, digits without the point, exponent.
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
    // k is the power of ten of the last digit and kk the place of the decimal point counted from
    // the first digit. For 2.5 the digits are "25" with exponent 0, so k is -1 and kk is 1: the
    // point goes after one digit.
    int k = exp10 - (length - 1);
    int kk = length + k;
    // A whole number of up to 16 digits: 100 has digits "1", k 2 and kk 3, so two zeros are added,
    // then ".0". 1e16 has kk 17 and goes to the exponent form.
    if (k >= 0 && kk <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(kk - length), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        out += digits.substr(0, static_cast<std::size_t>(kk));
        out.push_back('.');
        out += digits.substr(static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        // Small values get their leading zeros back: 0.00012 has digits "12" and kk -3, giving
        // "0." + "000" + "12". The smallest power of ten written this way is 0.00001; 1e-6 uses an
        // exponent.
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
    // Read as unsigned so that bytes from 0x80 up do not turn negative and pass for controls. They
    // are copied unchanged, which keeps UTF-8 text readable.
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

} // namespace

std::string JsonNumber::unexpected() const {
    // kind tells which of u, i and f holds the value; the others are not to be read.
    switch (kind) {
    case U64: return fmt::format("integer `{}`", u);
    case I64: return fmt::format("integer `{}`", i);
    case F64: return fmt::format("floating point `{}`", format_float(f));
    }
    return {};
}

std::string JsonReader::render() const {
    // Needs a recorded error, since m_err is dereferenced unchecked. One that still has no
    // position is placed at the cursor.
    std::size_t index = m_err->at.value_or(m_i);
    std::size_t start_of_line = 0;
    std::size_t line = 1;
    for (std::size_t k = 0; k < index; ++k) {
        if (m_s[k] == '\n') {
            ++line;
            start_of_line = k + 1;
        }
    }
    // Positions count the characters up to and including the one at fault, so the difference is
    // already a column starting at 1. In "[1 2]" the unexpected 2 is stored as 4 and shown as
    // column 4.
    return fmt::format("{} at line {} column {}", m_err->message, line, index - start_of_line);
}

bool JsonReader::error(std::string message) {
    // For a character that has already been consumed: the cursor stands just past it, which is the
    // position render expects.
    m_err = Error{std::move(message), m_i};
    return false;
}

bool JsonReader::peek_error(std::string message) {
    // For a character that was only looked at: one is added to match error. The clamp keeps the
    // position inside the text at end of input, which render relies on when it scans for newlines.
    m_err = Error{std::move(message), std::min(m_s.size(), m_i + 1)};
    return false;
}

bool JsonReader::custom(std::string message) {
    // Left without a position because the value is well formed but not acceptable; fix or
    // finish_after adds it later.
    m_err = Error{std::move(message), std::nullopt};
    return false;
}

bool JsonReader::fix() {
    // Fills in a missing position and leaves an existing one alone, so repeated calls on the way
    // out do no harm. Returns false so callers can write return fix().
    if (m_err && !m_err->at)
        m_err->at = m_i;
    return false;
}

std::optional<char> JsonReader::peek() const {
    if (m_i < m_s.size())
        return m_s[m_i];
    return std::nullopt;
}

std::optional<char> JsonReader::ws() {
    // Skips whitespace but not the character it returns, so the caller must still eat that one. An
    // empty result means end of input.
    while (m_i < m_s.size()) {
        char c = m_s[m_i];
        if (c != ' ' && c != '\n' && c != '\t' && c != '\r')
            return c;
        ++m_i;
    }
    return std::nullopt;
}

bool JsonReader::enter() {
    // The level that brings the budget to zero is refused, so a starting value of 3 admits two
    // levels.
    if (--m_remaining_depth == 0)
        return peek_error("recursion limit exceeded");
    return true;
}

// The caller has already eaten the first letter and passes the rest, such as "ull" for null. The
// mismatching letter is consumed, which puts the error on it.
bool JsonReader::ident(std::string_view rest) {
    for (char want : rest) {
        if (m_i >= m_s.size())
            return error("EOF while parsing a value");
        char got = m_s[m_i++];
        if (got != want)
            return error("expected ident");
    }
    return true;
}

bool JsonReader::string_body(std::string& out) {
    // Starts after the opening quote and consumes the closing one. On failure out may hold part of
    // the string.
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
        // Consumed before the control check so that the error position falls on the bad character.
        ++m_i;
        if (c < 0x20)
            return error("control character (\\u0000-\\u001F) found while parsing a string");
        out.push_back(static_cast<char>(c));
    }
}

bool JsonReader::hex4(std::uint32_t& value) {
    if (m_i + 4 > m_s.size()) {
        // With fewer than four characters left, the error is placed at the end of the text and not
        // at the escape.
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
        // Each digit shifts the earlier ones up by four bits: "00e9" runs 0, 0, 14, 233.
        value = value * 16 + d;
    }
    return true;
}

void JsonReader::append_utf8(std::string& out, std::uint32_t cp) {
    // The number of bytes depends on the code point's size. U+00E9 takes two: 0xC0 | 3 and 0x80 |
    // 0x29, which is C3 A9. escape rejects or combines surrogates first, so none arrive here.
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

bool JsonReader::escape(std::string& out) {
    // The backslash is already consumed; this reads the rest of the escape and appends its decoded
    // form to out.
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
        // Each half supplies ten bits above 0x10000. D83D and DE00 give 0x10000 + 0xF400 + 0x200,
        // which is 0x1F600.
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(out, cp);
    return true;
}

bool JsonReader::number(bool positive, JsonNumber& out) {
    // For a negative number the caller has eaten the minus sign. Stepping back one puts it into
    // the text handed to strtod below.
    std::size_t start = positive ? m_i : m_i - 1;
    if (m_i >= m_s.size())
        return error("EOF while parsing a value");
    char first = m_s[m_i++];
    std::uint64_t significand = 0;
    bool is_float = false;
    if (first == '0') {
        // A leading zero must stand alone, so "0" and "0.5" pass and "01" is refused.
        if (peek() && digit(*peek()))
            return peek_error("invalid number");
    } else if (digit(first)) {
        significand = static_cast<std::uint64_t>(first - '0');
        while (peek() && digit(*peek())) {
            auto d = static_cast<std::uint64_t>(*peek() - '0');
            // Tests for overflow before multiplying. With 1844674407370955161 read so far, a 5
            // still fits and gives the largest 64-bit value, while a 6 does not. From then on the
            // number is treated as a float, and its remaining digits are only consumed.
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
        // A point needs at least one digit after it, so "1." is an error.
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
        // The slice is copied because strtod needs a terminated string. Converting the original
        // text also recovers the digits that significand no longer tracked.
        std::string text(m_s.substr(start, m_i - start));
        double v = std::strtod(text.c_str(), nullptr);
        // Too large for a double, as with "1e400".
        if (std::isinf(v))
            return error("number out of range");
        out.kind = JsonNumber::F64;
        out.f = v;
        return true;
    }
    if (positive) {
        out.kind = JsonNumber::U64;
        out.u = significand;
        return true;
    }
    if (significand == 0) {
        // "-0" is zero, not a float.
        out.kind = JsonNumber::I64;
        out.i = 0;
        return true;
    }
    // The limit is 2^63 and not one less, because the lowest signed value has that magnitude.
    // Anything beyond it is kept as a float.
    if (significand > (std::uint64_t{1} << 63)) {
        out.kind = JsonNumber::F64;
        out.f = -static_cast<double>(significand);
        return true;
    }
    out.kind = JsonNumber::I64;
    // Negates in unsigned arithmetic, where wrapping is defined, so a magnitude of 2^63 becomes
    // the lowest int64 without signed overflow.
    out.i = static_cast<std::int64_t>(0 - significand);
    return true;
}

bool JsonReader::invalid_type_here(std::string_view expected) {
    std::string found;
    // Expects whitespace to be skipped already. End of input becomes a zero character, which
    // matches no branch and ends as "expected value".
    char c = peek().value_or('\0');
    if (c == 'n') {
        eat();
        // Scalars are read in full before the type error is made. A misspelt literal or broken
        // number thus reports its own syntax error, and a good one leaves the cursor behind it for
        // fix.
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
        JsonNumber n;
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
        // Arrays and objects are named from their opening bracket alone; nothing is consumed.
        found = "sequence";
    } else if (c == '{') {
        found = "map";
    } else {
        return peek_error("expected value");
    }
    custom(fmt::format("invalid type: {}, expected {}", found, expected));
    return fix();
}

bool JsonReader::has_next_element(bool& first, bool& more) {
    auto c = ws();
    if (!c)
        return peek_error("EOF while parsing a list");
    // The closing bracket is left for end_seq to consume. The caller sets first to true before the
    // loop, and more is meaningful only when the call returns true.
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
        // Checked after the comma so that "[1,]" gets its own message instead of failing inside
        // the element reader.
        if (n == ']')
            return peek_error("trailing comma");
        if (!n)
            return peek_error("EOF while parsing a value");
        more = true;
        return true;
    }
    return peek_error("expected `,` or `]`");
}

bool JsonReader::end_seq() {
    auto c = ws();
    if (c == ']') {
        eat();
        return true;
    }
    // Reached when the caller stops reading before the array ends. Looking past the comma tells a
    // dangling one from further elements.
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

bool JsonReader::end_map() {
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

bool JsonReader::finish_after(bool body_ok, bool (JsonReader::*closer)()) {
    if (!body_ok) {
        // An error without a position means the body parsed but was rejected. The closer still
        // runs to move the cursor past the bracket, and its own error is discarded by restoring
        // the saved one. A rejection after the 2 in "[1,2]" is thus reported at column 5. Syntax
        // errors skip this and keep their position.
        if (m_err && !m_err->at) {
            auto saved = std::move(m_err);
            (this->*closer)();
            m_err = std::move(saved);
        }
        return fix();
    }
    return (this->*closer)();
}

bool JsonReader::colon() {
    auto c = ws();
    if (c == ':') {
        eat();
        return true;
    }
    if (c)
        return peek_error("expected `:`");
    return peek_error("EOF while parsing an object");
}

bool JsonReader::read_number(std::string_view expected, JsonNumber& n) {
    auto c = ws();
    if (!c)
        return peek_error("EOF while parsing a value");
    // Something other than a number is reported with what was found, so the message can say string
    // or map instead of a bare syntax error.
    if (*c != '-' && !digit(*c))
        return invalid_type_here(expected);
    bool positive = *c != '-';
    if (!positive)
        eat();
    return number(positive, n);
}

bool JsonReader::read_u64(std::uint64_t& out) {
    JsonNumber n;
    if (!read_number("u64", n))
        return false;
    switch (n.kind) {
    case JsonNumber::U64: out = n.u; return true;
    case JsonNumber::I64:
        // Only "-0" comes through here, since number returns other negative integers below zero
        // and unsigned ones as U64.
        if (n.i >= 0) {
            out = static_cast<std::uint64_t>(n.i);
            return true;
        }
        custom(fmt::format("invalid value: {}, expected u64", n.unexpected()));
        return fix();
    // Covers text with a point or exponent, even 5.0, and also integers too large for 64 bits,
    // which number turns into floats.
    case JsonNumber::F64:
        custom(fmt::format("invalid type: {}, expected u64", n.unexpected()));
        return fix();
    }
    return false;
}

bool JsonReader::read_i64(std::int64_t& out, std::int64_t lo, std::int64_t hi, std::string_view range_text) {
    JsonNumber n;
    if (!read_number("i64", n))
        return false;
    switch (n.kind) {
    case JsonNumber::U64:
        // Must come before the cast, which would turn larger values negative.
        if (n.u > static_cast<std::uint64_t>(INT64_MAX)) {
            custom(fmt::format("invalid value: {}, expected i64", n.unexpected()));
            return fix();
        }
        out = static_cast<std::int64_t>(n.u);
        break;
    case JsonNumber::I64: out = n.i; break;
    case JsonNumber::F64:
        custom(fmt::format("invalid type: {}, expected i64", n.unexpected()));
        return fix();
    }
    // Both bounds are inclusive. range_text is only used in the message, so the caller has to keep
    // it in step with lo and hi. out is already written here and holds the refused value on
    // failure.
    if (out < lo || out > hi) {
        custom(fmt::format("invalid value: integer `{}`, expected {}", out, range_text));
        return fix();
    }
    return true;
}

bool JsonReader::ignore_value() {
    // Nesting is tracked here instead of by recursion, so deep input uses heap memory and not the
    // call stack. enclosing is the innermost open container and stack holds the ones around it,
    // each stored as its opening bracket. Each outer pass reads one scalar or opens one container,
    // then closes whatever ends there.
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
            // The present container moves to the stack while the new one is read, and frame marks
            // the new one as just opened.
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
                JsonNumber n;
                if (!number(positive, n))
                    return false;
                break;
            }
            return peek_error("expected value");
        }
        bool accept_comma;
        char current;
        if (frame) {
            // A comma is not allowed directly after an opening bracket, only after a finished
            // value.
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
            // A scalar outside any container is the whole value.
            return true;
        }
        // Closes as many containers as end here. In {"a":[1]} the 1 is followed by ], which brings
        // back { from the stack, and then } empties it and the skip is done.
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
                // Just after an opening bracket, any other character starts the first element or
                // key and is left for the code that follows.
                break;
            }
            eat();
            if (stack.empty())
                return true;
            current = stack.back();
            stack.pop_back();
            // The container just closed counts as a finished value in its parent, so a comma may
            // follow.
            accept_comma = true;
        }
        // An object needs its key and colon consumed before the next pass can read the value. This
        // also catches a comma before }, as the bracket is not a quote.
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
        // The container becomes the innermost one again, so the next value is judged as its
        // member.
        enclosing = current;
    }
}

} // namespace brimlet_client
