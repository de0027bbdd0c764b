// How a connection ends: local and application closes, library failures, and the wake of every
// waiter.

#include "quic_core.hpp"

#include <fmt/format.h>

namespace quarn_net::detail {

// Hands back a copy made under the mutex, so the caller keeps no reference into the field. It is
// empty until some close has left a reason.
std::optional<std::string> ConnCore::close_reason() const {
    std::lock_guard lock(m_close_mutex);
    return m_close_text;
}

void ConnCore::wake_all() {
    for (auto& [id, s] : m_streams) {
        s->readable.notify_all();
        s->writable.notify_all();
    }
    handshake_event.notify_all();
    accept_event.notify_all();
    open_event.notify_all();
    datagram_event.notify_all();
    closed_event.notify_all();
}

// The body runs once. The flag goes up before wake_all, so a woken waiter that checks it finds the
// connection closed.
void ConnCore::mark_closed(std::string text) {
    if (m_closed)
        return;
    m_closed = true;
    {
        std::lock_guard lock(m_close_mutex);
        // The first reason wins: text left earlier by note_local_close stays and this one is
        // dropped.
        if (!m_close_text)
            m_close_text = std::move(text);
    }
    m_timer.cancel();
    wake_all();
}

// Builds the text, tries to tell the peer, then closes locally whether or not a packet could be
// written.
void ConnCore::fail_liberr(int rv, std::string_view what) {
    if (m_closed)
        return;
    std::string text;
    // Tested first, because a refused pin would otherwise be reported with the library's general
    // error text.
    if (m_pin_refused)
        text = "the server certificate does not match the pinned fingerprint";
    else if (rv == NGTCP2_ERR_CRYPTO && m_tls) {
        auto alert = ngtcp2_conn_get_tls_alert(m_conn);
        text = fmt::format("{}: {} (tls alert {})", what, ngtcp2_strerror(rv), alert);
    } else {
        text = fmt::format("{}: {}", what, ngtcp2_strerror(rv));
    }
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    if (rv == NGTCP2_ERR_CRYPTO)
        ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(m_conn),
                                                                   nullptr, 0);
    else
        ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
    // These three cases end without a close packet: a draining connection must not send, and the
    // two timeouts close silently.
    if (rv != NGTCP2_ERR_DRAINING && rv != NGTCP2_ERR_IDLE_CLOSE && rv != NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
        ngtcp2_path_storage ps;
        ngtcp2_path_storage_zero(&ps);
        ngtcp2_pkt_info pi;
        auto n = ngtcp2_conn_write_connection_close(m_conn, &ps.path, &pi, m_txbuf.get(), kSlot, &ccerr, now_ns());
        if (n > 0) {
            // The packet was written at the start of m_txbuf, which is slot 0, so a batch of one
            // sends it.
            m_txlen[0] = static_cast<std::size_t>(n);
            send_batch(1);
        }
    }
    mark_closed(std::move(text));
}

// Records the reason only. The connection stays open until mark_closed runs, which then keeps this
// text.
void ConnCore::note_local_close(std::uint64_t code, std::string_view reason) {
    std::lock_guard lock(m_close_mutex);
    if (!m_close_text)
        m_close_text = fmt::format("closed locally: application error {}: {}", code, reason);
}

void ConnCore::close_app(std::uint64_t code, std::string_view reason) {
    if (m_closed || !m_conn)
        return;
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    ngtcp2_connection_close_error_set_application_error(
        &ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi;
    auto n = ngtcp2_conn_write_connection_close(m_conn, &ps.path, &pi, m_txbuf.get(), kSlot, &ccerr, now_ns());
    if (n > 0) {
        m_txlen[0] = static_cast<std::size_t>(n);
        send_batch(1);
    }
    // Same wording as note_local_close, so the reason reads alike whichever of the two stored it.
    mark_closed(fmt::format("closed locally: application error {}: {}", code, reason));
}

} // namespace quarn_net::detail
