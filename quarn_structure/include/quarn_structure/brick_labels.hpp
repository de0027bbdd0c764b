#pragma once
// The connected components of the solid cells of one brick (6-neighbourhood), with per-component
// summaries and per-face bitmaps of solid cells, so that neighbouring bricks can be joined later
// without reading their cells again.
//
// A labelling is immutable once built and shared by handle between the labelling cache and the
// structure indices.

#include <array>
#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

#include <quarn_voxel/brick.hpp>
#include <quarn_voxel/cell.hpp>

namespace quarn_structure {

using quarn_voxel::BrickLocalCell;

/// Brick faces in their fixed order: -x, +x, -y, +y, -z, +z.
enum class Face : std::uint8_t { NegX = 0, PosX = 1, NegY = 2, PosY = 3, NegZ = 4, PosZ = 5 };
inline constexpr std::size_t kFaceCount = 6;

/// One component of a brick; component k carries label k + 1.
struct BrickComponent {
    std::uint32_t cells = 0;
    /// Bit y set when the component has a cell at local y.
    std::uint32_t layers = 0;
    /// 1 when the component has a cell on that face (face order above).
    std::array<std::uint8_t, kFaceCount> faces{};

    friend bool operator==(const BrickComponent&, const BrickComponent&) = default;
};

/// Solid cells on each face, 32 rows of one word per face:
///   -x, +x: row z, bit y;   -y, +y: row z, bit x;   -z, +z: row y, bit x.
using FaceBits = std::array<std::array<std::uint32_t, 32>, kFaceCount>;

struct BrickLabels {
    enum class Kind : std::uint8_t { NoSolid, AllSolid, OneComponent, ManyComponents };

    struct NoSolid {
        friend bool operator==(const NoSolid&, const NoSolid&) = default;
    };
    struct AllSolid {
        friend bool operator==(const AllSolid&, const AllSolid&) = default;
    };
    /// 512 words; bit (i mod 64) of word i / 64 is set when cell i is solid.
    struct OneComponent {
        std::vector<std::uint64_t> solid;
        friend bool operator==(const OneComponent&, const OneComponent&) = default;
    };
    /// 32768 labels in linear cell order.
    struct ManyComponents {
        std::vector<std::uint16_t> labels;
        friend bool operator==(const ManyComponents&, const ManyComponents&) = default;
    };

    std::variant<NoSolid, AllSolid, OneComponent, ManyComponents> storage;
    /// In label order.
    std::vector<BrickComponent> components;
    FaceBits face_bits{};
    std::uint16_t component_count = 0;

    Kind kind() const { return static_cast<Kind>(storage.index()); }
    /// 0 for air, else the cell's component label. `index` is a linear cell index 0..32767.
    std::uint16_t label_at(std::uint32_t index) const;
    /// The local cells with that label in ascending cell index; empty for 0 and for labels above
    /// `component_count`.
    std::vector<BrickLocalCell> component_cells(std::uint16_t label) const;

    friend bool operator==(const BrickLabels&, const BrickLabels&) = default;
};

using SharedBrickLabels = std::shared_ptr<const BrickLabels>;

/// Labels one brick. Components are numbered in the order of their lowest cell index.
BrickLabels label_brick(const quarn_voxel::Brick& brick);

} // namespace quarn_structure
