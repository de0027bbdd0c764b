/*
 * Reads a content manifest, checks its rules, digests it and reads the asset files it lists.
 * Loading goes in a fixed order: bounded read, UTF-8 check, decode, validation, then the
 * manifest's folder is resolved to a real path that is kept beside the manifest. An asset read
 * looks up the record, reads beneath that folder, admits the bytes and compares their digest with
 * the recorded one. File faults are turned into ManifestError values by two helpers, one for the
 * manifest itself and one for assets.
 */
#include <brimlet/content_manifest.hpp>

#include <climits>
#include <cstdlib>
#include <system_error>

#include <quarn_core/utf8.hpp>
#include <quarn_core/blake3.hpp>

#include "asset_admission.hpp"
#include <brimlet/bounded_file.hpp>
#include "manifest_text.hpp"

namespace brimlet {

namespace {

using E = ManifestError;

// Decodes one code point; invalid bytes count as one non-space unit.
std::uint32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    const unsigned char c = b(0);
    len = 1;
    if (c < 0x80) return c;
    // The lead byte gives the length: 0xE3 means 3 bytes. A stray continuation byte such as 0x85
    // gives 0 and is refused below with `len` still 1, so the caller steps past it and goes on.
    std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    if (n == 0 || i + n > s.size()) return 0xFFFD;
    // Keeps the payload bits of the lead byte. For E3 80 80, n is 3, the mask is 0x0F and cp
    // starts at 3; the two continuation bytes shift it to 0x3000, the ideographic space.
    std::uint32_t cp = c & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) {
        if ((b(k) & 0xC0) != 0x80) return 0xFFFD;
        cp = cp << 6 | (b(k) & 0x3F);
    }
    // Set after the continuation bytes pass, so a broken sequence advances by one byte and its
    // tail is looked at again.
    len = n;
    return cp;
}

bool unicode_space(std::uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

// An empty string counts as blank, which is how validate() refuses an empty name as well as one
// made of spaces.
bool blank(std::string_view s) {
    for (std::size_t i = 0, len = 0; i < s.size(); i += len)
        if (!unicode_space(decode_at(s, i, len))) return false;
    return true;
}

// Relative, with plain names only, as the host reads it ("a//b" is two names on POSIX).
bool plain_relative(std::string_view path) {
    if (path.empty() || path.front() == '/') return false;
    std::size_t start = 0;
    // `<=` lets the empty piece after a trailing slash be visited: for "a/" start goes 0, 2, 3 and
    // the loop ends. Empty pieces pass here; manifest_path_rules refuses them.
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        const auto piece = path.substr(start, end - start);
        if (piece == "." || piece == "..") return false;
        start = end + 1;
    }
    return true;
}

// Stricter than plain_relative: "a//b" and "a/" fail on an empty piece, and a backslash or colon
// is refused on every host, so a path cannot be read as having a drive or other separators
// elsewhere.
bool manifest_path_rules(std::string_view path) {
    if (path.size() > kMaxAssetPathBytes) return false;
    if (path.find('\\') != std::string_view::npos || path.find(':') != std::string_view::npos) return false;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        const auto piece = path.substr(start, end - start);
        if (piece.empty() || piece == "." || piece == "..") return false;
        if (end == path.size()) break;
        start = end + 1;
    }
    return plain_relative(path);
}

ManifestError manifest_file_error(const FileError& e) {
    switch (e.fault) {
    case FileFault::Io: return E{E::Io{e.detail}};
    case FileFault::TooLarge: return E{E::ManifestTooLarge{}};
    case FileFault::Escapes: return E{E::AssetPathEscapes{}};
    }
    return E{E::Io{}};
}

ManifestError asset_file_error(const FileError& e, AssetId id, std::string_view path) {
    switch (e.fault) {
    case FileFault::Io:
        // A failed read names the asset, unless it has no id to name.
        return id.value != 0 ? E{E::AssetIo{id, std::string(path), e.detail}} : E{E::Io{e.detail}};
    case FileFault::TooLarge: return E{E::AssetTooLarge{id}};
    case FileFault::Escapes: return E{E::AssetPathEscapes{std::string(path)}};
    }
    return E{E::Io{}};
}

// Written low byte first by shifts, so the digest is the same on hosts of either byte order:
// 0x01020304 goes in as 04 03 02 01.
void put_u32(quarn_core::Blake3& h, std::uint32_t v) {
    const std::uint8_t b[4] = {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)};
    h.update(b, 4);
}

} // namespace

// Lengths are counted in bytes, not characters. Id 0 is invalid, which lets asset_file_error treat
// it as "no id".
std::expected<void, ManifestError> AssetRecord::validate() const {
    const bool ok = id.value != 0 && !blank(name) && name.size() <= kMaxAssetNameBytes && manifest_path_rules(path);
    if (!ok) return std::unexpected(E{E::InvalidAssetRecord{id}});
    return {};
}

std::expected<void, ManifestError> ContentManifest::validate() const {
    if (format_version != 1) return std::unexpected(E{E::UnsupportedFormatVersion{format_version}});
    if (game_content_version == 0) return std::unexpected(E{E::ZeroGameContentVersion{}});
    if (assets.size() > kMaxManifestAssets) return std::unexpected(E{E::TooManyAssets{}});
    for (const auto& [key, record] : assets) {
        // The id is held twice, as map key and in the record. Lookups use the key and errors may
        // use either, so they must agree.
        if (key != record.id) return std::unexpected(E{E::AssetKeyMismatch{key, record.id}});
        if (auto r = record.validate(); !r) return r;
    }
    return {};
}

std::expected<LoadedManifest, ManifestError> ContentManifest::load(const std::filesystem::path& path) {
    auto bytes = read_file_bounded(path, kManifestByteLimit);
    if (!bytes) return std::unexpected(manifest_file_error(bytes.error()));
    if (auto fault = quarn_core::check_utf8(*bytes))
        return std::unexpected(E{E::Utf8{fault->message()}});
    const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    auto manifest = decode_manifest_text(text);
    if (!manifest) return std::unexpected(E{E::Decode{manifest.error()}});
    if (auto r = manifest->validate(); !r) return std::unexpected(r.error());

    // A bare file name has an empty parent, and realpath fails on an empty string, so the current
    // directory is named outright.
    std::filesystem::path folder = path.parent_path();
    if (folder.empty()) folder = ".";
    char buf[PATH_MAX];
    // read_file_beneath compares this folder name by name with resolved paths, so it must itself
    // be free of links and "..".
    if (!::realpath(folder.c_str(), buf))
        return std::unexpected(E{E::Io{std::system_category().message(errno)}});
    return LoadedManifest(std::move(*manifest), std::filesystem::path(buf));
}

std::expected<std::array<std::uint8_t, 32>, ManifestError> ContentManifest::hash() const {
    // An invalid manifest has no digest; the caller gets the validation error instead.
    if (auto r = validate(); !r) return std::unexpected(r.error());
    quarn_core::Blake3 h;
    h.update(std::string_view("quarn.brimlet.content-manifest.v1"));
    put_u32(h, format_version);
    put_u32(h, game_content_version);
    put_u32(h, static_cast<std::uint32_t>(assets.size()));
    for (const auto& [id, record] : assets) {
        std::uint8_t le[8];
        for (int i = 0; i < 8; ++i) le[i] = std::uint8_t(id.value >> (8 * i));
        h.update(le, 8);
        const std::uint8_t format = static_cast<std::uint8_t>(record.format);
        h.update(&format, 1);
        // The length prefix keeps neighbouring fields apart: name "ab" with path "c" would
        // otherwise feed the same bytes as "a" with "bc".
        put_u32(h, static_cast<std::uint32_t>(record.name.size()));
        h.update(std::string_view(record.name));
        put_u32(h, static_cast<std::uint32_t>(record.path.size()));
        h.update(std::string_view(record.path));
        h.update(record.content_hash.data(), record.content_hash.size());
    }
    return h.finalize();
}

std::expected<void, ManifestError> ContentManifest::verify_assets(const LoadedManifest& loaded) {
    return loaded.verify_assets();
}

std::expected<std::vector<std::uint8_t>, ManifestError> LoadedManifest::read_asset(AssetId id) const {
    const auto it = m_manifest.assets.find(id);
    if (it == m_manifest.assets.end()) return std::unexpected(E{E::AssetAbsent{id}});
    const AssetRecord& record = it->second;
    if (!plain_relative(record.path)) return std::unexpected(E{E::AssetPathEscapes{record.path}});

    auto bytes = read_file_beneath(m_folder, record.path, kAssetByteLimit);
    if (!bytes) return std::unexpected(asset_file_error(bytes.error(), id, record.path));
    // Admission comes before the digest, so a file that fails both is reported with the admission
    // error.
    if (auto r = admit_asset(id, *bytes); !r) return std::unexpected(r.error());
    if (quarn_core::blake3(*bytes) != record.content_hash)
        return std::unexpected(E{E::AssetDigestMismatch{id}});
    return std::move(*bytes);
}

// Stops at the first asset that fails and returns its error; later ones are not read.
std::expected<void, ManifestError> LoadedManifest::verify_assets() const {
    for (const auto& [id, record] : m_manifest.assets) {
        // Each file's bytes are released before the next one is read.
        if (auto bytes = read_asset(id); !bytes) return std::unexpected(bytes.error());
    }
    return {};
}

} // namespace brimlet
