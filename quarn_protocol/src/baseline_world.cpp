/*
 * Encodes and decodes whole baseline worlds and single split volumes, and prices a world against a
 * work budget. Incoming data takes one path: bounded zstd decompression, body decode, then
 * structural checks, with the first failure returned as a BaselineError. Outgoing values are
 * measured in one writer pass and written in a second. The work estimate runs on a world already
 * in memory and reports through its own error type.
 */
#include <quarn_protocol/baseline_world.hpp>

#include <algorithm>

#include <fmt/format.h>

#include <quarn_core/expect.hpp>
#include <quarn_core/numeric.hpp>
#include <quarn_core/zstd.hpp>

namespace quarn_protocol {

namespace {

// Dense cell counts and digest bricks, the checks a world and a blob share.
std::optional<BaselineError> check_bricks(const std::vector<BaselineBrick>& bricks) {
    // Stops at the first bad brick. Payloads that are neither dense nor digest pass without a look
    // at their contents.
    for (const auto& brick : bricks) {
        if (const auto* d = std::get_if<BrickPayload::Dense>(&brick.payload.value)) {
            if (d->cells.size() != kDenseCells)
                return BaselineError{BaselineError::DenseCellCount{d->cells.size()}};
        } else if (std::holds_alternative<BrickPayload::Digest>(brick.payload.value)) {
            return BaselineError::decode(BaselineError::DigestNotAllowed{});
        }
    }
    return std::nullopt;
}

std::expected<std::vector<std::uint8_t>, BaselineError> decompress(std::span<const std::uint8_t> compressed,
                                                                   std::uint64_t cap) {
    auto raw = quarn_core::zstd_decompress_bounded(compressed, cap);
    if (!raw) {
        // The exact size is not known here, so the error reports the smallest one over the limit:
        // a cap of 100 gives 101.
        if (raw.error().is<quarn_core::ZstdError::TooLarge>())
            return std::unexpected(BaselineError{BaselineError::BlobTooLarge{cap + 1, cap}});
        return std::unexpected(BaselineError{BaselineError::Zstd{raw.error().reason()}});
    }
    return std::move(*raw);
}

// The first pass only counts, so the buffer is allocated once at its exact size. encode_body must
// therefore write the same bytes on both passes; a value that cannot be encoded breaks an
// expectation instead of returning an error.
template <typename T>
std::vector<std::uint8_t> encode_value(const T& value, const char* expectation) {
    BodyWriter size = BodyWriter::size_pass();
    value.encode_body(size);
    QUARN_EXPECT(size.ok(), expectation);
    std::vector<std::uint8_t> out(size.size());
    BodyWriter w(out);
    value.encode_body(w);
    QUARN_EXPECT(w.ok() && w.size() == out.size(), expectation);
    return out;
}

} // namespace

namespace {

struct BaselineErrorText {
    std::string operator()(const BaselineError::Decode& e) const {
        return fmt::format("{}: {}", kBodyEncodingName, std::visit(*this, e.cause));
    }
    std::string_view operator()(DecodeError e) const { return to_string(e); }
    std::string_view operator()(BaselineError::DigestNotAllowed) const { return "digest requires regional segments"; }
    std::string operator()(const BaselineError::UnsupportedSchema& e) const {
        return fmt::format("baseline world schema {} is not supported", e.schema);
    }
    std::string operator()(const BaselineError::DenseCellCount& e) const {
        return fmt::format("dense brick carries {} cells, expected {}", e.cells, kDenseCells);
    }
    std::string operator()(const BaselineError::EmptyVolume& e) const {
        return fmt::format("baseline volume {} has no bricks", e.volume_id);
    }
    std::string operator()(const BaselineError::VolumesNotSorted&) const {
        return "baseline volumes are not sorted / unique by id";
    }
    std::string operator()(const BaselineError::BlobTooLarge& e) const {
        return fmt::format("split baseline blob is {} compressed bytes; the cap is {}", e.size, e.cap);
    }
    std::string operator()(const BaselineError::Zstd& e) const { return fmt::format("zstd: {}", e.text); }
};

} // namespace

std::string BaselineError::message() const { return std::visit(BaselineErrorText{}, value); }

void BaselineVolume::encode_body(BodyWriter& w) const {
    w.nonzero_u64(volume_id);
    w.u8(cell_size_code);
    w.record(owner);
    encode_bounds(w, bounds);
    w.list(bricks);
}

std::expected<BaselineVolume, DecodeError> BaselineVolume::decode_body(BodyReader& r) {
    BaselineVolume v;
    v.volume_id = r.nonzero_u64();
    v.cell_size_code = r.u8();
    v.owner = r.record<VolumeOwner>();
    v.bounds = decode_bounds(r);
    r.list(v.bricks);
    return r.finish(std::move(v));
}

// Compresses by itself, unlike BaselineWorld::encode. The size caps are applied on the receiving
// side, in decode_split_baseline_blob.
std::vector<std::uint8_t> BaselineVolume::encode_blob() const {
    const auto raw = encode_value(*this, "BaselineVolume serializes");
    return quarn_core::zstd_compress(raw, 0);
}

void BaselineWorld::encode_body(BodyWriter& w) const {
    w.u16(schema);
    w.u64(tick);
    w.list(volumes);
}

// The schema is read but not judged, so a world from here still needs check.
std::expected<BaselineWorld, DecodeError> BaselineWorld::decode_body(BodyReader& r) {
    BaselineWorld world;
    world.schema = r.u16();
    world.tick = r.u64();
    r.list(world.volumes);
    return r.finish(std::move(world));
}

// Returns uncompressed bytes; they must be compressed before decode_baseline_world can read them.
std::vector<std::uint8_t> BaselineWorld::encode() const { return encode_value(*this, "BaselineWorld serializes"); }

std::expected<void, BaselineError> BaselineWorld::check() const {
    if (schema != 26)
        return std::unexpected(BaselineError{BaselineError::UnsupportedSchema{schema}});
    // Starting at 0 with a <= test refuses id 0 along with duplicates and disorder: 3, 7, 7 fails
    // at the second 7. A world without volumes passes.
    std::uint64_t previous = 0;
    for (const auto& volume : volumes) {
        if (volume.volume_id <= previous)
            return std::unexpected(BaselineError{BaselineError::VolumesNotSorted{}});
        if (volume.bricks.empty())
            return std::unexpected(BaselineError{BaselineError::EmptyVolume{volume.volume_id}});
        if (auto e = check_bricks(volume.bricks))
            return std::unexpected(*e);
        previous = volume.volume_id;
    }
    return {};
}

std::uint64_t BaselineWorld::brick_count() const {
    std::uint64_t n = 0;
    for (const auto& v : volumes)
        n += v.bricks.size();
    return n;
}

std::expected<BaselineWorld, BaselineError> decode_baseline_world(std::span<const std::uint8_t> compressed) {
    return decode_baseline_world(compressed, kWorldDecompressedCap);
}

// The caller can lower the cap but not raise it past kWorldDecompressedCap. The reader works on
// raw, which has to stay alive until decoding ends.
std::expected<BaselineWorld, BaselineError> decode_baseline_world(std::span<const std::uint8_t> compressed,
                                                                  std::uint64_t decompressed_cap) {
    auto raw = decompress(compressed, std::min(decompressed_cap, kWorldDecompressedCap));
    if (!raw)
        return std::unexpected(raw.error());
    BodyReader r(*raw);
    auto world = BaselineWorld::decode_body(r);
    if (!world)
        return std::unexpected(BaselineError::decode(world.error()));
    if (auto checked = world->check(); !checked)
        return std::unexpected(checked.error());
    return std::move(*world);
}

// The compressed size is tested before work goes into decompression, and the output has its own
// cap. An empty volume is refused, as in BaselineWorld::check.
std::expected<BaselineVolume, BaselineError> decode_split_baseline_blob(std::span<const std::uint8_t> compressed) {
    if (compressed.size() > kBlobCompressedCap)
        return std::unexpected(
            BaselineError{BaselineError::BlobTooLarge{compressed.size(), kBlobCompressedCap}});
    auto raw = decompress(compressed, kBlobDecompressedCap);
    if (!raw)
        return std::unexpected(raw.error());
    BodyReader r(*raw);
    auto volume = BaselineVolume::decode_body(r);
    if (!volume)
        return std::unexpected(BaselineError::decode(volume.error()));
    if (volume->bricks.empty())
        return std::unexpected(BaselineError{BaselineError::EmptyVolume{volume->volume_id}});
    if (auto e = check_bricks(volume->bricks))
        return std::unexpected(*e);
    return std::move(*volume);
}

std::string WorldWorkError::message() const {
    return kind == Kind::OverBudget ? std::string("over budget") : std::string("dense brick has an invalid cell count");
}

// Charges 40 per world, 208 per volume, 160 per brick and 131,072 more per dense brick. One volume
// with two bricks, one of them dense, costs 40 + 208 + 320 + 131,072 = 131,640. An OverBudget
// error carries the work reached, or UINT64_MAX if the sum overflowed.
std::expected<std::uint64_t, WorldWorkError> baseline_world_work(const BaselineWorld& world, std::uint64_t budget) {
    using quarn_core::checked_add;
    using quarn_core::checked_mul;
    const auto over = [](std::uint64_t work) {
        return std::unexpected(WorldWorkError{WorldWorkError::Kind::OverBudget, work});
    };
    // Comes first so that the unchecked product below stays small, at most 208 * 4,096 = 851,968.
    // Nothing is priced yet, hence 0.
    if (world.volumes.size() > 4'096)
        return over(0);
    std::uint64_t work = 208 * world.volumes.size() + 40;
    if (work > budget)
        return over(work);
    std::uint64_t bricks = 0;
    std::uint64_t dense_cells = 0;
    for (const auto& volume : world.volumes) {
        bricks += volume.bricks.size();
        // A volume's bricks are charged together before they are walked, so a volume too costly by
        // count is refused without visiting them.
        const auto brick_work = checked_mul<std::uint64_t>(160, volume.bricks.size());
        const auto sum = brick_work ? checked_add(work, *brick_work) : std::nullopt;
        if (!sum || *sum > budget)
            return over(sum.value_or(UINT64_MAX));
        work = *sum;
        for (const auto& brick : volume.bricks) {
            const auto* d = std::get_if<BrickPayload::Dense>(&brick.payload.value);
            if (d == nullptr)
                continue;
            // The flat charge below holds for exactly kDenseCells cells, so another count is an
            // error, not a different price.
            if (d->cells.size() != kDenseCells)
                return std::unexpected(WorldWorkError{WorldWorkError::Kind::InvalidDenseCells, work});
            const auto next = checked_add<std::uint64_t>(work, 131'072);
            if (!next || *next > budget)
                return over(next.value_or(UINT64_MAX));
            work = *next;
            dense_cells += kDenseCells;
        }
    }
    // These limits apply however large the budget is. The brick sum cannot have wrapped, since
    // work grew by 160 for each brick under overflow checks.
    if (dense_cells > 134'217'728 || bricks > 4'194'304)
        return over(work);
    return work;
}

// The world must fit the budget alone before extra is added at double weight: 131,640 with an
// extra of 1,000 gives 133,640. An extra above half of UINT64_MAX would overflow when doubled and
// counts as over budget.
std::expected<std::uint64_t, WorldWorkError> baseline_world_work_with_extra(const BaselineWorld& world,
                                                                           std::uint64_t extra, std::uint64_t budget) {
    auto work = baseline_world_work(world, budget);
    if (!work)
        return work;
    const auto doubled = extra > (UINT64_MAX >> 1) ? std::nullopt : std::optional<std::uint64_t>(extra * 2);
    const auto sum = doubled ? quarn_core::checked_add(*work, *doubled) : std::nullopt;
    if (!sum || *sum > budget)
        return std::unexpected(WorldWorkError{WorldWorkError::Kind::OverBudget, sum.value_or(UINT64_MAX)});
    return *sum;
}

} // namespace quarn_protocol
