#pragma once
// Strict UTF-8 (no overlong forms, surrogates or values past U+10FFFF): validation that reports
// where and how a byte sequence breaks, as file readers need for their messages, and lossy
// decoding for texts a peer sends.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quarn_core {

/// Where validation stopped: `valid_up_to` bytes are good; `error_len` is the length of the
/// invalid sequence there, or empty when the input ends inside a sequence.
struct Utf8Fault {
    std::size_t valid_up_to = 0;
    std::optional<std::size_t> error_len;

    /// "invalid utf-8 sequence of N bytes from index I" or "incomplete utf-8 byte sequence from
    /// index I".
    std::string message() const;
};

/// Empty when `bytes` is valid UTF-8.
std::optional<Utf8Fault> check_utf8(std::span<const std::uint8_t> bytes);
inline std::optional<Utf8Fault> check_utf8(std::string_view text) {
    return check_utf8(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

inline bool is_valid_utf8(std::string_view text) { return !check_utf8(text).has_value(); }

/// The bytes as text, each maximal invalid subsequence replaced by U+FFFD.
std::string utf8_lossy(std::span<const std::uint8_t> bytes);

} // namespace quarn_core
