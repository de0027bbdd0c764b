// Packets in and out: reading received packets, batched writes, and the expiry timer.

#include "quic_core.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include <quarn_net/net_error.hpp>

namespace quarn_net::detail {

std::uint64_t now_ns() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

void ConnCore::on_packet(const SockAddr& local, const SockAddr& remote, std::span<const std::uint8_t> data) {
    if (m_closed || !m_conn)
        return;
    ngtcp2_path path{{const_cast<sockaddr*>(local.get()), local.len},
                     {const_cast<sockaddr*>(remote.get()), remote.len},
                     nullptr};
    ngtcp2_pkt_info pi{};
    int rv = ngtcp2_conn_read_pkt(m_conn, &path, &pi, data.data(), data.size(), now_ns());
    if (rv == 0) {
        note_rtt();
        return;
    }
    if (rv == NGTCP2_ERR_DRAINING) {
        ngtcp2_connection_close_error ccerr;
        ngtcp2_conn_get_connection_close_error(m_conn, &ccerr);
        std::string reason(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
        if (ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION)
            mark_closed(fmt::format("closed by peer: application error {}: {}", ccerr.error_code, reason));
        else
            mark_closed(fmt::format("closed by peer: transport error {:#x}{}{}", ccerr.error_code,
                                    reason.empty() ? "" : ": ", reason));
        return;
    }
    if (rv == NGTCP2_ERR_DROP_CONN) {
        mark_closed("connection dropped");
        return;
    }
    fail_liberr(rv, m_handshake_done ? "quic" : "handshake");
}

void ConnCore::schedule_write() {
    if (m_write_scheduled || m_closed)
        return;
    m_write_scheduled = true;
    asio::post(m_strand, [self = shared_from_this()] { self->write_packets(); });
}

void ConnCore::write_after_receive() {
    if (!std::exchange(m_write_after_wakes, false)) {
        write_packets();
        return;
    }
    // The waiters were posted to the strand before this pass: they run first.
    schedule_write();
}

void ConnCore::send_batch(std::size_t count) {
    auto socket_owner = m_sink.owner.lock();
    if (count == 0 || !socket_owner)
        return;
    std::array<mmsghdr, kBatch> msgs{};
    std::array<iovec, kBatch> iov{};
    for (std::size_t i = 0; i < count; ++i) {
        iov[i] = {m_txbuf.get() + i * kSlot, m_txlen[i]};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_name = const_cast<sockaddr*>(m_sink.remote.get());
        msgs[i].msg_hdr.msg_namelen = m_sink.remote.len;
    }
    std::size_t done = 0;
    int spins = 0;
    while (done < count) {
        int n = ::sendmmsg(m_sink.fd, msgs.data() + done, static_cast<unsigned>(count - done), 0);
        if (n < 0) {
            if ((errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) && ++spins < 1000)
                continue;
            break;  // lost like any datagram; QUIC recovers
        }
        done += static_cast<std::size_t>(n);
    }
    packets_out.fetch_add(done, std::memory_order_relaxed);
}

void ConnCore::write_packets() {
    // The receive loops write after each batch of packets: their readers wake with it.
    const bool woke = flush_reader_wakes();
    m_write_scheduled = false;
    m_credit_since_write = 0;
    if (m_closed || !m_conn || m_in_write)
        return;
    m_in_write = true;
    auto ts = now_ns();
    // Datagrams that carry an Initial packet are padded to the size given here: until the
    // handshake is confirmed the smallest size QUIC allows is used, or each handshake flight
    // would encrypt, copy and decrypt a whole loopback-size datagram for a few hundred bytes.
    std::size_t max_pkt = std::min(ngtcp2_conn_get_max_tx_udp_payload_size(m_conn), kSlot);
    if (!m_handshake_confirmed)
        max_pkt = std::min<std::size_t>(max_pkt, NGTCP2_MAX_UDP_PAYLOAD_SIZE);
    std::size_t quantum = ngtcp2_conn_get_send_quantum(m_conn);
    // The pass's budget is in bytes, as many full packets as the quantum holds: a short packet
    // (the handshake's last flight, ACKs, connection ids) leaves room for what follows it, such as
    // the stream data that the packet closing the handshake could not carry.
    const std::size_t full_pkt = std::max<std::size_t>(max_pkt, 1200);
    const std::size_t budget_bytes = std::max<std::size_t>(1, quantum / full_pkt) * full_pkt;
    std::size_t total_bytes = 0;
    std::size_t npkts = 0;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi;
    std::array<ngtcp2_vec, 16> vec;

    auto pick_stream = [&]() -> StreamState* {
        if (m_streams.empty())
            return nullptr;
        auto it = m_streams.upper_bound(m_rr_last);
        for (std::size_t k = 0; k < m_streams.size(); ++k, ++it) {
            if (it == m_streams.end())
                it = m_streams.begin();
            auto& s = *it->second;
            if (!s.blocked && !s.transport_closed && !s.write_reset && s.has_unsent())
                return &s;
        }
        return nullptr;
    };

    bool fatal = false;
    // Stream data and datagrams take turns while both wait: a datagram queue that never empties
    // (motion for a full house) must not hold the reliable records back for good. With no stream
    // data waiting, datagrams go first, so their latency is as before.
    bool stream_turn = false;
    while (total_bytes < budget_bytes) {
        std::uint8_t* dest = m_txbuf.get() + npkts * kSlot;
        ngtcp2_ssize n;
        const bool stream_waits = stream_turn && pick_stream() != nullptr;
        stream_turn = !stream_turn;
        if (!m_dgram_out.empty() && m_handshake_done && !stream_waits) {
            const auto& d = m_dgram_out.front();
            std::array<std::uint8_t, kSequenceBytes> seq;
            for (std::size_t i = 0; i < kSequenceBytes; ++i)
                seq[i] = static_cast<std::uint8_t>(d.seq >> (8 * i));
            std::array<ngtcp2_vec, 2> dv{};
            std::size_t dvcnt = 0;
            if (d.sequenced)
                dv[dvcnt++] = {seq.data(), seq.size()};
            dv[dvcnt++] = {const_cast<std::uint8_t*>(d.batch->bytes.data() + d.offset), d.size};
            int accepted = 0;
            // Several datagrams share a packet: a tick's motion for one peer is one packet, not
            // one packet (with its encryption, header and system call share) per moving body.
            n = ngtcp2_conn_writev_datagram(m_conn, &ps.path, &pi, dest, max_pkt, &accepted,
                                            NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0, dv.data(), dvcnt, ts);
            if (n < 0) {
                if (n == NGTCP2_ERR_WRITE_MORE) {
                    m_dgram_out.pop();
                    continue;
                }
                if (n == NGTCP2_ERR_INVALID_ARGUMENT || n == NGTCP2_ERR_INVALID_STATE) {
                    m_dgram_out.pop();
                    continue;
                }
                fail_liberr(static_cast<int>(n), "write");
                fatal = true;
                break;
            }
            if (accepted)
                m_dgram_out.pop();
        } else {
            StreamState* s = pick_stream();
            std::int64_t sid = -1;
            std::size_t vcnt = 0;
            std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
            if (s) {
                sid = s->id;
                flags |= NGTCP2_WRITE_STREAM_FLAG_MORE;
                // Gather unsent bytes from the chunk list, starting at `sent`.
                std::uint64_t off = s->chunk_base;
                for (auto& c : s->chunks) {
                    std::uint64_t end = off + c.size();
                    if (end > s->sent && vcnt < vec.size()) {
                        std::uint64_t skip = s->sent > off ? s->sent - off : 0;
                        vec[vcnt++] = {c.data() + skip, static_cast<std::size_t>(c.size() - skip)};
                    }
                    off = end;
                }
                bool all_in = vcnt < vec.size() || off == s->sent;
                if (s->fin_queued && all_in)
                    flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
            }
            ngtcp2_ssize datalen = -1;
            n = ngtcp2_conn_writev_stream(m_conn, &ps.path, &pi, dest, max_pkt, &datalen, flags, sid, vec.data(),
                                          vcnt, ts);
            if (n < 0) {
                if (n == NGTCP2_ERR_WRITE_MORE) {
                    if (s && datalen >= 0) {
                        s->sent += static_cast<std::uint64_t>(datalen);
                        if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->sent == s->queued)
                            s->fin_sent = true;
                        m_rr_last = s->id;
                    }
                    continue;
                }
                if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED && s) {
                    s->blocked = true;
                    continue;
                }
                if ((n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) && s) {
                    s->write_reset = true;
                    s->writable.notify_all();
                    continue;
                }
                fail_liberr(static_cast<int>(n), "write");
                fatal = true;
                break;
            }
            if (s && datalen >= 0) {
                s->sent += static_cast<std::uint64_t>(datalen);
                if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->sent == s->queued)
                    s->fin_sent = true;
                m_rr_last = s->id;
            }
        }
        if (n == 0)
            break;
        m_txlen[npkts++] = static_cast<std::size_t>(n);
        total_bytes += static_cast<std::size_t>(n);
        if (npkts == kBatch) {
            send_batch(npkts);
            npkts = 0;
        }
    }
    if (!fatal) {
        send_batch(npkts);
        if (m_paced)
            ngtcp2_conn_update_pkt_tx_time(m_conn, ts);
        // More to send than this pass's quantum: go again after other work on the strand.
        if (total_bytes >= budget_bytes)
            schedule_write();
        // A timer update can cost a cancelled wait's handler and a system call: the readers just
        // woken (a join's reply among them) go first. They put it off by their one turn on this
        // strand, where the wait itself (an acknowledgement's delay, a loss timer) is longer.
        if (woke)
            arm_timer_later();
        else
            arm_timer();
    }
    m_in_write = false;
}

std::uint64_t ConnCore::next_expiry() { return std::min<std::uint64_t>(ngtcp2_conn_get_expiry(m_conn), m_deadline); }

void ConnCore::start_deadline(std::uint64_t at) {
    m_deadline = at;
    m_deadline_passed = false;
    if (m_conn)
        arm_timer();
}

bool ConnCore::end_deadline() {
    // The pending wait is left as it is: ending early only re-checks.
    m_deadline = kNoTimer;
    return m_deadline_passed;
}

void ConnCore::arm_timer() {
    if (m_closed)
        return;
    auto expiry = next_expiry();
    // A pending wait that ends no later than needed is kept (an early wake only re-checks):
    // re-arming after every write pass costs a cancelled handler and a timer update each time.
    if (m_timer_at <= expiry)
        return;
    m_timer_at = expiry;
    auto now = now_ns();
    auto delay = expiry > now ? std::chrono::nanoseconds(expiry - now) : std::chrono::nanoseconds(0);
    m_timer.expires_after(delay);
    m_timer.async_wait([weak = weak_from_this()](std::error_code ec) {
        if (ec)
            return;
        if (auto self = weak.lock()) {
            self->m_timer_at = kNoTimer;
            self->on_timer();
        }
    });
}

void ConnCore::arm_timer_later() {
    if (m_closed)
        return;
    const auto expiry = next_expiry();
    if (m_timer_at <= expiry)
        return;
    if (std::exchange(m_arm_scheduled, true))
        return;
    asio::post(m_strand, [self = shared_from_this()] {
        self->m_arm_scheduled = false;
        self->arm_timer();
    });
}

void ConnCore::note_rtt() {
    ngtcp2_conn_stat cstat;
    ngtcp2_conn_get_conn_stat(m_conn, &cstat);
    // Before the first sample ngtcp2 reports its initial estimate, which is no measurement.
    rtt_snapshot.store(cstat.first_rtt_sample_ts == UINT64_MAX ? 0 : cstat.smoothed_rtt, std::memory_order_relaxed);
}

void ConnCore::on_timer() {
    if (m_closed)
        return;
    if (m_deadline != kNoTimer && now_ns() >= m_deadline) {
        m_deadline = kNoTimer;
        m_deadline_passed = true;
        note_local_close(kCloseNormal, "");
        close_app(kCloseNormal, "");
        return;
    }
    int rv = ngtcp2_conn_handle_expiry(m_conn, now_ns());
    if (rv != 0) {
        if (rv == NGTCP2_ERR_IDLE_CLOSE)
            mark_closed("idle timeout: no packets from the peer");
        else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT)
            mark_closed("handshake timeout");
        else
            fail_liberr(rv, "timer");
        return;
    }
    write_packets();
}

} // namespace quarn_net::detail
