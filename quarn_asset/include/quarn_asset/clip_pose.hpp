#pragma once
// Posing an asset's parts from one animation clip at one time.

#include <cstdint>
#include <expected>
#include <map>
#include <string_view>
#include <vector>

#include <quarn_asset/asset.hpp>
#include <quarn_asset/asset_error.hpp>

namespace quarn_asset {

struct PartPose {
    Transform transform; ///< local to the parent part
    bool visible = true;
    friend bool operator==(const PartPose&, const PartPose&) = default;
};

/// One clip of an asset made ready to be posed at many times: the asset is validated once and each
/// channel's keys around a time are found by halving. The asset must outlive the sampler unchanged.
class ClipSampler {
public:
    /// Validates the asset's parts and clips and finds the clip. Errors: any validation fault,
    /// "clip <name> not found".
    static std::expected<ClipSampler, AssetError> create(const Asset& asset, std::string_view clip_name);

    ClipSampler(ClipSampler&&) noexcept;
    ClipSampler& operator=(ClipSampler&&) noexcept;
    ~ClipSampler();

    /// The pose `sample_clip_pose` gives for this clip at the time. Error: "animation time must be finite".
    std::expected<std::map<std::uint32_t, PartPose>, AssetError> pose(double time_ticks) const;

    /// A track's part, its rest transform and the indices of its keys per channel.
    struct TrackKeys;

private:
    ClipSampler(const Asset& asset, const Clip& clip);

    const Clip* m_clip;
    std::map<std::uint32_t, PartPose> m_rest; ///< every part at rest, visible
    std::vector<TrackKeys> m_tracks;
};

/// One entry per part, ascending id. Validates the asset's parts and clips first. Errors: "animation
/// time must be finite", any validation fault, "clip <name> not found".
std::expected<std::map<std::uint32_t, PartPose>, AssetError>
sample_clip_pose(const Asset& asset, std::string_view clip_name, double time_ticks);

} // namespace quarn_asset
