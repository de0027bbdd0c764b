/*
 * Holds the longer routines of the body encoding: error texts, the UTF-8 check, the writer's
 * varints and bulk copies, and the reader's varints, byte strings and text. Integers travel seven
 * bits per byte, lowest bits first, with the top bit set while more bytes follow. A writer without
 * an output buffer only advances its position, which measures a body without storing it. Trouble
 * on either side is recorded through fail, so a returned zero or empty value means nothing until
 * the reader's state is known.
 */
#include <quarn_protocol/encoding.hpp>

#include <emmintrin.h>

namespace quarn_protocol {

std::string_view to_string(DecodeError error) {
    switch (error) {
    case DecodeError::FeatureRefused:
        return "This is a feature that the encoding will never support";
    case DecodeError::FeatureNotYetSupported:
        return "This is a feature that the encoding does not support yet";
    case DecodeError::OutputBufferFull:
        return "The serialize buffer is full";
    case DecodeError::SequenceLengthUnknown:
        return "The length of a sequence must be known";
    case DecodeError::EndOfInput:
        return "Hit the end of buffer, expected more data";
    case DecodeError::BadVarint:
        return "Found a varint that did not terminate within its width";
    case DecodeError::BadBool:
        return "Found a bool that wasn't 0 or 1";
    case DecodeError::BadChar:
        return "Found an invalid unicode char";
    case DecodeError::BadUtf8:
        return "Tried to parse invalid utf-8";
    case DecodeError::BadOption:
        return "Found an Option discriminant that wasn't 0 or 1";
    case DecodeError::BadEnum:
        return "Found an enum discriminant that was larger than a u32";
    case DecodeError::BadEncoding:
        return "The original data was not well encoded";
    case DecodeError::BadChecksum:
        return "Bad CRC while deserializing";
    case DecodeError::EncodeFieldRule:
        return "A value broke a rule of its type while serializing";
    case DecodeError::InvalidValue:
        return "A value broke a rule of its type while deserializing";
    case DecodeError::TextCollection:
        return "Failed to collect a string while serializing";
    }
    // Reached only by a value that matches no case. Leaving out a default label lets the compiler
    // warn when an enumerator has no text.
    return "unknown body encoding error";
}

// Walks the bytes one sequence at a time, choosing the length from the lead byte. Empty input is
// valid.
bool is_valid_utf8(std::span<const std::uint8_t> bytes) {
    const std::uint8_t* p = bytes.data();
    const std::uint8_t* end = p + bytes.size();
    while (p != end) {
        // ASCII runs, eight bytes at a time.
        while (end - p >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p, 8);
            // A set top bit in any of the eight bytes means one is not ASCII, whatever the byte
            // order. The code below then moves on by single sequences until a whole word is ASCII
            // again.
            if (word & 0x8080808080808080ull)
                break;
            p += 8;
        }
        if (p == end)
            break;
        std::uint8_t b = *p;
        if (b < 0x80) {
            ++p;
            continue;
        }
        std::size_t left = static_cast<std::size_t>(end - p);
        // Does no bounds check of its own, so each use must come after the test of left in the
        // same condition.
        auto cont = [&](std::size_t i) { return (p[i] & 0xc0) == 0x80; };
        // Two-byte leads start at C2 because C0 and C1 could only spell ASCII values in overlong
        // form; those two, stray continuation bytes and anything from F5 up end in the final else.
        if (b >= 0xc2 && b <= 0xdf) {
            if (left < 2 || !cont(1))
                return false;
            p += 2;
        } else if (b >= 0xe0 && b <= 0xef) {
            if (left < 3 || !cont(1) || !cont(2))
                return false;
            // For example, E0 9F BF would spell U+07FF, which fits in two bytes.
            if (b == 0xe0 && p[1] < 0xa0)  // overlong
                return false;
            if (b == 0xed && p[1] > 0x9f)  // surrogates
                return false;
            p += 3;
        } else if (b >= 0xf0 && b <= 0xf4) {
            if (left < 4 || !cont(1) || !cont(2) || !cont(3))
                return false;
            if (b == 0xf0 && p[1] < 0x90)  // overlong
                return false;
            if (b == 0xf4 && p[1] > 0x8f)  // above U+10FFFF
                return false;
            p += 4;
        } else {
            return false;
        }
    }
    return true;
}

void BodyWriter::u128(quarn_core::u128 v) {
    if (m_out == nullptr) {
        // Must equal the number of bytes the loop below would write, or measured and written sizes
        // drift apart.
        m_pos += varint::size_u128(v);
        return;
    }
    while (v >= 0x80) {
        put_byte(static_cast<std::uint8_t>(v | 0x80));
        v >>= 7;
    }
    put_byte(static_cast<std::uint8_t>(v));
}

void BodyWriter::raw(std::span<const std::uint8_t> bytes) {
    if (m_out != nullptr) {
        // All or nothing: if the bytes do not fit, none are copied and the position stays.
        // Subtracting avoids the overflow that adding the size to m_pos could cause.
        if (m_cap - m_pos < bytes.size()) {
            fail(DecodeError::OutputBufferFull);
            return;
        }
        // An empty span may hold a null pointer, which memcpy must not be given even for zero
        // bytes.
        if (!bytes.empty())
            std::memcpy(m_out + m_pos, bytes.data(), bytes.size());
    }
    m_pos += bytes.size();
}

// Writes the values as varints with no count in front, so a reader has to learn the number some
// other way.
void BodyWriter::u16s(std::span<const std::uint16_t> values) {
    const std::uint16_t* v = values.data();
    const std::size_t n = values.size();
    // A value takes one byte, one more from 128 and one more again from 16384.
    const auto extra = [](std::uint16_t x) -> std::size_t { return (x >= 0x80 ? 1 : 0) + (x >= 0x4000 ? 1 : 0); };
    if (m_out == nullptr) {
        std::size_t bytes = n;
        for (std::size_t i = 0; i < n; ++i)
            bytes += extra(v[i]);
        m_pos += bytes;
        return;
    }
    // Short of room for the worst case the values go one by one, so a full buffer fails at the
    // same value and leaves the same bytes.
    if ((m_cap - m_pos) / 3 < n) {
        // With 100 bytes of room and 34 values, 100 / 3 gives 33, so this path is taken even if
        // the values would fit.
        for (std::size_t i = 0; i < n; ++i)
            put_varint(v[i]);
        return;
    }
    // From here on writes go unchecked, as the test above left three bytes for every value; m_pos
    // is only brought up to date at the end.
    std::uint8_t* p = m_out + m_pos;
    const auto put = [&p](std::uint16_t x) {
        while (x >= 0x80) {
            *p++ = static_cast<std::uint8_t>(x | 0x80);
            x = static_cast<std::uint16_t>(x >> 7);
        }
        *p++ = static_cast<std::uint8_t>(x);
    };
    const __m128i high = _mm_set1_epi16(static_cast<short>(0xff80));
    const __m128i zero = _mm_setzero_si128();
    std::size_t i = 0;
    while (i + 16 <= n) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + i + 8));
        const __m128i above = _mm_and_si128(_mm_or_si128(a, b), high);
        // All sixteen mask bits are set only if no value has a bit from 128 upwards. Such values
        // are their own one-byte varints, and the saturating pack keeps them unchanged and in
        // order.
        if (_mm_movemask_epi8(_mm_cmpeq_epi16(above, zero)) == 0xffff) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_packus_epi16(a, b));
            p += 16;
            i += 16;
            continue;
        }
        // One larger value sends just these sixteen through the scalar path; the next block is
        // tested afresh.
        for (const std::size_t end = i + 16; i < end; ++i)
            put(v[i]);
    }
    for (; i < n; ++i)
        put(v[i]);
    m_pos = static_cast<std::size_t>(p - m_out);
}

void BodyWriter::put_varint_slow(std::uint64_t v) {
    // For example, 300 goes out as AC 02: its low seven bits with the top bit set, then 300 >> 7 =
    // 2.
    while (v >= 0x80) {
        put_byte(static_cast<std::uint8_t>(v | 0x80));
        v >>= 7;
    }
    put_byte(static_cast<std::uint8_t>(v));
}

// The caller sets the width: with max_bytes 3 and last_max 3, FF FF 03 reads as 65535 and FF FF 04
// is a BadVarint. Since the last byte is not masked, last_max must stay below 0x80 to refuse a
// continuation bit there.
std::uint64_t BodyReader::get_varint_slow(unsigned max_bytes, std::uint8_t last_max) {
    std::uint64_t value = 0;
    for (unsigned i = 0; i < max_bytes; ++i) {
        if (m_cur == m_end) {
            fail(DecodeError::EndOfInput);
            return 0;
        }
        std::uint8_t b = *m_cur++;
        if (i + 1 == max_bytes) {
            // The last allowed byte carries the top bits only and must end the varint.
            if (b > last_max) {
                fail(DecodeError::BadVarint);
                return 0;
            }
            return value | (std::uint64_t{b} << (7 * i));
        }
        value |= std::uint64_t{b & 0x7fu} << (7 * i);
        if (b < 0x80)
            return value;
    }
    // Only reached when max_bytes is zero, because the last pass of the loop returns either way.
    fail(DecodeError::BadVarint);
    return 0;
}

quarn_core::u128 BodyReader::u128() {
    constexpr unsigned kMaxBytes = 19;
    quarn_core::u128 value = 0;
    for (unsigned i = 0; i < kMaxBytes; ++i) {
        if (m_cur == m_end) {
            fail(DecodeError::EndOfInput);
            return 0;
        }
        std::uint8_t b = *m_cur++;
        if (i + 1 == kMaxBytes) {
            // Eighteen bytes carry 126 bits, so the nineteenth may add only two.
            if (b > 0x03) {
                fail(DecodeError::BadVarint);
                return 0;
            }
            return value | (quarn_core::u128{b} << (7 * i));
        }
        value |= quarn_core::u128{b & 0x7fu} << (7 * i);
        if (b < 0x80)
            return value;
    }
    fail(DecodeError::BadVarint);
    return 0;
}

std::vector<std::uint8_t> BodyReader::byte_string() {
    std::vector<std::uint8_t> out;
    byte_string_into(out);
    return out;
}

void BodyReader::byte_string_into(std::vector<std::uint8_t>& out) {
    // Cleared before any read, so a failure leaves out empty and not holding old bytes.
    out.clear();
    std::uint64_t n = count();
    if (m_failed)
        return;
    // Checked before assign, so a length the input merely claims cannot cause a huge allocation or
    // a read past the end.
    if (n > remaining()) {
        fail(DecodeError::EndOfInput);
        return;
    }
    out.assign(m_cur, m_cur + n);
    m_cur += n;
}

std::string BodyReader::text() {
    std::uint64_t n = count();
    if (m_failed)
        return {};
    if (n > remaining()) {
        fail(DecodeError::EndOfInput);
        return {};
    }
    std::span<const std::uint8_t> bytes(m_cur, static_cast<std::size_t>(n));
    // Checked in place before the copy; on failure the cursor stays just after the length.
    if (!is_valid_utf8(bytes)) {
        fail(DecodeError::BadUtf8);
        return {};
    }
    std::string out(reinterpret_cast<const char*>(m_cur), static_cast<std::size_t>(n));
    m_cur += n;
    return out;
}

} // namespace quarn_protocol
