#include <quarn_net/framing.hpp>

#include <cstring>

namespace quarn_net {

asio::awaitable<std::expected<std::optional<std::vector<std::uint8_t>>, FramingError>> read_frame(
    RecvStream& stream, std::uint64_t cap) {
    std::uint8_t header[4];
    auto got = co_await stream.read_exact(header);
    if (!got)
        co_return std::unexpected(FramingError::stream(got.error()));
    if (*got == 0)
        co_return std::optional<std::vector<std::uint8_t>>{};
    if (*got < 4)
        co_return std::unexpected(FramingError::ended_mid_frame(*got, 4));
    std::uint32_t length = static_cast<std::uint32_t>(header[0]) | static_cast<std::uint32_t>(header[1]) << 8 |
                           static_cast<std::uint32_t>(header[2]) << 16 | static_cast<std::uint32_t>(header[3]) << 24;
    if (length > cap)
        co_return std::unexpected(FramingError::declared_too_large(length, cap));
    std::vector<std::uint8_t> payload(length);
    if (length == 0)
        co_return std::optional<std::vector<std::uint8_t>>(std::move(payload));
    got = co_await stream.read_exact(payload);
    if (!got)
        co_return std::unexpected(FramingError::stream(got.error()));
    if (*got < length)
        co_return std::unexpected(FramingError::ended_mid_frame(*got, length));
    co_return std::optional<std::vector<std::uint8_t>>(std::move(payload));
}

std::vector<std::uint8_t> frame_bytes(std::span<const std::uint8_t> payload) {
    std::vector<std::uint8_t> out(4 + payload.size());
    auto n = static_cast<std::uint32_t>(payload.size());
    out[0] = static_cast<std::uint8_t>(n);
    out[1] = static_cast<std::uint8_t>(n >> 8);
    out[2] = static_cast<std::uint8_t>(n >> 16);
    out[3] = static_cast<std::uint8_t>(n >> 24);
    if (!payload.empty())
        std::memcpy(out.data() + 4, payload.data(), payload.size());
    return out;
}

asio::awaitable<std::expected<void, FramingError>> write_frame(SendStream& stream,
                                                               std::span<const std::uint8_t> payload,
                                                               std::uint64_t cap) {
    if (payload.size() > cap)
        co_return std::unexpected(FramingError::record_too_large(payload.size(), cap));
    auto r = co_await stream.write_all(frame_bytes(payload));
    if (!r)
        co_return std::unexpected(FramingError::stream(r.error()));
    co_return std::expected<void, FramingError>{};
}

} // namespace quarn_net
