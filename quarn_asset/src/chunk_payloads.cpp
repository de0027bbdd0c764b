/*
 * Decodes the payloads of META, MTRL, PALT, PART, VOXL and ANIM chunks into their in-memory forms.
 * Each parser walks its payload with its own ByteReader, limits a count and holds it against the
 * bytes left before reserving memory, and refuses leftover bytes. The first fault ends the parse,
 * except for one found by a RunChecker, which is handed back beside the decoded runs so the caller
 * can report it in its own turn. Tags and material keys must arrive strictly sorted, so a given
 * set has just one accepted order.
 */
#include <quarn_asset/chunk_payloads.hpp>

#include <bit>
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <type_traits>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <quarn_asset/byte_reader.hpp>
#include <quarn_asset/validate.hpp>

#include "fixed_point.hpp"
#include "run_checker.hpp"
#include "text_order.hpp"
#include "try.hpp"

namespace quarn_asset {

namespace {

// True when a VoxelRun in memory is byte for byte the 24-byte file record, which lets read_voxl
// copy whole blocks. If the struct's layout changes or the host is not little-endian, this turns
// false and the runs are decoded field by field instead.
constexpr bool kRunsMatchFileLayout =
    std::endian::native == std::endian::little && sizeof(VoxelRun) == 24 && offsetof(VoxelRun, start) == 4 &&
    offsetof(VoxelRun, length_x) == 16 && offsetof(VoxelRun, material_slot) == 20 && offsetof(VoxelRun, tint_slot) == 22 &&
    std::is_trivially_copyable_v<VoxelRun>;

// Each byte of a multi-byte UTF-8 character is 0x80 or above and fails the test, so an accepted
// key is plain ASCII.
bool valid_tag_key(const std::string& key) {
    if (key.empty()) return false;
    for (unsigned char c : key) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
        if (!ok) return false;
    }
    return true;
}

std::expected<std::array<std::int32_t, 3>, AssetError> read_i32x3(ByteReader& r) {
    std::array<std::int32_t, 3> v{};
    for (auto& c : v) {
        QA_TRY(auto raw, r.read_u32());
        // The cast keeps the bit pattern, so 0xFFFFFFFF becomes -1.
        c = static_cast<std::int32_t>(raw);
    }
    return v;
}

std::expected<std::array<std::int16_t, 4>, AssetError> read_i16x4(ByteReader& r) {
    std::array<std::int16_t, 4> v{};
    for (auto& c : v) {
        QA_TRY(auto raw, r.read_u16());
        c = static_cast<std::int16_t>(raw);
    }
    return v;
}

std::expected<std::array<std::uint16_t, 3>, AssetError> read_u16x3(ByteReader& r) {
    std::array<std::uint16_t, 3> v{};
    for (auto& c : v) {
        QA_TRY(c, r.read_u16());
    }
    return v;
}

std::expected<std::string, AssetError> read_name_u8(ByteReader& r) {
    QA_TRY(auto name, r.read_text_u8());
    // The one-byte length already caps the name at 255 bytes, so only the empty name is left to
    // refuse.
    if (name.empty()) QA_FAIL("name must contain 1..=255 UTF-8 bytes");
    return name;
}

// Accepts a quaternion whose length is within 0.002 of 1 once 32767 is scaled to 1: {0, 0, 0,
// 32702} is off by about 0.00198 and passes, 32701 is off by about 0.00201 and fails. An all-zero
// rotation fails too, which keeps the division by length in Transform::from_fixed away from zero.
// key_rotation_normalized rounds differently, so merging the two could change which files are
// accepted near the limit.
bool rest_rotation_normalized(const std::array<std::int16_t, 4>& q) {
    float sum = 0.0f;
    for (auto c : q) {
        const float f = static_cast<float>(c) / 32767.0f;
        sum += f * f;
    }
    const float len = std::sqrt(sum);
    return len != 0.0f && std::isfinite(len) && std::fabs(len - 1.0f) <= 0.002f;
}

} // namespace

// Sums the raw integers in double, where the squares and their sum are exact, so only the root and
// the division round.
bool key_rotation_normalized(const std::array<std::int16_t, 4>& q) {
    double sum = 0.0;
    for (auto c : q) sum += double(c) * double(c);
    const double len = std::sqrt(sum) / 32767.0;
    return len != 0.0 && std::isfinite(len) && std::fabs(len - 1.0) <= 0.002;
}

std::expected<MetaChunk, AssetError> parse_meta(std::span<const std::uint8_t> payload) {
    ByteReader r(payload);
    MetaChunk meta;
    QA_TRY(auto uuid, r.take(16));
    bool zero = true;
    for (std::size_t i = 0; i < 16; ++i) {
        meta.uuid[i] = uuid[i];
        zero = zero && uuid[i] == 0;
    }
    if (zero) QA_FAIL("META UUID is zero");
    QA_TRY(meta.cell_size_code, r.read_u8());
    if (meta.cell_size_code > 1) QA_FAIL("unsupported cell-size code");
    QA_TRY(auto axis, r.read_u8());
    if (axis != 0) QA_FAIL("axis convention is unsupported");
    QA_TRY(meta.pivot_subcells, read_i32x3(r));
    QA_TRY(meta.name, r.read_text_u16());
    // This length field has 16 bits, unlike the one read_name_u8 uses, so the upper limit needs
    // its own test. It counts bytes, not characters.
    if (meta.name.empty() || meta.name.size() > 255) QA_FAIL("name must contain 1..=255 UTF-8 bytes");
    QA_TRY(meta.required_features, r.read_u64());
    QA_TRY(meta.optional_features, r.read_u64());
    QA_TRY(auto tag_count, r.read_u16());
    // The smallest tag takes 4 bytes: a key length, one key byte, since empty keys are refused,
    // and a two-byte value length.
    QA_CHECK(r.check_count("META tags", tag_count, 4));
    const std::string* previous = nullptr;
    for (std::uint32_t i = 0; i < tag_count; ++i) {
        QA_TRY(auto key, r.read_text_u8());
        QA_TRY(auto value, r.read_text_u16());
        // The comparison is strict, so a repeated key fails just as one out of order does.
        if (!valid_tag_key(key) || (previous && !bytewise_less(*previous, key)))
            QA_FAIL("META tags invalid or noncanonical");
        auto it = meta.tags.emplace_hint(meta.tags.end(), std::move(key), std::move(value));
        // Points at the key stored in meta.tags, because the local one has been moved from and
        // ends with this pass.
        previous = &it->first;
    }
    QA_CHECK(r.finish());
    return meta;
}

std::expected<std::vector<std::string>, AssetError> parse_mtrl(std::span<const std::uint8_t> payload) {
    ByteReader r(payload);
    QA_TRY(auto count, r.read_u16());
    if (count > 4096) QA_FAIL("too many materials");
    // Two bytes is the smallest entry: the length and one key byte, as empty keys are refused
    // below.
    QA_CHECK(r.check_count("MTRL entries", count, 2));
    std::vector<std::string> keys;
    keys.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        QA_TRY(auto key, r.read_text_u8());
        // Strict order also rules out duplicates, and comparing with the last key alone is enough
        // to prove the whole list sorted.
        if (key.empty() || (!keys.empty() && !bytewise_less(keys.back(), key)))
            QA_FAIL("material keys must be nonempty, unique and bytewise sorted");
        keys.push_back(std::move(key));
    }
    QA_CHECK(r.finish());
    return keys;
}

std::expected<std::vector<std::array<std::uint8_t, 3>>, AssetError> parse_palt(std::span<const std::uint8_t> payload) {
    ByteReader r(payload);
    QA_TRY(auto count, r.read_u16());
    if (count > 4096) QA_FAIL("too many palette entries");
    QA_CHECK(r.check_count("PALT entries", count, 3));
    std::vector<std::array<std::uint8_t, 3>> tints(count);
    QA_TRY(auto bytes, r.take(std::size_t(count) * 3));
    // Entry i takes bytes 3i to 3i + 2, so entry 2 comes from bytes 6, 7 and 8.
    for (std::size_t i = 0; i < count; ++i) tints[i] = {bytes[3 * i], bytes[3 * i + 1], bytes[3 * i + 2]};
    QA_CHECK(r.finish());
    return tints;
}

std::expected<std::vector<Part>, AssetError> parse_part(std::span<const std::uint8_t> payload) {
    ByteReader r(payload);
    QA_TRY(auto count, r.read_u16());
    if (count < 1 || count > 1024) QA_FAIL("PART count must be 1..=1024");
    // The smallest record is 38 bytes: ID 4, parent 4, name length 1, name 1, translation 12,
    // rotation 8, scale 6 and slot 2.
    QA_CHECK(r.check_count("PART records", count, 38));
    std::vector<Part> parts;
    parts.reserve(count);
    std::set<std::uint32_t> ids;
    // Names need to differ only under the same parent, so the parent ID is part of the key.
    std::set<std::pair<std::uint32_t, std::string>> sibling_names;
    for (std::uint32_t i = 0; i < count; ++i) {
        QA_TRY(auto id, r.read_u32());
        QA_TRY(auto parent, r.read_u32());
        QA_TRY(auto name, read_name_u8(r));
        QA_TRY(auto translation, read_i32x3(r));
        QA_TRY(auto rotation, read_i16x4(r));
        QA_TRY(auto scale, read_u16x3(r));
        QA_TRY(auto slot, r.read_u16());

        if (id == 0 || ids.contains(id)) QA_FAIL("PART IDs must be nonzero and unique");
        if (parent != 0) {
            // The set holds only the IDs of earlier records, so an accepted parent has already
            // been read and the links cannot form a cycle.
            if (!ids.contains(parent) || parent == id) QA_FAIL("PART parent must precede child");
        } else if (i != 0 || id != 1) {
            // The first record must come this way, as there is no earlier ID it could name. An
            // accepted table therefore starts with part 1, and that is its only root.
            QA_FAIL("only first root part 1 may have parent 0");
        }
        if (scale[0] == 0 || scale[1] == 0 || scale[2] == 0) QA_FAIL("PART scale component is zero");
        if (!rest_rotation_normalized(rotation)) QA_FAIL("PART quaternion is not normalized");
        // The name has to be copied into the set here, because the part built below takes the
        // original by move.
        if (!sibling_names.emplace(parent, name).second) QA_FAIL("PART sibling names must be unique");
        ids.insert(id);
        parts.push_back(Part{id, parent, std::move(name), Transform::from_fixed(translation, rotation, scale), slot});
    }
    QA_CHECK(r.finish());
    QA_CHECK(validate_part_hierarchy(parts));
    return parts;
}

namespace {

// Runs are copied and checked in blocks small enough to stay in cache between the two.
constexpr std::size_t kRunBlock = 2048;

// Decodes the runs for both parse_voxl and parse_voxl_checked. The two pointers must be both null
// or both set. The first fault the checker finds is kept and ends the checking, while the copying
// goes on, so the full list is still returned.
std::expected<std::vector<VoxelRun>, AssetError> read_voxl(std::span<const std::uint8_t> payload, RunChecker* checker,
                                                          std::optional<AssetError>* run_fault) {
    ByteReader r(payload);
    QA_TRY(auto encoding, r.read_u8());
    if (encoding != 0) QA_FAIL("unsupported VOXL encoding");
    QA_TRY(auto count, r.read_u32());
    if (count > 16'000'000) QA_FAIL("too many voxel runs");
    QA_CHECK(r.check_count("VOXL runs", count, 24));
    QA_TRY(auto bytes, r.take(std::size_t(count) * 24));
    // The whole layout is settled before any run is copied, so a payload with leftover bytes fails
    // without allocating the runs.
    QA_CHECK(r.finish());
    std::vector<VoxelRun> runs;
    runs.reserve(count);
    // A count of 5000 gives blocks of 2048, 2048 and 904 runs. A count of zero skips the loop and
    // returns an empty list.
    for (std::size_t first = 0; first < count; first += kRunBlock) {
        const std::size_t n = std::min<std::size_t>(kRunBlock, count - first);
        const std::uint8_t* p = bytes.data() + first * 24;
        if constexpr (kRunsMatchFileLayout) {
            // The in-memory record is the file record on little-endian hosts.
            runs.resize(first + n); // clears one block, still in cache for the copy
            std::memcpy(static_cast<void*>(runs.data() + first), p, n * 24);
        } else {
            for (std::size_t i = 0; i < n; ++i, p += 24) {
                auto u32 = [](const std::uint8_t* q) {
                    // Each byte is widened before its shift, since one promoted to int and shifted
                    // by 24 could run into the sign bit.
                    return std::uint32_t(q[0]) | std::uint32_t(q[1]) << 8 | std::uint32_t(q[2]) << 16 |
                           std::uint32_t(q[3]) << 24;
                };
                auto u16 = [](const std::uint8_t* q) { return std::uint16_t(q[0] | q[1] << 8); };
                runs.push_back(VoxelRun{u32(p),
                                        {static_cast<std::int32_t>(u32(p + 4)), static_cast<std::int32_t>(u32(p + 8)),
                                         static_cast<std::int32_t>(u32(p + 12))},
                                        u32(p + 16),
                                        u16(p + 20),
                                        u16(p + 22)});
            }
        }
        if (checker && !*run_fault) {
            if (auto ok = checker->check(std::span(runs).subspan(first, n)); !ok) *run_fault = std::move(ok).error();
        }
    }
    return runs;
}

} // namespace

std::expected<std::vector<VoxelRun>, AssetError> parse_voxl(std::span<const std::uint8_t> payload) {
    return read_voxl(payload, nullptr, nullptr);
}

// An error return means the payload could not be decoded. A run the checker refuses is reported
// through run_fault while the runs are still returned, so callers must test both. run_fault has to
// be empty on entry, or no run is checked.
std::expected<std::vector<VoxelRun>, AssetError> parse_voxl_checked(std::span<const std::uint8_t> payload,
                                                                   RunChecker& checker,
                                                                   std::optional<AssetError>& run_fault) {
    return read_voxl(payload, &checker, &run_fault);
}

// Reads clips, each holding its tracks with their keys and then its events. Fields are checked one
// by one here; checks that need the part table are left to the caller, and parse_body hands the
// result to validate_animation together with the parts.
std::expected<std::vector<Clip>, AssetError> parse_anim(std::span<const std::uint8_t> payload) {
    ByteReader r(payload);
    QA_TRY(auto clip_count, r.read_u16());
    if (clip_count > 256) QA_FAIL("too many clips");
    // The smallest clip is 11 bytes: name length 1, name 1, duration 4, loop mode 1, track count 2
    // and event count 2.
    QA_CHECK(r.check_count("ANIM clips", clip_count, 11));
    std::vector<Clip> clips;
    clips.reserve(clip_count);
    std::set<std::string> names;
    for (std::uint32_t c = 0; c < clip_count; ++c) {
        Clip clip;
        QA_TRY(clip.name, read_name_u8(r));
        if (!names.insert(clip.name).second) QA_FAIL("clip names are duplicated");
        QA_TRY(clip.duration_ticks, r.read_u32());
        QA_TRY(auto loop, r.read_u8());
        // The range test comes before the cast, so only the values 0 to 2 reach the enum.
        if (loop > 2) QA_REFUSE(AssetError::UnknownLoopMode{loop});
        clip.loop_mode = static_cast<LoopMode>(loop);
        QA_TRY(auto track_count, r.read_u16());
        if (track_count > 1024) QA_FAIL("too many tracks in clip");
        // A track without keys still takes 6 bytes: the part ID and the key count.
        QA_CHECK(r.check_count("ANIM tracks", track_count, 6));
        clip.tracks.reserve(track_count);
        for (std::uint32_t t = 0; t < track_count; ++t) {
            Track track;
            QA_TRY(track.part_id, r.read_u32());
            QA_TRY(auto key_count, r.read_u16());
            // The smallest key is 7 bytes: tick 4, interpolation 1, mask 1 and a lone visibility
            // byte, since an empty mask is refused.
            QA_CHECK(r.check_count("ANIM keys", key_count, 7));
            track.keys.reserve(key_count);
            for (std::uint32_t k = 0; k < key_count; ++k) {
                Keyframe key;
                QA_TRY(key.tick, r.read_u32());
                QA_TRY(auto interp, r.read_u8());
                if (interp > 2) QA_REFUSE(AssetError::UnknownInterpolation{interp});
                key.interpolation = static_cast<Interpolation>(interp);
                QA_TRY(auto mask, r.read_u8());
                // The mask tells which fields follow, stored from the lowest bit up. A mask of 10
                // means 8 bytes of rotation and then 1 of visibility. Fields left out stay unset,
                // which is how ClipSampler knows that a key does not carry that channel.
                if (mask == 0 || mask > 15) QA_FAIL("invalid animation field mask");
                if (mask & 1) {
                    QA_TRY(key.translation, read_i32x3(r));
                }
                if (mask & 2) {
                    QA_TRY(auto q, read_i16x4(r));
                    if (!key_rotation_normalized(q)) QA_FAIL("animation quaternion is not normalized");
                    key.rotation = q;
                }
                if (mask & 4) {
                    QA_TRY(auto s, read_u16x3(r));
                    if (s[0] == 0 || s[1] == 0 || s[2] == 0) QA_FAIL("animation scale component is zero");
                    key.scale = s;
                }
                if (mask & 8) {
                    QA_TRY(auto v, r.read_u8());
                    if (v > 1) QA_FAIL("visibility must be 0 or 1");
                    key.visibility = v == 1;
                }
                track.keys.push_back(std::move(key));
            }
            clip.tracks.push_back(std::move(track));
        }
        QA_TRY(auto event_count, r.read_u16());
        // The smallest event is 6 bytes: tick 4, name length 1 and one name byte.
        QA_CHECK(r.check_count("ANIM events", event_count, 6));
        clip.events.reserve(event_count);
        for (std::uint32_t e = 0; e < event_count; ++e) {
            AnimationEvent event;
            QA_TRY(event.tick, r.read_u32());
            QA_TRY(event.name, read_name_u8(r));
            clip.events.push_back(std::move(event));
        }
        clips.push_back(std::move(clip));
    }
    QA_CHECK(r.finish());
    return clips;
}

} // namespace quarn_asset
