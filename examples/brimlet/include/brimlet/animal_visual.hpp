#pragma once
// The drawable form of an articulated voxel asset: its parts in hierarchy order with their cells
// expanded, checked once so that posing and drawing can trust them; poses composed down the part
// tree, the cells of a pose placed in model space, and every tick of every clip sampled ahead.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <quarn_asset/asset.hpp>
#include <quarn_asset/asset_error.hpp>
#include <quarn_asset/clip_pose.hpp>

namespace brimlet::animal_visual {

/// Palette material names (bytewise order) to their ids; an asset's material keys are its names.
using MaterialNameMap = std::map<std::string, std::uint16_t, std::less<>>;
/// A sampled pose as the clip sampler returns it: one frame per part id, translation in cells.
using SampledPose = std::map<std::uint32_t, quarn_asset::PartPose>;

/// The most cells one asset may expand to, whatever a caller asks for.
inline constexpr std::uint64_t kCellBudget = 250'000;
/// The most part poses the clips of one asset may sample to: each clip's frames (its ticks, at
/// least 1) times the part count, summed over the clips; 8 MiB of poses. The model packer holds
/// its descriptions to the same bound.
inline constexpr std::uint64_t kClipPoseBudget = 262'144;

/// One voxel cell of a part, in the asset's grid.
struct ExpandedCell {
    std::uint8_t tinted = 0;              ///< 1 when the run has a tint slot
    std::array<std::uint8_t, 3> tint{};   ///< sRGB; meaningless when not tinted
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t z = 0;
    std::uint16_t material = 0;      ///< palette material id
    std::uint16_t material_slot = 0; ///< 1-based into the asset's material keys
    std::uint16_t tint_slot = 0;     ///< 1-based into the asset's tints, 0 for none
    friend bool operator==(const ExpandedCell&, const ExpandedCell&) = default;
};

struct VisualPart {
    quarn_asset::Part part;
    std::vector<ExpandedCell> cells; ///< in run order
};

/// One composed part of a pose.
struct PartPose {
    std::array<float, 4> rotation{0.0f, 0.0f, 0.0f, 1.0f}; ///< unit quaternion x, y, z, w
    std::array<float, 3> translation{};                    ///< metres, relative to the pivot
    std::uint32_t visible = 1;
    friend bool operator==(const PartPose&, const PartPose&) = default;
};

/// One cell placed by a pose, in model space.
struct PosedCell {
    std::array<float, 4> rotation{0.0f, 0.0f, 0.0f, 1.0f}; ///< the part's rotation
    std::uint32_t part_id = 0;
    std::array<float, 3> centre{}; ///< metres
    std::array<float, 3> size{};   ///< the cell edge on every axis
    std::uint16_t material = 0;
    std::uint16_t material_slot = 0;
    std::uint16_t tint_slot = 0;
    std::uint8_t tinted = 0;
    std::array<std::uint8_t, 3> tint{};
};

/// One clip sampled at every tick.
struct ClipPoses {
    std::string name;
    std::uint64_t duration = 1;     ///< frames: the clip's ticks, at least 1
    std::vector<PartPose> frames;   ///< duration x part count, frame after frame, hierarchy order
    std::vector<std::uint8_t> valid; ///< per frame, 1 when it could be composed
};

/// A visual's failure to build: one of its own checks, or the asset reader's error.
struct AnimalVisualError {
    struct Invalid {
        std::string text;
    };
    std::variant<Invalid, quarn_asset::AssetError> value;

    static AnimalVisualError invalid(std::string text) { return {Invalid{std::move(text)}}; }
    /// The check's text, or the reader's message.
    std::string message() const;
};

class AnimalVisual {
public:
    /// Checks the asset and expands its runs into per-part cells. Errors (Invalid), the first
    /// met in this order: "part count is empty or exceeds 1024", "unsupported cell-size code",
    /// "part IDs must be nonzero and unique", "rest transform must have finite translation, a
    /// unit rotation, and unit scale", "hierarchy must have the single part-1 root", "animation
    /// track references an unknown part", "animation keys are unordered or outside clip
    /// duration", "part hierarchy has a missing parent or cycle", "part hierarchy references an
    /// unknown parent", then per run "voxel run has zero length or references an unknown part",
    /// "voxel run endpoint exceeds i32", "voxel run references an unknown material or tint
    /// slot", "unmapped material key {}", "voxel run maps to air", "expanded asset has more
    /// than the {}-cell preview budget" (the budget is at most kCellBudget), and "animation
    /// clips exceed the {}-pose sampling budget" (kClipPoseBudget).
    static std::expected<AnimalVisual, AnimalVisualError> from_asset(quarn_asset::Asset asset,
                                                                      const MaterialNameMap& materials,
                                                                      std::uint64_t cell_budget);

    /// One composed part per part, hierarchy order, translations in metres from the pivot.
    /// Errors: "pose map must contain exactly one entry per part", "pose is missing a part",
    /// "sampled pose must have finite translation, a unit rotation, and unit scale", "pose
    /// hierarchy parent is missing", "composed transform is non-finite or non-unit".
    std::expected<std::vector<PartPose>, std::string> compose_pose(const SampledPose& pose) const;
    /// The visible parts' cells placed by the pose; compose_pose's errors and "transformed cell
    /// center is non-finite".
    std::expected<std::vector<PosedCell>, std::string> posed_cells(const SampledPose& pose) const;
    /// posed_cells into `out`, which is emptied first and keeps its storage; `out` holds no
    /// cells after an error.
    std::expected<void, std::string> posed_cells_into(const SampledPose& pose, std::vector<PosedCell>& out) const;

    const quarn_asset::Asset& asset() const { return m_asset; }
    std::span<const VisualPart> parts() const { return m_parts; }
    std::uint64_t cell_count() const { return m_cell_count; }
    float cell_edge_m() const { return m_cell_edge_m; }
    const std::array<float, 3>& pivot_cells() const { return m_pivot_cells; }

private:
    AnimalVisual() = default;

    quarn_asset::Asset m_asset;
    std::vector<VisualPart> m_parts;
    std::vector<std::size_t> m_parent_index; ///< per part, its parent's index in m_parts; npos for the root
    std::uint64_t m_cell_count = 0;
    float m_cell_edge_m = 0.25f;
    std::array<float, 3> m_pivot_cells{};
};

/// Every tick of every clip, in asset order. A frame that cannot be sampled or composed holds
/// identity poses with visible 0 and valid 0. Raises `radius` to the largest |translation| +
/// part radius + `half_diagonal` over the visible parts of the valid frames (`part_radii` in
/// hierarchy order; parts beyond it count no radius).
std::vector<ClipPoses> sample_clip_frames(const AnimalVisual& visual, std::span<const float> part_radii,
                                          float half_diagonal, float& radius);

/// Rotates `v` by the unit quaternion `q`.
inline std::array<float, 3> rotate(const std::array<float, 4>& q, const std::array<float, 3>& v) {
    // v + 2w (u x v) + 2 u x (u x v), u the vector part.
    const float tx = 2.0f * (q[1] * v[2] - q[2] * v[1]);
    const float ty = 2.0f * (q[2] * v[0] - q[0] * v[2]);
    const float tz = 2.0f * (q[0] * v[1] - q[1] * v[0]);
    return {v[0] + q[3] * tx + (q[1] * tz - q[2] * ty), v[1] + q[3] * ty + (q[2] * tx - q[0] * tz),
            v[2] + q[3] * tz + (q[0] * ty - q[1] * tx)};
}

/// The quaternion product a x b.
inline std::array<float, 4> multiply(const std::array<float, 4>& a, const std::array<float, 4>& b) {
    return {a[3] * b[0] + a[0] * b[3] + a[1] * b[2] - a[2] * b[1],
            a[3] * b[1] - a[0] * b[2] + a[1] * b[3] + a[2] * b[0],
            a[3] * b[2] + a[0] * b[1] - a[1] * b[0] + a[2] * b[3],
            a[3] * b[3] - a[0] * b[0] - a[1] * b[1] - a[2] * b[2]};
}

/// `q` scaled to unit length.
std::array<float, 4> normalise(const std::array<float, 4>& q);

/// The rotation of a unit quaternion as a row-major 3 x 3 matrix: nine products per vector.
inline std::array<float, 9> rotation_matrix(const std::array<float, 4>& q) {
    const float x = q[0], y = q[1], z = q[2], w = q[3];
    return {1.0f - 2.0f * (y * y + z * z), 2.0f * (x * y - z * w),        2.0f * (x * z + y * w),
            2.0f * (x * y + z * w),        1.0f - 2.0f * (x * x + z * z), 2.0f * (y * z - x * w),
            2.0f * (x * z - y * w),        2.0f * (y * z + x * w),        1.0f - 2.0f * (x * x + y * y)};
}

} // namespace brimlet::animal_visual
