// Any bytes as a compressed baseline world (or, by the first byte, its decompressed encoding):
// a decoded world re-encodes to bytes that decode to the same world.

#include <cstdint>
#include <cstdlib>

#include <quarn_protocol/baseline_world.hpp>

#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quarn_protocol;
    fuzz::Input in;
    if (!fuzz::split(data, size, in))
        return 0;
    const auto compressed = in.raw() ? fuzz::compressed(in.rest) : std::vector<std::uint8_t>(in.rest.begin(), in.rest.end());
    auto world = decode_baseline_world(compressed);
    if (!world) {
        (void)world.error().message();
        return 0;
    }
    auto again = decode_baseline_world(fuzz::compressed(world->encode()));
    if (!again || !(*again == *world))
        std::abort();
    (void)baseline_world_work(*world, UINT64_MAX);
    return 0;
}
