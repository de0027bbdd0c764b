/*
 * Decodes the manifest's text notation into a ContentManifest, or into one fault with its line and
 * column. The entry point makes a Reader for a single call, which reads the outer record, the
 * asset map inside it, and then each asset's record and hash. Records share one field loop that
 * takes fields in any order, refuses duplicates, skips unknown ones and finally checks that none
 * is missing. The methods share a cursor, a nesting count and the stored fault. Values read after
 * a fault are placeholders, and the outermost call discards them by returning the fault.
 */
#include "manifest_text.hpp"

#include <cctype>
#include <initializer_list>
#include <optional>
#include <vector>

#include <fmt/format.h>

namespace brimlet {

namespace {

// A typed recursive-descent reader for the manifest's fixed shape (at most four levels), with an
// iterative skipper for values of unknown fields, whose nesting comes from the file.
//
// The first fault is kept and the cursor jumps to the end of the text, so every loop stops at
// once and the callers unwind without further checks of their own.
class Reader {
public:
    // The text is viewed, not copied, and identifier() returns views into it, so it must outlive
    // the reader and the collected field names.
    explicit Reader(std::string_view text) : m_text(text) {}

    std::expected<ContentManifest, ManifestTextError> manifest();

private:
    using Fields = std::vector<std::string_view>;

    bool ok() const { return !m_error; }

    void fail(std::string_view what) { fail_at(m_pos, what); }

    // Line and column count from 1, and a column is one code point: UTF-8 continuation bytes
    // (10xxxxxx) do not advance it. In "ab", newline, "é(", the parenthesis at byte 5 is reported
    // as 2:2, although é takes two bytes.
    void fail_at(std::size_t at, std::string_view what) {
        // Once the cursor has jumped to the end, callers still unwinding run into further faults
        // there; this keeps them from replacing the real one.
        if (!ok()) return;
        std::size_t line = 1, col = 1;
        for (std::size_t i = 0; i < at && i < m_text.size(); ++i) {
            if (m_text[i] == '\n') {
                ++line;
                col = 1;
            } else if ((static_cast<unsigned char>(m_text[i]) & 0xC0) != 0x80) {
                ++col;
            }
        }
        m_error = ManifestTextError{line, col, std::string(what)};
        m_pos = m_text.size();
    }

    bool at_end() const { return m_pos >= m_text.size(); }
    // Gives '\0' past the end, so lookahead needs no bounds check. A NUL byte in the text looks
    // the same, which is why at_end() is the test for the end.
    char peek(std::size_t ahead = 0) const { return m_pos + ahead < m_text.size() ? m_text[m_pos + ahead] : '\0'; }

    void skip_space() {
        while (!at_end()) {
            const char c = peek();
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
                ++m_pos;
            } else if (c == '/' && peek(1) == '/') {
                while (!at_end() && peek() != '\n') ++m_pos;
            } else if (c == '/' && peek(1) == '*') {
                // Block comments nest, so commenting out a region that has one stays balanced.
                const std::size_t start = m_pos;
                std::size_t level = 0;
                do {
                    if (at_end()) return fail_at(start, "unterminated block comment");
                    if (peek() == '/' && peek(1) == '*') {
                        ++level;
                        m_pos += 2;
                    } else if (peek() == '*' && peek(1) == '/') {
                        --level;
                        m_pos += 2;
                    } else {
                        ++m_pos;
                    }
                } while (level > 0);
            } else {
                break;
            }
        }
    }

    void expect(char c) {
        skip_space();
        if (at_end() || peek() != c) return fail(fmt::format("expected `{}`", c));
        ++m_pos;
    }

    // Returns false after a fault, since the cursor is then at the end. Callers must therefore not
    // read false as proof that another item follows.
    bool accept(char c) {
        skip_space();
        if (!at_end() && peek() == c) {
            ++m_pos;
            return true;
        }
        return false;
    }

    static bool ident_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
    static bool ident_char(char c) { return ident_start(c) || (c >= '0' && c <= '9'); }

    // A bare word, or a raw identifier r#word.
    std::string_view identifier() {
        skip_space();
        // The prefix is left out of the result, so r#id matches the field name id. An r without
        // "#" and a letter or underscore after it is the start of an ordinary word.
        if (peek() == 'r' && peek(1) == '#' && ident_start(peek(2))) m_pos += 2;
        const std::size_t start = m_pos;
        if (!ident_start(peek())) {
            fail("expected an identifier");
            return {};
        }
        while (!at_end() && ident_char(peek())) ++m_pos;
        return m_text.substr(start, m_pos - start);
    }

    // Typed records and skipped values share this count, so the limit holds for their combined
    // depth. A depth equal to the limit is still accepted.
    void enter() {
        if (++m_depth > kManifestNestingLimit) fail("exceeded the nesting limit of 128");
    }
    // A fault may leave the count unbalanced, because open_record() can return before enter()
    // while its caller still calls this. That has no effect, as reading is already over and later
    // faults are ignored.
    void leave() { --m_depth; }

    // An optional type name, then "(".
    void open_record(std::string_view type) {
        skip_space();
        if (ident_start(peek())) {
            // Kept before the word is read, so that a wrong type name is reported at its start and
            // not after it.
            const std::size_t at = m_pos;
            const auto name = identifier();
            if (name != type) return fail_at(at, fmt::format("expected `{}` but found `{}`", type, name));
        }
        expect('(');
        enter();
    }

    // After an item: "," continues (a closer may follow it), `close` ends. True at the end, and
    // after a fault.
    bool end_of_item(char close) {
        // After a comma, a closer ends the container, as in "(a: 1,)". Skipping space can itself
        // fault on an unterminated comment, and !ok() then ends the caller's loop too.
        if (accept(',')) return accept(close) || !ok();
        if (accept(close)) return true;
        fail(fmt::format("expected `,` or `{}`", close));
        return true;
    }

    // Reads decimal, 0x, 0o or 0b digits with an optional plus sign. Both faults point at the
    // start of the number and return 0, which is also a valid result, so only ok() tells them
    // apart.
    std::uint64_t unsigned_integer(std::uint64_t max) {
        skip_space();
        const std::size_t start = m_pos;
        if (peek() == '+') ++m_pos;
        unsigned base = 10;
        if (peek() == '0' && (peek(1) == 'x' || peek(1) == 'o' || peek(1) == 'b')) {
            base = peek(1) == 'x' ? 16 : peek(1) == 'o' ? 8 : 2;
            m_pos += 2;
        }
        std::uint64_t value = 0;
        bool any = false, overflow = false;
        while (!at_end()) {
            const char c = peek();
            // Underscores are taken only after the first digit: 1_000 is read as 1000, while _1
            // and 0x_1 are refused.
            if (c == '_' && any) {
                ++m_pos;
                continue;
            }
            unsigned digit;
            if (c >= '0' && c <= '9') digit = unsigned(c - '0');
            else if (c >= 'a' && c <= 'f') digit = unsigned(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') digit = unsigned(c - 'A' + 10);
            else break;
            if (digit >= base) break;
            // Tests before multiplying, so value never wraps. With base 10 and value
            // 1844674407370955161, a digit 5 gives exactly UINT64_MAX and passes, while a digit 6
            // lowers the bound to 1844674407370955160 and counts as overflow. The scan goes on, so
            // the whole number is consumed before the range fault.
            if (value > (UINT64_MAX - digit) / base) overflow = true;
            else value = value * base + digit;
            any = true;
            ++m_pos;
        }
        // A number must end cleanly: 1.5, 12a and 0b12 are refused here instead of being read as
        // 1, 12 and 1 with something left over.
        if (!any || peek() == '.' || ident_char(peek())) {
            fail_at(start, "expected an unsigned integer");
            return 0;
        }
        if (overflow || value > max) {
            fail_at(start, "integer out of range");
            return 0;
        }
        return value;
    }

    // Expects a valid code point; escape() rejects surrogates and values above 0x10FFFF first.
    // U+20AC takes the three-byte branch and becomes E2 82 AC.
    static void put_utf8(std::string& out, std::uint32_t cp) {
        if (cp < 0x80) {
            out += char(cp);
        } else if (cp < 0x800) {
            out += char(0xC0 | (cp >> 6));
            out += char(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += char(0xE0 | (cp >> 12));
            out += char(0x80 | ((cp >> 6) & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        } else {
            out += char(0xF0 | (cp >> 18));
            out += char(0x80 | ((cp >> 12) & 0x3F));
            out += char(0x80 | ((cp >> 6) & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        }
    }

    // Between `min` and `max` hex digits, then `stop` when given; nothing on a fault.
    std::optional<std::uint32_t> hex_digits(std::size_t min, std::size_t max, char stop) {
        std::uint32_t cp = 0;
        std::size_t n = 0;
        while (n < max && std::isxdigit(static_cast<unsigned char>(peek()))) {
            const char c = peek();
            // Setting bit 0x20 turns an upper-case letter into lower case, so F and f both give
            // 15. Callers ask for at most six digits, which fit in 32 bits.
            cp = cp * 16 + unsigned(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
            ++n;
            ++m_pos;
        }
        // A stop of 0 means there is no closing character to check or consume.
        if (n < min || (stop && peek() != stop)) return std::nullopt;
        if (stop) ++m_pos;
        return cp;
    }

    // One escape after its backslash; false on a fault.
    bool escape(std::string& out) {
        const std::size_t at = m_pos - 1;
        const char e = peek();
        // At the end of the text this steps one past it. The '\0' from peek() matches no case, so
        // the fault below sets the cursor back to the end.
        ++m_pos;
        switch (e) {
        case '"': out += '"'; return true;
        case '\'': out += '\''; return true;
        case '\\': out += '\\'; return true;
        case '/': out += '/'; return true;
        case 'n': out += '\n'; return true;
        case 'r': out += '\r'; return true;
        case 't': out += '\t'; return true;
        case 'b': out += '\b'; return true;
        case 'f': out += '\f'; return true;
        case '0': out += '\0'; return true;
        case 'x': {
            const auto v = hex_digits(2, 2, 0);
            // Two hex digits stand for one byte, and a byte above 0x7F on its own would not be
            // valid UTF-8.
            if (!v || *v > 0x7F) break;
            out += char(*v);
            return true;
        }
        case 'u': {
            std::optional<std::uint32_t> cp;
            if (peek() == '{') {
                ++m_pos;
                cp = hex_digits(1, 6, '}');
            } else {
                cp = hex_digits(4, 4, 0);
            }
            if (!cp || *cp > 0x10FFFF || (*cp >= 0xD800 && *cp <= 0xDFFF)) break;
            put_utf8(out, *cp);
            return true;
        }
        default: break;
        }
        fail_at(at, "invalid escape sequence");
        return false;
    }

    // A quoted string with backslash escapes, or a raw string r"..." / r#"..."#.
    std::string string_value() {
        skip_space();
        std::string out;
        if (peek() == 'r' && (peek(1) == '"' || peek(1) == '#')) {
            const std::size_t start = m_pos;
            ++m_pos;
            std::size_t hashes = 0;
            while (peek() == '#') {
                ++hashes;
                ++m_pos;
            }
            if (peek() != '"') {
                fail_at(start, "expected a string");
                return out;
            }
            ++m_pos;
            // The closer repeats the opening number of hashes, so r#"a"b"# yields a"b: the inner
            // quote has no hash after it. Backslashes in a raw string are kept as they are.
            const std::string close = "\"" + std::string(hashes, '#');
            const std::size_t end = m_text.find(close, m_pos);
            if (end == std::string_view::npos) {
                fail_at(start, "unterminated string");
                return out;
            }
            out.assign(m_text.substr(m_pos, end - m_pos));
            m_pos = end + close.size();
            return out;
        }
        if (peek() != '"') {
            fail("expected a string");
            return out;
        }
        const std::size_t start = m_pos;
        ++m_pos;
        while (true) {
            if (at_end()) {
                fail_at(start, "unterminated string");
                return out;
            }
            const char c = peek();
            ++m_pos;
            if (c == '"') return out;
            if (c != '\\') out += c;
            else if (!escape(out)) return out;
        }
    }

    void scalar() {
        const char c = peek();
        // r#word is a raw identifier, so r# opens a string only when no letter or underscore
        // follows.
        if (c == '"' || (c == 'r' && (peek(1) == '"' || (peek(1) == '#' && !ident_start(peek(2)))))) {
            string_value();
        } else if (c == '\'') {
            const std::size_t start = m_pos;
            ++m_pos;
            // Steps over the character itself, or over the backslash and the one after it, so the
            // quote in '\'' is not taken for the closing one. The loop below covers longer escapes
            // and multi-byte characters.
            m_pos += peek() == '\\' ? 2 : 1;
            while (!at_end() && peek() != '\'' && peek() != '\n') ++m_pos; // rest of a \u{...} escape
            if (peek() != '\'') return fail_at(start, "unterminated character");
            ++m_pos;
        } else if (ident_start(c)) {
            identifier();
        } else if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
            // Numbers are only delimited, not checked. A sign belongs to the number after e or E,
            // which makes 1.5e-3 a single token.
            ++m_pos;
            while (!at_end()) {
                const char d = peek();
                if (ident_char(d) || d == '.') ++m_pos;
                else if ((d == '+' || d == '-') && (m_text[m_pos - 1] == 'e' || m_text[m_pos - 1] == 'E')) ++m_pos;
                else break;
            }
        } else {
            fail("expected a value");
        }
    }

    // Skips one value of any form without recursion: records, tuples, lists, maps, strings,
    // characters, numbers and bare words.
    void skip_value() {
        // Closers still owed, innermost last; this stack takes the place of recursion. For {"a":
        // [1, (2)]} it grows to "}", "]", ")", and after the 2 the inner loop pops all three and
        // returns on the empty stack.
        std::vector<char> closers;
        while (ok()) {
            skip_space();
            const char c = peek();
            if (!closers.empty() && !at_end() && c == closers.back()) {
                ++m_pos; // an empty container, or a closer after a trailing comma
                closers.pop_back();
                leave();
            } else if (c == '(' || c == '[' || c == '{') {
                ++m_pos;
                enter();
                closers.push_back(c == '(' ? ')' : c == '[' ? ']' : '}');
                continue;
            } else if (at_end()) {
                return fail("unexpected end of input");
            } else {
                scalar();
                // A named record or a variant with contents: the word is followed by "(".
                skip_space();
                // The word alone does not complete the value. The next pass opens the parenthesis
                // as a container, so Foo(1) counts as one value.
                if (peek() == '(') continue;
            }
            // One value is complete: close what it completes, then expect a separator.
            while (ok()) {
                if (closers.empty()) return;
                skip_space();
                const char n = peek();
                // Commas and colons are treated alike, as the skipper only has to find where the
                // value ends, not check that maps and records are well formed.
                if (n == ',' || n == ':') {
                    ++m_pos;
                    break;
                }
                if (at_end() || n != closers.back()) return fail(fmt::format("expected `,` or `{}`", closers.back()));
                ++m_pos;
                closers.pop_back();
                leave();
            }
        }
    }

    // Accepts AssetId(7), (7) and (7,), but not a bare 7, because the parentheses are required.
    AssetId asset_id() {
        open_record("AssetId");
        const std::uint64_t v = unsigned_integer(UINT64_MAX);
        accept(',');
        expect(')');
        leave();
        return AssetId{v};
    }

    std::array<std::uint8_t, 32> hash_bytes() {
        std::array<std::uint8_t, 32> out{};
        skip_space();
        if (peek() != '(') {
            fail("expected `(` before the 32 hash bytes");
            return out;
        }
        ++m_pos;
        enter();
        std::size_t n = 0;
        while (ok()) {
            skip_space();
            if (peek() == ')') {
                if (n != 32) fail(fmt::format("expected 32 hash bytes, found {}", n));
                ++m_pos;
                break;
            }
            // Tested before the store below, so n never indexes past the array, however many bytes
            // the text lists.
            if (n == 32) {
                fail("expected `)` after 32 hash bytes");
                break;
            }
            out[n++] = static_cast<std::uint8_t>(unsigned_integer(255));
            skip_space();
            if (peek() == ',') ++m_pos;
            else if (peek() != ')') fail("expected `,` or `)`");
        }
        leave();
        return out;
    }

    // Records a known field; false (with the fault) when it was given before.
    bool first_time(Fields& seen, std::string_view name, std::size_t at) {
        for (auto s : seen) {
            if (s == name) {
                fail_at(at, fmt::format("duplicate field `{}`", name));
                return false;
            }
        }
        seen.push_back(name);
        return true;
    }

    // Reported at the record's closing parenthesis, just read.
    void require(const Fields& seen, std::initializer_list<std::string_view> order) {
        // Checks in the order of the declared list, so a record lacking both name and path reports
        // name, wherever its other fields stand.
        for (auto f : order) {
            bool found = false;
            for (auto s : seen) found = found || s == f;
            if (!found) return fail_at(m_pos - 1, fmt::format("missing field `{}`", f));
        }
    }

    // `Type(field: value, ...)`: each of `fields` read once by `read_field`, all of them required;
    // other fields are skipped.
    template <class ReadField>
    void record_fields(std::string_view type, std::initializer_list<std::string_view> fields, ReadField read_field) {
        open_record(type);
        Fields seen;
        if (!accept(')')) {
            while (ok()) {
                skip_space();
                const std::size_t at = m_pos;
                const auto field = identifier();
                expect(':');
                if (!ok()) break;
                bool known = false;
                for (auto f : fields) known = known || field == f;
                // Only known fields are tracked; an unknown field may appear more than once and is
                // skipped each time.
                if (known && !first_time(seen, field, at)) break;
                if (known)
                    read_field(field);
                else
                    skip_value();
                if (end_of_item(')')) break;
            }
        }
        // Runs only without a fault, since require() takes the character just before the cursor
        // for the closing parenthesis.
        if (ok()) require(seen, fields);
        leave();
    }

    AssetRecord record() {
        AssetRecord r;
        record_fields("AssetRecord", {"id", "name", "format", "path", "content_hash"}, [&](std::string_view field) {
            if (field == "id") {
                r.id = asset_id();
            } else if (field == "name") {
                r.name = string_value();
            } else if (field == "format") {
                skip_space();
                const std::size_t word_at = m_pos;
                const auto word = identifier();
                if (ok() && word != "Qnvox") fail_at(word_at, fmt::format("unknown variant `{}`, expected `Qnvox`", word));
                r.format = AssetFormat::Qnvox;
            } else if (field == "path") {
                // Name and path are stored as decoded, with no check on their content here.
                r.path = string_value();
            } else {
                // record_fields() passes on only the names listed above, so what remains is
                // content_hash. A name added to that list needs its own branch, or it would be
                // read as a hash.
                r.content_hash = hash_bytes();
            }
        });
        return r;
    }

    std::map<AssetId, AssetRecord> assets() {
        expect('{');
        enter();
        std::map<AssetId, AssetRecord> out;
        if (!accept('}')) {
            while (ok()) {
                const AssetId key = asset_id();
                expect(':');
                AssetRecord value = record();
                // Leaves before the insert, so a record cut short by a fault never enters the map.
                if (!ok()) break;
                out.insert_or_assign(key, std::move(value)); // a later entry replaces an earlier one
                if (end_of_item('}')) break;
            }
        }
        leave();
        return out;
    }

    std::string_view m_text;
    std::size_t m_pos = 0;
    std::size_t m_depth = 0;
    std::optional<ManifestTextError> m_error;
};

std::expected<ContentManifest, ManifestTextError> Reader::manifest() {
    ContentManifest m;
    // The two version fields are capped at UINT32_MAX while being read, so the casts lose nothing;
    // 4294967296 is an out of range fault.
    record_fields("ContentManifest", {"format_version", "game_content_version", "assets"}, [&](std::string_view field) {
        if (field == "format_version")
            m.format_version = static_cast<std::uint32_t>(unsigned_integer(UINT32_MAX));
        else if (field == "game_content_version")
            m.game_content_version = static_cast<std::uint32_t>(unsigned_integer(UINT32_MAX));
        else
            m.assets = assets();
    });
    skip_space();
    // Space and comments may follow the closing parenthesis, but nothing else may.
    if (ok() && !at_end()) fail("unexpected characters after the manifest");
    if (!ok()) return std::unexpected(std::move(*m_error));
    return m;
}

} // namespace

// Gives line, column and fault, for example "3:14: missing field `path`".
std::string ManifestTextError::message() const { return fmt::format("{}:{}: {}", line, column, fault); }

std::expected<ContentManifest, ManifestTextError> decode_manifest_text(std::string_view text) {
    return Reader(text).manifest();
}

} // namespace brimlet
