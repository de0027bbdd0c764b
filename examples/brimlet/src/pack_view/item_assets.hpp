#pragma once
// The voxel assets the build packs from content/models into the library.

#include <cstdint>
#include <span>
#include <string_view>

namespace brimlet::pack_view {

struct EmbeddedAsset {
    std::string_view name; ///< the asset's own name
    std::span<const std::uint8_t> bytes; ///< one QNVX container
};

/// Every packed item asset, in the order the build was given them.
std::span<const EmbeddedAsset> embedded_item_assets();
/// The six creatures' and the player's articulated assets, in the order the build was given them.
std::span<const EmbeddedAsset> embedded_body_assets();

} // namespace brimlet::pack_view
