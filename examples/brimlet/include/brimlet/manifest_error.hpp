#pragma once
// The error of loading, checking and hashing the content manifest and of reading its assets.

#include <compare>
#include <cstdint>
#include <string>

namespace brimlet {

/// Identifier of one listed asset; shown as "AssetId(7)". Zero is never valid.
struct AssetId {
    std::uint64_t value = 0;
    friend auto operator<=>(const AssetId&, const AssetId&) = default;
    std::string to_string() const;
};

class ManifestError {
public:
    enum class Kind : std::uint8_t {
        Io,
        Decode,
        Utf8,
        UnsupportedFormatVersion,
        ZeroGameContentVersion,
        TooManyAssets,
        AssetKeyMismatch,
        InvalidAssetRecord,
        AssetPathEscapes,
        AssetTooLarge,
        InvalidAssetHeader,
        MalformedAsset,
        UnpreservableAsset,
        AssetDigestMismatch,
        AssetAbsent,
        ManifestTooLarge,
    };

    /// `detail` is the system's error text (Io), the reader's fault (Decode), the UTF-8 fault
    /// (Utf8) or the path as written (AssetPathEscapes).
    static ManifestError with_detail(Kind kind, std::string detail);
    /// Io while opening or reading a listed asset: the text names the asset and its path as
    /// written, then the system's text.
    static ManifestError asset_io(AssetId id, std::string path, std::string detail);
    static ManifestError with_id(Kind kind, AssetId id);
    static ManifestError unsupported_format_version(std::uint32_t version);
    static ManifestError key_mismatch(AssetId key, AssetId id);
    static ManifestError plain(Kind kind);

    Kind kind() const { return m_kind; }
    std::string message() const;

    friend bool operator==(const ManifestError&, const ManifestError&) = default;

private:
    explicit ManifestError(Kind kind) : m_kind(kind) {}

    Kind m_kind;
    std::string m_detail;
    std::string m_asset_path; ///< Io of a listed asset (m_id set): its path as written
    std::uint32_t m_version = 0;
    AssetId m_id;
    AssetId m_key;
};

} // namespace brimlet
