#pragma once
// The content manifest: the game's voxel asset files with their ids, names, paths relative to the
// manifest's folder and BLAKE3 file hashes, written in the named-record text notation:
//
//   ContentManifest(
//       format_version: 1,
//       game_content_version: 3,
//       assets: {
//           AssetId(1): AssetRecord(id: AssetId(1), name: "Oak door", format: Qnvox,
//                                   path: "props/oak_door", content_hash: (0, 1, ..., 31)),
//       },
//   )
//
// Manifest hash: BLAKE3 of "quarn.brimlet.content-manifest.v1", u32 format version, u32 game
// content version, u32 asset count, then per asset in id order: u64 id, u8 format (1), u32 name
// length, name, u32 path length, path, 32-byte content hash (integers little-endian).

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <brimlet/manifest_error.hpp>

namespace brimlet {

inline constexpr std::uint64_t kManifestByteLimit = 16'777'216;
inline constexpr std::uint64_t kAssetByteLimit = 268'435'456;
inline constexpr std::size_t kMaxManifestAssets = 4096;
inline constexpr std::size_t kMaxAssetNameBytes = 256;
inline constexpr std::size_t kMaxAssetPathBytes = 1024;
inline constexpr std::size_t kManifestNestingLimit = 128;

enum class AssetFormat : std::uint8_t { Qnvox = 1 };

struct AssetRecord {
    AssetId id;
    std::string name{};
    AssetFormat format = AssetFormat::Qnvox;
    std::string path{}; ///< relative to the manifest's folder, "/" between names
    std::array<std::uint8_t, 32> content_hash{}; ///< BLAKE3 of the whole file

    /// Nonzero id, a name with a non-blank character within 256 bytes, a plain relative path
    /// within 1024 bytes. Error: InvalidAssetRecord.
    std::expected<void, ManifestError> validate() const;
};

class LoadedManifest;

struct ContentManifest {
    std::uint32_t format_version = 1;
    std::uint32_t game_content_version = 0;
    std::map<AssetId, AssetRecord> assets{};

    /// Reads (16 MiB limit), decodes and validates the manifest file and resolves its folder.
    /// Errors: Io, ManifestTooLarge, Utf8, Decode, and those of validate().
    static std::expected<LoadedManifest, ManifestError> load(const std::filesystem::path& path);

    /// Errors: UnsupportedFormatVersion, ZeroGameContentVersion, TooManyAssets, AssetKeyMismatch,
    /// InvalidAssetRecord.
    std::expected<void, ManifestError> validate() const;

    /// Validates again, then the 32-byte manifest hash. Errors: those of validate().
    std::expected<std::array<std::uint8_t, 32>, ManifestError> hash() const;

    /// The same as LoadedManifest::verify_assets.
    static std::expected<void, ManifestError> verify_assets(const LoadedManifest& loaded);
};

class LoadedManifest {
public:
    LoadedManifest(ContentManifest manifest, std::filesystem::path folder)
        : m_manifest(std::move(manifest)), m_folder(std::move(folder)) {}

    const ContentManifest& manifest() const { return m_manifest; }
    /// Canonical absolute folder of the manifest file.
    const std::filesystem::path& folder() const { return m_folder; }

    /// The listed file's bytes after its admission check and hash comparison. The file is opened
    /// beneath the manifest's folder so no link can lead it outside. Errors: AssetAbsent,
    /// AssetPathEscapes, Io, AssetTooLarge, InvalidAssetHeader, MalformedAsset,
    /// UnpreservableAsset, Utf8, AssetDigestMismatch.
    std::expected<std::vector<std::uint8_t>, ManifestError> read_asset(AssetId id) const;

    /// read_asset for every record in id order, one file in memory at a time; the first error.
    std::expected<void, ManifestError> verify_assets() const;

private:
    ContentManifest m_manifest;
    std::filesystem::path m_folder;
};

} // namespace brimlet
