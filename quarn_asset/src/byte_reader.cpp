/*
 * Reads little-endian integers, byte views and UTF-8 text from a byte span, moving one position
 * forward through it. Lengths are checked before bytes are touched, and an integer read or take()
 * that lacks bytes fails with the position unmoved. Chunk parsers call check_count() before
 * reserving memory and finish() once the last field is read.
 */
#include <quarn_asset/byte_reader.hpp>

#include <quarn_core/utf8.hpp>

namespace quarn_asset {

namespace {
AssetError truncated() { return AssetError::rule("truncated payload"); }

template <typename T>
std::expected<T, AssetError> read_le(std::span<const std::uint8_t> bytes, std::size_t& pos, std::size_t n) {
    if (bytes.size() - pos < n) return std::unexpected(truncated());
    T value = 0;
    // The first byte is the least significant: bytes 34 12 give 0x34 | 0x12 << 8 = 0x1234.
    for (std::size_t k = 0; k < n; ++k) value |= T(bytes[pos + k]) << (8 * k);
    pos += n;
    return value;
}
} // namespace

std::expected<std::uint8_t, AssetError> ByteReader::read_u8() { return read_le<std::uint8_t>(m_bytes, m_pos, 1); }
std::expected<std::uint16_t, AssetError> ByteReader::read_u16() { return read_le<std::uint16_t>(m_bytes, m_pos, 2); }
std::expected<std::uint32_t, AssetError> ByteReader::read_u24() { return read_le<std::uint32_t>(m_bytes, m_pos, 3); }
std::expected<std::uint32_t, AssetError> ByteReader::read_u32() { return read_le<std::uint32_t>(m_bytes, m_pos, 4); }
std::expected<std::uint64_t, AssetError> ByteReader::read_u64() { return read_le<std::uint64_t>(m_bytes, m_pos, 8); }

std::expected<std::span<const std::uint8_t>, AssetError> ByteReader::take(std::size_t n) {
    if (remaining() < n) return std::unexpected(truncated());
    // The view borrows the underlying buffer, so it must not outlive those bytes.
    auto view = m_bytes.subspan(m_pos, n);
    m_pos += n;
    return view;
}

std::expected<std::string, AssetError> ByteReader::read_text(std::size_t n) {
    auto bytes = take(n);
    if (!bytes) return std::unexpected(bytes.error());
    if (quarn_core::check_utf8(*bytes)) return std::unexpected(AssetError::rule("invalid UTF-8"));
    return std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

std::expected<std::string, AssetError> ByteReader::read_text_u8() {
    auto n = read_u8();
    if (!n) return std::unexpected(n.error());
    return read_text(*n);
}

std::expected<std::string, AssetError> ByteReader::read_text_u16() {
    auto n = read_u16();
    if (!n) return std::unexpected(n.error());
    return read_text(*n);
}

// Rejects a count whose records would not fit even at their smallest, before the caller reserves
// room for them. With 10 bytes left and a minimum of 4, a count of 2 passes and 3 fails. Passing
// does not prove that longer records fit; the reads still check.
std::expected<void, AssetError> ByteReader::check_count(const char* label, std::uint64_t count,
                                                        std::uint64_t min_size) const {
    // Counts come from 16- and 32-bit fields and sizes are small, so the product cannot wrap.
    if (count * min_size > remaining())
        return std::unexpected(AssetError{AssetError::CountOverPayload{label}});
    return {};
}

std::expected<void, AssetError> ByteReader::finish() const {
    if (!at_end()) return std::unexpected(AssetError::rule("trailing bytes in chunk"));
    return {};
}

} // namespace quarn_asset
