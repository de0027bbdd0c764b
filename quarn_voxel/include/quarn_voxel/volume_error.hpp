#pragma once
// Errors of brick access in a volume.

#include <cstdint>
#include <string>

#include <quarn_voxel/cell.hpp>

namespace quarn_voxel {

/// Errors of brick access.
struct VolumeError {
    enum class Kind : std::uint8_t { OutOfBounds, RevisionExhausted, BadCellIndex };
    Kind kind = Kind::OutOfBounds;
    /// OutOfBounds and RevisionExhausted.
    BrickCoord coord;
    /// BadCellIndex.
    std::uint32_t index = 0;

    static VolumeError out_of_bounds(BrickCoord coord) { return {Kind::OutOfBounds, coord, 0}; }
    static VolumeError revision_exhausted(BrickCoord coord) { return {Kind::RevisionExhausted, coord, 0}; }
    static VolumeError bad_cell_index(std::uint32_t index) { return {Kind::BadCellIndex, {}, index}; }

    /// "brick BrickCoord { x: 1, y: 2, z: 3 } is outside the volume bounds" and alike.
    std::string message() const;
    /// "OutOfBounds { coord: BrickCoord { ... } }", "BadCellIndex(N)", ...
    std::string debug() const;
    friend constexpr bool operator==(const VolumeError&, const VolumeError&) = default;
};

inline std::string to_string(const VolumeError& error) { return error.message(); }

} // namespace quarn_voxel

QUARN_VOXEL_TO_STRING_FORMATTER(quarn_voxel::VolumeError);
