// Datagrams: frame sizes, the bounded queues, and what a connection sends and hands out.

#include "quic_core.hpp"

#include <algorithm>

namespace quarn_net::detail {

std::uint64_t datagram_frame_size(std::uint64_t payload) {
    std::uint64_t varint = payload < 64 ? 1 : payload < 16384 ? 2 : payload < (1ull << 30) ? 4 : 8;
    return 1 + varint + payload;
}

std::uint64_t datagram_payload_within(std::uint64_t frame) {
    std::uint64_t best = 0;
    for (std::uint64_t varint : {1, 2, 4, 8}) {
        if (frame < 1 + varint)
            continue;
        std::uint64_t n = frame - 1 - varint;
        if (datagram_frame_size(n) <= frame)
            best = std::max(best, n);
    }
    return best;
}

void DatagramQueue::push(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > m_cap)
        return;
    while (!m_items.empty() && m_bytes + bytes.size() > m_cap) {
        m_bytes -= m_items.front().size();
        m_items.pop_front();
    }
    m_items.emplace_back(bytes.begin(), bytes.end());
    m_bytes += bytes.size();
}

std::optional<std::vector<std::uint8_t>> DatagramQueue::pop() {
    if (m_items.empty())
        return std::nullopt;
    auto d = std::move(m_items.front());
    m_items.pop_front();
    m_bytes -= d.size();
    return d;
}

int ConnCore::cb_recv_datagram(const std::uint8_t* data, std::size_t len) {
    m_dgram_in.push({data, len});
    datagram_event.notify_all();
    return 0;
}

std::optional<std::size_t> ConnCore::max_datagram_size() const {
    if (!m_conn || !m_handshake_done)
        return std::nullopt;
    const ngtcp2_transport_params* p = ngtcp2_conn_get_remote_transport_params(m_conn);
    if (p == nullptr || p->max_datagram_frame_size == 0)
        return std::nullopt;
    // Room left in one packet after the short header, AEAD tag and the frame's own type/length.
    std::size_t path = ngtcp2_conn_get_max_tx_udp_payload_size(m_conn);
    std::size_t overhead = 1 + NGTCP2_MAX_CIDLEN + 4 + 16 + 1 + 8;
    std::size_t by_path = path > overhead ? path - overhead : 0;
    auto by_peer = datagram_payload_within(p->max_datagram_frame_size);
    return std::min<std::size_t>({by_path, static_cast<std::size_t>(by_peer),
                                  static_cast<std::size_t>(m_max_datagram_payload)});
}

void ConnCore::queue_datagrams(std::shared_ptr<const DatagramBatch> batch) {
    const auto max = max_datagram_size();
    if (m_closed || !max)
        return;
    std::uint32_t at = 0;
    for (const std::uint32_t size : batch->sizes) {
        if (size <= *max)
            m_dgram_out.push({batch, at, size, 0, false});
        at += size;
    }
    schedule_write();
}

void ConnCore::queue_sequenced_datagrams(std::shared_ptr<const DatagramBatch> batch, std::uint64_t first_seq,
                                         std::size_t max) {
    if (m_closed || !m_handshake_done)
        return;
    // The caller numbered the bodies against `max`, the limit it saw: each that fitted it takes
    // the next sequence whether or not it is sent, so the numbers stay as the caller counted them.
    std::uint32_t at = 0;
    std::uint64_t seq = first_seq;
    for (const std::uint32_t size : batch->sizes) {
        if (size + kSequenceBytes <= max)
            m_dgram_out.push({batch, at, size, seq++, true});
        at += size;
    }
    schedule_write();
}

void DatagramSendQueue::push(Entry entry) {
    const std::size_t n = entry.bytes();
    if (n > m_cap)
        return;
    while (m_count > 0 && m_bytes + n > m_cap)
        pop();
    if (m_count == m_ring.size()) {
        // Grows by doubling and never shrinks: a connection's steady traffic settles in one ring.
        std::vector<Entry> grown(std::max<std::size_t>(64, m_ring.size() * 2));
        for (std::size_t i = 0; i < m_count; ++i)
            grown[i] = std::move(m_ring[(m_head + i) & (m_ring.size() - 1)]);
        m_ring = std::move(grown);
        m_head = 0;
    }
    m_ring[(m_head + m_count) & (m_ring.size() - 1)] = std::move(entry);
    ++m_count;
    m_bytes += n;
}

void DatagramSendQueue::pop() {
    Entry& e = m_ring[m_head];
    m_bytes -= e.bytes();
    e.batch.reset();
    m_head = (m_head + 1) & (m_ring.size() - 1);
    --m_count;
}

std::optional<std::vector<std::uint8_t>> ConnCore::try_take_datagram() {
    return m_dgram_in.pop();
}

} // namespace quarn_net::detail
