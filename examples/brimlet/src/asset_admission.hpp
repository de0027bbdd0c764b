#pragma once
// The manifest's admission check of a QNVX file: framing, budgets, codecs, the integrity digest and
// the feature masks, without decoding any chunk's contents beyond the start of META.

#include <cstdint>
#include <expected>
#include <span>

#include <brimlet/manifest_error.hpp>

namespace brimlet {

/// Errors: InvalidAssetHeader, MalformedAsset, UnpreservableAsset (naming `id`) and Utf8.
std::expected<void, ManifestError> admit_asset(AssetId id, std::span<const std::uint8_t> bytes);

} // namespace brimlet
