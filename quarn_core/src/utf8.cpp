/*
 * Validates UTF-8 and converts damaged input to valid text. Both public functions walk the bytes
 * through step, which either moves the index past one well-formed sequence or returns a fault and
 * leaves the index alone. check_utf8 stops at the first fault, while utf8_lossy replaces each one
 * and carries on.
 */
#include <quarn_core/utf8.hpp>

#include <fmt/format.h>

namespace quarn_core {

std::string Utf8Fault::message() const {
    // No error length means the input ended in the middle of a sequence that was valid so far.
    if (error_len)
        return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error_len, valid_up_to);
    return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
}

namespace {

bool is_continuation(std::uint8_t b) { return (b & 0xC0) == 0x80; }

// Length of the well-formed sequence at `i`, or the fault there. The error length counts the
// bytes of the longest prefix that could still have begun a valid sequence.
std::optional<Utf8Fault> step(std::span<const std::uint8_t> s, std::size_t& i) {
    const std::size_t start = i;
    const std::uint8_t first = s[i];
    if (first < 0x80) {
        ++i;
        return std::nullopt;
    }
    auto fault = [&](std::optional<std::size_t> len) { return Utf8Fault{start, len}; };
    auto next = [&](std::size_t k) -> std::optional<std::uint8_t> {
        if (start + k >= s.size()) return std::nullopt;
        return s[start + k];
    };
    int width = 0;
    // C0 and C1 could only start overlong forms, F5 and above would pass U+10FFFF, and 80 to BF
    // cannot lead a sequence.
    if (first >= 0xC2 && first <= 0xDF) width = 2;
    else if (first >= 0xE0 && first <= 0xEF) width = 3;
    else if (first >= 0xF0 && first <= 0xF4) width = 4;
    else return fault(1);

    auto b1 = next(1);
    if (!b1) return fault(std::nullopt);
    bool second_ok = false;
    switch (width) {
    case 2: second_ok = is_continuation(*b1); break;
    case 3:
        // The narrower range after E0 rejects overlong forms, and the one after ED rejects
        // surrogates.
        second_ok = (first == 0xE0 && *b1 >= 0xA0 && *b1 <= 0xBF) ||
                    (first >= 0xE1 && first <= 0xEC && is_continuation(*b1)) ||
                    (first == 0xED && *b1 >= 0x80 && *b1 <= 0x9F) ||
                    (first >= 0xEE && is_continuation(*b1));
        break;
    default:
        // Likewise F0 excludes overlong forms and F4 excludes values above U+10FFFF.
        second_ok = (first == 0xF0 && *b1 >= 0x90 && *b1 <= 0xBF) ||
                    (first >= 0xF1 && first <= 0xF3 && is_continuation(*b1)) ||
                    (first == 0xF4 && *b1 >= 0x80 && *b1 <= 0x8F);
        break;
    }
    if (!second_ok) return fault(1);
    for (int k = 2; k < width; ++k) {
        auto b = next(static_cast<std::size_t>(k));
        if (!b) return fault(std::nullopt);
        // For E2 82 41 this fails at k = 2, so the fault covers two bytes and 41 is read afresh.
        if (!is_continuation(*b)) return fault(static_cast<std::size_t>(k));
    }
    i = start + static_cast<std::size_t>(width);
    return std::nullopt;
}

} // namespace

std::optional<Utf8Fault> check_utf8(std::span<const std::uint8_t> bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        // Fast path over ASCII, eight bytes at a time.
        while (i + 8 <= bytes.size()) {
            std::uint64_t word = 0;
            for (int k = 0; k < 8; ++k) word |= std::uint64_t(bytes[i + k]) << (8 * k);
            // A byte with its top bit set ends the fast path; step then handles one character
            // before it is tried again. Tails shorter than eight bytes also go through step.
            if (word & 0x8080808080808080ull) break;
            i += 8;
        }
        if (i >= bytes.size()) break;
        if (auto f = step(bytes, i)) return f;
    }
    return std::nullopt;
}

std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
    std::string out;
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::size_t start = i;
        if (auto f = step(bytes, i)) {
            out += "\xEF\xBF\xBD";
            // step did not move the index, so it is advanced here; a truncated tail becomes a
            // single U+FFFD and ends the loop.
            i = f->error_len ? start + *f->error_len : bytes.size();
        } else {
            out.append(reinterpret_cast<const char*>(bytes.data() + start), i - start);
        }
    }
    return out;
}

} // namespace quarn_core
