#pragma once
// The error of loading, checking and hashing the content manifest and of reading its assets.

#include <compare>
#include <cstdint>
#include <string>
#include <variant>

namespace brimlet {

/// Identifier of one listed asset; shown as "AssetId(7)". Zero is never valid.
struct AssetId {
    std::uint64_t value = 0;
    friend auto operator<=>(const AssetId&, const AssetId&) = default;
    std::string to_string() const;
};

/// A fault of the manifest's text notation where it lies, 1-based: "<line>:<column>: <fault>".
/// Columns count code points.
struct ManifestTextError {
    std::uint64_t line = 1;
    std::uint64_t column = 1;
    std::string fault; ///< the reader's own words, naming the field or token at fault
    std::string message() const;
    friend bool operator==(const ManifestTextError&, const ManifestTextError&) = default;
};

struct ManifestError {
    /// The manifest's own file, or its folder, could not be read.
    struct Io {
        std::string detail; ///< the system's error text
        friend bool operator==(const Io&, const Io&) = default;
    };
    /// A listed asset could not be opened or read.
    struct AssetIo {
        AssetId id;
        std::string path; ///< as written in the manifest
        std::string detail; ///< the system's error text
        friend bool operator==(const AssetIo&, const AssetIo&) = default;
    };
    struct Decode {
        ManifestTextError error;
        friend bool operator==(const Decode&, const Decode&) = default;
    };
    struct Utf8 {
        std::string detail; ///< the UTF-8 fault
        friend bool operator==(const Utf8&, const Utf8&) = default;
    };
    struct UnsupportedFormatVersion {
        std::uint32_t version = 0;
        friend bool operator==(const UnsupportedFormatVersion&, const UnsupportedFormatVersion&) = default;
    };
    struct ZeroGameContentVersion {
        friend bool operator==(const ZeroGameContentVersion&, const ZeroGameContentVersion&) = default;
    };
    struct TooManyAssets {
        friend bool operator==(const TooManyAssets&, const TooManyAssets&) = default;
    };
    struct AssetKeyMismatch {
        AssetId key;
        AssetId id;
        friend bool operator==(const AssetKeyMismatch&, const AssetKeyMismatch&) = default;
    };
    struct InvalidAssetRecord {
        AssetId id;
        friend bool operator==(const InvalidAssetRecord&, const InvalidAssetRecord&) = default;
    };
    struct AssetPathEscapes {
        std::string path; ///< as written in the manifest
        friend bool operator==(const AssetPathEscapes&, const AssetPathEscapes&) = default;
    };
    struct AssetTooLarge {
        AssetId id;
        friend bool operator==(const AssetTooLarge&, const AssetTooLarge&) = default;
    };
    struct InvalidAssetHeader {
        AssetId id;
        friend bool operator==(const InvalidAssetHeader&, const InvalidAssetHeader&) = default;
    };
    struct MalformedAsset {
        AssetId id;
        friend bool operator==(const MalformedAsset&, const MalformedAsset&) = default;
    };
    struct UnpreservableAsset {
        AssetId id;
        friend bool operator==(const UnpreservableAsset&, const UnpreservableAsset&) = default;
    };
    struct AssetDigestMismatch {
        AssetId id;
        friend bool operator==(const AssetDigestMismatch&, const AssetDigestMismatch&) = default;
    };
    struct AssetAbsent {
        AssetId id;
        friend bool operator==(const AssetAbsent&, const AssetAbsent&) = default;
    };
    struct ManifestTooLarge {
        friend bool operator==(const ManifestTooLarge&, const ManifestTooLarge&) = default;
    };

    std::variant<Io, AssetIo, Decode, Utf8, UnsupportedFormatVersion, ZeroGameContentVersion, TooManyAssets,
                 AssetKeyMismatch, InvalidAssetRecord, AssetPathEscapes, AssetTooLarge, InvalidAssetHeader,
                 MalformedAsset, UnpreservableAsset, AssetDigestMismatch, AssetAbsent, ManifestTooLarge>
        value;

    template <typename T>
    bool is() const {
        return std::holds_alternative<T>(value);
    }
    std::string message() const;

    friend bool operator==(const ManifestError&, const ManifestError&) = default;
};

} // namespace brimlet
