/*
 * Wraps one listening QUIC socket together with the certificate it presents, and turns the
 * socket's start errors into ServerError. A caller starts a listener and gives accept_each a weak
 * pointer to it; that loop spawns one serving coroutine per connection. Stopping goes straight
 * through to the socket, and destroying the listener stops it too.
 */
#include <quarn_server/quic_listener.hpp>

namespace quarn_server {

struct QuicListener::State {
    std::shared_ptr<quarn_net::ServerSocket> socket;
    ServerCertificate cert;
};

QuicListener::QuicListener(std::shared_ptr<State> s) : m_state(std::move(s)) {}

QuicListener::~QuicListener() { stop(); }

void QuicListener::stop() { m_state->socket->stop(); }

std::expected<std::shared_ptr<QuicListener>, ServerError> QuicListener::start(asio::any_io_executor executor,
                                                                              ListenerOptions options,
                                                                              ServerCertificate certificate) {
    // Only the two DER fields are passed on here, because State takes the whole certificate once
    // the socket is up.
    auto socket = quarn_net::ServerSocket::start(std::move(executor), std::move(options), certificate.der,
                                                 certificate.key_der);
    if (!socket) {
        // One overload per error alternative, so std::visit stops compiling if the socket gains an
        // error that neither of them takes.
        struct Convert {
            ServerError operator()(const quarn_net::ServerSocketError::Bind& e) const {
                return ServerError{ServerError::Bind{e.address, e.text}};
            }
            ServerError operator()(const quarn_net::ServerSocketError::Credentials& e) const {
                return ServerError{ServerError::Certificate{e.text}};
            }
        };
        return std::unexpected(std::visit(Convert{}, socket.error().value));
    }
    return std::make_shared<QuicListener>(std::make_shared<State>(State{std::move(*socket), std::move(certificate)}));
}

asio::ip::udp::endpoint QuicListener::address() const { return m_state->socket->address(); }

const ServerCertificate& QuicListener::certificate() const { return m_state->cert; }

std::optional<asio::ip::udp::endpoint> QuicListener::remote_of(const quarn_net::QuicConnection& connection) const {
    return m_state->socket->remote_of(connection);
}

ListenerCounters QuicListener::counters() const { return m_state->socket->counters(); }

asio::awaitable<quarn_net::QuicConnection> QuicListener::accept() { return m_state->socket->accept(); }

asio::awaitable<void> accept_each(std::weak_ptr<QuicListener> weak,
                                  std::function<asio::awaitable<void>(quarn_net::QuicConnection)> serve) {
    for (;;) {
        auto listener = weak.lock();
        if (!listener)
            co_return;
        // The strong reference is held only to obtain the awaitable. Kept across the wait, it
        // would hold the listener alive for as long as no client connects, and its destructor
        // could not end the loop.
        auto accepting = listener->accept();
        listener.reset();  // the listener's shutdown ends the wait
        auto conn = co_await std::move(accepting);
        // Read in a statement of its own, since conn is moved from in the call below.
        auto executor = conn.executor();
        // Detached, so a slow join in one connection does not hold up accepting the next.
        asio::co_spawn(executor, serve(std::move(conn)), asio::detached);
    }
}

} // namespace quarn_server
