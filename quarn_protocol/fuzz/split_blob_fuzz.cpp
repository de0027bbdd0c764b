// Any bytes as a split baseline blob (or, by the first byte, its decompressed volume encoding):
// a decoded volume's own blob decodes to the same volume.

#include <cstdint>
#include <cstdlib>

#include <quarn_protocol/baseline_world.hpp>

#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quarn_protocol;
    fuzz::Input in;
    if (!fuzz::split(data, size, in))
        return 0;
    const auto blob = in.raw() ? fuzz::compressed(in.rest) : std::vector<std::uint8_t>(in.rest.begin(), in.rest.end());
    auto volume = decode_split_baseline_blob(blob);
    if (!volume) {
        (void)volume.error().message();
        return 0;
    }
    const auto own = volume->encode_blob();
    if (own.size() > kBlobCompressedCap)
        return 0; // a producer refuses to send it
    auto again = decode_split_baseline_blob(own);
    if (!again || !(*again == *volume))
        std::abort();
    return 0;
}
