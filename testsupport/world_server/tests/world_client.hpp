/*
 * Bridges the blocking calls of a test body and coroutines that run on a private io_context with
 * two threads. Once the join has succeeded, two reader coroutines push decoded control envelopes
 * and raw datagrams into two inboxes, and close an inbox when its source ends so that a waiting
 * test is released. The test takes from the inboxes through filters, or runs a coroutine to its
 * end through a future. A filter drops what it passes over, so a test has to ask for records in
 * the order it expects them to arrive.
 */
#pragma once
// A bare client for the world server tests: it joins over the transport and keeps what arrives
// (control envelopes and datagrams) in queues that the test body waits on.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

#include <asio.hpp>

#include <quarn_net/connection.hpp>
#include <quarn_net/endpoint.hpp>
#include <quarn_testsupport/test_server.hpp>
#include <quarn_worldserver/world_server.hpp>

namespace world_test {

// A queue with blocking, filtered takes, guarded by one mutex. Closing discards nothing: items
// already queued can still be taken afterwards.
template <class T>
class Inbox {
public:
    void push(T value) {
        {
            std::lock_guard lock(m_mutex);
            m_items.push_back(std::move(value));
        }
        m_cv.notify_all();
    }
    void close() {
        {
            std::lock_guard lock(m_mutex);
            m_closed = true;
        }
        m_cv.notify_all();
    }
    /// The first item that `take` accepts (items before it are dropped); none on time-out or close.
    template <class F>
    auto next(F take, std::chrono::milliseconds limit) -> decltype(take(std::declval<T&>())) {
        // The deadline is fixed once for the whole call, so items that `take` refuses do not
        // extend the wait.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::unique_lock lock(m_mutex);
        for (;;) {
            while (!m_items.empty()) {
                // The item leaves the queue before `take` sees it, so a refused item is gone for
                // later calls too. `take` runs with the mutex held and must not call into this
                // inbox.
                T item = std::move(m_items.front());
                m_items.pop_front();
                if (auto taken = take(item))
                    return taken;
            }
            // The queue is empty at this point. A close during the wait also satisfies the
            // predicate; the next pass then finds nothing queued and m_closed set, and returns
            // without waiting again.
            if (m_closed || !m_cv.wait_until(lock, deadline, [&] { return !m_items.empty() || m_closed; }))
                if (m_items.empty())
                    return std::nullopt;
            // Items arrived (or the inbox closed with some left): take them on the next pass.
        }
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<T> m_items;
    bool m_closed = false;
};

class WorldClient {
public:
    explicit WorldClient(quarn_worldserver::WorldServer& server) : m_work(asio::make_work_guard(m_io)) {
        // The work guard keeps run() from returning while nothing is spawned yet. With two threads
        // the two readers can run at the same time, which the inbox mutex allows for.
        for (int i = 0; i < 2; ++i)
            m_threads.emplace_back([this] { m_io.run(); });
        quarn_net::NetConfig config;
        config.handshake_timeout = std::chrono::seconds(5);
        const auto address = server.address();
        // The wildcard address has to be of the server's address family; port 0 lets the system
        // choose a free port.
        const auto any = address.address().is_v6() ? asio::ip::make_address("::") : asio::ip::make_address("0.0.0.0");
        m_endpoint = quarn_net::bind_client_endpoint(m_io.get_executor(), {any, 0}, config.udp_receive_buffer).value();
        m_endpoint->set_default_client_config(quarn_net::client_crypto_config(server.fingerprint(), config).value());
        auto handshake = quarn_net::negotiate_limits(quarn_testsupport::test_client_handshake(), config).value();
        conn = run(quarn_net::join(*m_endpoint, address, server.join_token(), handshake, config)).value();
        // Each reader shares ownership of the connection but holds only a raw pointer to this
        // client, so the destructor has to end the threads before the inboxes go away.
        asio::co_spawn(m_io, read_control(conn, this), asio::detached);
        asio::co_spawn(m_io, read_datagrams(conn, this), asio::detached);
    }
    ~WorldClient() {
        if (conn)
            conn->close("test over");
        // conn is declared before m_io and would otherwise outlive it, so this reference is given
        // up while the context still exists.
        conn.reset();
        m_work.reset();
        // Without the guard, run() returns once no work is left, and the context counts as
        // stopped. The close and the readers get about 100 * 2 ms = 200 ms for that before stop()
        // cuts them off.
        for (int i = 0; i < 100 && !m_io.stopped(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        m_io.stop();
        for (auto& t : m_threads)
            t.join();
    }

    template <class T>
    T run(asio::awaitable<T> body) {
        // Blocks the caller until the coroutine ends, so it belongs on a test thread and not on
        // one of the m_io threads. An exception thrown in the coroutine comes out of get().
        return asio::co_spawn(m_io, std::move(body), asio::use_future).get();
    }

    void send(quarn_protocol::ControlRecord record) {
        auto sent = run(conn->send_control_record(std::move(record)));
        ASSERT_TRUE(sent.has_value()) << sent.error().message();
    }

    /// The next control record of kind T.
    template <class T>
    std::optional<T> next_record(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        // Heartbeats and records of other kinds ahead of the match are dropped: asking for an
        // ActionStatus loses a TopologyTransaction queued before it.
        return envelopes.next(
            [](quarn_net::ControlEnvelope& e) -> std::optional<T> {
                if (auto* inner = std::get_if<quarn_net::ControlEnvelope::InnerRecord>(&e.value))
                    if (auto* record = std::get_if<T>(&inner->record))
                        return std::move(*record);
                return std::nullopt;
            },
            limit);
    }

    /// The next motion snapshot datagram and its 8-byte sequence.
    std::optional<std::pair<std::uint64_t, quarn_protocol::MotionSnapshot>> next_snapshot(
        std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        return datagrams.next(
            [](std::vector<std::uint8_t>& d) -> std::optional<std::pair<std::uint64_t, quarn_protocol::MotionSnapshot>> {
                if (d.size() <= 8)
                    return std::nullopt;
                std::uint64_t seq = 0;
                // The sequence is little-endian, so the loop starts at the last byte: 01 02 00 00
                // 00 00 00 00 gives 0x0201 = 513.
                for (int i = 7; i >= 0; --i)
                    seq = seq << 8 | d[static_cast<std::size_t>(i)];
                auto decoded = quarn_net::decode_datagram(std::span<const std::uint8_t>(d).subspan(8));
                if (!decoded)
                    return std::nullopt;
                if (auto* m = std::get_if<quarn_protocol::MotionSnapshot>(&*decoded))
                    return std::pair{seq, *m};
                return std::nullopt;
            },
            limit);
    }

    /// The parts of the next bulk stream the server opens.
    std::vector<quarn_protocol::BaselinePart> collect_bulk() {
        // There is no time limit here, unlike the inbox takes. A failed accept or read gives an
        // empty vector, so callers compare the part count or decode the result.
        return run([](std::shared_ptr<quarn_net::NetConnection> c) -> asio::awaitable<std::vector<quarn_protocol::BaselinePart>> {
            auto stream = co_await c->accept_bulk_stream();
            if (!stream)
                co_return std::vector<quarn_protocol::BaselinePart>{};
            auto parts = co_await stream->collect_parts();
            co_return parts ? std::move(*parts) : std::vector<quarn_protocol::BaselinePart>{};
        }(conn));
    }

    std::shared_ptr<quarn_net::NetConnection> conn;
    Inbox<quarn_net::ControlEnvelope> envelopes;
    Inbox<std::vector<std::uint8_t>> datagrams;

private:
    static asio::awaitable<void> read_control(std::shared_ptr<quarn_net::NetConnection> c, WorldClient* self) {
        auto recv = co_await c->control_recv().lock();
        for (;;) {
            auto frame = co_await quarn_net::read_frame(recv->stream, 1u << 20);
            if (!frame || !*frame)
                break;
            auto env = quarn_net::ControlEnvelope::decode(**frame, 1u << 20);
            if (!env)
                continue;
            // `bye` points into the envelope, so the reason is stored before the envelope is moved
            // into the inbox.
            if (auto* bye = std::get_if<quarn_net::ControlEnvelope::Goodbye>(&env->value))
                c->set_goodbye_reason(bye->reason);
            self->envelopes.push(std::move(*env));
        }
        self->envelopes.close();
    }
    static asio::awaitable<void> read_datagrams(std::shared_ptr<quarn_net::NetConnection> c, WorldClient* self) {
        for (;;) {
            auto d = co_await c->read_datagram();
            if (!d)
                break;
            self->datagrams.push(std::move(*d));
        }
        self->datagrams.close();
    }

    // Declared after the inboxes and before the guard and the endpoint: members are destroyed in
    // reverse, so coroutine frames left in the context go while the inboxes still exist.
    asio::io_context m_io;
    asio::executor_work_guard<asio::io_context::executor_type> m_work;
    std::vector<std::thread> m_threads;
    std::shared_ptr<quarn_net::ClientEndpoint> m_endpoint;
};

} // namespace world_test
