#pragma once
// The compact body encoding of wire records: no field names, tags or structure lengths; a value is
// its fields in declaration order, integers are LEB128 varints (signed ones zigzagged), floats raw
// little-endian, bools and option tags one byte 0/1, enum variants a u32 varint index, lists and
// texts a u64 varint count followed by their elements.
//
// How a record type plugs into the codec (every record and nested struct follows this shape):
//
//   struct ControlProbe {
//       static constexpr WireTag kTag = WireTag::ControlProbe;   // records only, not nested structs
//       std::uint64_t probe_id = 0;
//       bool reply = false;
//
//       // One function serves the exact size pass and the write: a BodyWriter either counts or
//       // writes, through the same calls, so the two cannot disagree.
//       void encode_body(BodyWriter& w) const { w.u64(probe_id); w.boolean(reply); }
//
//       // Reads in place from the body span. The reader keeps the first error and fails every
//       // later read, so fields can be read in a row and checked once through `finish`.
//       static std::expected<ControlProbe, DecodeError> decode_body(BodyReader& r) {
//           ControlProbe p;
//           p.probe_id = r.u64();
//           p.reply = r.boolean();
//           return r.finish(std::move(p));
//       }
//
//       // Only where the kind has rules: stops at the first broken rule.
//       std::expected<void, RecordValidationError> validate() const;
//
//       friend bool operator==(const ControlProbe&, const ControlProbe&) = default;
//   };
//
// Nested structs are written with `w.record(x)` / `x = r.record<T>()`, lists with
// `w.list(v)` / `r.list(v)` (or the forms taking a per-element lambda; `r.list_in_place` fills
// each element where it lies, for long lists of small structs), options with
// `w.option(o, fn)` / `r.option_tag()`. A kind on a hot path may also give
// `std::size_t body_size() const`, its exact size computed arithmetically (see wire.hpp). Rules a type imposes on its own value (non-zero ids, enum
// indices, ranges such as a brush radius) are decode errors (`DecodeError::InvalidValue` via
// `r.nonzero_u64()`, `r.variant(n)`, `r.fail(...)`) and, on the writing side,
// `DecodeError::EncodeFieldRule` via `w.nonzero_u64()` / `w.fail(...)`. Protocol limits on counts
// belong in `validate`, never in the decoder. `encode_record` / `decode_record` in wire.hpp add
// the header, the trailing-byte check, the validation and the channel cap.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <quarn_core/numeric.hpp>

static_assert(std::endian::native == std::endian::little, "raw fields are copied as little-endian");

namespace quarn_protocol {

/// Errors of the body encoding, in their fixed order (the value is the position).
enum class DecodeError : std::uint8_t {
    FeatureRefused = 0,
    FeatureNotYetSupported = 1,
    OutputBufferFull = 2,
    SequenceLengthUnknown = 3,
    EndOfInput = 4,
    BadVarint = 5,
    BadBool = 6,
    BadChar = 7,
    BadUtf8 = 8,
    BadOption = 9,
    BadEnum = 10,
    BadEncoding = 11,
    BadChecksum = 12,
    EncodeFieldRule = 13,  ///< a value broke a rule of its type while encoding
    InvalidValue = 14,     ///< a value broke a rule of its type while decoding
    TextCollection = 15,
};

inline constexpr std::size_t kDecodeErrorCount = 16;

/// The fixed display text of a body encoding error.
std::string_view to_string(DecodeError error);

/// Room reserved up front for the elements of one decoded list.
inline constexpr std::size_t kListReserveBytes = std::size_t{1} << 20;

/// Exact sizes of the encoded integer forms.
namespace varint {

constexpr std::size_t size_u64(std::uint64_t v) {
    // One byte per started group of 7 bits; 0 takes one byte.
    // ceil(bits / 7) without a division: exact for every width 1..64.
    return static_cast<std::size_t>((std::bit_width(v | 1) * 9 + 64) / 64);
}

constexpr std::size_t size_u128(quarn_core::u128 v) {
    std::size_t n = 1;
    while (v >= 0x80) {
        v >>= 7;
        ++n;
    }
    return n;
}

constexpr std::uint16_t zigzag16(std::int16_t n) {
    return static_cast<std::uint16_t>((static_cast<std::uint16_t>(n) << 1) ^ static_cast<std::uint16_t>(n >> 15));
}
constexpr std::uint32_t zigzag32(std::int32_t n) {
    return (static_cast<std::uint32_t>(n) << 1) ^ static_cast<std::uint32_t>(n >> 31);
}
constexpr std::uint64_t zigzag64(std::int64_t n) {
    return (static_cast<std::uint64_t>(n) << 1) ^ static_cast<std::uint64_t>(n >> 63);
}
constexpr std::int16_t unzigzag16(std::uint16_t u) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>((u >> 1) ^ (0u - (u & 1u))));
}
constexpr std::int32_t unzigzag32(std::uint32_t u) {
    return static_cast<std::int32_t>((u >> 1) ^ (0u - (u & 1u)));
}
constexpr std::int64_t unzigzag64(std::uint64_t u) {
    return static_cast<std::int64_t>((u >> 1) ^ (std::uint64_t{0} - (u & 1u)));
}

constexpr std::size_t size_i64(std::int64_t v) { return size_u64(zigzag64(v)); }

} // namespace varint

/// True when `bytes` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::span<const std::uint8_t> bytes);

/// Writes a body, or only counts its bytes (the exact size pass), through the same calls.
/// The first failure sticks; later calls do nothing.
class BodyWriter {
public:
    /// A writer that writes nothing and counts the bytes it would write.
    static BodyWriter size_pass() { return BodyWriter(); }

    /// A writer into `out`; writing past its end fails with OutputBufferFull.
    explicit BodyWriter(std::span<std::uint8_t> out) : m_out(out.data()), m_cap(out.size()) {}

    /// Bytes written (or counted) so far.
    std::size_t size() const { return m_pos; }
    bool ok() const { return !m_failed; }
    std::optional<DecodeError> error() const {
        return m_failed ? std::optional<DecodeError>(m_error) : std::nullopt;
    }
    /// Records a failure; the first one is kept.
    void fail(DecodeError error) {
        if (!m_failed) {
            m_failed = true;
            m_error = error;
        }
    }

    void u8(std::uint8_t v) { put_byte(v); }
    void boolean(bool v) { put_byte(v ? 1 : 0); }
    void u16(std::uint16_t v) { put_varint(v); }
    void u32(std::uint32_t v) { put_varint(v); }
    void u64(std::uint64_t v) { put_varint(v); }
    void u128(quarn_core::u128 v);
    void i16(std::int16_t v) { put_varint(varint::zigzag16(v)); }
    void i32(std::int32_t v) { put_varint(varint::zigzag32(v)); }
    void i64(std::int64_t v) { put_varint(varint::zigzag64(v)); }
    void f32(float v) {
        std::uint32_t bits;
        std::memcpy(&bits, &v, 4);
        put_le(bits, 4);
    }
    void f64(double v) {
        std::uint64_t bits;
        std::memcpy(&bits, &v, 8);
        put_le(bits, 8);
    }
    void f32x3(const std::array<float, 3>& v) { put_raw_array(v.data(), 12); }
    void f64x3(const std::array<double, 3>& v) { put_raw_array(v.data(), 24); }
    /// A non-zero identifier; 0 fails with EncodeFieldRule.
    void nonzero_u64(std::uint64_t v) {
        if (v == 0)
            fail(DecodeError::EncodeFieldRule);
        put_varint(v);
    }
    /// An enum variant index.
    void variant(std::uint32_t index) { put_varint(index); }
    /// A list or text length.
    void count(std::size_t n) { put_varint(static_cast<std::uint64_t>(n)); }
    /// Bytes back to back, no count (`[u8; N]`).
    void raw(std::span<const std::uint8_t> bytes);
    /// The values back to back, no count: the bytes of u16 for each in turn, with runs of values
    /// below 128 (one byte each) written sixteen at a time.
    void u16s(std::span<const std::uint16_t> values);
    /// A byte string: its length, then the bytes.
    void byte_string(std::span<const std::uint8_t> bytes) {
        count(bytes.size());
        raw(bytes);
    }
    /// A text: its byte length, then the bytes.
    void text(std::string_view s) {
        byte_string({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
    }
    /// A nested struct with an `encode_body` member.
    template <typename T>
    void record(const T& value) {
        value.encode_body(*this);
    }
    /// A list of structs with `encode_body`.
    template <typename T>
    void list(const std::vector<T>& items) {
        count(items.size());
        for (const T& item : items)
            item.encode_body(*this);
    }
    /// A list written element by element through `each(writer, element)`.
    template <typename T, typename F>
    void list(const std::vector<T>& items, F&& each) {
        count(items.size());
        for (const T& item : items)
            each(*this, item);
    }
    /// An option tag, then the value through `each(writer, value)` when present.
    template <typename T, typename F>
    void option(const std::optional<T>& value, F&& each) {
        boolean(value.has_value());
        if (value)
            each(*this, *value);
    }

private:
    BodyWriter() = default;

    void put_byte(std::uint8_t v) {
        if (m_out != nullptr) {
            if (m_pos >= m_cap) {
                fail(DecodeError::OutputBufferFull);
                return;
            }
            m_out[m_pos] = v;
        }
        ++m_pos;
    }
    void put_varint(std::uint64_t v) {
        if (m_out == nullptr) {
            m_pos += varint::size_u64(v);
            return;
        }
        if (m_cap - m_pos < 10) [[unlikely]] {
            put_varint_slow(v);
            return;
        }
        std::uint8_t* p = m_out + m_pos;
        while (v >= 0x80) {
            *p++ = static_cast<std::uint8_t>(v | 0x80);
            v >>= 7;
        }
        *p++ = static_cast<std::uint8_t>(v);
        m_pos = static_cast<std::size_t>(p - m_out);
    }
    void put_varint_slow(std::uint64_t v);
    // Floats back to back as their little-endian bit patterns.
    void put_raw_array(const void* data, std::size_t n) {
        if (m_out != nullptr) {
            if (m_cap - m_pos < n) [[unlikely]] {
                fail(DecodeError::OutputBufferFull);
                return;
            }
            std::memcpy(m_out + m_pos, data, n);
        }
        m_pos += n;
    }
    // Raw little-endian bytes; the hosts this runs on are little-endian.
    void put_le(std::uint64_t bits, std::size_t n) {
        if (m_out == nullptr) {
            m_pos += n;
            return;
        }
        if (m_cap - m_pos < n) [[unlikely]] {
            fail(DecodeError::OutputBufferFull);
            return;
        }
        std::memcpy(m_out + m_pos, &bits, n);
        m_pos += n;
    }

    std::uint8_t* m_out = nullptr;
    std::size_t m_cap = 0;
    std::size_t m_pos = 0;
    DecodeError m_error = DecodeError::FeatureRefused;
    bool m_failed = false;
};

namespace detail {

/// A varint of at most `MaxBytes` from `p`, which has that many bytes readable; the last allowed
/// byte must end it and be at most `LastMax`. Moves `p` past it; false when it breaks that rule.
template <unsigned MaxBytes, std::uint8_t LastMax>
[[gnu::always_inline]] inline bool read_varint_unchecked(const std::uint8_t*& p, std::uint64_t& value) {
    // Each byte is added whole and the continuation bit of the one before taken back out, which
    // spares masking every byte.
    std::uint64_t v = p[0];
    if (v < 0x80) {
        ++p;
        value = v;
        return true;
    }
#pragma GCC unroll 10
    for (unsigned i = 1; i + 1 < MaxBytes; ++i) {
        const std::uint64_t b = p[i];
        v += (b << (7 * i)) - (std::uint64_t{0x80} << (7 * (i - 1)));
        if (b < 0x80) {
            p += i + 1;
            value = v;
            return true;
        }
    }
    const std::uint64_t last = p[MaxBytes - 1];
    v += (last << (7 * (MaxBytes - 1))) - (std::uint64_t{0x80} << (7 * (MaxBytes - 2)));
    p += MaxBytes;
    value = v;
    return last <= LastMax;
}

} // namespace detail

/// Reads fixed-shape list elements where at least the most bytes one element can take remain, so
/// no read checks the end: the cursor lives in a register instead of a reader passed by reference.
/// Anything it does not take (a broken rule, a varint too long, a blob) only clears `ok`; the
/// caller then reads that element again through the checked BodyReader, which reports the exact
/// error. Every read takes at most its width, so an element stays within the bound even after a
/// failure.
class BoundedBodyReader {
public:
    explicit BoundedBodyReader(const std::uint8_t* cur) : m_cur(cur) {}

    bool ok() const { return m_ok; }
    const std::uint8_t* cursor() const { return m_cur; }
    void fail(DecodeError) { m_ok = false; }

    [[gnu::always_inline]] std::uint16_t u16() { return static_cast<std::uint16_t>(get_varint<3, 0x03>()); }
    [[gnu::always_inline]] std::uint32_t u32() { return static_cast<std::uint32_t>(get_varint<5, 0x0f>()); }
    [[gnu::always_inline]] std::uint64_t u64() { return get_varint<10, 0x01>(); }
    [[gnu::always_inline]] std::int64_t i64() { return varint::unzigzag64(u64()); }
    [[gnu::always_inline]] std::uint64_t nonzero_u64() {
        std::uint64_t v = u64();
        if (v == 0) [[unlikely]]
            m_ok = false;
        return v;
    }
    [[gnu::always_inline]] std::uint32_t variant(std::uint32_t variant_count) {
        std::uint32_t index = u32();
        if (index >= variant_count) [[unlikely]] {
            m_ok = false;
            return 0;
        }
        return index;
    }
    /// A blob may run past the bound: the checked reader takes the element.
    std::vector<std::uint8_t> byte_string() {
        m_ok = false;
        return {};
    }

private:
    template <unsigned MaxBytes, std::uint8_t LastMax>
    [[gnu::always_inline]] std::uint64_t get_varint() {
        std::uint64_t value;
        if (!detail::read_varint_unchecked<MaxBytes, LastMax>(m_cur, value)) [[unlikely]]
            m_ok = false;
        return value;
    }

    const std::uint8_t* m_cur;
    bool m_ok = true;
};

/// Reads a body in place from a byte span. The first failure sticks: it moves the cursor to the
/// end, so every later read fails at once and returns a zero value; the decoder then hands the
/// first error back through `finish`.
class BodyReader {
public:
    explicit BodyReader(std::span<const std::uint8_t> body)
        : m_cur(body.data()), m_end(body.data() + body.size()) {}

    /// Bytes not yet read.
    std::size_t remaining() const { return static_cast<std::size_t>(m_end - m_cur); }
    bool ok() const { return !m_failed; }
    std::optional<DecodeError> error() const {
        return m_failed ? std::optional<DecodeError>(m_error) : std::nullopt;
    }
    /// Records a failure (the first one is kept) and stops all further reading.
    void fail(DecodeError error) {
        if (!m_failed) {
            m_failed = true;
            m_error = error;
        }
        m_cur = m_end;
    }
    /// `value`, or the first error met while reading it.
    template <typename T>
    std::expected<T, DecodeError> finish(T&& value) {
        if (m_failed)
            return std::unexpected(m_error);
        return std::expected<T, DecodeError>(std::forward<T>(value));
    }

    std::uint8_t u8() {
        if (m_cur == m_end) [[unlikely]] {
            fail(DecodeError::EndOfInput);
            return 0;
        }
        return *m_cur++;
    }
    bool boolean() {
        std::uint8_t b = u8();
        if (b > 1) [[unlikely]] {
            fail(DecodeError::BadBool);
            return false;
        }
        return b == 1;
    }
    /// An option tag: false for none, true for some.
    bool option_tag() {
        std::uint8_t b = u8();
        if (b > 1) [[unlikely]] {
            fail(DecodeError::BadOption);
            return false;
        }
        return b == 1;
    }
    std::uint16_t u16() { return static_cast<std::uint16_t>(get_varint<3, 0x03>()); }
    std::uint32_t u32() { return static_cast<std::uint32_t>(get_varint<5, 0x0f>()); }
    std::uint64_t u64() { return get_varint<10, 0x01>(); }
    quarn_core::u128 u128();
    std::int16_t i16() { return varint::unzigzag16(u16()); }
    std::int32_t i32() { return varint::unzigzag32(u32()); }
    std::int64_t i64() { return varint::unzigzag64(u64()); }
    float f32() {
        std::uint32_t bits = static_cast<std::uint32_t>(get_le(4));
        float v;
        std::memcpy(&v, &bits, 4);
        return v;
    }
    double f64() {
        std::uint64_t bits = get_le(8);
        double v;
        std::memcpy(&v, &bits, 8);
        return v;
    }
    std::array<float, 3> f32x3() {
        std::array<float, 3> v{};
        get_raw_array(v.data(), 12);
        return v;
    }
    std::array<double, 3> f64x3() {
        std::array<double, 3> v{};
        get_raw_array(v.data(), 24);
        return v;
    }
    /// A non-zero identifier; 0 fails with InvalidValue.
    std::uint64_t nonzero_u64() {
        std::uint64_t v = u64();
        if (v == 0 && !m_failed) [[unlikely]]
            fail(DecodeError::InvalidValue);
        return v;
    }
    /// An enum variant index below `variant_count`; a larger one fails with InvalidValue.
    std::uint32_t variant(std::uint32_t variant_count) {
        std::uint32_t index = u32();
        if (index >= variant_count && !m_failed) [[unlikely]] {
            fail(DecodeError::InvalidValue);
            return 0;
        }
        return index;
    }
    /// A declared list or text length (not trusted: see `list`).
    std::uint64_t count() { return u64(); }
    /// The unread bytes, for bulk fast paths that read ahead and then `advance`.
    std::span<const std::uint8_t> unread() const { return {m_cur, remaining()}; }
    /// Skips `n` bytes already checked through `unread` (n <= remaining()).
    void advance(std::size_t n) { m_cur += n; }
    /// N bytes back to back (`[u8; N]`).
    template <std::size_t N>
    std::array<std::uint8_t, N> array() {
        std::array<std::uint8_t, N> out{};
        if (remaining() < N) [[unlikely]] {
            fail(DecodeError::EndOfInput);
            return out;
        }
        std::memcpy(out.data(), m_cur, N);
        m_cur += N;
        return out;
    }
    /// A byte string: its length, then the bytes (taken only once they are known to be there).
    std::vector<std::uint8_t> byte_string();
    /// `byte_string` into `out`, which keeps its capacity (left empty on a failure).
    void byte_string_into(std::vector<std::uint8_t>& out);
    /// A UTF-8 text.
    std::string text();
    /// A nested struct with a static `decode_body`.
    template <typename T>
    T record() {
        auto value = T::decode_body(*this);
        if (!value) [[unlikely]] {
            fail(value.error());
            return T{};
        }
        return std::move(*value);
    }
    /// Room to reserve for a declared count of elements of `element_size` bytes: nothing when
    /// fewer bytes remain than the count (every element takes at least one), else at most 1 MiB.
    std::size_t reserve_for(std::uint64_t declared, std::size_t element_size) const {
        if (declared > remaining())
            return 0;
        std::uint64_t most = kListReserveBytes / (element_size == 0 ? 1 : element_size);
        return static_cast<std::size_t>(declared < most ? declared : most);
    }
    /// A list of structs with `decode_body`, appended to `out` (which should be empty).
    template <typename T>
    void list(std::vector<T>& out) {
        list(out, [](BodyReader& r) { return r.record<T>(); });
    }
    /// A list read element by element through `each(reader) -> T`; stops at the first error and
    /// frees what was read.
    template <typename T, typename F>
    void list(std::vector<T>& out, F&& each) {
        std::uint64_t n = count();
        if (m_failed)
            return;
        out.reserve(reserve_for(n, sizeof(T)));
        for (std::uint64_t i = 0; i < n; ++i) {
            T item = each(*this);
            if (m_failed) [[unlikely]] {
                out.clear();
                out.shrink_to_fit();
                return;
            }
            out.push_back(std::move(item));
        }
    }

    /// A list whose elements are filled in place through `fill(reader, element&)`, for hot
    /// lists of small structs (no temporary per element).
    template <typename T, typename F>
    void list_in_place(std::vector<T>& out, F&& fill) {
        list_in_place(out, std::forward<F>(fill), kListReserveBytes / sizeof(T));
    }
    /// The same, reserving up to `most` elements at once where the caller's own limits bound the
    /// list beyond 1 MiB (a longer list would grow, moving every element, several times).
    template <typename T, typename F>
    void list_in_place(std::vector<T>& out, F&& fill, std::size_t most) {
        std::uint64_t n = count();
        if (m_failed)
            return;
        out.reserve(n > remaining() ? 0 : static_cast<std::size_t>(n < most ? n : most));
        for (std::uint64_t i = 0; i < n; ++i) {
            fill(*this, out.emplace_back());
            if (m_failed) [[unlikely]] {
                out.clear();
                out.shrink_to_fit();
                return;
            }
        }
    }

    /// As `list_in_place`, each element read through `fill(BoundedBodyReader&, element&)` while at
    /// least `element_bytes` (the most one element can take) remain, and through
    /// `fill(BodyReader&, element&)` for the tail and for any element the bounded read did not
    /// take, so the errors are the checked reader's.
    template <typename T, typename F>
    void list_in_place_bounded(std::vector<T>& out, F&& fill, std::size_t element_bytes) {
        std::uint64_t n = count();
        if (m_failed)
            return;
        constexpr std::size_t most = kListReserveBytes / sizeof(T);
        out.reserve(n > remaining() ? 0 : static_cast<std::size_t>(n < most ? n : most));
        const std::uint8_t* cur = m_cur;
        const std::uint8_t* const end = m_end;
        for (std::uint64_t i = 0; i < n; ++i) {
            T& item = out.emplace_back();
            if (static_cast<std::size_t>(end - cur) >= element_bytes) [[likely]] {
                BoundedBodyReader b(cur);
                fill(b, item);
                if (b.ok()) [[likely]] {
                    cur = b.cursor();
                    continue;
                }
                item = T{};
            }
            m_cur = cur;
            fill(*this, item);
            if (m_failed) [[unlikely]] {
                out.clear();
                out.shrink_to_fit();
                return;
            }
            cur = m_cur;
        }
        m_cur = cur;
    }

private:
    // A varint of at most `MaxBytes`, whose last allowed byte must end it and be at most
    // `LastMax`.
    template <unsigned MaxBytes, std::uint8_t LastMax>
    std::uint64_t get_varint() {
        if (remaining() < MaxBytes) [[unlikely]]
            return get_varint_slow(MaxBytes, LastMax);
        const std::uint8_t* p = m_cur;
        std::uint64_t value;
        if (!detail::read_varint_unchecked<MaxBytes, LastMax>(p, value)) [[unlikely]] {
            fail(DecodeError::BadVarint);
            return 0;
        }
        m_cur = p;
        return value;
    }
    std::uint64_t get_varint_slow(unsigned max_bytes, std::uint8_t last_max);
    void get_raw_array(void* out, std::size_t n) {
        if (remaining() < n) [[unlikely]] {
            fail(DecodeError::EndOfInput);
            return;
        }
        std::memcpy(out, m_cur, n);
        m_cur += n;
    }
    std::uint64_t get_le(std::size_t n) {
        if (remaining() < n) [[unlikely]] {
            fail(DecodeError::EndOfInput);
            return 0;
        }
        std::uint64_t bits = 0;
        std::memcpy(&bits, m_cur, n);
        m_cur += n;
        return bits;
    }

    const std::uint8_t* m_cur;
    const std::uint8_t* m_end;
    DecodeError m_error = DecodeError::FeatureRefused;
    bool m_failed = false;
};

} // namespace quarn_protocol
