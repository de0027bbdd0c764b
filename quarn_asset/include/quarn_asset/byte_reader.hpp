#pragma once
// A little-endian cursor over one byte slice: the whole file for the header and chunk frames, one
// decoded payload for a chunk body.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include <quarn_asset/asset_error.hpp>

namespace quarn_asset {

class ByteReader {
public:
    explicit ByteReader(std::span<const std::uint8_t> bytes) : m_bytes(bytes) {}

    std::size_t position() const { return m_pos; }
    std::size_t remaining() const { return m_bytes.size() - m_pos; }
    bool at_end() const { return m_pos == m_bytes.size(); }

    /// Each read fails with "truncated payload" when too few bytes remain.
    std::expected<std::uint8_t, AssetError> read_u8();
    std::expected<std::uint16_t, AssetError> read_u16();
    std::expected<std::uint32_t, AssetError> read_u24();
    std::expected<std::uint32_t, AssetError> read_u32();
    std::expected<std::uint64_t, AssetError> read_u64();
    std::expected<std::span<const std::uint8_t>, AssetError> take(std::size_t n);
    /// Counted UTF-8 text; also fails with "invalid UTF-8".
    std::expected<std::string, AssetError> read_text_u8();
    std::expected<std::string, AssetError> read_text_u16();

    /// Fails with "<label> count exceeds remaining payload" unless count × min_size bytes remain.
    std::expected<void, AssetError> check_count(const char* label, std::uint64_t count,
                                                std::uint64_t min_size) const;
    /// Fails with "trailing bytes in chunk" unless the whole slice was read.
    std::expected<void, AssetError> finish() const;

private:
    std::expected<std::string, AssetError> read_text(std::size_t n);

    std::span<const std::uint8_t> m_bytes;
    std::size_t m_pos = 0;
};

} // namespace quarn_asset
