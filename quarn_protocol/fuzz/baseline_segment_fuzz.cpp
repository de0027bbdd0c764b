// Any bytes as one baseline segment under a manifest whose schema and budget the first byte
// picks; a decoded segment must assemble or be refused, never break an invariant.

#include <cstdint>
#include <cstdlib>
#include <vector>

#include <quarn_core/blake3.hpp>
#include <quarn_protocol/baseline.hpp>

#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quarn_protocol;
    fuzz::Input in;
    if (!fuzz::split(data, size, in))
        return 0;
    static constexpr std::uint32_t kBudgets[] = {kMinSegmentBudget, 1u << 20, kMaxSegmentBudget};
    const BaselineManifest manifest = fuzz::one_segment_manifest((in.mode & 2) ? 3 : 2, kBudgets[(in.mode >> 2) % 3]);

    std::vector<std::uint8_t> body;
    if (in.raw()) {
        const auto hash = quarn_core::blake3(in.rest);
        body.assign(hash.begin(), hash.end());
        quarn_core::zstd_compress_into(body, in.rest, 1);
    } else {
        body.assign(in.rest.begin(), in.rest.end());
    }
    if (body.size() > manifest.segment_frame_limit())
        return 0; // the frame reader refuses it before it is a segment
    auto decoded = decode_baseline_segment(body, manifest);
    if (!decoded) {
        (void)decoded.error().message();
        return 0;
    }
    if (baseline_decoded_cost(decoded->segment.ranges) > manifest.segment_budget)
        std::abort();
    BaselineAssembly assembly(manifest);
    if (auto pushed = assembly.push_segment(decoded->segment); pushed)
        (void)assembly.finish();
    return 0;
}
