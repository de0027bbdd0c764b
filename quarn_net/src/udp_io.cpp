// The UDP side of the adapter: socket addresses and batched receives.

#include "quic_core.hpp"

#include <cstring>

namespace quarn_net::detail {

SockAddr SockAddr::from(const asio::ip::udp::endpoint& ep) {
    SockAddr a;
    std::memcpy(&a.storage, ep.data(), ep.size());
    a.len = static_cast<socklen_t>(ep.size());
    return a;
}

asio::ip::udp::endpoint SockAddr::to_endpoint() const {
    asio::ip::udp::endpoint ep;
    std::memcpy(ep.data(), &storage, len);
    ep.resize(len);
    return ep;
}

// The lengths are compared first, so memcmp reads no further than both addresses reach. The match
// is on raw bytes: two IPv6 addresses that differ only in scope id are not the same.
bool SockAddr::same(const sockaddr* other, socklen_t other_len) const {
    return other_len == len && std::memcmp(other, &storage, len) == 0;
}

RecvBatch::RecvBatch() : storage(std::make_unique_for_overwrite<std::uint8_t[]>(kCount * kSize)) {
    for (std::size_t i = 0; i < kCount; ++i) {
        iov[i] = {storage.get() + i * kSize, kSize};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_name = &addrs[i];
    }
}

int RecvBatch::receive(int fd) {
    for (std::size_t i = 0; i < kCount; ++i) {
        // The kernel overwrites this field with the length of the address it stored, so it must be
        // back at full size before each call, or a longer address would be cut short.
        msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
        msgs[i].msg_len = 0;
    }
    int n = ::recvmmsg(fd, msgs.data(), kCount, MSG_DONTWAIT, nullptr);
    return n < 0 ? 0 : n;
}

// The index must be below the count the last receive() returned, since other slots hold no address
// from that call.
SockAddr RecvBatch::source(int i) const {
    SockAddr a;
    auto k = static_cast<std::size_t>(i);
    std::memcpy(&a.storage, &addrs[k], msgs[k].msg_hdr.msg_namelen);
    a.len = msgs[k].msg_hdr.msg_namelen;
    return a;
}

} // namespace quarn_net::detail
