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
#include <string_view>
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

/// A check of the build that an asset failed; each has one fixed text.
enum class VisualCheck : std::uint8_t {
    PartCount,     ///< "part count is empty or exceeds 1024"
    CellSizeCode,  ///< "unsupported cell-size code"
    PartIds,       ///< "part IDs must be nonzero and unique"
    RestTransform, ///< "rest transform must have finite translation, a unit rotation, and unit scale"
    Root,          ///< "hierarchy must have the single part-1 root"
    TrackPart,     ///< "animation track references an unknown part"
    TrackKeys,     ///< "animation keys are unordered or outside clip duration"
    Cycle,         ///< "part hierarchy has a missing parent or cycle"
    UnknownParent, ///< "part hierarchy references an unknown parent"
    RunPart,       ///< "voxel run has zero length or references an unknown part"
    RunEndpoint,   ///< "voxel run endpoint exceeds i32"
    RunSlot,       ///< "voxel run references an unknown material or tint slot"
    AirRun,        ///< "voxel run maps to air"
};

/// A tinted run that cannot join a tint list.
enum class TintError : std::uint8_t {
    UnknownSlot,      ///< "voxel run references an unknown material or tint slot"
    UnmappedMaterial, ///< "unmapped material": the run's material key names no palette material
};

/// The texts above.
std::string_view message(VisualCheck check);
std::string_view message(TintError error);

/// A visual's failure to build: one of its own checks, or the asset reader's error.
struct AnimalVisualError {
    struct Invalid {
        VisualCheck check;
        friend bool operator==(const Invalid&, const Invalid&) = default;
    };
    /// A run's material key that names no palette material.
    struct UnmappedMaterial {
        std::string key;
        friend bool operator==(const UnmappedMaterial&, const UnmappedMaterial&) = default;
    };
    /// The runs expand past the cell budget in force.
    struct CellBudget {
        std::uint64_t budget = 0;
        friend bool operator==(const CellBudget&, const CellBudget&) = default;
    };
    /// The clips sample past kClipPoseBudget poses.
    struct PoseBudget {
        std::uint64_t budget = kClipPoseBudget;
        friend bool operator==(const PoseBudget&, const PoseBudget&) = default;
    };
    /// The player body's tinted runs; its unmapped material is named a player material.
    struct PlayerTints {
        TintError error;
        friend bool operator==(const PlayerTints&, const PlayerTints&) = default;
    };
    std::variant<Invalid, UnmappedMaterial, CellBudget, PoseBudget, PlayerTints, quarn_asset::AssetError> value;

    template <typename T>
    bool is() const {
        return std::holds_alternative<T>(value);
    }
    /// The check's text, "unmapped material key glass", "expanded asset has more than the
    /// 3-cell preview budget", "animation clips exceed the 262144-pose sampling budget",
    /// "unmapped player material", or the reader's message.
    std::string message() const;
    friend bool operator==(const AnimalVisualError&, const AnimalVisualError&) = default;
};

/// A pose that cannot be composed or placed.
enum class PoseError : std::uint8_t {
    EntryCount,      ///< "pose map must contain exactly one entry per part"
    MissingPart,     ///< "pose is missing a part"
    UnsoundSample,   ///< "sampled pose must have finite translation, a unit rotation, and unit scale"
    MissingParent,   ///< "pose hierarchy parent is missing"
    UnsoundComposed, ///< "composed transform is non-finite or non-unit"
    NonFiniteCell,   ///< "transformed cell center is non-finite"
};

/// The texts above.
std::string_view message(PoseError error);

class AnimalVisual {
public:
    /// Checks the asset and expands its runs into per-part cells. Errors, the first met in this
    /// order: Invalid PartCount, CellSizeCode, PartIds, RestTransform, Root, TrackPart,
    /// TrackKeys, Cycle, UnknownParent, then per run Invalid RunPart, RunEndpoint, RunSlot,
    /// UnmappedMaterial, Invalid AirRun, CellBudget (the budget is at most kCellBudget), and
    /// PoseBudget.
    static std::expected<AnimalVisual, AnimalVisualError> from_asset(quarn_asset::Asset asset,
                                                                      const MaterialNameMap& materials,
                                                                      std::uint64_t cell_budget);

    /// One composed part per part, hierarchy order, translations in metres from the pivot.
    /// Errors: EntryCount, MissingPart, UnsoundSample, MissingParent, UnsoundComposed.
    std::expected<std::vector<PartPose>, PoseError> compose_pose(const SampledPose& pose) const;
    /// The visible parts' cells placed by the pose; compose_pose's errors and NonFiniteCell.
    std::expected<std::vector<PosedCell>, PoseError> posed_cells(const SampledPose& pose) const;
    /// posed_cells into `out`, which is emptied first and keeps its storage; `out` holds no
    /// cells after an error.
    std::expected<void, PoseError> posed_cells_into(const SampledPose& pose, std::vector<PosedCell>& out) const;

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
