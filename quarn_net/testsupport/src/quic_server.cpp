#include <quarn_testsupport/quic_server.hpp>

#include <ctime>
#include <map>
#include <stdexcept>

#include <gnutls/crypto.h>
#include <gnutls/x509.h>
#include <sys/socket.h>

#include <quarn_core/blake3.hpp>

#include "quic_core.hpp"

namespace quarn_testsupport {

using quarn_net::detail::ConnCore;
using quarn_net::detail::SockAddr;

namespace {

void check(int rv, const char* what) {
    if (rv < 0)
        throw std::runtime_error(std::string(what) + ": " + gnutls_strerror(rv));
}

std::string cid_key(const std::uint8_t* data, std::size_t len) { return std::string(reinterpret_cast<const char*>(data), len); }

} // namespace

quarn_net::Fingerprint TestCertificate::fingerprint() const { return quarn_net::Fingerprint{quarn_core::blake3(der)}; }

TestCertificate TestCertificate::generate(bool expired) {
    gnutls_x509_privkey_t key;
    gnutls_x509_crt_t crt;
    check(gnutls_x509_privkey_init(&key), "privkey init");
    check(gnutls_x509_privkey_generate(key, GNUTLS_PK_EDDSA_ED25519,
                                       GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_ED25519), 0),
          "privkey generate");
    check(gnutls_x509_crt_init(&crt), "crt init");
    check(gnutls_x509_crt_set_version(crt, 3), "version");
    unsigned char serial[8];
    gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof(serial));
    serial[0] &= 0x7f;
    check(gnutls_x509_crt_set_serial(crt, serial, sizeof(serial)), "serial");
    std::time_t now = std::time(nullptr);
    if (expired) {
        check(gnutls_x509_crt_set_activation_time(crt, now - 10 * 86400), "activation");
        check(gnutls_x509_crt_set_expiration_time(crt, now - 86400), "expiration");
    } else {
        check(gnutls_x509_crt_set_activation_time(crt, now - 3600), "activation");
        check(gnutls_x509_crt_set_expiration_time(crt, now + 86400), "expiration");
    }
    check(gnutls_x509_crt_set_dn(crt, "CN=localhost", nullptr), "dn");
    check(gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, "localhost", 9, GNUTLS_FSAN_SET), "san");
    check(gnutls_x509_crt_set_key(crt, key), "set key");
    check(gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA512, 0), "sign");
    gnutls_datum_t out;
    TestCertificate cert;
    check(gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &out), "export crt");
    cert.der.assign(out.data, out.data + out.size);
    gnutls_free(out.data);
    check(gnutls_x509_privkey_export2_pkcs8(key, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN, &out), "export key");
    cert.key_der.assign(out.data, out.data + out.size);
    gnutls_free(out.data);
    gnutls_x509_crt_deinit(crt);
    gnutls_x509_privkey_deinit(key);
    return cert;
}

struct QuicServer::State : std::enable_shared_from_this<QuicServer::State> {
    explicit State(asio::any_io_executor ex) : strand(quarn_net::detail::make_connection_strand(ex)), socket(strand) {}
    ~State() {
        if (cred)
            gnutls_certificate_free_credentials(cred);
    }
    quarn_net::detail::Strand strand;
    asio::ip::udp::socket socket;
    SockAddr local;
    Options options;
    TestCertificate cert;
    gnutls_certificate_credentials_t cred = nullptr;
    // Owned by `conns` alone: a connection that ended and that nothing else holds is dropped with
    // its ids, so a server that serves join after join keeps reusing the same memory instead of
    // faulting in fresh pages for every connection.
    std::map<std::string, std::weak_ptr<ConnCore>> by_cid;
    std::vector<std::shared_ptr<ConnCore>> conns;
    std::deque<std::shared_ptr<ConnCore>> ready;
    quarn_net::async::Notifier ready_event;
    quarn_net::detail::RecvBatch batch;
    bool stopped = false;
    // The next connection, made with its TLS session while the server waits: the client's first
    // packet then costs only what depends on it.
    std::shared_ptr<ConnCore> spare;

    void prepare_spare() {
        if (spare || stopped)
            return;
        auto core = std::make_shared<ConnCore>(strand, ConnCore::Role::Server);
        // On failure the connection's own set-up tries again and drops the packet.
        if (!core->prepare_server_tls(cred, options.alpn))
            spare = std::move(core);
    }

    void deliver(const SockAddr& from, std::span<const std::uint8_t> pkt) {
        ngtcp2_version_cid vc;
        if (ngtcp2_pkt_decode_version_cid(&vc, pkt.data(), pkt.size(), 18) != 0)
            return;
        auto it = by_cid.find(cid_key(vc.dcid, vc.dcidlen));
        if (it != by_cid.end()) {
            if (auto c = it->second.lock())
                c->on_packet(local, from, pkt);
            return;
        }
        ngtcp2_pkt_hd hd;
        if (ngtcp2_accept(&hd, pkt.data(), pkt.size()) != 0)
            return;
        auto core = std::move(spare);
        if (!core)
            core = std::make_shared<ConnCore>(strand, ConnCore::Role::Server);
        std::weak_ptr<State> weak = shared_from_this();
        core->on_new_cid = [weak, c = std::weak_ptr<ConnCore>(core)](const ngtcp2_cid& cid) {
            if (auto s = weak.lock())
                if (auto cc = c.lock())
                    s->by_cid[cid_key(cid.data, cid.datalen)] = cc;
        };
        quarn_net::detail::QuicSettings qs;
        qs.accept_datagrams = options.datagrams;
        qs.max_bidi_streams = options.max_bidi_streams;
        qs.idle_timeout_ns = options.idle_timeout_ms * 1'000'000;
        // The join's reply follows the client's last handshake flight at once: it carries the
        // acknowledgement, which otherwise went out alone a delay after it.
        qs.ack_at_once = true;
        if (core->init_server(quarn_net::detail::PacketSink{socket.native_handle(), from, shared_from_this()}, local, qs, hd, cred,
                              options.alpn))
            return;
        conns.push_back(core);
        core->on_packet(local, from, pkt);
        if (options.accept_before_handshake) {
            ready.push_back(core);
            ready_event.notify_all();
        } else {
            watch(core);
        }
    }

    void watch(std::shared_ptr<ConnCore> core) {
        asio::co_spawn(
            strand,
            [](std::shared_ptr<State> s, std::shared_ptr<ConnCore> c) -> asio::awaitable<void> {
                for (;;) {
                    auto g = c->handshake_event.generation();
                    if (c->handshake_done() && !c->is_closed()) {
                        s->ready.push_back(c);
                        s->ready_event.notify_all();
                        co_return;
                    }
                    if (c->is_closed())
                        co_return;
                    co_await c->handshake_event.wait(g);
                }
            }(shared_from_this(), std::move(core)),
            asio::detached);
    }

    asio::awaitable<void> receive_loop() {
        auto self = shared_from_this();
        const auto deliver_packet = [this](const SockAddr& from, std::span<const std::uint8_t> packet) {
            deliver(from, packet);
        };
        // A short batch emptied the queue: asking again only returns nothing.
        const auto after_batch = [](int n) { return n == static_cast<int>(quarn_net::detail::RecvBatch::kCount); };
        // What the packets woke (the join's reader, the write pass after the handshake) goes first:
        // re-arming the wait is a system call it need not queue behind.
        const auto after_wake = [this] {
            for (auto& c : conns)
                c->write_after_receive();
            prune();
            prepare_spare();
            return true;
        };
        co_await quarn_net::detail::receive_packets(socket, batch, stopped, deliver_packet, after_batch, after_wake);
    }

    void prune() {
        if (std::erase_if(conns, [](const auto& c) { return c->is_closed() && c.use_count() == 1; }) > 0)
            std::erase_if(by_cid, [](const auto& entry) { return entry.second.expired(); });
    }
};

QuicServer::QuicServer(std::shared_ptr<State> s) : m_state(std::move(s)) {}

QuicServer::~QuicServer() {
    asio::post(m_state->strand, [s = m_state] {
        s->stopped = true;
        std::error_code ec;
        s->socket.cancel(ec);
        for (auto& c : s->conns)
            c->close_app(0, "server shut down");
        s->by_cid.clear();
        s->conns.clear();
        s->spare.reset();
        s->ready.clear();
        s->ready_event.notify_all();
    });
}

std::shared_ptr<QuicServer> QuicServer::start(asio::any_io_executor executor, Options options) {
    auto s = std::make_shared<State>(std::move(executor));
    s->options = options;
    s->cert = TestCertificate::generate(options.expired_certificate);
    check(gnutls_certificate_allocate_credentials(&s->cred), "credentials");
    gnutls_datum_t c{s->cert.der.data(), static_cast<unsigned>(s->cert.der.size())};
    gnutls_datum_t k{s->cert.key_der.data(), static_cast<unsigned>(s->cert.key_der.size())};
    check(gnutls_certificate_set_x509_key_mem(s->cred, &c, &k, GNUTLS_X509_FMT_DER), "set key");
    asio::ip::udp::endpoint bind_at(options.ipv6 ? asio::ip::make_address("::1") : asio::ip::make_address("127.0.0.1"),
                                    0);
    s->socket.open(bind_at.protocol());
    s->socket.bind(bind_at);
    s->socket.non_blocking(true);
    asio::socket_base::receive_buffer_size rcv(4 << 20);
    std::error_code ec;
    s->socket.set_option(rcv, ec);
    s->local = SockAddr::from(s->socket.local_endpoint());
    s->prepare_spare();
    asio::co_spawn(s->strand, s->receive_loop(), asio::detached);
    return std::make_shared<QuicServer>(s);
}

asio::ip::udp::endpoint QuicServer::address() const { return m_state->local.to_endpoint(); }

const TestCertificate& QuicServer::certificate() const { return m_state->cert; }

asio::awaitable<quarn_net::QuicConnection> QuicServer::accept() {
    auto body = [](std::shared_ptr<State> s) -> asio::awaitable<quarn_net::QuicConnection> {
        for (;;) {
            auto g = s->ready_event.generation();
            if (!s->ready.empty()) {
                auto c = s->ready.front();
                s->ready.pop_front();
                co_return quarn_net::QuicConnection(c);
            }
            if (s->stopped)
                quarn_net::async::throw_cancelled();
            if (!co_await s->ready_event.wait(g))
                quarn_net::async::throw_cancelled();
        }
    };
    co_return co_await quarn_net::async::spawn_on(m_state->strand, body(m_state));
}

} // namespace quarn_testsupport
