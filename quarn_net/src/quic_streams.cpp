// Streams: opening and accepting, received bytes and their credit, queued writes and their
// acknowledgements, resets and stops.

#include "quic_core.hpp"

#include <algorithm>
#include <cstring>

namespace quarn_net::detail {

std::shared_ptr<StreamState> ConnCore::ensure_stream(std::int64_t id) {
    auto& s = m_streams[id];
    if (!s) {
        s = std::make_shared<StreamState>();
        s->id = id;
    }
    return s;
}

std::shared_ptr<StreamState> ConnCore::stream(std::int64_t id) {
    auto it = m_streams.find(id);
    return it == m_streams.end() ? nullptr : it->second;
}

int ConnCore::cb_recv_stream_data(std::uint32_t flags, std::int64_t id, const std::uint8_t* data, std::size_t len) {
    auto s = ensure_stream(id);
    if (len > 0 && !s->read_stopped) {
        if (s->rbuf.empty() && s->direct_filled < s->direct.size()) {
            const std::size_t n = std::min(len, s->direct.size() - s->direct_filled);
            std::memcpy(s->direct.data() + s->direct_filled, data, n);
            s->direct_filled += n;
            consumed(*s, n);
            data += n;
            len -= n;
        }
        if (len > 0)
            s->rbuf.append(m_rx_chunks, {data, len});
    } else if (len > 0) {
        // Nobody reads: give the credit straight back.
        ngtcp2_conn_extend_max_stream_offset(m_conn, id, len);
        ngtcp2_conn_extend_max_offset(m_conn, len);
    }
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN)
        s->fin_received = true;
    // One wake per received batch, and only once the reader can make progress worth a wake:
    // waking it per packet costs more on this strand than handling the packet itself.
    if (!s->wake_pending && (s->fin_received || s->read_stopped || s->reader_satisfied())) {
        s->wake_pending = true;
        m_wakes.push_back(std::move(s));
        if (!m_wake_scheduled) {
            m_wake_scheduled = true;
            asio::post(m_strand, [self = shared_from_this()] { self->flush_reader_wakes(); });
        }
    }
    return 0;
}

bool ConnCore::flush_reader_wakes() {
    m_wake_scheduled = false;
    if (m_wakes.empty())
        return false;
    for (auto& s : m_wakes) {
        s->wake_pending = false;
        s->readable.notify_all();
    }
    m_wakes.clear();
    return true;
}

int ConnCore::cb_stream_open(std::int64_t id) {
    if (!ngtcp2_conn_is_local_stream(m_conn, id)) {
        ensure_stream(id);
        m_incoming.push_back(id);
        accept_event.notify_all();
    }
    return 0;
}

int ConnCore::cb_stream_close(std::int64_t id, std::uint64_t) {
    if (auto s = stream(id)) {
        s->transport_closed = true;
        s->readable.notify_all();
        s->writable.notify_all();
        // A stream the peer opened and closed before it was accepted waits for the accept, with
        // what it carried: dropping it here would lose the stream and its bytes.
        if (std::find(m_incoming.begin(), m_incoming.end(), id) == m_incoming.end())
            m_streams.erase(id);
    }
    if (!ngtcp2_conn_is_local_stream(m_conn, id) && ngtcp2_is_bidi_stream(id))
        ngtcp2_conn_extend_max_streams_bidi(m_conn, 1);
    return 0;
}

int ConnCore::cb_stream_reset(std::int64_t id, std::uint64_t code) {
    if (auto s = stream(id)) {
        s->reset_code = code;
        s->readable.notify_all();
    }
    return 0;
}

int ConnCore::cb_stop_sending(std::int64_t, std::uint64_t) {
    // Called when this side stops reading (it sends STOP_SENDING), not when the peer does: the
    // send half stays as it is. A peer's STOP_SENDING makes ngtcp2 reset the send half, which the
    // next write reports as NGTCP2_ERR_STREAM_SHUT_WR.
    return 0;
}

int ConnCore::cb_acked(std::int64_t id, std::uint64_t offset, std::uint64_t len) {
    auto s = stream(id);
    if (!s)
        return 0;
    s->acked = std::max(s->acked, offset + len);
    while (!s->chunks.empty() && s->chunk_base + s->chunks.front().size() <= s->acked) {
        s->chunk_base += s->chunks.front().size();
        s->chunks.pop_front();
    }
    s->writable.notify_all();
    return 0;
}

int ConnCore::cb_extend_stream_data(std::int64_t id) {
    if (auto s = stream(id)) {
        s->blocked = false;
        schedule_write();
    }
    return 0;
}

std::shared_ptr<StreamState> ConnCore::try_open_bidi() {
    if (m_closed || !m_handshake_done)
        return nullptr;
    std::int64_t id;
    if (ngtcp2_conn_open_bidi_stream(m_conn, &id, nullptr) != 0)
        return nullptr;
    return ensure_stream(id);
}

std::shared_ptr<StreamState> ConnCore::try_accept_bidi() {
    while (!m_incoming.empty()) {
        auto id = m_incoming.front();
        m_incoming.pop_front();
        if (auto s = stream(id)) {
            if (s->transport_closed)
                m_streams.erase(id);
            return s;
        }
    }
    return nullptr;
}

std::size_t ConnCore::read_received(StreamState& s, std::span<std::uint8_t> out) {
    const std::size_t n = s.rbuf.read(m_rx_chunks, out);
    consumed(s, n);
    return n;
}

void ConnCore::consumed(StreamState& s, std::size_t n) {
    if (n == 0 || m_closed || s.transport_closed)
        return;
    ngtcp2_conn_extend_max_stream_offset(m_conn, s.id, n);
    ngtcp2_conn_extend_max_offset(m_conn, n);
    // The credit goes out only once it reaches half a window, megabytes away: a pass for every
    // small read (a join reply, a control record) sends nothing and only delays, on this strand,
    // the reader it woke. Passes after received packets carry it too.
    m_credit_since_write += n;
    if (m_credit_since_write >= kCreditWriteBytes)
        schedule_write();
}

void ConnCore::queue_write(StreamState& s, std::vector<std::uint8_t> bytes) {
    if (bytes.empty())
        return;
    s.queued += bytes.size();
    s.chunks.push_back(std::move(bytes));
    schedule_write();
}

void ConnCore::queue_fin(StreamState& s) {
    if (s.fin_queued)
        return;
    s.fin_queued = true;
    schedule_write();
}

void ConnCore::stop_reading(StreamState& s, std::uint64_t code) {
    if (s.read_stopped)
        return;
    s.read_stopped = true;
    // Unread bytes will never be consumed: hand their credit back to the connection.
    std::size_t unread = s.readable_bytes();
    s.rbuf.clear(m_rx_chunks);
    if (!m_closed && !s.transport_closed) {
        if (unread)
            ngtcp2_conn_extend_max_offset(m_conn, unread);
        if (!s.fin_received && !s.reset_code)
            ngtcp2_conn_shutdown_stream_read(m_conn, s.id, code);
        schedule_write();
    }
}

std::uint64_t ConnCore::send_credit_left(const StreamState& s) const {
    if (m_closed || !m_conn || s.transport_closed)
        return 0;
    return std::min(ngtcp2_conn_get_max_stream_data_left(m_conn, s.id), ngtcp2_conn_get_max_data_left(m_conn));
}

void ConnCore::reset_writing(StreamState& s, std::uint64_t code) {
    if (s.write_reset || s.fin_sent)
        return;
    s.write_reset = true;
    if (!m_closed && !s.transport_closed) {
        ngtcp2_conn_shutdown_stream_write(m_conn, s.id, code);
        schedule_write();
    }
    s.writable.notify_all();
}

} // namespace quarn_net::detail
