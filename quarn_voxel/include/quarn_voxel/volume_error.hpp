#pragma once
// Errors of brick access in a volume.

#include <cstdint>
#include <string>
#include <variant>

#include <quarn_voxel/cell.hpp>

namespace quarn_voxel {

/// Errors of brick access.
struct VolumeError {
    struct OutOfBounds {
        BrickCoord coord;
        friend constexpr bool operator==(const OutOfBounds&, const OutOfBounds&) = default;
    };
    struct RevisionExhausted {
        BrickCoord coord;
        friend constexpr bool operator==(const RevisionExhausted&, const RevisionExhausted&) = default;
    };
    struct BadCellIndex {
        std::uint32_t index = 0;
        friend constexpr bool operator==(const BadCellIndex&, const BadCellIndex&) = default;
    };

    std::variant<OutOfBounds, RevisionExhausted, BadCellIndex> value;

    static VolumeError out_of_bounds(BrickCoord coord) { return {OutOfBounds{coord}}; }
    static VolumeError revision_exhausted(BrickCoord coord) { return {RevisionExhausted{coord}}; }
    static VolumeError bad_cell_index(std::uint32_t index) { return {BadCellIndex{index}}; }

    template <typename T>
    bool is() const {
        return std::holds_alternative<T>(value);
    }
    /// "brick BrickCoord { x: 1, y: 2, z: 3 } is outside the volume bounds" and alike.
    std::string message() const;
    /// "OutOfBounds { coord: BrickCoord { ... } }", "BadCellIndex(N)", ...
    std::string debug() const;
    friend constexpr bool operator==(const VolumeError&, const VolumeError&) = default;
};

inline std::string to_string(const VolumeError& error) { return error.message(); }

} // namespace quarn_voxel

QUARN_VOXEL_TO_STRING_FORMATTER(quarn_voxel::VolumeError);
