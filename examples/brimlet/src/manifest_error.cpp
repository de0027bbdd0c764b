/*
 * Turns content manifest errors into readable text. An error holds one alternative of a variant,
 * and the message is made by visiting that variant with a set of overloads, one for each kind of
 * fault. Faults that concern a single asset print its ID through the ID's own formatter, so it
 * looks the same in those messages.
 */
#include <brimlet/manifest_error.hpp>

#include <fmt/format.h>

namespace brimlet {

// The value 7 prints as AssetId(7), a form the text reader's asset_id() also accepts, so an ID
// copied from a message can be pasted into a manifest.
std::string AssetId::to_string() const { return fmt::format("AssetId({})", value); }

namespace {

// std::visit needs a match for every alternative of the variant, so a new kind of error does not
// compile until it has an overload here.
struct ManifestErrorText {
    std::string operator()(const ManifestError::Io& e) const { return "content manifest I/O failed: " + e.detail; }
    std::string operator()(const ManifestError::AssetIo& e) const {
        return fmt::format("content manifest I/O failed: asset {} at {}: {}", e.id.to_string(), e.path, e.detail);
    }
    std::string operator()(const ManifestError::Decode& e) const {
        return "content manifest decoding failed: " + e.error.message();
    }
    std::string operator()(const ManifestError::Utf8& e) const {
        return "content manifest is not valid UTF-8: " + e.detail;
    }
    std::string operator()(const ManifestError::UnsupportedFormatVersion& e) const {
        return fmt::format("content manifest has unsupported format version {}", e.version);
    }
    // One text covers both zero cases and the payload goes unread, so the message cannot tell
    // which of the two occurred.
    std::string operator()(const ManifestError::ZeroGameContentVersion&) const {
        return "game content version and asset IDs must be nonzero";
    }
    std::string operator()(const ManifestError::TooManyAssets&) const { return "content manifest has too many assets"; }
    // The text reader stores the map key and the record's own ID without comparing them, so both
    // are printed here to show which side is off.
    std::string operator()(const ManifestError::AssetKeyMismatch& e) const {
        return fmt::format("asset map key {} does not match record ID {}", e.key.to_string(), e.id.to_string());
    }
    std::string operator()(const ManifestError::InvalidAssetRecord& e) const {
        return fmt::format("asset {} has an invalid name or path", e.id.to_string());
    }
    std::string operator()(const ManifestError::AssetPathEscapes& e) const {
        return "asset path escapes the manifest directory: " + e.path;
    }
    // The limit is spelled out in the string, 268435456 being 256 MiB, and does not follow a
    // change to the limit that is enforced.
    std::string operator()(const ManifestError::AssetTooLarge& e) const {
        return fmt::format("asset {} is larger than the 268435456 byte limit", e.id.to_string());
    }
    std::string operator()(const ManifestError::InvalidAssetHeader& e) const {
        return fmt::format("asset {} has an invalid or unsupported QNVX header", e.id.to_string());
    }
    std::string operator()(const ManifestError::MalformedAsset& e) const {
        return fmt::format("asset {} has malformed QNVX chunks or integrity data", e.id.to_string());
    }
    std::string operator()(const ManifestError::UnpreservableAsset& e) const {
        return fmt::format("asset {} uses QNVX features this static runtime importer cannot preserve",
                           e.id.to_string());
    }
    std::string operator()(const ManifestError::AssetDigestMismatch& e) const {
        return fmt::format("asset {} does not match its manifest BLAKE3 digest", e.id.to_string());
    }
    std::string operator()(const ManifestError::AssetAbsent& e) const {
        return fmt::format("asset {} is absent from the content manifest", e.id.to_string());
    }
    std::string operator()(const ManifestError::ManifestTooLarge&) const {
        return "manifest is larger than the 16777216 byte limit";
    }
};

} // namespace

std::string ManifestError::message() const { return std::visit(ManifestErrorText{}, value); }

} // namespace brimlet
