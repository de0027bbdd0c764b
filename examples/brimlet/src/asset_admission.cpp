/*
 * Walks the chunks of a byte buffer once, testing lengths and limits before it reads or unpacks
 * anything. The decoded bytes of each chunk go into a running digest, which the closing HASH chunk
 * must match. Only META is kept, and its feature masks are judged after the walk, when the digest
 * is known to agree. The integer readers do no bounds checks, so each use depends on a size test
 * made before it.
 */
#include "asset_admission.hpp"

#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include <quarn_core/utf8.hpp>
#include <quarn_core/blake3.hpp>
#include <quarn_core/zstd.hpp>

namespace brimlet {

namespace {

// 128 MiB for one chunk and, on the next line, 512 MiB for all of them together, both counted by
// decoded size.
constexpr std::uint64_t kMaxChunkBytes = 134'217'728;
constexpr std::uint64_t kMaxDecodedBytes = 536'870'912;
constexpr std::size_t kMaxChunks = 64;

// Reads little-endian byte by byte, so neither alignment nor the host's byte order matters: bytes
// 02 01 give 258.
std::uint16_t u16_at(std::span<const std::uint8_t> b, std::size_t at) {
    return std::uint16_t(b[at] | b[at + 1] << 8);
}
std::uint32_t u32_at(std::span<const std::uint8_t> b, std::size_t at) {
    return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
           std::uint32_t(b[at + 3]) << 24;
}
std::uint64_t u64_at(std::span<const std::uint8_t> b, std::size_t at) {
    return std::uint64_t(u32_at(b, at)) | std::uint64_t(u32_at(b, at + 4)) << 32;
}

bool is(const std::uint8_t* f, const char* name) { return std::memcmp(f, name, 4) == 0; }

} // namespace

std::expected<void, ManifestError> admit_asset(AssetId id, std::span<const std::uint8_t> bytes) {
    using E = ManifestError;
    const auto malformed = [&] { return std::unexpected(E{E::MalformedAsset{id}}); };

    if (bytes.size() < 12 || std::memcmp(bytes.data(), "QNVX", 4) != 0 || u16_at(bytes, 4) != 1)
        return std::unexpected(E{E::InvalidAssetHeader{id}});
    if (u32_at(bytes, 8) != 0) return malformed();
    const std::uint16_t minor = u16_at(bytes, 6);

    quarn_core::Blake3 digest;
    // This prefix ties the digest to its purpose, so a plain BLAKE3 of the same chunks does not
    // match.
    digest.update(std::string_view("quarn.asset.v1"));
    // A name's position here is its index in seen, and the tests below use 0, 1, 2 and 7 directly,
    // so reordering the list would change what they check.
    static constexpr const char* kKnown[] = {"META", "MTRL", "VOXL", "PART", "PALT", "ANIM", "STRC", "LAYR"};
    std::array<bool, 8> seen{};
    bool hash_seen = false;
    std::vector<std::uint8_t> meta;
    std::vector<std::uint8_t> decoded; // reused between chunks: only META is kept
    std::size_t chunks = 0;
    std::uint64_t total = 0;
    std::size_t pos = 12;
    while (pos < bytes.size()) {
        // HASH must come last, so a chunk after it is an error.
        if (hash_seen || ++chunks > kMaxChunks) return malformed();
        if (bytes.size() - pos < 16) return malformed();
        const std::uint8_t* fourcc = bytes.data() + pos;
        const std::uint8_t codec = bytes[pos + 4];
        if (bytes[pos + 5] != 0 || bytes[pos + 6] != 0 || bytes[pos + 7] != 0) return malformed();
        const std::uint32_t stored_len = u32_at(bytes, pos + 8);
        const std::uint32_t raw_len = u32_at(bytes, pos + 12);
        pos += 16;
        // Compares against the bytes left instead of adding to pos, so a huge stored length cannot
        // wrap. Both limits are tested on the declared size, before any unpacking.
        if (raw_len > kMaxChunkBytes || bytes.size() - pos < stored_len) return malformed();
        total += raw_len;
        if (total > kMaxDecodedBytes) return malformed();
        const auto stored = bytes.subspan(pos, stored_len);
        pos += stored_len;

        std::span<const std::uint8_t> payload;
        if (codec == 0) {
            if (stored_len != raw_len) return malformed();
            payload = stored;
        } else if (codec == 1) {
            if (!quarn_core::zstd_decompress_bounded_into(decoded, stored, raw_len) || decoded.size() != raw_len)
                return malformed();
            payload = decoded;
        } else {
            return malformed();
        }

        // Handled before the digest is fed, so HASH covers the chunks before it and not itself.
        if (is(fourcc, "HASH")) {
            if (raw_len != 32 || codec != 0 || pos != bytes.size()) return malformed();
            const auto expected = digest.finalize();
            if (std::memcmp(expected.data(), payload.data(), 32) != 0) return malformed();
            hash_seen = true;
            continue;
        }
        std::size_t kind = 0;
        while (kind < 8 && !is(fourcc, kKnown[kind])) ++kind;
        if (kind == 8 || seen[kind]) return malformed();
        if (kind == 0 && chunks != 1) return malformed();
        if (kind == 7 && minor == 0) return malformed();
        seen[kind] = true;
        if (kind == 0) meta.assign(payload.begin(), payload.end());
        // Name, decoded length and decoded bytes are hashed, but not the codec, so content has the
        // same digest whether stored plain or compressed.
        digest.update(fourcc, 4);
        const std::uint8_t len[4] = {std::uint8_t(raw_len), std::uint8_t(raw_len >> 8), std::uint8_t(raw_len >> 16),
                                     std::uint8_t(raw_len >> 24)};
        digest.update(len, 4);
        digest.update(payload);
    }
    if (!seen[0] || !seen[1] || !seen[2] || !hash_seen) return malformed();

    // uuid [16], cell-size code, axis convention, pivot i32×3, u16-counted name, two u64 masks.
    const std::span<const std::uint8_t> m(meta);
    // The fixed fields take 16 + 1 + 1 + 12 + 2 = 32 bytes, which puts the name length at 30. With
    // a 5-byte name the masks start at 37 and 45.
    if (m.size() < 32) return malformed();
    const std::size_t name_len = u16_at(m, 30);
    if (m.size() - 32 < name_len) return malformed();
    if (auto fault = quarn_core::check_utf8(m.subspan(32, name_len)))
        return std::unexpected(E{E::Utf8{fault->message()}});
    if (m.size() - 32 - name_len < 16) return malformed();
    const std::uint64_t required = u64_at(m, 32 + name_len);
    const std::uint64_t optional = u64_at(m, 40 + name_len);
    const bool layers = seen[7];
    // Only bit 0 is accepted in either mask, and in the optional one it must be set exactly when a
    // LAYR chunk is present.
    if ((required & ~1ull) != 0 || (optional & ~1ull) != 0 || ((optional & 1) != 0) != layers)
        return std::unexpected(E{E::UnpreservableAsset{id}});
    return {};
}

} // namespace brimlet
