/*
 * Turns plain structs into the bytes of a QNVX file. The payload builders serialise their records
 * through Out, the caller wraps the result in a Chunk, and write() puts the file header first,
 * then a frame for each chunk, then by default a HASH chunk over those before it. Values are
 * written as given, without range or consistency checks, so a test can produce damaged files as
 * easily as good ones. The functions share no state, and the order of calls on Out is the order of
 * the bytes.
 */
#pragma once
// QNVX writer for tests and build tools (never the program): assembles chunk frames by hand,
// optionally zstd-compresses payloads, and computes the integrity digest itself from the BLAKE3 C
// API, independent of the reader.

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <blake3.h>
#include <zstd.h>

namespace qnvx_test {

using Bytes = std::vector<std::uint8_t>;

/// Little-endian byte builder.
struct Out {
    Bytes b;
    // Keeps the low 8 bits only, so 256 is written as 0.
    Out& u8(std::uint64_t v) { b.push_back(std::uint8_t(v)); return *this; }
    Out& u16(std::uint64_t v) { return le(v, 2); }
    Out& u24(std::uint64_t v) { return le(v, 3); }
    Out& u32(std::uint64_t v) { return le(v, 4); }
    // The cast to unsigned keeps the two's complement pattern, so -1 comes out as ff ff ff ff.
    Out& i32(std::int64_t v) { return le(std::uint64_t(v), 4); }
    Out& i16(std::int64_t v) { return le(std::uint64_t(v), 2); }
    Out& u64(std::uint64_t v) { return le(v, 8); }
    Out& raw(std::span<const std::uint8_t> s) { b.insert(b.end(), s.begin(), s.end()); return *this; }
    Out& str(std::string_view s) { b.insert(b.end(), s.begin(), s.end()); return *this; }
    // The length prefix is cut to 8 bits while the text is written whole: 300 characters give a
    // prefix of 44 followed by all 300 bytes. Stay within 255 unless a broken record is wanted.
    Out& text8(std::string_view s) { u8(s.size()); return str(s); }
    Out& text16(std::string_view s) { u16(s.size()); return str(s); }
    // Writes the lowest byte first: le(0x0201ff, 3) gives ff 01 02. Higher bytes of v are dropped
    // silently. n may be at most 8, since a shift by 64 is undefined.
    Out& le(std::uint64_t v, int n) {
        for (int i = 0; i < n; ++i) b.push_back(std::uint8_t(v >> (8 * i)));
        return *this;
    }
};

inline Bytes zstd(std::span<const std::uint8_t> in, int level = 3) {
    // The bound is the worst-case compressed size, so the output cannot run out of room. The
    // buffer is cut to the real size afterwards.
    Bytes out(ZSTD_compressBound(in.size()));
    const std::size_t n = ZSTD_compress(out.data(), out.size(), in.data(), in.size(), level);
    // The returned value is either a size or an error code, so it has to be tested before it is
    // used as a size.
    if (ZSTD_isError(n)) throw std::runtime_error("zstd compress");
    out.resize(n);
    return out;
}

// With the overrides unset the frame describes its payload correctly. The overrides change the
// frame alone; the digest still covers the fourcc and the decoded payload, so a test can damage a
// frame and keep a matching hash.
struct Chunk {
    // Needs at least four characters, because digest() reads four bytes straight from its storage.
    std::string fourcc{};
    Bytes payload{}; ///< decoded payload
    // Only 1 compresses. Another value is written into the frame as it is, with the payload stored
    // uncompressed.
    std::uint8_t codec = 0;
    int level = 3;
    std::uint32_t reserved = 0;
    std::optional<std::uint32_t> stored_len{}; ///< frame overrides for faulty files
    std::optional<std::uint32_t> raw_len{};
    std::optional<Bytes> stored{}; ///< stored bytes in place of the encoded payload
};

// Hashes decoded payloads, so the digest is the same whether a chunk is stored plain or
// compressed. Codec, reserved bits, frame overrides and the file's version and flags are not
// covered. The order of the chunks matters.
inline std::array<std::uint8_t, 32> digest(std::span<const Chunk> chunks) {
    blake3_hasher h;
    blake3_hasher_init(&h);
    // 14 is the length of the text without its terminating zero.
    blake3_hasher_update(&h, "quarn.asset.v1", 14);
    for (const auto& c : chunks) {
        blake3_hasher_update(&h, c.fourcc.data(), 4);
        // The length goes in as four little-endian bytes whatever the host's byte order, and marks
        // where each payload ends in the hashed stream.
        const std::uint8_t len[4] = {std::uint8_t(c.payload.size()), std::uint8_t(c.payload.size() >> 8),
                                     std::uint8_t(c.payload.size() >> 16), std::uint8_t(c.payload.size() >> 24)};
        blake3_hasher_update(&h, len, 4);
        blake3_hasher_update(&h, c.payload.data(), c.payload.size());
    }
    std::array<std::uint8_t, 32> out{};
    blake3_hasher_finalize(&h, out.data(), out.size());
    return out;
}

inline Chunk hash_chunk(std::span<const Chunk> chunks) {
    auto d = digest(chunks);
    return Chunk{"HASH", Bytes(d.begin(), d.end())};
}

struct File {
    std::uint16_t major = 1;
    std::uint16_t minor = 1;
    std::uint32_t flags = 0;
    std::vector<Chunk> chunks{}; ///< without the final HASH unless `append_hash` is false
    // Set to false to leave the digest out, or to put a HASH chunk of one's own, such as a wrong
    // one, into chunks.
    bool append_hash = true;
};

// Writes 16 bytes of frame header, 4 + 1 + 3 + 4 + 4, and then the stored bytes. Explicit stored
// bytes win over the codec, and their size becomes the stored length unless that is overridden
// too.
inline void frame(Out& o, const Chunk& c) {
    Bytes stored = c.stored ? *c.stored : (c.codec == 1 ? zstd(c.payload, c.level) : c.payload);
    o.str(c.fourcc.substr(0, 4)).u8(c.codec).u24(c.reserved);
    o.u32(c.stored_len.value_or(std::uint32_t(stored.size())));
    o.u32(c.raw_len.value_or(std::uint32_t(c.payload.size())));
    o.raw(stored);
}

// The header takes 4 + 2 + 2 + 4 = 12 bytes, so the first frame starts at offset 12.
inline Bytes write(const File& f) {
    Out o;
    o.str("QNVX").u16(f.major).u16(f.minor).u32(f.flags);
    for (const auto& c : f.chunks) frame(o, c);
    if (f.append_hash) frame(o, hash_chunk(f.chunks));
    return o.b;
}

// ---- payload builders -------------------------------------------------------------------------

struct Meta {
    std::array<std::uint8_t, 16> uuid{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    std::uint8_t cell_size_code = 0;
    std::uint8_t axis = 0;
    std::array<std::int32_t, 3> pivot{0, 0, 0};
    std::string name = "crate";
    std::uint64_t required = 0;
    std::uint64_t optional = 0;
    std::vector<std::pair<std::string, std::string>> tags{};
};

inline Bytes meta(const Meta& m = {}) {
    Out o;
    o.raw(m.uuid).u8(m.cell_size_code).u8(m.axis).i32(m.pivot[0]).i32(m.pivot[1]).i32(m.pivot[2]);
    // The name and the tag values have 16-bit length prefixes, the tag keys 8-bit ones.
    o.text16(m.name).u64(m.required).u64(m.optional).u16(m.tags.size());
    for (const auto& [k, v] : m.tags) o.text8(k).text16(v);
    return o.b;
}

inline Bytes mtrl(const std::vector<std::string>& keys) {
    Out o;
    // The count is cut to 16 bits, so 65,536 keys would write 0 and still be followed by their
    // texts.
    o.u16(keys.size());
    for (const auto& k : keys) o.text8(k);
    return o.b;
}

inline Bytes palt(const std::vector<std::array<std::uint8_t, 3>>& tints) {
    Out o;
    o.u16(tints.size());
    for (const auto& t : tints) o.u8(t[0]).u8(t[1]).u8(t[2]);
    return o.b;
}

struct PartRec {
    std::uint32_t id = 1;
    std::uint32_t parent = 0;
    std::string name = "root";
    std::array<std::int32_t, 3> t{0, 0, 0};
    std::array<std::int16_t, 4> q{0, 0, 0, 32767};
    std::array<std::uint16_t, 3> s{1024, 1024, 1024};
    std::uint16_t slot = 0;
};

// A record takes 37 bytes plus its name, so the default root part takes 41.
inline Bytes part(const std::vector<PartRec>& parts) {
    Out o;
    o.u16(parts.size());
    for (const auto& p : parts) {
        o.u32(p.id).u32(p.parent).text8(p.name);
        for (auto v : p.t) o.i32(v);
        for (auto v : p.q) o.i16(v);
        for (auto v : p.s) o.u16(v);
        o.u16(p.slot);
    }
    return o.b;
}

struct Run {
    std::uint32_t part = 1;
    std::int32_t x = 0, y = 0, z = 0;
    std::uint32_t len = 1;
    std::uint16_t material = 1;
    std::uint16_t tint = 0;
};

// The fixed record size is 24 bytes: 4 for the part, 12 for the position, 4 for the length and 2
// each for material and tint.
inline void run_bytes(Out& o, const Run& r) {
    o.u32(r.part).i32(r.x).i32(r.y).i32(r.z).u32(r.len).u16(r.material).u16(r.tint);
}

inline Bytes voxl(const std::vector<Run>& runs) {
    Out o;
    // The run count is 32 bits wide, unlike the 16-bit counts in the other payloads. One run makes
    // a payload of 1 + 4 + 24 = 29 bytes.
    o.u8(0).u32(runs.size());
    for (const auto& r : runs) run_bytes(o, r);
    return o.b;
}

struct Key {
    std::uint32_t tick = 0;
    std::uint8_t interp = 0;
    std::optional<std::array<std::int32_t, 3>> t{};
    std::optional<std::array<std::int16_t, 4>> q{};
    std::optional<std::array<std::uint16_t, 3>> s{};
    std::optional<std::uint8_t> vis{};
    // Changes the mask byte alone. The fields written still follow the optionals above, so the
    // mask can announce a field that is absent or hide one that is present.
    std::optional<std::uint8_t> mask{}; ///< override of the field mask
};

struct TrackRec {
    std::uint32_t part = 1;
    std::vector<Key> keys{};
};

struct ClipRec {
    std::string name = "walk";
    std::uint32_t duration = 40;
    std::uint8_t loop = 0;
    std::vector<TrackRec> tracks{};
    std::vector<std::pair<std::uint32_t, std::string>> events{};
};

inline Bytes anim(const std::vector<ClipRec>& clips) {
    Out o;
    o.u16(clips.size());
    for (const auto& c : clips) {
        o.text8(c.name).u32(c.duration).u8(c.loop).u16(c.tracks.size());
        for (const auto& t : c.tracks) {
            o.u32(t.part).u16(t.keys.size());
            for (const auto& k : t.keys) {
                // Derives the mask from the fields that are set: t and vis give 1 | 8 = 9. The
                // fields follow in the order of their bits, lowest first.
                const std::uint8_t mask = k.mask.value_or(std::uint8_t((k.t ? 1 : 0) | (k.q ? 2 : 0) | (k.s ? 4 : 0) |
                                                                       (k.vis ? 8 : 0)));
                o.u32(k.tick).u8(k.interp).u8(mask);
                if (k.t) for (auto v : *k.t) o.i32(v);
                if (k.q) for (auto v : *k.q) o.i16(v);
                if (k.s) for (auto v : *k.s) o.u16(v);
                if (k.vis) o.u8(*k.vis);
            }
        }
        o.u16(c.events.size());
        for (const auto& [tick, name] : c.events) o.u32(tick).text8(name);
    }
    return o.b;
}

/// META, MTRL ["stone"], VOXL [one cell], ready for a HASH.
inline std::vector<Chunk> minimal_chunks() {
    // The default run names material 1, so the single key in MTRL is enough for it. A run with a
    // higher material needs more keys.
    return {Chunk{"META", meta()}, Chunk{"MTRL", mtrl({"stone"})}, Chunk{"VOXL", voxl({Run{}})}};
}

} // namespace qnvx_test
