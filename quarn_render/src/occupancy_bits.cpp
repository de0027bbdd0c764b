/*
 * Keeps one bit per grid cell, 32 cells to a word, in a CPU copy mirrored into an R32Uint texture.
 * A full write rebuilds the copy from the cell values and a change write edits single bits; both
 * then upload whole texture rows from the copy. Edits build on what the copy already holds, so a
 * grid with existing content needs the full write first.
 */
#include <quarn_render/occupancy_bits.hpp>

#include <algorithm>

#include <quarn_core/expect.hpp>

namespace quarn_render {

using namespace quarn_gpu;

namespace {

constexpr std::uint32_t kWordsPerRow = kOccupancyBitsWidth;

void upload_rows(Device& queue, const std::shared_ptr<Texture>& texture, std::span<const std::uint32_t> words,
                 std::uint32_t first_row, std::uint32_t rows) {
    const auto from = words.subspan(std::size_t{first_row} * kWordsPerRow, std::size_t{rows} * kWordsPerRow);
    queue.write_texture({texture, 0, 0, first_row}, std::as_bytes(from), kOccupancyBitsWidth, rows);
}

} // namespace

std::expected<OccupancyBits, AllocationError> OccupancyBits::create(Device& device) {
    auto made = device.try_create_texture({"quarn-sky-occupancy-bits", kOccupancyBitsWidth, kOccupancyBitsHeight, 1,
                                           TextureFormat::R32Uint, TextureUsage::TextureBinding | TextureUsage::CopyDst});
    if (!made)
        return std::unexpected(std::move(made.error()));
    OccupancyBits b;
    b.m_texture = std::move(*made);
    b.m_view = b.m_texture->create_view();
    b.m_words.assign(std::size_t{kOccupancyBitsWidth} * kOccupancyBitsHeight, 0);
    return b;
}

void OccupancyBits::write_all(Device& queue, std::span<const std::uint32_t> cells) {
    QUARN_EXPECT(cells.size() == kOccupancyCellCount, "the occupancy bits cover the whole grid");
    for (std::size_t w = 0; w < m_words.size(); ++w) {
        // Word w covers cells 32w to 32w + 31, the lowest cell in bit 0; a nonzero value of
        // whatever size sets the bit.
        const std::uint32_t* run = cells.data() + 32 * w;
        std::uint32_t bits = 0;
        for (std::uint32_t b = 0; b < 32; ++b)
            bits |= static_cast<std::uint32_t>(run[b] != 0) << b;
        m_words[w] = bits;
    }
    upload_rows(queue, m_texture, m_words, 0, kOccupancyBitsHeight);
}

void OccupancyBits::write_changes(Device& queue, std::span<const CellChange> changes) {
    if (changes.empty())
        return;
    // Inverted start values let the first change set both ends. Changes in rows 3 and 7 upload
    // rows 3 to 7, with the untouched rows between resent unchanged.
    std::uint32_t low = kOccupancyBitsHeight, high = 0;
    for (const CellChange& c : changes) {
        QUARN_EXPECT(c.index < kOccupancyCellCount, "a changed cell lies inside the grid");
        // Cell 70 is bit 6 of word 2, as 70 = 2 * 32 + 6.
        const std::uint32_t bit = 1u << (c.index % 32);
        std::uint32_t& word = m_words[c.index / 32];
        word = c.value != 0 ? word | bit : word & ~bit;
        // This matches the upload only while a texture row holds D * D cells, that is 32 times its
        // width.
        const std::uint32_t row = c.index / (kOccupancyDim * kOccupancyDim);
        low = std::min(low, row);
        high = std::max(high, row);
    }
    upload_rows(queue, m_texture, m_words, low, high - low + 1);
}

} // namespace quarn_render
