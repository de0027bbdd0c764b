#pragma once
// Frame helpers for tests: records written without validation, so decoders can be fed invalid ones.

#include <cstdint>
#include <vector>

#include <quarn_protocol/wire.hpp>

namespace quarn_protocol::testing {

/// Header and body of `record`, skipping validation and caps.
template <WireRecord T>
std::vector<std::uint8_t> unchecked_frame(const T& record) {
    BodyWriter counter = BodyWriter::size_pass();
    record.encode_body(counter);
    std::vector<std::uint8_t> out(kRecordHeaderBytes + counter.size());
    auto header = record_header(T::kTag);
    std::copy(header.begin(), header.end(), out.begin());
    BodyWriter w(std::span<std::uint8_t>(out.data() + kRecordHeaderBytes, counter.size()));
    record.encode_body(w);
    return out;
}

/// Header bytes of `tag` followed by `body`.
inline std::vector<std::uint8_t> frame_of(WireTag tag, std::vector<std::uint8_t> body) {
    auto header = record_header(tag);
    body.insert(body.begin(), header.begin(), header.end());
    return body;
}

} // namespace quarn_protocol::testing
