#include <quarn_asset/asset.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <quarn_asset/byte_reader.hpp>
#include <quarn_asset/chunk_payloads.hpp>
#include <quarn_core/utf8.hpp>
#include <quarn_asset/validate.hpp>
#include <quarn_core/blake3.hpp>
#include <quarn_core/zstd.hpp>

#include "run_checker.hpp"
#include "try.hpp"

namespace quarn_asset {

namespace {

constexpr std::string_view kDigestDomain = "quarn.asset.v1";

constexpr FourCC fourcc(const char (&s)[5]) {
    return {std::uint8_t(s[0]), std::uint8_t(s[1]), std::uint8_t(s[2]), std::uint8_t(s[3])};
}

constexpr FourCC kMeta = fourcc("META");
constexpr FourCC kMtrl = fourcc("MTRL");
constexpr FourCC kPalt = fourcc("PALT");
constexpr FourCC kPart = fourcc("PART");
constexpr FourCC kVoxl = fourcc("VOXL");
constexpr FourCC kStrc = fourcc("STRC");
constexpr FourCC kAnim = fourcc("ANIM");
constexpr FourCC kLayr = fourcc("LAYR");
constexpr FourCC kHash = fourcc("HASH");

constexpr int kExtensionRank = 7;

// Below this the digest costs less than a thread's start.
constexpr std::size_t kParallelHashBytes = 1 << 20;

int rank_of(const FourCC& f) {
    if (f == kMeta) return 0;
    if (f == kMtrl) return 1;
    if (f == kPalt) return 2;
    if (f == kPart) return 3;
    if (f == kVoxl) return 4;
    if (f == kStrc) return 5;
    if (f == kAnim) return 6;
    return kExtensionRank;
}

void put_u32(quarn_core::Blake3& hasher, std::uint32_t v) {
    const std::uint8_t le[4] = {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)};
    hasher.update(le, 4);
}

} // namespace

Transform Transform::from_fixed(const std::array<std::int32_t, 3>& translation,
                                const std::array<std::int16_t, 4>& rotation,
                                const std::array<std::uint16_t, 3>& scale) {
    Transform t;
    for (int i = 0; i < 3; ++i) {
        t.translation[i] = static_cast<float>(translation[i]) / 256.0f;
        t.scale[i] = static_cast<float>(scale[i]) / 1024.0f;
    }
    std::array<float, 4> q{};
    float sum = 0.0f;
    for (int i = 0; i < 4; ++i) {
        q[i] = static_cast<float>(rotation[i]) / 32767.0f;
        sum += q[i] * q[i];
    }
    const float len = std::sqrt(sum);
    for (int i = 0; i < 4; ++i) t.rotation[i] = q[i] / len;
    return t;
}

Part Part::default_root() { return Part{1, 0, "root", Transform{}, 0}; }

namespace {

// How far the digest of a body has come: the domain and every chunk before `chunk`, then that
// chunk's header once `header_done` and the first `offset` bytes of its payload.
struct DigestProgress {
    quarn_core::Blake3 hasher;
    std::size_t chunk = 0;
    std::size_t offset = 0;
    bool header_done = false;

    DigestProgress() { hasher.update(kDigestDomain); }

    // Hashes up to `budget` more payload bytes; false once the whole body is hashed.
    bool advance(std::span<const RawChunk> chunks, std::size_t budget) {
        while (chunk < chunks.size()) {
            const RawChunk& c = chunks[chunk];
            if (!header_done) {
                hasher.update(c.fourcc.data(), 4);
                put_u32(hasher, static_cast<std::uint32_t>(c.payload.size()));
                header_done = true;
            }
            const std::size_t n = std::min(budget, c.payload.size() - offset);
            hasher.update(c.payload.data() + offset, n);
            offset += n;
            budget -= n;
            if (offset < c.payload.size()) return true;
            ++chunk;
            offset = 0;
            header_done = false;
        }
        return false;
    }
};

} // namespace

Digest content_digest(std::span<const RawChunk> chunks) {
    DigestProgress progress;
    progress.advance(chunks, SIZE_MAX);
    return progress.hasher.finalize();
}

namespace {

// The digest of a large body taken by a helper thread while this one reads the chunks. The
// helper publishes its progress after each run; once done reading, this thread goes on from the
// last one published instead of waiting for the helper, which may not have had a core at all,
// so the digest never costs more than taking it here alone.
class DigestBeside {
public:
    // Starts the helper on the first `count` of `chunks`, which it keeps alive while it reads
    // them; false when no thread is to be had.
    bool start(std::shared_ptr<const std::vector<RawChunk>> chunks, std::size_t count) {
        m_shared = std::make_shared<Shared>();
        m_shared->chunks = std::move(chunks);
        m_shared->count = count;
        try {
            std::thread([shared = m_shared] { help(*shared); }).detach();
        } catch (const std::system_error&) {
            m_shared.reset();
            return false;
        }
        return true;
    }

    Digest finish() {
        DigestProgress progress;
        {
            const std::lock_guard lock(m_shared->mutex);
            m_shared->abandoned = true;
            progress = m_shared->published;
        }
        progress.advance(std::span(m_shared->chunks->data(), m_shared->count), SIZE_MAX);
        return progress.hasher.finalize();
    }

private:
    struct Shared {
        std::shared_ptr<const std::vector<RawChunk>> chunks;
        std::size_t count = 0;
        std::mutex mutex;
        DigestProgress published; // guarded by mutex
        bool abandoned = false;   // guarded by mutex
    };

    // Runs short enough that a finish rarely redoes much.
    static constexpr std::size_t kRun = 256 << 10;

    static void help(Shared& shared) {
        const std::span<const RawChunk> body(shared.chunks->data(), shared.count);
        DigestProgress progress;
        bool more = true;
        while (more) {
            more = progress.advance(body, kRun);
            const std::lock_guard lock(shared.mutex);
            if (shared.abandoned) return;
            shared.published = progress;
        }
    }

    std::shared_ptr<Shared> m_shared;
};

} // namespace

std::expected<void, AssetError> check_chunk_order(std::span<const RawChunk> chunks) {
    int previous_rank = 0;
    const FourCC* previous = nullptr;
    for (std::size_t i = 1; i < chunks.size(); ++i) {
        const FourCC& f = chunks[i].fourcc;
        if (f == kHash) continue;
        const int rank = rank_of(f);
        if (rank < previous_rank) QA_FAIL("chunks are not in canonical FourCC order");
        // Bytewise order of four bytes is their big-endian number order.
        if (rank == kExtensionRank && previous_rank == kExtensionRank && previous &&
            !std::lexicographical_compare(previous->begin(), previous->end(), f.begin(), f.end()))
            QA_FAIL("extension chunks are not bytewise sorted");
        previous_rank = rank;
        previous = &f;
    }
    return {};
}

namespace {

// The chunks' contents, in their order of precedence; the digest is checked apart.
std::expected<Asset, AssetError> parse_body(std::span<const RawChunk> body, std::uint16_t minor) {
    std::optional<MetaChunk> meta;
    std::optional<std::vector<std::string>> materials;
    std::optional<std::vector<std::array<std::uint8_t, 3>>> tints;
    std::optional<std::vector<Part>> parts;
    std::optional<std::vector<VoxelRun>> runs;
    std::optional<std::vector<Clip>> clips;
    std::optional<AssetError> run_fault;
    std::vector<FourCC> seen;
    seen.reserve(body.size());
    for (const RawChunk& chunk : body) {
        const FourCC& f = chunk.fourcc;
        if (std::find(seen.begin(), seen.end(), f) != seen.end()) QA_REFUSE(AssetError::DuplicateChunk{f});
        seen.push_back(f);
        if (f == kMeta) {
            QA_TRY(meta, parse_meta(chunk.payload));
        } else if (f == kMtrl) {
            QA_TRY(materials, parse_mtrl(chunk.payload));
        } else if (f == kPalt) {
            QA_TRY(tints, parse_palt(chunk.payload));
        } else if (f == kPart) {
            QA_TRY(parts, parse_part(chunk.payload));
        } else if (f == kVoxl) {
            // The canonical order puts MTRL, PALT and PART before VOXL, so the counts and parts the
            // runs are checked against are final here; the fault is reported in its own turn below.
            static const std::vector<Part> kDefaultParts{Part::default_root()};
            RunChecker checker(parts ? std::span<const Part>(*parts) : std::span<const Part>(kDefaultParts),
                               materials ? materials->size() : 0, tints ? tints->size() : 0);
            QA_TRY(runs, parse_voxl_checked(chunk.payload, checker, run_fault));
        } else if (f == kAnim) {
            QA_TRY(clips, parse_anim(chunk.payload));
        } else if (f == kStrc) {
            QA_FAIL("STRC is unsupported by this animated consumer");
        } else if (f == kLayr) {
            QA_FAIL("LAYR is unsupported by this animated consumer");
        } else {
            QA_REFUSE(AssetError::UnknownChunk{f});
        }
    }

    if (!materials) QA_FAIL("MTRL is missing");
    if (!tints) tints.emplace();
    if (!parts) parts.emplace(1, Part::default_root());
    if (!runs) QA_FAIL("VOXL is missing");
    if (!clips) clips.emplace();

    const std::uint64_t required = meta->required_features;
    const std::uint64_t optional = meta->optional_features;
    if (required > 1) QA_FAIL("unknown required feature bit");
    if (optional > 1) QA_FAIL("unknown optional feature bit");
    if (optional == kFeatureLayers) QA_FAIL("LAYR feature is unsupported by this animated consumer");
    if (required == kFeatureStructuralProfiles && minor == 0)
        QA_FAIL("structural profiles require QNVX minor version 1");
    const bool any_profile = std::any_of(parts->begin(), parts->end(),
                                         [](const Part& p) { return p.structural_profile_slot != 0; });
    if (any_profile) {
        if (required == kFeatureStructuralProfiles) QA_FAIL("PART structural profiles require unsupported STRC");
        QA_FAIL("STRUCTURAL_PROFILES feature bit disagrees with PART data");
    }
    if (required == kFeatureStructuralProfiles) QA_FAIL("STRUCTURAL_PROFILES feature bit disagrees with PART data");

    QA_CHECK(validate_part_hierarchy(*parts));
    if (run_fault) return std::unexpected(std::move(*run_fault)); // validate_voxel_runs, done while reading
    QA_CHECK(validate_animation(*clips, *parts));

    Asset asset;
    asset.uuid = meta->uuid;
    asset.name = std::move(meta->name);
    asset.cell_size_code = meta->cell_size_code;
    asset.pivot_subcells = meta->pivot_subcells;
    asset.tags = std::move(meta->tags);
    asset.material_keys = std::move(*materials);
    asset.tints_srgb = std::move(*tints);
    asset.parts = std::move(*parts);
    asset.runs = std::move(*runs);
    asset.clips = std::move(*clips);
    return asset;
}

} // namespace

std::expected<Asset, AssetError> Asset::parse(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > kMaxFileBytes) QA_FAIL("file exceeds 256 MiB");

    ByteReader r(bytes);
    QA_TRY(auto magic, r.take(4));
    if (std::memcmp(magic.data(), "QNVX", 4) != 0) QA_FAIL("magic is missing");
    QA_TRY(auto major, r.read_u16());
    QA_TRY(auto minor, r.read_u16());
    if (major != 1) QA_REFUSE(AssetError::MajorVersion{major});
    QA_TRY(auto flags, r.read_u32());
    if (flags != 0) QA_FAIL("header flags must be zero");

    auto owned = std::make_shared<std::vector<RawChunk>>();
    std::vector<RawChunk>& chunks = *owned;
    chunks.reserve(8);
    std::uint64_t decoded_total = 0;
    while (!r.at_end()) {
        if (chunks.size() == kMaxChunks) QA_FAIL("more than 64 chunks");
        RawChunk chunk;
        QA_TRY(auto f, r.take(4));
        std::copy(f.begin(), f.end(), chunk.fourcc.begin());
        QA_TRY(auto codec, r.read_u8());
        if ((chunk.fourcc == kMeta || chunk.fourcc == kHash) && codec != 0)
            QA_FAIL("META and HASH chunks must use the raw codec");
        QA_TRY(auto reserved, r.read_u24());
        if (reserved != 0) QA_FAIL("chunk reserved bytes are nonzero");
        QA_TRY(auto stored_len, r.read_u32());
        QA_TRY(auto raw_len, r.read_u32());
        if (raw_len > kMaxChunkBytes) QA_FAIL("decoded chunk exceeds 128 MiB");
        decoded_total += raw_len;
        if (decoded_total > kMaxDecodedBytes) QA_FAIL("decoded chunks exceed 512 MiB");
        QA_TRY(auto stored, r.take(stored_len));
        if (codec == 0) {
            if (stored_len != raw_len) QA_FAIL("raw chunk stored/raw lengths differ");
            chunk.payload.assign(stored.begin(), stored.end());
        } else if (codec == 1) {
            // The declared raw length caps the output, so a stream cannot expand past the budget.
            auto decoded = quarn_core::zstd_decompress_bounded(stored, raw_len);
            if (!decoded) QA_REFUSE(AssetError::Zstd{decoded.error()});
            chunk.payload = std::move(*decoded);
        } else {
            QA_REFUSE(AssetError::UnsupportedCodec{codec});
        }
        if (chunk.payload.size() != raw_len) QA_FAIL("decoded chunk length differs from header");
        chunks.push_back(std::move(chunk));
    }

    if (chunks.size() < 4 || chunks.front().fourcc != kMeta)
        QA_FAIL("META must be first and required chunks must be present");
    if (chunks.back().fourcc != kHash || chunks.back().payload.size() != 32)
        QA_FAIL("one final 32-byte HASH is required");

    QA_CHECK(check_chunk_order(chunks));

    const std::span<const RawChunk> body(chunks.data(), chunks.size() - 1);

    // A large body is hashed beside the reading of its contents; a mismatch still wins over
    // anything they hold.
    std::size_t body_bytes = 0;
    for (const RawChunk& chunk : body) body_bytes += chunk.payload.size();
    DigestBeside beside;
    const bool parallel = body_bytes >= kParallelHashBytes && beside.start(owned, body.size());
    const auto matches = [&](const Digest& d) { return std::equal(d.begin(), d.end(), chunks.back().payload.begin()); };
    Digest digest{};
    if (!parallel) {
        digest = content_digest(body);
        if (!matches(digest)) QA_FAIL("HASH mismatch");
    }
    auto asset = parse_body(body, minor);
    if (parallel) {
        digest = beside.finish();
        if (!matches(digest)) QA_FAIL("HASH mismatch");
    }
    if (!asset) return std::unexpected(std::move(asset).error());
    asset->content_hash = digest;
    return asset;
}

} // namespace quarn_asset
