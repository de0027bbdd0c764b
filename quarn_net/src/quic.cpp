/*
 * Gives callers an awaitable interface to a ConnCore, whose working state belongs to a strand.
 * Awaited calls run an inner coroutine there through on_strand, while calls that need no answer
 * post their work and return at once. Each wait is a loop that reads a notifier's generation,
 * checks the state and then waits on that generation. RecvStream and SendStream are the two halves
 * of one shared StreamState, and dropping a half ends its direction. QuicConnection opens and
 * accepts streams, sends datagrams and reports the close.
 */
#include <quarn_net/quic.hpp>

#include <fmt/format.h>

#include <quarn_core/expect.hpp>

#include "quic_core.hpp"

namespace quarn_net {

using detail::ConnCore;
using detail::StreamState;

namespace {

// Unacknowledged bytes a writer may leave with the transport before it waits.
constexpr std::uint64_t kMaxUnacked = 16u << 20;

// The most buffered bytes an exact read waits for before it wakes to copy them out.
constexpr std::size_t kReadWakeBytes = 256u << 10;

QuicError closed_error(const ConnCore& core) {
    return QuicError{QuicError::ConnectionClosed{core.close_reason().value_or("connection closed")}};
}

// The bodies passed in take their shared pointers by value, so the connection and the stream stay
// alive until the body ends, even if the handle is dropped meanwhile.
template <class T>
asio::awaitable<T> on_strand(ConnCore& core, asio::awaitable<T> body) {
    return async::spawn_on(core.strand(), std::move(body));
}

// What a wait for the next stream or datagram does with a closed connection.
enum class WhenClosed : std::uint8_t {
    Refuse, ///< fails at once, even with something ready to hand out
    Drain,  ///< still hands out what arrived before the close
};

// Waits on `event` until `take` hands out a value, or fails with the close text once the
// connection is closed.
template <class T, class Take>
asio::awaitable<std::expected<T, QuicError>> take_when_ready(std::shared_ptr<ConnCore> core,
                                                               async::Notifier ConnCore::*event, WhenClosed when,
                                                               Take take) {
    for (;;) {
        // The generation is read before the state is checked, so a notification that comes after
        // the checks ends the wait instead of being missed. The other wait loops depend on the
        // same order.
        auto g = ((*core).*event).generation();
        if (when == WhenClosed::Refuse && core->is_closed())
            co_return std::unexpected(closed_error(*core));
        // A wake is only a hint, since another waiter may have taken the value first, so take is
        // asked again on each pass.
        if (std::optional<T> value = take(core))
            co_return std::move(*value);
        if (core->is_closed())
            co_return std::unexpected(closed_error(*core));
        if (!co_await ((*core).*event).wait(g))
            async::throw_cancelled();
    }
}

// Hands out buffered bytes before it tests for the end, a reset or a close, so data that came
// earlier is not lost to a later error. Without exact it returns as soon as it has copied
// something, and with exact it goes on until out is full. A short count then means that the stream
// ended. An exact read that meets a reset or a close returns only the error, not how much it had
// read. An empty out gives 0 at once.
asio::awaitable<std::expected<std::size_t, QuicError>> read_impl(std::shared_ptr<ConnCore> core,
                                                                   std::shared_ptr<StreamState> s,
                                                                   std::span<std::uint8_t> out, bool exact) {
    std::size_t got = 0;
    for (;;) {
        auto g = s->readable.generation();
        if (s->readable_bytes() > 0 && got < out.size()) {
            got += core->read_received(*s, out.subspan(got));
            if (!exact || got == out.size())
                co_return got;
            continue;
        }
        if (got == out.size())
            co_return got;
        if (s->reset_code)
            co_return std::unexpected(QuicError{QuicError::ResetByPeer{*s->reset_code}});
        // The peer has finished and nothing is buffered, so got may be short. read_frame_into uses
        // this to tell a clean end, 0 bytes, from a frame cut off in the middle.
        if (s->fin_received)
            co_return got;
        if (s->read_stopped)
            co_return std::unexpected(QuicError{QuicError::StoppedLocally{}});
        if (s->transport_closed || core->is_closed())
            co_return std::unexpected(core->is_closed() ? closed_error(*core) : QuicError{QuicError::StreamClosed{}});
        // Wake for a good share of a large read at a time; the share stays far below the stream
        // window, so the peer can always send it.
        s->read_want = exact ? std::min(out.size() - got, kReadWakeBytes) : 1;
        // Nothing is buffered: an exact read takes the next bytes straight into `out` as they
        // arrive. Whatever arrived counts once the wait ends, however it ends.
        struct DirectRead {
            StreamState& s;
            std::size_t& got;
            DirectRead(StreamState& state, std::size_t& count, std::span<std::uint8_t> into) : s(state), got(count) {
                s.direct = into;
                s.direct_filled = 0;
            }
            // Runs at the end of each pass, and also when a cancelled wait throws. got is
            // therefore up to date before the loop tests it again, and no span into the caller's
            // buffer stays behind in the stream.
            ~DirectRead() {
                got += s.direct_filled;
                s.direct = {};
                s.direct_filled = 0;
            }
        };
        std::optional<DirectRead> direct;
        // The stream has one direct slot. A second exact reader finds it taken and copies from the
        // buffer once it is woken.
        if (exact && s->direct.empty())
            direct.emplace(*s, got, out.subspan(got));
        if (!co_await s->readable.wait(g))
            async::throw_cancelled();
    }
}

struct QuicErrorText {
    std::string operator()(const QuicError::ConnectionClosed& e) const { return e.text; }
    std::string operator()(const QuicError::ResetByPeer& e) const {
        return fmt::format("stream reset by peer with code {}", e.code);
    }
    std::string operator()(const QuicError::StoppedLocally&) const { return "stream stopped locally"; }
    std::string operator()(const QuicError::StreamClosed&) const { return "stream closed"; }
    std::string operator()(const QuicError::WriteRefused&) const { return "stream was reset or stopped by the peer"; }
    std::string operator()(const QuicError::AlreadyFinished&) const { return "stream already finished"; }
    std::string operator()(const QuicError::NoDatagrams&) const { return "the peer does not accept datagrams"; }
    std::string operator()(const QuicError::DatagramTooLarge& e) const {
        return fmt::format("datagram of {} bytes exceeds the peer's {} bytes", e.size, e.max);
    }
    std::string operator()(const QuicError::EmptyDatagram&) const { return "datagram is empty"; }
};

} // namespace

std::string QuicError::message() const { return std::visit(QuicErrorText{}, value); }

RecvStream::RecvStream(std::shared_ptr<ConnCore> core, std::shared_ptr<StreamState> s)
    : m_core(std::move(core)), m_state(std::move(s)) {}

RecvStream& RecvStream::operator=(RecvStream&& o) noexcept {
    if (this != &o) {
        // Ends the stream held so far before taking over the other one; the self-check keeps an
        // object from ending its own.
        release();
        m_core = std::move(o.m_core);
        m_state = std::move(o.m_state);
    }
    return *this;
}

RecvStream::~RecvStream() { release(); }

void RecvStream::release() {
    if (!m_core || !m_state)
        return;
    // Copied first because the lambda below moves m_core away, and the order in which the
    // arguments of post are evaluated is not fixed.
    auto strand = m_core->strand();
    asio::post(strand, [core = std::move(m_core), s = std::move(m_state)] {
        // A stream read to its end needs no stop. In any other case reading is stopped with code
        // 0.
        if (!s->fin_received || s->readable_bytes() > 0)
            core->stop_reading(*s, 0);
    });
}

asio::awaitable<std::expected<std::size_t, QuicError>> RecvStream::read_some(std::span<std::uint8_t> out) {
    co_return co_await on_strand(*m_core, read_impl(m_core, m_state, out, false));
}

// The strand writes into out directly, so the buffer must stay in place until the awaitable has
// finished.
asio::awaitable<std::expected<std::size_t, QuicError>> RecvStream::read_exact(std::span<std::uint8_t> out) {
    co_return co_await on_strand(*m_core, read_impl(m_core, m_state, out, true));
}

void RecvStream::stop(std::uint64_t code) {
    asio::post(m_core->strand(), [core = m_core, s = m_state, code] { core->stop_reading(*s, code); });
}

std::int64_t RecvStream::id() const { return m_state ? m_state->id : -1; }

SendStream::SendStream(std::shared_ptr<ConnCore> core, std::shared_ptr<StreamState> s)
    : m_core(std::move(core)), m_state(std::move(s)) {}

SendStream& SendStream::operator=(SendStream&& o) noexcept {
    if (this != &o) {
        release();
        m_core = std::move(o.m_core);
        m_state = std::move(o.m_state);
        // The flag moves along with the stream, so the new owner does not queue a second FIN.
        m_finished = o.m_finished;
    }
    return *this;
}

SendStream::~SendStream() { release(); }

// Dropping an unfinished writer ends the stream with a FIN, which the peer sees as a normal end,
// so a sender that gives up must call reset first. finish and reset both set m_finished, and then
// nothing more is queued here.
void SendStream::release() {
    if (!m_core || !m_state)
        return;
    if (!m_finished)
        asio::post(m_core->strand(), [core = m_core, s = m_state] { core->queue_fin(*s); });
    m_core.reset();
    m_state.reset();
}

asio::awaitable<std::expected<void, QuicError>> SendStream::write_all(std::vector<std::uint8_t> bytes) {
    co_return co_await write_all(std::move(bytes), {});
}

// Success means that both buffers were queued with the transport, not that they were sent or
// acknowledged. On an error neither has been queued.
asio::awaitable<std::expected<void, QuicError>> SendStream::write_all(std::vector<std::uint8_t> head,
                                                                        std::vector<std::uint8_t> body) {
    auto run = [](std::shared_ptr<ConnCore> core, std::shared_ptr<StreamState> s, std::vector<std::uint8_t> head,
                  std::vector<std::uint8_t> body) -> asio::awaitable<std::expected<void, QuicError>> {
        for (;;) {
            auto g = s->writable.generation();
            if (core->is_closed())
                co_return std::unexpected(closed_error(*core));
            if (s->write_reset || s->transport_closed)
                co_return std::unexpected(QuicError{QuicError::WriteRefused{}});
            if (s->fin_queued)
                co_return std::unexpected(QuicError{QuicError::AlreadyFinished{}});
            // The size of the new write is not counted, so one write may overshoot: with 16 MiB
            // outstanding a 4 MiB write is still taken, making 20 MiB, and the next one waits
            // until acknowledgements bring that back to 16 MiB.
            if (s->queued - s->acked <= kMaxUnacked) {
                // There is no suspension between the two calls, so another writer on the strand
                // cannot put its bytes between head and body.
                core->queue_write(*s, std::move(head));
                core->queue_write(*s, std::move(body));
                co_return std::expected<void, QuicError>{};
            }
            // Counted for write_stalled. Parked takes the count back when the wait ends, also when
            // it ends by an exception.
            ++s->writers_waiting;
            struct Parked {
                StreamState& s;
                ~Parked() { --s.writers_waiting; }
            } parked{*s};
            if (!co_await s->writable.wait(g))
                async::throw_cancelled();
        }
    };
    co_return co_await on_strand(*m_core, run(m_core, m_state, std::move(head), std::move(body)));
}

// True when a writer is waiting and acknowledgements alone cannot release it, because the peer
// must first grant more credit.
asio::awaitable<bool> SendStream::write_stalled() {
    auto body = [](std::shared_ptr<ConnCore> core, std::shared_ptr<StreamState> s) -> asio::awaitable<bool> {
        if (s->writers_waiting == 0)
            co_return false;
        // Nothing past what is sent plus the peer's credit can be acknowledged before a grant.
        const std::uint64_t reachable = s->sent + core->send_credit_left(*s);
        // With 40 MiB queued, 20 sent and 2 of credit, 22 are reachable and the 18 left exceed the
        // 16 allowed, so the writer is stalled. With 6 of credit 14 are left and it is not. The
        // first test keeps the unsigned subtraction from wrapping.
        co_return s->queued > reachable && s->queued - reachable > kMaxUnacked;
    };
    co_return co_await on_strand(*m_core, body(m_core, m_state));
}

void SendStream::finish() {
    if (m_finished || !m_core)
        return;
    // Set on the caller's side rather than on the strand, so that a release right after this call
    // already sees it.
    m_finished = true;
    asio::post(m_core->strand(), [core = m_core, s = m_state] { core->queue_fin(*s); });
}

void SendStream::reset(std::uint64_t code) {
    if (!m_core)
        return;
    // Keeps release from queueing a FIN on a stream that was reset. Unlike finish, reset also goes
    // ahead after an earlier finish, to abandon data still under way.
    m_finished = true;
    asio::post(m_core->strand(), [core = m_core, s = m_state, code] { core->reset_writing(*s, code); });
}

// False means that the limit ran out. True means that the stream is done or that the connection
// has closed, so a caller that must know the data arrived has to look at close_reason too.
asio::awaitable<bool> SendStream::wait_acknowledged(std::chrono::nanoseconds limit) {
    // Fixed once, before the strand is entered, so neither the way there nor repeated wakes extend
    // the limit.
    auto deadline = std::chrono::steady_clock::now() + limit;
    auto body = [](std::shared_ptr<ConnCore> core, std::shared_ptr<StreamState> s,
                   std::chrono::steady_clock::time_point deadline) -> asio::awaitable<bool> {
        for (;;) {
            auto g = s->writable.generation();
            if (s->send_done() || core->is_closed())
                co_return true;
            auto r = co_await async::select_until(deadline, s->writable.wait(g));
            if (r.index() == 0)
                co_return false;
        }
    };
    co_return co_await on_strand(*m_core, body(m_core, m_state, deadline));
}

std::int64_t SendStream::id() const { return m_state ? m_state->id : -1; }

asio::awaitable<std::expected<void, QuicError>> QuicConnection::handshake() const {
    auto body = [](std::shared_ptr<ConnCore> core) -> asio::awaitable<std::expected<void, QuicError>> {
        for (;;) {
            auto g = core->handshake_event.generation();
            // A handshake that completed on a connection since closed counts as a failure and
            // gives the close text.
            if (core->handshake_done() && !core->is_closed())
                co_return std::expected<void, QuicError>{};
            if (core->is_closed())
                co_return std::unexpected(closed_error(*core));
            if (!co_await core->handshake_event.wait(g))
                async::throw_cancelled();
        }
    };
    co_return co_await on_strand(*m_core, body(m_core));
}

// Waits as long as try_open_bidi gives nothing. Refuse is used because a new stream on a closed
// connection could carry no data.
asio::awaitable<std::expected<BiStream, QuicError>> QuicConnection::open_bi() const {
    auto open = [](const std::shared_ptr<ConnCore>& core) -> std::optional<BiStream> {
        if (auto s = core->try_open_bidi())
            return BiStream{SendStream(core, s), RecvStream(core, s)};
        return std::nullopt;
    };
    co_return co_await on_strand(
        *m_core, take_when_ready<BiStream>(m_core, &ConnCore::open_event, WhenClosed::Refuse, open));
}

// Drain still hands out streams that were ready when the connection closed, and reports the close
// after the last of them.
asio::awaitable<std::expected<BiStream, QuicError>> QuicConnection::accept_bi() const {
    auto accept = [](const std::shared_ptr<ConnCore>& core) -> std::optional<BiStream> {
        if (auto s = core->try_accept_bidi())
            return BiStream{SendStream(core, s), RecvStream(core, s)};
        return std::nullopt;
    };
    co_return co_await on_strand(
        *m_core, take_when_ready<BiStream>(m_core, &ConnCore::accept_event, WhenClosed::Drain, accept));
}

asio::awaitable<std::expected<std::vector<std::uint8_t>, QuicError>> QuicConnection::read_datagram() const {
    auto take = [](const std::shared_ptr<ConnCore>& core) { return core->try_take_datagram(); };
    co_return co_await on_strand(*m_core, take_when_ready<std::vector<std::uint8_t>>(
                                              m_core, &ConnCore::datagram_event, WhenClosed::Drain, take));
}

// Tests the size before it copies the bytes. An empty datagram passes here and is refused by
// send_datagrams. Success means that the datagram was handed to the strand, as QUIC does not
// promise delivery of datagrams.
std::expected<void, QuicError> QuicConnection::send_datagram(std::span<const std::uint8_t> bytes) const {
    if (auto closed = m_core->close_reason())
        return std::unexpected(QuicError{QuicError::ConnectionClosed{std::move(*closed)}});
    auto max = max_datagram_size();
    if (!max)
        return std::unexpected(QuicError{QuicError::NoDatagrams{}});
    if (bytes.size() > *max)
        return std::unexpected(QuicError{QuicError::DatagramTooLarge{bytes.size(), *max}});
    return send_datagrams(std::vector<std::uint8_t>(bytes.begin(), bytes.end()),
                          {static_cast<std::uint32_t>(bytes.size())});
}

// sizes cuts bytes into datagrams in order, so {100, 40} needs exactly 140 bytes. The sizes are
// checked before anything is posted, so a single bad one means that none of the batch is sent.
std::expected<void, QuicError> QuicConnection::send_datagrams(std::vector<std::uint8_t> bytes,
                                                              std::vector<std::uint32_t> sizes) const {
    if (auto closed = m_core->close_reason())
        return std::unexpected(QuicError{QuicError::ConnectionClosed{std::move(*closed)}});
    auto max = max_datagram_size();
    if (!max)
        return std::unexpected(QuicError{QuicError::NoDatagrams{}});
    std::size_t total = 0;
    for (const std::uint32_t size : sizes) {
        if (size > *max)
            return std::unexpected(QuicError{QuicError::DatagramTooLarge{size, *max}});
        // The transport asserts on an empty datagram frame rather than refusing it.
        if (size == 0)
            return std::unexpected(QuicError{QuicError::EmptyDatagram{}});
        total += size;
    }
    QUARN_EXPECT(total == bytes.size(), "datagram sizes add up to the batch");
    auto batch = std::make_shared<DatagramBatch>(DatagramBatch{std::move(bytes), std::move(sizes)});
    // One post for the whole batch: a server sends every client a datagram per moving body a tick.
    asio::post(m_core->strand(), [core = m_core, b = std::move(batch)]() mutable { core->queue_datagrams(std::move(b)); });
    return {};
}

// A datagram too big for this peer does not fail the batch; it is just missing from the returned
// count, so callers must compare that with the batch size. The batch is shared and const, so
// several connections can queue the same bytes, each with its own first_seq.
std::expected<std::size_t, QuicError> QuicConnection::send_sequenced_datagrams(
    std::shared_ptr<const DatagramBatch> batch, std::uint64_t first_seq) const {
    if (auto closed = m_core->close_reason())
        return std::unexpected(QuicError{QuicError::ConnectionClosed{std::move(*closed)}});
    auto max = max_datagram_size();
    if (!max)
        return std::unexpected(QuicError{QuicError::NoDatagrams{}});
    std::size_t total = 0, fitting = 0;
    for (const std::uint32_t size : batch->sizes) {
        if (size == 0)
            return std::unexpected(QuicError{QuicError::EmptyDatagram{}});
        total += size;
        // The sequence number takes kSequenceBytes out of each datagram, so the payload limit is
        // that much lower than in send_datagrams.
        if (size + detail::kSequenceBytes <= *max)
            ++fitting;
    }
    QUARN_EXPECT(total == batch->bytes.size(), "datagram sizes add up to the batch");
    if (fitting > 0)
        asio::post(m_core->strand(), [core = m_core, b = std::move(batch), first_seq, max = *max]() mutable {
            // max travels with the batch, so the strand gets the limit that fitting was counted
            // with, even if the snapshot has changed since.
            core->queue_sequenced_datagrams(std::move(b), first_seq, max);
        });
    return fitting;
}

std::optional<std::size_t> QuicConnection::max_datagram_size() const {
    auto v = m_core->max_datagram_snapshot.load();
    // A negative snapshot stands for no usable datagram size, which the senders report as
    // NoDatagrams.
    if (v < 0)
        return std::nullopt;
    return static_cast<std::size_t>(v);
}

void QuicConnection::close(std::uint64_t code, std::string_view reason) const {
    // Noted on the calling thread, without waiting for the strand that does the closing. The
    // reason is then copied into the post, since the view may not outlive this call.
    m_core->note_local_close(code, reason);
    asio::post(m_core->strand(), [core = m_core, code, r = std::string(reason)] { core->close_app(code, r); });
}

asio::any_io_executor QuicConnection::executor() const { return m_core->strand(); }

std::optional<std::string> QuicConnection::close_reason() const { return m_core->close_reason(); }

std::chrono::nanoseconds QuicConnection::rtt() const {
    // Relaxed order is enough, because the value is a lone number and no other data is read on the
    // strength of it.
    return std::chrono::nanoseconds(m_core->rtt_snapshot.load(std::memory_order_relaxed));
}

// Returns normally whatever ended the connection, and at once if it is already closed;
// close_reason gives the cause.
asio::awaitable<void> QuicConnection::closed() const {
    auto body = [](std::shared_ptr<ConnCore> core) -> asio::awaitable<void> {
        for (;;) {
            auto g = core->closed_event.generation();
            if (core->is_closed())
                co_return;
            if (!co_await core->closed_event.wait(g))
                async::throw_cancelled();
        }
    };
    co_await on_strand(*m_core, body(m_core));
}

asio::awaitable<std::vector<std::string>> QuicConnection::offered_alpn() const {
    auto body = [](std::shared_ptr<ConnCore> core) -> asio::awaitable<std::vector<std::string>> {
        co_return core->offered_alpn();
    };
    co_return co_await on_strand(*m_core, body(m_core));
}

} // namespace quarn_net
