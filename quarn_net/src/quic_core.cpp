#include "quic_core.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <quarn_core/log.hpp>

namespace quarn_net::detail {

namespace {

constexpr std::uint64_t kStreamWindow = 8u << 20;
constexpr std::uint64_t kConnWindow = 24u << 20;
constexpr std::size_t kScidLen = 18;
// A payload size that only loopback paths (MTU 64 KiB) carry without fragmenting.
constexpr std::size_t kLoopbackPayload = 16384;
constexpr ngtcp2_duration kLoopbackInitialRtt = 2 * NGTCP2_MILLISECONDS;

ConnCore* core_of(void* user) { return static_cast<ConnCore*>(user); }

void random_bytes(std::uint8_t* dest, std::size_t len) { gnutls_rnd(GNUTLS_RND_RANDOM, dest, len); }

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<ConnCore*>(ref->user_data)->raw(); }

bool is_loopback(const SockAddr& a) {
    if (a.storage.ss_family == AF_INET) {
        auto* in = reinterpret_cast<const sockaddr_in*>(&a.storage);
        return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
    }
    if (a.storage.ss_family == AF_INET6) {
        auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a.storage);
        if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr))
            return true;
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr))
            return in6->sin6_addr.s6_addr[12] == 127;
    }
    return false;
}

int verify_pinned(gnutls_session_t session) {
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    auto* core = static_cast<ConnCore*>(ref->user_data);
    unsigned count = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
    if (certs == nullptr || count == 0 || !core->m_verifier) {
        core->m_pin_refused = true;
        return GNUTLS_E_CERTIFICATE_ERROR;
    }
    if (!core->m_verifier->verify_server_cert({certs[0].data, certs[0].size})) {
        core->m_pin_refused = true;
        return GNUTLS_E_CERTIFICATE_ERROR;
    }
    return 0;
}

// Records the ALPN list of the client hello (extension 16) for tests that check what is offered.
int alpn_ext_cb(void* ctx, unsigned tls_id, const unsigned char* data, unsigned size) {
    if (tls_id != 16 || size < 2)
        return 0;
    auto* out = static_cast<std::vector<std::string>*>(ctx);
    unsigned pos = 2;
    while (pos < size) {
        unsigned n = data[pos++];
        if (pos + n > size)
            break;
        out->emplace_back(reinterpret_cast<const char*>(data + pos), n);
        pos += n;
    }
    return 0;
}

int client_hello_hook(gnutls_session_t session, unsigned, unsigned, unsigned, const gnutls_datum_t* msg) {
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    auto* core = static_cast<ConnCore*>(ref->user_data);
    core->m_offered_alpn.clear();
    gnutls_ext_raw_parse(&core->m_offered_alpn, alpn_ext_cb, msg, GNUTLS_EXT_RAW_FLAG_TLS_CLIENT_HELLO);
    return 0;
}

} // namespace

std::string tls_error_text(int rv) { return gnutls_strerror(rv); }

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

std::uint64_t now_ns() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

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

bool SockAddr::same(const sockaddr* other, socklen_t other_len) const {
    return other_len == len && std::memcmp(other, &storage, len) == 0;
}

struct Callbacks {
    static int recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                                const std::uint8_t* data, std::size_t len, void* user, void*) {
        return core_of(user)->cb_recv_stream_data(flags, id, data, len);
    }
    static int stream_open(ngtcp2_conn*, std::int64_t id, void* user) { return core_of(user)->cb_stream_open(id); }
    static int stream_close(ngtcp2_conn*, std::uint32_t, std::int64_t id, std::uint64_t code, void* user, void*) {
        return core_of(user)->cb_stream_close(id, code);
    }
    static int stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* user, void*) {
        return core_of(user)->cb_stream_reset(id, code);
    }
    static int stop_sending(ngtcp2_conn*, std::int64_t id, std::uint64_t code, void* user, void*) {
        return core_of(user)->cb_stop_sending(id, code);
    }
    static int acked(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len, void* user, void*) {
        return core_of(user)->cb_acked(id, offset, len);
    }
    static int extend_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user, void*) {
        return core_of(user)->cb_extend_stream_data(id);
    }
    static int extend_streams(ngtcp2_conn*, std::uint64_t, void* user) {
        core_of(user)->open_event.notify_all();
        return 0;
    }
    static int recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len, void* user) {
        return core_of(user)->cb_recv_datagram(data, len);
    }
    static int handshake_completed(ngtcp2_conn*, void* user) { return core_of(user)->cb_handshake_completed(); }
    static void rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { random_bytes(dest, len); }
    static int new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void* user) {
        random_bytes(cid->data, cidlen);
        cid->datalen = cidlen;
        random_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
        auto* core = core_of(user);
        if (core->on_new_cid)
            core->on_new_cid(*cid);
        return 0;
    }
};

RecvBatch::RecvBatch() : storage(kCount * kSize) {
    for (std::size_t i = 0; i < kCount; ++i) {
        iov[i] = {storage.data() + i * kSize, kSize};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_name = &addrs[i];
    }
}

int RecvBatch::receive(int fd) {
    for (std::size_t i = 0; i < kCount; ++i) {
        msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
        msgs[i].msg_len = 0;
    }
    int n = ::recvmmsg(fd, msgs.data(), kCount, MSG_DONTWAIT, nullptr);
    return n < 0 ? 0 : n;
}

SockAddr RecvBatch::source(int i) const {
    SockAddr a;
    auto k = static_cast<std::size_t>(i);
    std::memcpy(&a.storage, &addrs[k], msgs[k].msg_hdr.msg_namelen);
    a.len = msgs[k].msg_hdr.msg_namelen;
    return a;
}

ConnCore::ConnCore(Strand strand, Role role)
    : m_strand(std::move(strand)), m_role(role), m_timer(m_strand), m_txbuf(kBatch * kSlot) {
    m_conn_ref.get_conn = get_conn;
    m_conn_ref.user_data = this;
}

ConnCore::~ConnCore() {
    if (m_conn)
        ngtcp2_conn_del(m_conn);
    if (m_tls)
        gnutls_deinit(m_tls);
}

void ConnCore::fill_callbacks(ngtcp2_callbacks& cb) {
    std::memset(&cb, 0, sizeof(cb));
    if (m_role == Role::Client) {
        cb.client_initial = ngtcp2_crypto_client_initial_cb;
        cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    } else {
        cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.recv_stream_data = Callbacks::recv_stream_data;
    cb.stream_open = Callbacks::stream_open;
    cb.stream_close = Callbacks::stream_close;
    cb.stream_reset = Callbacks::stream_reset;
    cb.stream_stop_sending = Callbacks::stop_sending;
    cb.acked_stream_data_offset = Callbacks::acked;
    cb.extend_max_stream_data = Callbacks::extend_stream_data;
    cb.extend_max_local_streams_bidi = Callbacks::extend_streams;
    cb.recv_datagram = Callbacks::recv_datagram;
    cb.handshake_completed = Callbacks::handshake_completed;
    cb.rand = Callbacks::rand;
    cb.get_new_connection_id = Callbacks::new_cid;
}

void ConnCore::fill_settings(ngtcp2_settings& s, ngtcp2_transport_params& p, const QuicSettings& qs,
                             const SockAddr& remote) {
    ngtcp2_settings_default(&s);
    s.initial_ts = now_ns();
    // No initial-window setting exists in this ngtcp2: BBR starts from its default window.
    s.cc_algo = qs.bbr ? NGTCP2_CC_ALGO_BBR : NGTCP2_CC_ALGO_CUBIC;
    s.max_window = kConnWindow * 2;
    s.max_stream_window = kStreamWindow * 2;
    if (is_loopback(remote)) {
        s.max_tx_udp_payload_size = kLoopbackPayload;
        s.no_tx_udp_payload_size_shaping = 1;
        // Pacing before the first RTT sample uses the initial RTT: the default (333 ms) would
        // space the large first flights out by a hundred milliseconds or more.
        s.initial_rtt = kLoopbackInitialRtt;
    }
    ngtcp2_transport_params_default(&p);
    p.initial_max_streams_bidi = qs.max_bidi_streams;
    p.initial_max_streams_uni = qs.max_uni_streams;
    p.initial_max_stream_data_bidi_local = kStreamWindow;
    p.initial_max_stream_data_bidi_remote = kStreamWindow;
    p.initial_max_stream_data_uni = kStreamWindow;
    p.initial_max_data = kConnWindow;
    p.max_idle_timeout = qs.idle_timeout_ns;
    // Advertise only what is accepted: a larger DATAGRAM frame is a protocol violation then.
    p.max_datagram_frame_size = qs.accept_datagrams ? datagram_frame_size(qs.max_datagram_payload) : 0;
    m_max_datagram_payload = qs.max_datagram_payload;
}

std::optional<std::string> ConnCore::init_client(PacketSink sink, const SockAddr& local, const QuicSettings& qs,
                                                 std::shared_ptr<const PinnedServerVerifier> verifier) {
    m_sink = std::move(sink);
    m_local = local;
    m_verifier = std::move(verifier);
    ngtcp2_cid dcid, scid;
    dcid.datalen = 18;
    random_bytes(dcid.data, dcid.datalen);
    scid.datalen = 16;
    random_bytes(scid.data, scid.datalen);
    ngtcp2_path path{{const_cast<sockaddr*>(m_local.get()), m_local.len},
                     {const_cast<sockaddr*>(m_sink.remote.get()), m_sink.remote.len},
                     nullptr};
    ngtcp2_callbacks cb;
    fill_callbacks(cb);
    ngtcp2_settings settings;
    ngtcp2_transport_params params;
    fill_settings(settings, params, qs, m_sink.remote);
    int rv = ngtcp2_conn_client_new(&m_conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params,
                                    nullptr, this);
    if (rv != 0)
        return std::string("ngtcp2_conn_client_new: ") + ngtcp2_strerror(rv);

    if ((rv = gnutls_init(&m_tls, GNUTLS_CLIENT | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA)) != 0)
        return tls_error_text(rv);
    if (ngtcp2_crypto_gnutls_configure_client_session(m_tls) != 0)
        return std::string("could not configure the TLS client session for QUIC");
    const char* err_pos = nullptr;
    if ((rv = gnutls_priority_set_direct(m_tls, m_verifier->provider->priority.c_str(), &err_pos)) != 0)
        return tls_error_text(rv);
    static gnutls_certificate_credentials_t cred = [] {
        gnutls_certificate_credentials_t c;
        gnutls_certificate_allocate_credentials(&c);
        return c;
    }();
    if ((rv = gnutls_credentials_set(m_tls, GNUTLS_CRD_CERTIFICATE, cred)) != 0)
        return tls_error_text(rv);
    m_alpn_storage = {std::string(kAlpn)};
    m_alpn = {gnutls_datum_t{reinterpret_cast<unsigned char*>(m_alpn_storage[0].data()),
                             static_cast<unsigned>(m_alpn_storage[0].size())}};
    if ((rv = gnutls_alpn_set_protocols(m_tls, m_alpn.data(), 1, GNUTLS_ALPN_MANDATORY)) != 0)
        return tls_error_text(rv);
    gnutls_server_name_set(m_tls, GNUTLS_NAME_DNS, kServerName.data(), kServerName.size());
    gnutls_session_set_verify_function(m_tls, verify_pinned);
    gnutls_session_set_ptr(m_tls, &m_conn_ref);
    ngtcp2_conn_set_tls_native_handle(m_conn, m_tls);
    // Setting UINT64_MAX would overflow ngtcp2's expiry sum; no keep-alive means not setting it.
    if (qs.keep_alive_ns != 0)
        ngtcp2_conn_set_keep_alive_timeout(m_conn, qs.keep_alive_ns);
    return std::nullopt;
}

std::optional<std::string> ConnCore::init_server(PacketSink sink, const SockAddr& local, const QuicSettings& qs,
                                                 const ngtcp2_pkt_hd& hd, gnutls_certificate_credentials_t cred,
                                                 const std::vector<std::string>& alpn) {
    m_sink = std::move(sink);
    m_local = local;
    ngtcp2_cid scid;
    scid.datalen = kScidLen;
    random_bytes(scid.data, scid.datalen);
    ngtcp2_path path{{const_cast<sockaddr*>(m_local.get()), m_local.len},
                     {const_cast<sockaddr*>(m_sink.remote.get()), m_sink.remote.len},
                     nullptr};
    ngtcp2_callbacks cb;
    fill_callbacks(cb);
    ngtcp2_settings settings;
    ngtcp2_transport_params params;
    fill_settings(settings, params, qs, m_sink.remote);
    params.original_dcid = hd.dcid;
    int rv = ngtcp2_conn_server_new(&m_conn, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params, nullptr,
                                    this);
    if (rv != 0)
        return std::string("ngtcp2_conn_server_new: ") + ngtcp2_strerror(rv);
    if (on_new_cid) {
        on_new_cid(scid);
        on_new_cid(hd.dcid);
    }
    if ((rv = gnutls_init(&m_tls, GNUTLS_SERVER | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA)) != 0)
        return tls_error_text(rv);
    if (ngtcp2_crypto_gnutls_configure_server_session(m_tls) != 0)
        return std::string("could not configure the TLS server session for QUIC");
    const char* err_pos = nullptr;
    if ((rv = gnutls_priority_set_direct(m_tls, CryptoProvider::default_provider()->priority.c_str(), &err_pos)) != 0)
        return tls_error_text(rv);
    if ((rv = gnutls_credentials_set(m_tls, GNUTLS_CRD_CERTIFICATE, cred)) != 0)
        return tls_error_text(rv);
    m_alpn_storage = alpn;
    m_alpn.clear();
    for (auto& a : m_alpn_storage)
        m_alpn.push_back({reinterpret_cast<unsigned char*>(a.data()), static_cast<unsigned>(a.size())});
    if ((rv = gnutls_alpn_set_protocols(m_tls, m_alpn.data(), static_cast<unsigned>(m_alpn.size()),
                                        GNUTLS_ALPN_MANDATORY)) != 0)
        return tls_error_text(rv);
    gnutls_handshake_set_hook_function(m_tls, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_PRE, client_hello_hook);
    gnutls_session_set_ptr(m_tls, &m_conn_ref);
    ngtcp2_conn_set_tls_native_handle(m_conn, m_tls);
    // Setting UINT64_MAX would overflow ngtcp2's expiry sum; no keep-alive means not setting it.
    if (qs.keep_alive_ns != 0)
        ngtcp2_conn_set_keep_alive_timeout(m_conn, qs.keep_alive_ns);
    return std::nullopt;
}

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

void ConnCore::mark_closed(std::string text) {
    if (m_closed)
        return;
    m_closed = true;
    {
        std::lock_guard lock(m_close_mutex);
        if (!m_close_text)
            m_close_text = std::move(text);
    }
    m_timer.cancel();
    wake_all();
}

void ConnCore::fail_liberr(int rv, std::string_view what) {
    if (m_closed)
        return;
    std::string text;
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
    if (rv != NGTCP2_ERR_DRAINING && rv != NGTCP2_ERR_IDLE_CLOSE && rv != NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
        ngtcp2_path_storage ps;
        ngtcp2_path_storage_zero(&ps);
        ngtcp2_pkt_info pi;
        auto n = ngtcp2_conn_write_connection_close(m_conn, &ps.path, &pi, m_txbuf.data(), kSlot, &ccerr, now_ns());
        if (n > 0) {
            m_txlen[0] = static_cast<std::size_t>(n);
            send_batch(1);
        }
    }
    mark_closed(std::move(text));
}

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
    auto n = ngtcp2_conn_write_connection_close(m_conn, &ps.path, &pi, m_txbuf.data(), kSlot, &ccerr, now_ns());
    if (n > 0) {
        m_txlen[0] = static_cast<std::size_t>(n);
        send_batch(1);
    }
    mark_closed(fmt::format("closed locally: application error {}: {}", code, reason));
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

void ConnCore::send_batch(std::size_t count) {
    auto socket_owner = m_sink.owner.lock();
    if (count == 0 || !socket_owner)
        return;
    std::array<mmsghdr, kBatch> msgs{};
    std::array<iovec, kBatch> iov{};
    for (std::size_t i = 0; i < count; ++i) {
        iov[i] = {m_txbuf.data() + i * kSlot, m_txlen[i]};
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
}

void ConnCore::write_packets() {
    // The receive loops write after each batch of packets: their readers wake with it.
    flush_reader_wakes();
    m_write_scheduled = false;
    if (m_closed || !m_conn || m_in_write)
        return;
    m_in_write = true;
    auto ts = now_ns();
    std::size_t max_pkt = std::min(ngtcp2_conn_get_max_tx_udp_payload_size(m_conn), kSlot);
    std::size_t quantum = ngtcp2_conn_get_send_quantum(m_conn);
    std::size_t budget_pkts = std::max<std::size_t>(1, quantum / std::max<std::size_t>(max_pkt, 1200));
    std::size_t npkts = 0;
    std::size_t total_pkts = 0;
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
    while (total_pkts < budget_pkts) {
        std::uint8_t* dest = m_txbuf.data() + npkts * kSlot;
        ngtcp2_ssize n;
        if (!m_dgram_out.empty() && m_handshake_done) {
            auto& d = m_dgram_out.front();
            ngtcp2_vec dv{const_cast<std::uint8_t*>(d.data()), d.size()};
            int accepted = 0;
            n = ngtcp2_conn_writev_datagram(m_conn, &ps.path, &pi, dest, max_pkt, &accepted,
                                            NGTCP2_WRITE_DATAGRAM_FLAG_NONE, 0, &dv, 1, ts);
            if (n < 0) {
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
        ++total_pkts;
        if (npkts == kBatch) {
            send_batch(npkts);
            npkts = 0;
        }
    }
    if (!fatal) {
        send_batch(npkts);
        ngtcp2_conn_update_pkt_tx_time(m_conn, ts);
        // More to send than this pass's quantum: go again after other work on the strand.
        if (total_pkts >= budget_pkts)
            schedule_write();
        arm_timer();
    }
    m_in_write = false;
}

void ConnCore::arm_timer() {
    if (m_closed)
        return;
    auto expiry = ngtcp2_conn_get_expiry(m_conn);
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

void ConnCore::note_rtt() {
    ngtcp2_conn_stat cstat;
    ngtcp2_conn_get_conn_stat(m_conn, &cstat);
    // Before the first sample ngtcp2 reports its initial estimate, which is no measurement.
    rtt_snapshot.store(cstat.first_rtt_sample_ts == UINT64_MAX ? 0 : cstat.smoothed_rtt, std::memory_order_relaxed);
}

void ConnCore::on_timer() {
    if (m_closed)
        return;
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
    if (!s->wake_pending && (s->fin_received || s->read_stopped || s->readable_bytes() >= s->read_want)) {
        s->wake_pending = true;
        m_wakes.push_back(std::move(s));
        if (!m_wake_scheduled) {
            m_wake_scheduled = true;
            asio::post(m_strand, [self = shared_from_this()] { self->flush_reader_wakes(); });
        }
    }
    return 0;
}

void ConnCore::flush_reader_wakes() {
    m_wake_scheduled = false;
    for (auto& s : m_wakes) {
        s->wake_pending = false;
        s->readable.notify_all();
    }
    m_wakes.clear();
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

int ConnCore::cb_recv_datagram(const std::uint8_t* data, std::size_t len) {
    m_dgram_in.push({data, len});
    datagram_event.notify_all();
    return 0;
}

int ConnCore::cb_handshake_completed() {
    if (m_role == Role::Client) {
        gnutls_datum_t proto;
        if (gnutls_alpn_get_selected_protocol(m_tls, &proto) != 0 ||
            std::string_view(reinterpret_cast<const char*>(proto.data), proto.size) != kAlpn)
            return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    m_handshake_done = true;
    auto max = max_datagram_size();
    max_datagram_snapshot.store(max ? static_cast<std::int64_t>(*max) : -1);
    handshake_event.notify_all();
    open_event.notify_all();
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

bool ConnCore::queue_datagram(std::span<const std::uint8_t> bytes) {
    auto max = max_datagram_size();
    if (m_closed || !max || bytes.size() > *max)
        return false;
    m_dgram_out.push(bytes);
    schedule_write();
    return true;
}

std::optional<std::vector<std::uint8_t>> ConnCore::try_take_datagram() {
    return m_dgram_in.pop();
}

} // namespace quarn_net::detail
