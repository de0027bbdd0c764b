/*
 * Lets blocking test code drive an asynchronous client. The constructor starts threads on an
 * io_context, joins the server through it and leaves coroutines there that read for the rest of
 * the connection's life. The readers file what arrives under one mutex and signal a condition
 * variable; the waiting methods, called on the test's thread, search those stores until something
 * matches or the time limit passes. A failed join leaves an error text and no connection, so a
 * test checks joined() before it sends or asks for the player. Lookups by request id return the
 * first match, so ids must not repeat within one client.
 */
#pragma once
// A player of the real brimlet-server at the record level: it joins over QUIC, asks for the
// baseline (and drains it), and keeps every control record and the newest motion of each entity,
// so a test can send what the window sends and wait for the answers.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio.hpp>

#include <quarn_net/config.hpp>
#include <quarn_net/connection.hpp>
#include <quarn_net/endpoint.hpp>
#include <quarn_net/tls.hpp>
#include <quarn_protocol/baseline_records.hpp>
#include <quarn_protocol/codec.hpp>
#include <quarn_testsupport/test_server.hpp>

#include "server_process.hpp"

namespace brimlet_server::testing {

// Its methods are meant for the test's threads, not for handlers on m_io: send() and the waits
// block their caller, and the io threads have to stay free to run the coroutines that end the
// block.
class PlayClient {
public:
    /// Joins `server`; `baseline` asks for (and drains) the world's baseline as a late joiner does.
    explicit PlayClient(const ServerProcess& server, bool baseline = true) : m_work(asio::make_work_guard(m_io)) {
        // The threads must run before the first run() below, which blocks on a future that only
        // they can complete. The work guard keeps m_io.run() from returning while nothing is
        // queued yet.
        for (int i = 0; i < 2; ++i)
            m_threads.emplace_back([this] { m_io.run(); });
        const std::string address = server.address();
        const auto colon = address.rfind(':');
        const asio::ip::udp::endpoint to(asio::ip::make_address(address.substr(0, colon)),
                                         static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1))));
        // Both files are cut to their first 64 characters, so a trailing newline does not reach
        // the hex parser.
        const auto fingerprint = quarn_net::Fingerprint::from_hex(read_text(server.dir() / "server.fp").substr(0, 64));
        const auto token = quarn_net::JoinToken::from_hex(read_text(server.dir() / "join.token").substr(0, 64));
        // Failures return instead of throwing: the object is then complete, so its destructor
        // still runs and joins the threads, and m_conn stays null, which is what joined() tests.
        if (!fingerprint || !token) {
            m_error = "unreadable run files";
            return;
        }
        quarn_net::NetConfig config;
        config.handshake_timeout = std::chrono::seconds(10);
        // Port 0 lets the system choose a free one, so several clients can live in one test
        // process.
        auto endpoint = quarn_net::bind_client_endpoint(m_io.get_executor(), {asio::ip::make_address("0.0.0.0"), 0},
                                                        config.udp_receive_buffer);
        if (!endpoint) {
            m_error = endpoint.error().message();
            return;
        }
        m_endpoint = *endpoint;
        auto crypto = quarn_net::client_crypto_config(*fingerprint, config);
        if (!crypto) {
            m_error = crypto.error().message();
            return;
        }
        m_endpoint->set_default_client_config(*crypto);
        auto handshake = quarn_net::negotiate_limits(quarn_testsupport::test_client_handshake(), config);
        if (!handshake) {
            m_error = handshake.error().message();
            return;
        }
        auto joined = run(quarn_net::join(*m_endpoint, to, *token, *handshake, config));
        if (!joined) {
            m_error = joined.error().message();
            return;
        }
        m_conn = *joined;
        // The readers start before the baseline is asked for, so the answers find someone
        // listening. Each holds its own reference to the connection, but only a raw pointer to
        // this object.
        asio::co_spawn(m_io, read_control(m_conn, this), asio::detached);
        asio::co_spawn(m_io, read_datagrams(m_conn, this), asio::detached);
        // The drain is started ahead of the acknowledgement that asks for the baseline, so its
        // bulk streams are taken as they come. Without `baseline` neither happens and the server
        // gets no such request.
        if (baseline) {
            asio::co_spawn(m_io, drain_bulk(m_conn), asio::detached);
            (void)send(quarn_protocol::BaselineAck{0, {}, 0});
        }
    }
    ~PlayClient() {
        if (m_conn)
            m_conn->close("test over");
        // After the close, the reference and the work guard are dropped so that m_io can run dry
        // by itself once the readers see the connection end. That gets at most 200 waits of 2 ms,
        // about 0.4 s, before stop() cuts off whatever is left.
        m_conn.reset();
        m_work.reset();
        for (int i = 0; i < 200 && !m_io.stopped(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        m_io.stop();
        // Joining here, before any member is destroyed, matters because the readers write to
        // m_records and m_poses through a raw pointer.
        for (auto& t : m_threads)
            t.join();
    }
    PlayClient(const PlayClient&) = delete;
    PlayClient& operator=(const PlayClient&) = delete;

    /// Empty once joined; the join's error otherwise.
    const std::string& error() const { return m_error; }
    bool joined() const { return m_conn != nullptr; }
    /// The player entity the server gives this session.
    std::uint64_t player() const { return (m_conn->session_id() >> 32) | (std::uint64_t{1} << 48); }

    // True means the record was sent, not that the server agreed to it; the verdict comes as a
    // later record, through status_of() or response_to(). Needs a joined client.
    bool send(quarn_protocol::ControlRecord record) {
        return run(m_conn->send_control_record(std::move(record))).has_value();
    }

    /// The first record of kind T received (from the join on) that `accept` takes, waiting up to `limit`.
    template <class T>
    std::optional<T> wait_for(const std::function<bool(const T&)>& accept,
                              std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(m_mutex);
        // `seen` outlives a single wake-up, so `accept` sees a record once per call however often
        // the wait wakes. A new call starts again from the join, so an answer that came before the
        // call is still found, and the same question gives the same record.
        std::size_t seen = 0;
        std::optional<T> found;
        const auto look = [&] {
            // `accept` runs with m_mutex held and must not call back into the client's waiting
            // methods, which would lock it again.
            for (; seen < m_records.size() && !found; ++seen)
                if (const auto* r = std::get_if<T>(&m_records[seen]); r && accept(*r))
                    found = *r;
            return found.has_value();
        };
        (void)m_cv.wait_for(lock, limit, look);
        return found;
    }
    /// The answer to an action request.
    std::optional<quarn_protocol::ActionStatus> status_of(std::uint64_t request_id) {
        return wait_for<quarn_protocol::ActionStatus>(
            [&](const quarn_protocol::ActionStatus& s) { return s.request_id == request_id; });
    }
    std::optional<quarn_protocol::ProgressionResponse> response_to(std::uint64_t request_id) {
        return wait_for<quarn_protocol::ProgressionResponse>(
            [&](const quarn_protocol::ProgressionResponse& r) { return r.request_id == request_id; });
    }

    /// The newest motion of `entity`, waiting up to `limit` for a first one.
    std::optional<quarn_protocol::MotionSnapshot> pose_of(std::uint64_t entity,
                                                          std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        // Returns at once if any motion of the entity is stored, however old; to see the effect of
        // something just done, use pose_after() or let time pass first.
        std::unique_lock lock(m_mutex);
        (void)m_cv.wait_for(lock, limit, [&] { return m_poses.contains(entity); });
        const auto found = m_poses.find(entity);
        if (found == m_poses.end())
            return std::nullopt;
        return found->second;
    }
    /// The newest motion of `entity` once it is of a tick past `tick`, waiting up to `limit`.
    std::optional<quarn_protocol::MotionSnapshot> pose_after(std::uint64_t entity, std::uint64_t tick,
                                                             std::chrono::milliseconds limit) {
        std::unique_lock lock(m_mutex);
        const auto later = [&] {
            const auto found = m_poses.find(entity);
            return found != m_poses.end() && found->second.server_tick > tick;
        };
        // A stored motion at or before `tick` does not count, so an entity that has stopped being
        // reported ends in nullopt and not in its stale pose.
        if (!m_cv.wait_for(lock, limit, later))
            return std::nullopt;
        return m_poses.at(entity);
    }
    std::optional<std::string> goodbye() const { return m_conn->goodbye_reason(); }

private:
    template <class T>
    T run(asio::awaitable<T> body) {
        // The future carries the coroutine's result back, and get() rethrows an exception that
        // escaped it.
        return asio::co_spawn(m_io, std::move(body), asio::use_future).get();
    }

    static asio::awaitable<void> read_control(std::shared_ptr<quarn_net::NetConnection> c, PlayClient* self) {
        auto recv = co_await c->control_recv().lock();
        for (;;) {
            // Frames are limited to 1 MiB. An error or an empty result ends the loop, while an
            // envelope that does not decode is skipped and reading goes on.
            auto frame = co_await quarn_net::read_frame(recv->stream, 1u << 20);
            if (!frame || !*frame)
                break;
            auto envelope = quarn_net::ControlEnvelope::decode(**frame, 1u << 20);
            if (!envelope)
                continue;
            if (auto* bye = std::get_if<quarn_net::ControlEnvelope::Goodbye>(&envelope->value))
                c->set_goodbye_reason(bye->reason);
            if (auto* inner = std::get_if<quarn_net::ControlEnvelope::InnerRecord>(&envelope->value)) {
                {
                    std::lock_guard lock(self->m_mutex);
                    self->m_records.push_back(std::move(inner->record));
                }
                self->m_cv.notify_all();
            }
        }
    }
    static asio::awaitable<void> read_datagrams(std::shared_ptr<quarn_net::NetConnection> c, PlayClient* self) {
        for (;;) {
            auto d = co_await c->read_datagram();
            if (!d)
                break;
            // The first 8 bytes are not part of the record and are cut off below, so a datagram of
            // 8 bytes or fewer has nothing to decode.
            if (d->size() <= 8)
                continue;
            auto decoded = quarn_net::decode_datagram(std::span<const std::uint8_t>(*d).subspan(8));
            if (!decoded)
                continue;
            if (const auto* m = std::get_if<quarn_protocol::MotionSnapshot>(&*decoded)) {
                {
                    std::lock_guard lock(self->m_mutex);
                    // One motion is kept per entity, the last to arrive.
                    self->m_poses[m->entity] = *m;
                }
                self->m_cv.notify_all();
            }
        }
    }
    // The parts are read and thrown away: an unread QUIC stream would use up its flow-control
    // window and stall the sender.
    static asio::awaitable<void> drain_bulk(std::shared_ptr<quarn_net::NetConnection> c) {
        for (;;) {
            auto stream = co_await c->accept_bulk_stream();
            if (!stream)
                break;
            (void)co_await stream->collect_parts();
        }
    }

    // Declared first and so destroyed last, after the work guard, endpoint and connection that use
    // it.
    asio::io_context m_io;
    asio::executor_work_guard<asio::io_context::executor_type> m_work;
    std::vector<std::thread> m_threads;
    std::shared_ptr<quarn_net::ClientEndpoint> m_endpoint;
    std::shared_ptr<quarn_net::NetConnection> m_conn;
    std::string m_error;
    // Guards m_records and m_poses, which the io threads write and the test's threads read; m_cv
    // is signalled after a change to either.
    std::mutex m_mutex;
    std::condition_variable m_cv;
    // Only ever appended to, in order of arrival, which is what lets wait_for() resume by index.
    std::vector<quarn_protocol::ControlRecord> m_records;
    std::map<std::uint64_t, quarn_protocol::MotionSnapshot> m_poses;
};

} // namespace brimlet_server::testing
