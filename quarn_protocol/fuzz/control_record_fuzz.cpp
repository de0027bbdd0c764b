// Any bytes as one inner control record: the dispatch must return an error or a record that
// encodes to a frame decoding to the same encoding.

#include <cstdint>
#include <cstdlib>
#include <span>

#include <quarn_protocol/codec.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quarn_protocol;
    auto record = decode_control_record(std::span<const std::uint8_t>(data, size));
    if (!record)
        return 0;
    auto frame = encode_control_record(*record);
    if (!frame)
        std::abort();
    auto back = decode_control_record(*frame);
    if (!back)
        std::abort();
    auto again = encode_control_record(*back);
    if (!again || *again != *frame)
        std::abort();
    return 0;
}
