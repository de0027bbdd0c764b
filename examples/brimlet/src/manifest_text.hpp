#pragma once
// Reader of the manifest's named-record text notation.

#include <expected>
#include <string>
#include <string_view>

#include <brimlet/content_manifest.hpp>

namespace brimlet {

/// Decodes UTF-8 text into a manifest (not yet validated); the error is the first fault and where
/// it lies.
std::expected<ContentManifest, ManifestTextError> decode_manifest_text(std::string_view text);

} // namespace brimlet
