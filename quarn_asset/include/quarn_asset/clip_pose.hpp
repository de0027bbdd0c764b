#pragma once
// Posing an asset's parts from one animation clip at one time.

#include <cstdint>
#include <expected>
#include <map>
#include <string_view>

#include <quarn_asset/asset.hpp>
#include <quarn_asset/asset_error.hpp>

namespace quarn_asset {

struct PartPose {
    Transform transform; ///< local to the parent part
    bool visible = true;
    friend bool operator==(const PartPose&, const PartPose&) = default;
};

/// One entry per part, ascending id. Validates the asset's parts and clips first. Errors: "animation
/// time must be finite", any validation fault, "clip <name> not found".
std::expected<std::map<std::uint32_t, PartPose>, AssetError>
sample_clip_pose(const Asset& asset, std::string_view clip_name, double time_ticks);

} // namespace quarn_asset
