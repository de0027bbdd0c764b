#include <brimlet/manifest_error.hpp>

#include <fmt/format.h>

namespace brimlet {

std::string AssetId::to_string() const { return fmt::format("AssetId({})", value); }

ManifestError ManifestError::with_detail(Kind kind, std::string detail) {
    ManifestError e(kind);
    e.m_detail = std::move(detail);
    return e;
}

ManifestError ManifestError::asset_io(AssetId id, std::string path, std::string detail) {
    ManifestError e(Kind::Io);
    e.m_id = id;
    e.m_asset_path = std::move(path);
    e.m_detail = std::move(detail);
    return e;
}

ManifestError ManifestError::with_id(Kind kind, AssetId id) {
    ManifestError e(kind);
    e.m_id = id;
    return e;
}

ManifestError ManifestError::unsupported_format_version(std::uint32_t version) {
    ManifestError e(Kind::UnsupportedFormatVersion);
    e.m_version = version;
    return e;
}

ManifestError ManifestError::key_mismatch(AssetId key, AssetId id) {
    ManifestError e(Kind::AssetKeyMismatch);
    e.m_key = key;
    e.m_id = id;
    return e;
}

ManifestError ManifestError::plain(Kind kind) { return ManifestError(kind); }

std::string ManifestError::message() const {
    const std::string id = m_id.to_string();
    switch (m_kind) {
    case Kind::Io:
        if (m_id.value != 0)
            return fmt::format("content manifest I/O failed: asset {} at {}: {}", id, m_asset_path, m_detail);
        return "content manifest I/O failed: " + m_detail;
    case Kind::Decode: return "content manifest decoding failed: " + m_detail;
    case Kind::Utf8: return "content manifest is not valid UTF-8: " + m_detail;
    case Kind::UnsupportedFormatVersion: return fmt::format("content manifest has unsupported format version {}", m_version);
    case Kind::ZeroGameContentVersion: return "game content version and asset IDs must be nonzero";
    case Kind::TooManyAssets: return "content manifest has too many assets";
    case Kind::AssetKeyMismatch: return fmt::format("asset map key {} does not match record ID {}", m_key.to_string(), id);
    case Kind::InvalidAssetRecord: return fmt::format("asset {} has an invalid name or path", id);
    case Kind::AssetPathEscapes: return "asset path escapes the manifest directory: " + m_detail;
    case Kind::AssetTooLarge: return fmt::format("asset {} is larger than the 268435456 byte limit", id);
    case Kind::InvalidAssetHeader: return fmt::format("asset {} has an invalid or unsupported QNVX header", id);
    case Kind::MalformedAsset: return fmt::format("asset {} has malformed QNVX chunks or integrity data", id);
    case Kind::UnpreservableAsset:
        return fmt::format("asset {} uses QNVX features this static runtime importer cannot preserve", id);
    case Kind::AssetDigestMismatch: return fmt::format("asset {} does not match its manifest BLAKE3 digest", id);
    case Kind::AssetAbsent: return fmt::format("asset {} is absent from the content manifest", id);
    case Kind::ManifestTooLarge: return "manifest is larger than the 16777216 byte limit";
    }
    return {};
}

} // namespace brimlet
