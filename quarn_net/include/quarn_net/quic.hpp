#pragma once
// Handles on a QUIC connection and its streams. They may be used from any thread and any
// executor: every operation runs on the connection's own strand.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <asio.hpp>

#include <quarn_net/quic_error.hpp>

namespace quarn_net {

namespace detail {
class ConnCore;
struct StreamState;
} // namespace detail

/// The receive half of a stream. Dropping it before the end asks the peer to stop sending.
class RecvStream {
public:
    RecvStream() = default;
    RecvStream(std::shared_ptr<detail::ConnCore> core, std::shared_ptr<detail::StreamState> s);
    RecvStream(RecvStream&&) noexcept = default;
    RecvStream& operator=(RecvStream&& o) noexcept;
    ~RecvStream();

    /// Up to `out.size()` bytes; 0 once the peer finished the stream. Errors: ResetByPeer,
    /// StoppedLocally, StreamClosed, ConnectionClosed.
    asio::awaitable<std::expected<std::size_t, QuicError>> read_some(std::span<std::uint8_t> out);
    /// Fills `out` unless the stream ends first; returns the bytes read.
    asio::awaitable<std::expected<std::size_t, QuicError>> read_exact(std::span<std::uint8_t> out);
    /// Asks the peer to stop sending (STOP_SENDING with `code`).
    void stop(std::uint64_t code);
    std::int64_t id() const;
    explicit operator bool() const { return m_state != nullptr; }

private:
    void release();
    std::shared_ptr<detail::ConnCore> m_core;
    std::shared_ptr<detail::StreamState> m_state;
};

/// The send half of a stream. Dropping it unfinished finishes it.
class SendStream {
public:
    SendStream() = default;
    SendStream(std::shared_ptr<detail::ConnCore> core, std::shared_ptr<detail::StreamState> s);
    SendStream(SendStream&&) noexcept = default;
    SendStream& operator=(SendStream&& o) noexcept;
    ~SendStream();

    /// Hands `bytes` to the transport (no copy), waiting while too much is unacknowledged.
    /// Errors: ConnectionClosed, WriteRefused (reset or stopped by the peer), AlreadyFinished.
    asio::awaitable<std::expected<void, QuicError>> write_all(std::vector<std::uint8_t> bytes);
    /// `write_all` of `head` and then `body` as one write: no other write's bytes fall between them.
    asio::awaitable<std::expected<void, QuicError>> write_all(std::vector<std::uint8_t> head,
                                                                std::vector<std::uint8_t> body);
    /// True while a `write_all` waits that acknowledgements within the peer's current credit
    /// cannot release: it goes on waiting until the peer grants more or the stream ends.
    asio::awaitable<bool> write_stalled();
    /// No more bytes will follow.
    void finish();
    /// Abandons the stream (RESET_STREAM with `code`).
    void reset(std::uint64_t code);
    /// Waits until the peer acknowledged everything (or stopped the stream), at most `limit`;
    /// true when that happened in time.
    asio::awaitable<bool> wait_acknowledged(std::chrono::nanoseconds limit);
    std::int64_t id() const;
    explicit operator bool() const { return m_state != nullptr; }

private:
    void release();
    std::shared_ptr<detail::ConnCore> m_core;
    std::shared_ptr<detail::StreamState> m_state;
    bool m_finished = false;
};

/// Datagram bodies encoded once for every connection that sends them: `bytes` holds them back to
/// back, `sizes` their lengths (which sum to its size). Connections queue slices of it, never copies.
struct DatagramBatch {
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint32_t> sizes;
};

struct BiStream {
    SendStream send;
    RecvStream recv;
};

/// A QUIC connection handle (shared).
class QuicConnection {
public:
    QuicConnection() = default;
    explicit QuicConnection(std::shared_ptr<detail::ConnCore> core) : m_core(std::move(core)) {}

    /// Waits for the QUIC handshake; error: ConnectionClosed.
    asio::awaitable<std::expected<void, QuicError>> handshake() const;
    asio::awaitable<std::expected<BiStream, QuicError>> open_bi() const;
    /// The next bidirectional stream the peer opens; error: ConnectionClosed.
    asio::awaitable<std::expected<BiStream, QuicError>> accept_bi() const;
    asio::awaitable<std::expected<std::vector<std::uint8_t>, QuicError>> read_datagram() const;
    /// Queues one datagram. Errors: ConnectionClosed, NoDatagrams, DatagramTooLarge, EmptyDatagram.
    std::expected<void, QuicError> send_datagram(std::span<const std::uint8_t> bytes) const;
    /// Queues several datagrams in one hand-over to the transport: `bytes` holds them back to
    /// back, `sizes` their lengths (which sum to its size). Each is checked as `send_datagram`
    /// checks one, and none is queued when one fails. Errors: as `send_datagram`.
    std::expected<void, QuicError> send_datagrams(std::vector<std::uint8_t> bytes,
                                                  std::vector<std::uint32_t> sizes) const;
    /// Queues each body of `batch` behind an 8-byte little-endian sequence: `first_seq` for the
    /// first queued, one more for each next. The batch is shared, not copied, so one encoding
    /// serves every connection. A body that with its sequence exceeds the peer's limit is left out
    /// and takes no sequence; the count queued is returned. Errors: ConnectionClosed, NoDatagrams,
    /// EmptyDatagram (a body of no bytes; then none is queued).
    std::expected<std::size_t, QuicError> send_sequenced_datagrams(std::shared_ptr<const DatagramBatch> batch,
                                                                   std::uint64_t first_seq) const;
    /// The largest datagram the peer accepts; none when it accepts none.
    std::optional<std::size_t> max_datagram_size() const;
    /// Closes with an application error code and reason; a second close does nothing.
    void close(std::uint64_t code, std::string_view reason) const;
    /// None while open; otherwise the text of what closed it.
    std::optional<std::string> close_reason() const;
    /// The smoothed round-trip time; zero before the first sample.
    std::chrono::nanoseconds rtt() const;
    /// Returns once the connection has closed, whatever the cause.
    asio::awaitable<void> closed() const;
    /// The ALPN protocols the client offered (server side; for tests).
    asio::awaitable<std::vector<std::string>> offered_alpn() const;

    /// The connection's own strand: a task started there waits on the transport without a hop.
    asio::any_io_executor executor() const;

    const std::shared_ptr<detail::ConnCore>& core() const { return m_core; }
    explicit operator bool() const { return m_core != nullptr; }

private:
    std::shared_ptr<detail::ConnCore> m_core;
};

} // namespace quarn_net
