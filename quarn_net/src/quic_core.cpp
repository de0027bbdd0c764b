// Setting a connection up: its ngtcp2 settings and callback table, the TLS session with the pinned
// verifier (client) or the certificate and ALPN hook (server), and the handshake's end.

#include "quic_core.hpp"

#include <cstring>

#include <gnutls/crypto.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <quarn_net/tls.hpp>

namespace quarn_net::detail {

namespace {

// 8 MiB per stream against 24 MiB per connection: three streams can fill their initial windows
// before the connection limit holds back a fourth.
constexpr std::uint64_t kStreamWindow = 8u << 20;
constexpr std::uint64_t kConnWindow = 24u << 20;
constexpr std::size_t kScidLen = 18;
// A payload size that only loopback paths (MTU 64 KiB) carry without fragmenting, below the
// largest UDP payload of either address family: per-packet costs (system calls, socket buffers,
// wake-ups, acknowledgements) are then paid once per 64 KB instead of once per 16 KiB.
constexpr std::size_t kLoopbackPayload = 65000;
// Used only for loopback peers, as the RTT assumed until the first real sample arrives.
constexpr ngtcp2_duration kLoopbackInitialRtt = 2 * NGTCP2_MILLISECONDS;

ConnCore* core_of(void* user) { return static_cast<ConnCore*>(user); }

void random_bytes(std::uint8_t* dest, std::size_t len) { gnutls_rnd(GNUTLS_RND_RANDOM, dest, len); }

// Looks the connection up at each call instead of storing it, because the constructor fills
// m_conn_ref before any ngtcp2_conn exists.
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

// Called by GnuTLS during the client handshake; a nonzero return aborts it. Both refusals also set
// m_pin_refused, which fail_liberr reads to name the pin as the cause instead of a bare TLS error.
int verify_pinned(gnutls_session_t session) {
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    auto* core = static_cast<ConnCore*>(ref->user_data);
    unsigned count = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
    // With no certificate or no verifier there is nothing to compare, and that counts as a
    // refusal, not a pass.
    if (certs == nullptr || count == 0 || !core->m_verifier) {
        core->m_pin_refused = true;
        return GNUTLS_E_CERTIFICATE_ERROR;
    }
    // Only the first certificate, the server's own, is checked. The rest of the chain is ignored,
    // since trust comes from the pin and not from an issuer.
    if (!core->m_verifier->verify_server_cert({certs[0].data, certs[0].size})) {
        core->m_pin_refused = true;
        return GNUTLS_E_CERTIFICATE_ERROR;
    }
    return 0;
}

// Records the ALPN list of the client hello (extension 16) for tests that check what is offered.
int alpn_ext_cb(void* ctx, unsigned tls_id, const unsigned char* data, unsigned size) {
    // The body is a two-byte list length, then names that each carry a one-byte length. For the
    // bytes 00 03 02 68 33, pos starts at 2, n is 2, "h3" is taken from offset 3, and pos reaches
    // 5, which ends the loop.
    if (tls_id != 16 || size < 2)
        return 0;
    auto* out = static_cast<std::vector<std::string>*>(ctx);
    unsigned pos = 2;
    while (pos < size) {
        unsigned n = data[pos++];
        // A length that runs past the end stops the walk before any read beyond the data; names
        // already recorded stay.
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
    // The hook can run twice in one handshake, as a client answers a retry request with a second
    // hello. Clearing keeps the names of the latest one only.
    core->m_offered_alpn.clear();
    gnutls_ext_raw_parse(&core->m_offered_alpn, alpn_ext_cb, msg, GNUTLS_EXT_RAW_FLAG_TLS_CLIENT_HELLO);
    // The result of the parse is not passed on, so a failure to record the list does not fail the
    // handshake here.
    return 0;
}

} // namespace

std::string tls_error_text(int rv) { return gnutls_strerror(rv); }

namespace {

// Keeps the error beside the handle, so a failed compile is remembered and reported to later
// callers instead of being tried again.
struct CompiledPriority {
    gnutls_priority_t priority = nullptr;
    int error = 0;
};

// Never freed: sessions of any thread keep referring to it until the process ends.
const CompiledPriority& default_priority() {
    // The initialiser of a local static runs once even when several threads arrive together, so
    // sessions share one compiled value.
    static const CompiledPriority compiled = [] {
        CompiledPriority c;
        const char* err_pos = nullptr;
        c.error = gnutls_priority_init(&c.priority, CryptoProvider::default_provider()->priority.c_str(), &err_pos);
        return c;
    }();
    return compiled;
}

} // namespace

// The default text takes the shared compiled form, which saves parsing it for each connection;
// other text is parsed on every call. Returns 0 or a GnuTLS error code.
int set_priority(gnutls_session_t session, const std::string& text) {
    if (text == CryptoProvider::default_provider()->priority) {
        const auto& compiled = default_priority();
        // If the default failed to compile there is no usable handle, so the stored error is
        // returned and the session is left untouched.
        return compiled.error != 0 ? compiled.error : gnutls_priority_set(session, compiled.priority);
    }
    const char* err_pos = nullptr;
    return gnutls_priority_set_direct(session, text.c_str(), &err_pos);
}

// Tests a priority string without needing a session. The default text is answered from the shared
// result, which must not be freed here; other text is compiled and thrown away.
int check_priority(const std::string& text) {
    if (text == CryptoProvider::default_provider()->priority)
        return default_priority().error;
    gnutls_priority_t p;
    const char* err_pos = nullptr;
    const int rv = gnutls_priority_init(&p, text.c_str(), &err_pos);
    // Only a successful init leaves something to release; after a failure p must not be touched.
    if (rv == 0)
        gnutls_priority_deinit(p);
    return rv;
}

// Adapters between ngtcp2's C function pointers and ConnCore. ngtcp2 hands back the user pointer
// given at connection creation, which is the ConnCore itself, and a nonzero return makes the
// running ngtcp2 call fail.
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
    // The peer has raised its stream limit. The new number is not used: waiters are woken and have
    // to try opening again.
    static int extend_streams(ngtcp2_conn*, std::uint64_t, void* user) {
        core_of(user)->open_event.notify_all();
        return 0;
    }
    static int recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len, void* user) {
        return core_of(user)->cb_recv_datagram(data, len);
    }
    static int handshake_completed(ngtcp2_conn*, void* user) { return core_of(user)->cb_handshake_completed(); }
    static int handshake_confirmed(ngtcp2_conn*, void* user) {
        core_of(user)->m_handshake_confirmed = true;
        return 0;
    }
    static void rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { random_bytes(dest, len); }
    // ngtcp2 chooses the length and this fills in the bytes. The reset token is plain random data
    // and is not stored here, so it cannot be worked out again from the id later.
    static int new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void* user) {
        random_bytes(cid->data, cidlen);
        cid->datalen = cidlen;
        random_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
        // The hook is optional, and it hears of the id before ngtcp2 gets it back for use.
        auto* core = core_of(user);
        if (core->on_new_cid)
            core->on_new_cid(*cid);
        return 0;
    }
};

// The send buffer holds kBatch slots of kSlot bytes in one block. It is left uninitialised, so a
// slot has meaning only after a packet has been written into it.
ConnCore::ConnCore(Strand strand, Role role)
    : m_strand(std::move(strand)), m_role(role), m_timer(m_strand),
      m_txbuf(std::make_unique_for_overwrite<std::uint8_t[]>(kBatch * kSlot)) {
    // The reference stores this object's address, and the TLS session later stores the address of
    // m_conn_ref. The object must therefore stay where it is for as long as either is in use.
    m_conn_ref.get_conn = get_conn;
    m_conn_ref.user_data = this;
}

// The connection goes first because it holds the TLS session as its native handle. Either pointer
// may still be null when setup stopped early.
ConnCore::~ConnCore() {
    if (m_conn)
        ngtcp2_conn_del(m_conn);
    if (m_tls)
        gnutls_deinit(m_tls);
}

// Common first step of init_client and init_server. The sink and local address are stored before
// the path is built, because the path points into those members and not at the arguments, which
// may be gone when the path is used.
ConnCore::NewConn ConnCore::prepare_conn(PacketSink sink, const SockAddr& local, const QuicSettings& qs) {
    m_sink = std::move(sink);
    m_local = local;
    NewConn made;
    made.path = {{const_cast<sockaddr*>(m_local.get()), m_local.len},
                 {const_cast<sockaddr*>(m_sink.remote.get()), m_sink.remote.len},
                 nullptr};
    fill_callbacks(made.callbacks);
    fill_settings(made.settings, made.params, qs, m_sink.remote);
    return made;
}

void ConnCore::fill_callbacks(ngtcp2_callbacks& cb) {
    // Entries not set below stay null, which is how ngtcp2 recognises an optional callback that is
    // absent.
    std::memset(&cb, 0, sizeof(cb));
    // The roles differ in how the handshake begins: a client derives its initial keys and starts
    // on its own, and may be sent a Retry, while a server waits for the client's first packet.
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
    cb.handshake_confirmed = Callbacks::handshake_confirmed;
    cb.rand = Callbacks::rand;
    cb.get_new_connection_id = Callbacks::new_cid;
}

void ConnCore::fill_settings(ngtcp2_settings& s, ngtcp2_transport_params& p, const QuicSettings& qs,
                             const SockAddr& remote) {
    // The defaults overwrite the whole struct, so they must come before any field set here; the
    // same goes for the transport parameters below.
    ngtcp2_settings_default(&s);
    // Must come from the same clock as the times passed in later ngtcp2 calls, such as the
    // now_ns() given when a close packet is written.
    s.initial_ts = now_ns();
    // No initial-window setting exists in this ngtcp2: BBR starts from its default window.
    s.cc_algo = qs.bbr ? NGTCP2_CC_ALGO_BBR : NGTCP2_CC_ALGO_CUBIC;
    // Upper bounds for ngtcp2's window auto-tuning: the connection may grow from 24 to 48 MiB and
    // a stream from 8 to 16 MiB.
    s.max_window = kConnWindow * 2;
    s.max_stream_window = kStreamWindow * 2;
    // A threshold of 1 acknowledges after each packet that asks for it, instead of waiting for a
    // second one.
    if (qs.ack_at_once)
        s.ack_thresh = 1;
    if (is_loopback(remote)) {
        s.max_tx_udp_payload_size = kLoopbackPayload;
        // Without this flag ngtcp2 would hold packets to its conservative default size and the
        // 65000 set above would have no effect.
        s.no_tx_udp_payload_size_shaping = 1;
        // Loss timers before the first RTT sample run on the initial RTT: the default (333 ms)
        // would hold a lost handshake packet on loopback for a second.
        s.initial_rtt = kLoopbackInitialRtt;
        // Nothing on a loopback path queues a burst: spacing packets out there only costs timer
        // wake-ups, and the round trip it is derived from is mostly the receiver's own work.
        m_paced = false;
        // Its size is known and already in use: probing it would only put a padded probe packet
        // (on each side, for each size tried) ahead of the first stream data after the handshake.
        s.no_pmtud = 1;
    }
    ngtcp2_transport_params_default(&p);
    // These are limits placed on the peer: how many streams it may open and how much it may send
    // before this side extends the windows.
    p.initial_max_streams_bidi = qs.max_bidi_streams;
    p.initial_max_streams_uni = qs.max_uni_streams;
    // The local and remote variants cover streams opened by this side and by the peer; both get
    // the same window, so the direction of opening makes no difference.
    p.initial_max_stream_data_bidi_local = kStreamWindow;
    p.initial_max_stream_data_bidi_remote = kStreamWindow;
    p.initial_max_stream_data_uni = kStreamWindow;
    p.initial_max_data = kConnWindow;
    p.max_idle_timeout = qs.idle_timeout_ns;
    // Advertise only what is accepted: a larger DATAGRAM frame is a protocol violation then.
    p.max_datagram_frame_size = qs.accept_datagrams ? datagram_frame_size(qs.max_datagram_payload) : 0;
    // Stored even when datagrams are not accepted; only the advertised frame size drops to 0 in
    // that case.
    m_max_datagram_payload = qs.max_datagram_payload;
}

// Returns no value on success and an error text otherwise. After a failure, whatever was already
// created stays in m_conn and m_tls for the destructor to free. The verifier must not be null,
// since its provider supplies the priority string below.
std::optional<std::string> ConnCore::init_client(PacketSink sink, const SockAddr& local, const QuicSettings& qs,
                                                 std::shared_ptr<const PinnedServerVerifier> verifier) {
    NewConn made = prepare_conn(std::move(sink), local, qs);
    m_verifier = std::move(verifier);
    // The client invents the first destination id, which serves until the server's reply brings
    // the server's own. QUIC requires it to be unpredictable and at least 8 bytes long; 18 are
    // used.
    ngtcp2_cid dcid, scid;
    dcid.datalen = 18;
    random_bytes(dcid.data, dcid.datalen);
    scid.datalen = 16;
    random_bytes(scid.data, scid.datalen);
    int rv = ngtcp2_conn_client_new(&m_conn, &dcid, &scid, &made.path, NGTCP2_PROTO_VER_V1, &made.callbacks,
                                    &made.settings, &made.params, nullptr, this);
    if (rv != 0)
        return std::string("ngtcp2_conn_client_new: ") + ngtcp2_strerror(rv);

    // One key share, for the group offered first: a server that wants another asks for it, and
    // each further share is a key generation every join pays for. No session tickets: the client
    // never resumes, and asking for none spares the server issuing one.
    constexpr unsigned kClientFlags = GNUTLS_CLIENT | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA |
                                      GNUTLS_KEY_SHARE_TOP | GNUTLS_NO_TICKETS;
    route_tls_log();
    if ((rv = gnutls_init(&m_tls, kClientFlags)) != 0)
        return tls_error_text(rv);
    if (ngtcp2_crypto_gnutls_configure_client_session(m_tls) != 0)
        return std::string("could not configure the TLS client session for QUIC");
    if ((rv = set_priority(m_tls, m_verifier->provider->priority)) != 0)
        return tls_error_text(rv);
    // One credentials object shared by the client sessions of the process and never freed. It is
    // given no certificate and no trust list, because verify_pinned decides about the server.
    static gnutls_certificate_credentials_t cred = [] {
        gnutls_certificate_credentials_t c;
        gnutls_certificate_allocate_credentials(&c);
        return c;
    }();
    if ((rv = gnutls_credentials_set(m_tls, GNUTLS_CRD_CERTIFICATE, cred)) != 0)
        return tls_error_text(rv);
    // m_alpn holds pointers into m_alpn_storage, so the string is put in its final place first and
    // must not change while the list is in use.
    m_alpn_storage = {std::string(kAlpn)};
    m_alpn = {gnutls_datum_t{reinterpret_cast<unsigned char*>(m_alpn_storage[0].data()),
                             static_cast<unsigned>(m_alpn_storage[0].size())}};
    if ((rv = gnutls_alpn_set_protocols(m_tls, m_alpn.data(), 1, GNUTLS_ALPN_MANDATORY)) != 0)
        return tls_error_text(rv);
    // Only sent to the server. The verifier receives nothing but the certificate bytes, so this
    // name plays no part in its check.
    gnutls_server_name_set(m_tls, GNUTLS_NAME_DNS, kServerName.data(), kServerName.size());
    gnutls_session_set_verify_function(m_tls, verify_pinned);
    // Both verify_pinned and ngtcp2's crypto helpers read this pointer as an
    // ngtcp2_crypto_conn_ref, so it must point to m_conn_ref and not to the ConnCore.
    gnutls_session_set_ptr(m_tls, &m_conn_ref);
    ngtcp2_conn_set_tls_native_handle(m_conn, m_tls);
    // Setting UINT64_MAX would overflow ngtcp2's expiry sum; no keep-alive means not setting it.
    if (qs.keep_alive_ns != 0)
        ngtcp2_conn_set_keep_alive_timeout(m_conn, qs.keep_alive_ns);
    return std::nullopt;
}

// Answers the client's first packet, whose header is hd. Its source id becomes the destination of
// this side's packets, and its version is used as it stands. Errors are returned as in
// init_client.
std::optional<std::string> ConnCore::init_server(PacketSink sink, const SockAddr& local, const QuicSettings& qs,
                                                 const ngtcp2_pkt_hd& hd, gnutls_certificate_credentials_t cred,
                                                 const std::vector<std::string>& alpn) {
    NewConn made = prepare_conn(std::move(sink), local, qs);
    ngtcp2_cid scid;
    scid.datalen = kScidLen;
    random_bytes(scid.data, scid.datalen);
    // Sent back to the client, which compares it with the id it first chose and fails the
    // handshake if they differ.
    made.params.original_dcid = hd.dcid;
    int rv = ngtcp2_conn_server_new(&m_conn, &hd.scid, &scid, &made.path, hd.version, &made.callbacks,
                                    &made.settings, &made.params, nullptr, this);
    if (rv != 0)
        return std::string("ngtcp2_conn_server_new: ") + ngtcp2_strerror(rv);
    // The hook has to be set before this call to hear of these two. Both matter: the client keeps
    // addressing hd.dcid until it has learned scid from a reply.
    if (on_new_cid) {
        on_new_cid(scid);
        on_new_cid(hd.dcid);
    }
    // A session made earlier by prepare_server_tls is used as it is, and cred and alpn are then
    // ignored.
    if (!m_tls) {
        if (auto err = prepare_server_tls(cred, alpn))
            return err;
    }
    ngtcp2_conn_set_tls_native_handle(m_conn, m_tls);
    // Setting UINT64_MAX would overflow ngtcp2's expiry sum; no keep-alive means not setting it.
    if (qs.keep_alive_ns != 0)
        ngtcp2_conn_set_keep_alive_timeout(m_conn, qs.keep_alive_ns);
    return std::nullopt;
}

// Needs no ngtcp2 connection, so it can run ahead of init_server. The credentials are attached by
// reference and must outlive the session.
std::optional<std::string> ConnCore::prepare_server_tls(gnutls_certificate_credentials_t cred,
                                                        const std::vector<std::string>& alpn) {
    int rv;
    route_tls_log();
    if ((rv = gnutls_init(&m_tls, GNUTLS_SERVER | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA)) != 0)
        return tls_error_text(rv);
    if (ngtcp2_crypto_gnutls_configure_server_session(m_tls) != 0)
        return std::string("could not configure the TLS server session for QUIC");
    if ((rv = set_priority(m_tls, CryptoProvider::default_provider()->priority)) != 0)
        return tls_error_text(rv);
    if ((rv = gnutls_credentials_set(m_tls, GNUTLS_CRD_CERTIFICATE, cred)) != 0)
        return tls_error_text(rv);
    // The names are copied before pointers to them are taken; changing the vector afterwards could
    // leave entries of m_alpn dangling.
    m_alpn_storage = alpn;
    m_alpn.clear();
    for (auto& a : m_alpn_storage)
        m_alpn.push_back({reinterpret_cast<unsigned char*>(a.data()), static_cast<unsigned>(a.size())});
    if ((rv = gnutls_alpn_set_protocols(m_tls, m_alpn.data(), static_cast<unsigned>(m_alpn.size()),
                                        GNUTLS_ALPN_MANDATORY)) != 0)
        return tls_error_text(rv);
    // The hook runs before GnuTLS processes the hello, so the offered names are recorded even when
    // no protocol matches and the handshake then fails.
    gnutls_handshake_set_hook_function(m_tls, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_PRE, client_hello_hook);
    gnutls_session_set_ptr(m_tls, &m_conn_ref);
    return std::nullopt;
}

// The client confirms that the expected protocol was really selected, as a server may answer
// without choosing one. A mismatch makes the callback fail, and with it the ngtcp2 call in
// progress, before any waiter is told of success.
int ConnCore::cb_handshake_completed() {
    if (m_role == Role::Client) {
        gnutls_datum_t proto;
        if (gnutls_alpn_get_selected_protocol(m_tls, &proto) != 0 ||
            std::string_view(reinterpret_cast<const char*>(proto.data), proto.size) != kAlpn)
            return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    // The flags and the datagram snapshot are set before the notifies at the end, so a woken
    // waiter sees the finished state.
    m_handshake_done = true;
    m_write_after_wakes = true;
    // A server's handshake is confirmed once it completes; ngtcp2 reports confirmation only to
    // the client.
    if (m_role == Role::Server)
        m_handshake_confirmed = true;
    auto max = max_datagram_size();
    // Stores -1 when there is no datagram limit to report, which keeps that case apart from a real
    // size of 0.
    max_datagram_snapshot.store(max ? static_cast<std::int64_t>(*max) : -1);
    handshake_event.notify_all();
    // Callers waiting to open a stream are woken too, as the peer's stream limits are known by
    // now.
    open_event.notify_all();
    return 0;
}

} // namespace quarn_net::detail
