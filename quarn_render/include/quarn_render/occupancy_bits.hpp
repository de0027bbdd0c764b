#pragma once
// The occupancy grid one bit a cell, as the light passes walk it. A CPU device runs a texel fetch
// of all SIMD lanes as one gather, where a storage-buffer load with per-lane addresses runs lane
// by lane, and a bit a cell keeps the whole grid (256 KiB) in a core's cache.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include <quarn_gpu/device.hpp>
#include <quarn_render/occupancy_cache.hpp>

namespace quarn_render {

/// Texel (w + 4 y, z) of the R32Uint texture holds the cells x = 32 w .. 32 w + 31 of row (y, z),
/// bit b the cell at x = 32 w + b; a bit is set for every cell that is not air.
inline constexpr std::uint32_t kOccupancyBitsWidth = kOccupancyDim / 32 * kOccupancyDim;
inline constexpr std::uint32_t kOccupancyBitsHeight = kOccupancyDim;

class OccupancyBits {
public:
    /// "quarn-sky-occupancy-bits", all air. Errors: the device cannot back the texture.
    static std::expected<OccupancyBits, quarn_gpu::AllocationError> create(quarn_gpu::Device& device);

    /// Replaces the whole grid with `cells` (kOccupancyCellCount values).
    void write_all(quarn_gpu::Device& queue, std::span<const std::uint32_t> cells);
    /// Sets the changed cells and uploads the texture rows they touch.
    void write_changes(quarn_gpu::Device& queue, std::span<const CellChange> changes);

    const std::shared_ptr<quarn_gpu::TextureView>& view() const { return m_view; }
    /// The words as uploaded, texel (w + 4 y, z) at w + 4 (y + 128 z).
    std::span<const std::uint32_t> words() const { return m_words; }

private:
    std::shared_ptr<quarn_gpu::Texture> m_texture;
    std::shared_ptr<quarn_gpu::TextureView> m_view;
    std::vector<std::uint32_t> m_words;
};

} // namespace quarn_render
