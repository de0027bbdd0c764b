/*
 * Moves length-prefixed records over a QUIC stream: a 4-byte little-endian length, then that many
 * bytes. The readers tell a stream that ends between frames from one that ends inside a frame,
 * relying on read_exact to return a short count at the end. Both directions compare the length
 * with the caller's cap before they read or queue the payload. Stream errors are wrapped in a
 * FramingError, and message() makes the text.
 */
#include <quarn_net/framing.hpp>

#include <fmt/format.h>

namespace quarn_net {

namespace {

struct FramingErrorText {
    std::string operator()(const FramingError::DeclaredTooLarge& e) const {
        return fmt::format("framed record declares {} bytes; channel cap is {}", e.declared, e.cap);
    }
    std::string operator()(const FramingError::RecordTooLarge& e) const {
        return fmt::format("record is {} bytes; channel cap is {}", e.length, e.cap);
    }
    std::string operator()(const FramingError::EndedMidFrame& e) const {
        return fmt::format("stream ended mid-frame after {} of {} bytes", e.received, e.expected);
    }
    std::string operator()(const FramingError::TooManyParts& e) const {
        return fmt::format("bulk transfer contains more than {} parts", e.limit);
    }
    std::string operator()(const FramingError::MixedTransferIds&) const { return "bulk stream mixes transfer ids"; }
    std::string operator()(const FramingError::UnexpectedPartIndex& e) const {
        return fmt::format("bulk part index {} is not the expected {}", e.index, e.expected);
    }
    std::string operator()(const FramingError::PartHashMismatch& e) const {
        return fmt::format("bulk part {} hash does not match its payload", e.index);
    }
    std::string operator()(const FramingError::Stream& e) const {
        return "quic stream: " + std::visit([](const auto& cause) { return cause.message(); }, e.cause);
    }
};

} // namespace

std::string FramingError::message() const { return std::visit(FramingErrorText{}, value); }

// Gives true with one payload in out, or false when the stream ended before the first byte of
// another frame. out can be reused from call to call, but holds no usable frame after an error. A
// header and its payload take two reads, so two tasks must not read frames from one stream at the
// same time.
asio::awaitable<std::expected<bool, FramingError>> read_frame_into(RecvStream& stream, std::uint64_t cap,
                                                                   std::vector<std::uint8_t>& out) {
    std::uint8_t header[4];
    auto got = co_await stream.read_exact(header);
    if (!got)
        co_return std::unexpected(FramingError::stream(std::move(got.error())));
    if (*got == 0)
        co_return false;
    if (*got < 4)
        co_return std::unexpected(FramingError::ended_mid_frame(*got, 4));
    std::uint32_t length = static_cast<std::uint32_t>(header[0]) | static_cast<std::uint32_t>(header[1]) << 8 |
                           static_cast<std::uint32_t>(header[2]) << 16 | static_cast<std::uint32_t>(header[3]) << 24;
    // Tested before the resize, so a large declared length fails before memory is set aside for
    // it.
    if (length > cap)
        co_return std::unexpected(FramingError::declared_too_large(length, cap));
    // Only bytes past the old size are zeroed: frames of a similar length cost no clearing.
    out.resize(length);
    // An empty frame is complete with its header, and returning here saves a second trip through
    // the connection's strand.
    if (length == 0)
        co_return true;
    got = co_await stream.read_exact(out);
    if (!got)
        co_return std::unexpected(FramingError::stream(std::move(got.error())));
    // A header of 05 00 00 00 followed by 3 bytes and the end of the stream is reported as 3 of 5
    // bytes.
    if (*got < length)
        co_return std::unexpected(FramingError::ended_mid_frame(*got, length));
    co_return true;
}

asio::awaitable<std::expected<std::optional<std::vector<std::uint8_t>>, FramingError>> read_frame(
    RecvStream& stream, std::uint64_t cap) {
    std::vector<std::uint8_t> payload;
    auto got = co_await read_frame_into(stream, cap, payload);
    if (!got)
        co_return std::unexpected(std::move(got.error()));
    // An empty optional means the end of the stream, while an optional holding an empty vector is
    // a frame of length 0.
    if (!*got)
        co_return std::optional<std::vector<std::uint8_t>>{};
    co_return std::optional<std::vector<std::uint8_t>>(std::move(payload));
}

namespace {

// n must fit in 32 bits, as the cast drops the rest; 300 becomes 2C 01 00 00. room is reserved up
// front so that frame_bytes can append the payload without a second allocation.
std::vector<std::uint8_t> length_prefix(std::size_t n, std::size_t room) {
    std::vector<std::uint8_t> out;
    out.reserve(room);
    const auto len = static_cast<std::uint32_t>(n);
    out.assign({static_cast<std::uint8_t>(len), static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len >> 16),
                static_cast<std::uint8_t>(len >> 24)});
    return out;
}

} // namespace

std::vector<std::uint8_t> frame_bytes(std::span<const std::uint8_t> payload) {
    auto out = length_prefix(payload.size(), 4 + payload.size());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// Copies the payload into a frame before it first waits, so the span has to stay valid only until
// then. Success means that the stream has queued the bytes, not that the peer has them.
asio::awaitable<std::expected<void, FramingError>> write_frame(SendStream& stream,
                                                               std::span<const std::uint8_t> payload,
                                                               std::uint64_t cap) {
    if (payload.size() > cap)
        co_return std::unexpected(FramingError::record_too_large(payload.size(), cap));
    auto r = co_await stream.write_all(frame_bytes(payload));
    if (!r)
        co_return std::unexpected(FramingError::stream(std::move(r.error())));
    co_return std::expected<void, FramingError>{};
}

// Takes the payload by value so that its buffer can be moved to the stream, where write_frame
// makes a copy.
asio::awaitable<std::expected<void, FramingError>> write_frame_owned(SendStream& stream,
                                                                     std::vector<std::uint8_t> payload,
                                                                     std::uint64_t cap) {
    if (payload.size() > cap)
        co_return std::unexpected(FramingError::record_too_large(payload.size(), cap));
    auto r = co_await stream.write_all(length_prefix(payload.size(), 4), std::move(payload));
    if (!r)
        co_return std::unexpected(FramingError::stream(std::move(r.error())));
    co_return std::expected<void, FramingError>{};
}

} // namespace quarn_net
