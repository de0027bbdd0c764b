// Any bytes as a datagram record (input frame or motion snapshot, chosen by the first byte).

#include <cstdint>
#include <cstdlib>
#include <span>

#include <quarn_protocol/input_records.hpp>

namespace {

// Input that fails to decode is a normal end; once a record is accepted, any later failure aborts.
// The two encodings are compared with each other, not with the input, so accepted bytes may differ
// from what the encoder writes.
template <typename T>
void round_trip(std::span<const std::uint8_t> bytes) {
    using namespace quarn_protocol;
    auto record = decode_record<T>(bytes, kDatagramCap);
    if (!record)
        return;
    auto frame = encode_record(*record, kDatagramCap, kDatagramName);
    if (!frame)
        std::abort();
    auto back = decode_record<T>(*frame, kDatagramCap);
    if (!back)
        std::abort();
    auto again = encode_record(*back, kDatagramCap, kDatagramName);
    if (!again || *again != *frame)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Without a first byte there is no selector, and size - 1 would wrap around.
    if (size == 0)
        return 0;
    std::span<const std::uint8_t> bytes(data + 1, size - 1);
    // Only the lowest bit selects the type, so 0 and 2 both mean an input frame.
    if (data[0] & 1)
        round_trip<quarn_protocol::MotionSnapshot>(bytes);
    else
        round_trip<quarn_protocol::InputFrame>(bytes);
    return 0;
}
