#pragma once
// A pull reader over a whole JSON document, the cuts file's syntax. Its error texts and their
// positions are fixed ("<message> at line L column C"), because harness scripts match on them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brimlet_client {

/// A number as read: non-negative integers as u64, negative ones as i64, anything else as f64.
struct JsonNumber {
    enum Kind { U64, I64, F64 } kind = U64;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0.0;

    /// "integer `5`", "floating point `2.5`": the value as a type error names it.
    std::string unexpected() const;
};

// Every read function returns false with the error set on the first problem; "custom" errors
// (type and length mismatches) take the position where the enclosing value ends.
class JsonReader {
public:
    explicit JsonReader(std::string_view text) : m_s(text) {}

    /// The error as "<message> at line L column C".
    std::string render() const;

    // Each sets the error and returns false.
    /// Positioned at the next unread byte.
    bool error(std::string message);
    /// Positioned one past the next unread byte (the peeked byte, counted from 1).
    bool peek_error(std::string message);
    /// Positioned where `fix` is next called: the end of the enclosing value.
    bool custom(std::string message);
    /// Gives a custom error its position.
    bool fix();

    std::optional<char> peek() const;
    void eat() { ++m_i; }
    /// Skips white space; the next byte, none at the end.
    std::optional<char> ws();
    /// Into a container, failing past the depth limit; `leave` on the way out.
    bool enter();
    void leave() { ++m_remaining_depth; }
    /// The rest of a literal (`null`, `true`, `false`) after its first byte.
    bool ident(std::string_view rest);
    /// After the opening quote. Resolves escapes into `out`.
    bool string_body(std::string& out);
    /// The "invalid type: <found>, expected <what>" error for the value at the cursor (white
    /// space already skipped). Consumes scalars so the error points past them.
    bool invalid_type_here(std::string_view expected);
    /// Before each element of a list: whether one follows (`more`).
    bool has_next_element(bool& first, bool& more);
    bool end_seq();
    bool end_map();
    /// The closing bracket is read even after a failed body, so a length or field error points
    /// past the container.
    bool finish_after(bool body_ok, bool (JsonReader::*closer)());
    bool colon();
    bool read_u64(std::uint64_t& out);
    /// An i64 within lo..=hi, `range_text` naming the range in the error.
    bool read_i64(std::int64_t& out, std::int64_t lo, std::int64_t hi, std::string_view range_text);
    /// Skips one value of any shape without recursion; unknown keys may hold anything.
    bool ignore_value();

private:
    bool hex4(std::uint32_t& value);
    static void append_utf8(std::string& out, std::uint32_t cp);
    bool escape(std::string& out);
    static bool digit(char c) { return c >= '0' && c <= '9'; }
    // After a consumed '-' when negative. Integers beyond 64 bits become floats, as do
    // fractions and exponents; the float value is read with correct rounding.
    bool number(bool positive, JsonNumber& out);
    // The number at the cursor, its sign included; anything else is an invalid type, `expected` wanted.
    bool read_number(std::string_view expected, JsonNumber& n);

    struct Error {
        std::string message;
        std::optional<std::size_t> at; // byte index; none until the position is fixed
    };

    static constexpr int kDepthLimit = 128;
    std::string_view m_s;
    std::size_t m_i = 0;
    int m_remaining_depth = kDepthLimit;
    std::optional<Error> m_err;
};

} // namespace brimlet_client
