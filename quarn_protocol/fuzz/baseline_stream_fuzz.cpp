// A hostile segment body fed to the streaming decoder in random pieces must end exactly as the
// whole-body decode of the same body does: the same segment and hash, or the same error.
//
// Input: a mode byte, an 8-byte seed for the piece sizes, then the body. Mode bit 0 clear: the
// body is the rest as a peer would send it. Set: the rest describes the decompressed bytes as ops
// (0 literal: u16 length and the bytes; 1 run: a byte and a u24 count; 2 filler: a u24 count of
// seeded noise, which keeps the compressed body large enough to be taken block by block), and the
// target hashes (bit 4 set: a wrong hash) and compresses them, then cuts the body short by a u16
// (bit 5) or flips one byte at a u24 offset (bit 6), so that the streaming path meets damaged
// blocks. Bits 1-3 pick the manifest's schema and budget.

#include <cstdint>
#include <cstdlib>
#include <vector>

#include <quarn_core/blake3.hpp>
#include <quarn_core/splitmix.hpp>
#include <quarn_core/zstd.hpp>
#include <quarn_protocol/baseline.hpp>

#include "fuzz_input.hpp"

namespace {

struct Reader {
    std::span<const std::uint8_t> in;
    std::size_t at = 0;
    bool more() const { return at < in.size(); }
    std::uint64_t le(int n) {
        std::uint64_t v = 0;
        for (int i = 0; i < n && at < in.size(); ++i)
            v |= std::uint64_t{in[at++]} << (8 * i);
        return v;
    }
    std::span<const std::uint8_t> take(std::size_t n) {
        n = std::min(n, in.size() - at);
        auto out = in.subspan(at, n);
        at += n;
        return out;
    }
};

// The decompressed bytes the ops describe, at most `limit` of them.
std::vector<std::uint8_t> expand(Reader& r, std::uint64_t seed, std::size_t limit) {
    std::vector<std::uint8_t> raw;
    while (r.more() && raw.size() < limit) {
        const std::size_t room = limit - raw.size();
        switch (r.le(1) % 3) {
        case 0: {
            const auto bytes = r.take(std::min<std::size_t>(r.le(2), room));
            raw.insert(raw.end(), bytes.begin(), bytes.end());
            break;
        }
        case 1: {
            const auto value = static_cast<std::uint8_t>(r.le(1));
            raw.insert(raw.end(), std::min<std::size_t>(r.le(3), room), value);
            break;
        }
        default:
            for (std::size_t n = std::min<std::size_t>(r.le(3), room); n > 0; --n)
                raw.push_back(static_cast<std::uint8_t>(quarn_core::splitmix_next(seed)));
            break;
        }
    }
    return raw;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quarn_protocol;
    fuzz::Input in;
    if (!fuzz::split(data, size, in))
        return 0;
    Reader r{in.rest};
    std::uint64_t seed = r.le(8);
    static constexpr std::uint32_t kBudgets[] = {kMinSegmentBudget, 1u << 20, 1u << 21, kMaxSegmentBudget};
    const BaselineManifest manifest = fuzz::one_segment_manifest((in.mode & 2) ? 3 : 2, kBudgets[(in.mode >> 2) & 3]);

    std::vector<std::uint8_t> body;
    if (in.raw()) {
        // Up to a little past the raw cap of the 2 MiB budget, so that the cap is crossed too.
        const auto raw = expand(r, seed, (std::size_t{5} << 20) / 2);
        auto hash = quarn_core::blake3(raw);
        if (in.mode & 16)
            hash[0] ^= 1;
        body.assign(hash.begin(), hash.end());
        quarn_core::zstd_compress_into(body, raw, 1);
        const std::uint64_t cut = r.le(2);
        const std::uint64_t flip = r.le(3);
        if ((in.mode & 32) != 0)
            body.resize(body.size() - std::min<std::size_t>(cut, body.size()));
        if ((in.mode & 64) != 0 && !body.empty())
            body[flip % body.size()] ^= static_cast<std::uint8_t>(1 + (flip >> 24));
    } else {
        const auto rest = r.take(in.rest.size());
        body.assign(rest.begin(), rest.end());
    }
    if (body.size() > manifest.segment_frame_limit())
        return 0; // the frame reader refuses it before it is a segment

    const auto whole = decode_baseline_segment(body, manifest);
    // The storage is written as the bytes arrive, as a receiver does, in pieces from one byte to
    // a few blocks long.
    std::vector<std::uint8_t> storage(body.size());
    BaselineSegmentDecoder decoder;
    decoder.begin(storage, manifest);
    for (std::size_t at = 0; at < body.size();) {
        const std::uint64_t pick = quarn_core::splitmix_next(seed);
        const std::size_t piece = std::min<std::size_t>(1 + (pick >> 8) % ((pick & 1) ? 512 : 300'000), body.size() - at);
        std::copy_n(body.begin() + static_cast<std::ptrdiff_t>(at), piece, storage.begin() + static_cast<std::ptrdiff_t>(at));
        at += piece;
        decoder.arrived(at);
    }
    const auto streamed = decoder.finish();
    if (streamed.has_value() != whole.has_value())
        std::abort();
    if (whole) {
        if (streamed->hash != whole->hash || !(streamed->segment == whole->segment))
            std::abort();
    } else if (streamed.error().message() != whole.error().message()) {
        std::abort();
    }
    return 0;
}
