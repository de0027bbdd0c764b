// The peer's outgoing side: the queue bounded in bytes, the control stream's writer and the bulk
// streams with their own writers.

#include "peer_state.hpp"

#include <fmt/format.h>

#include <quarn_core/log.hpp>
#include <quarn_net/framing.hpp>

namespace quarn_server {

using namespace quarn_net;

using Clock = std::chrono::steady_clock;

namespace {

// Returns when the connection has closed or the limit has passed, whichever comes first. The
// connection is a parameter of the inner coroutine, so its frame holds a handle of its own while
// it waits.
asio::awaitable<void> wait_closed_for(QuicConnection conn, std::chrono::milliseconds limit) {
    auto closed = [](QuicConnection c) -> asio::awaitable<int> {
        co_await c.closed();
        co_return 0;
    };
    (void)co_await async::select_until(Clock::now() + limit, closed(std::move(conn)));
}

} // namespace

/// Closes with the server's own reason (the first one given stands) and logs it: a drop for
/// a bound the client broke at info, a close the caller asked for at debug.
void ServerPeer::Impl::drop(std::uint64_t code, std::string reason, bool asked) {
    {
        std::lock_guard lock(close_mutex);
        // Either text being set means the close is already decided, so a later drop neither logs
        // nor closes again.
        if (own_reason || close_text)
            return;
        own_reason = reason;
    }
    if (asked)
        QUARN_LOG_DEBUG(kPeerLog, "peer closed", quarn_core::log::kv("session", session_id),
                        quarn_core::log::kv("reason", reason));
    else
        QUARN_LOG_INFO(kPeerLog, "peer dropped", quarn_core::log::kv("session", session_id),
                       quarn_core::log::kv("reason", reason));
    conn.close(code, reason);
    mark_closed();
}

// The empty lock blocks matter: a thread that tests the flag under one of these mutexes and then
// waits cannot miss the notify, because passing through the mutex puts the notify after its test
// and wait. Callers must hold neither close_mutex nor in_mutex.
void ServerPeer::Impl::mark_closed() {
    is_closed = true;
    {
        std::lock_guard lock(close_mutex);
    }
    close_cv.notify_all();
    {
        std::lock_guard lock(in_mutex);
    }
    in_cv.notify_all();
    // Wakes the writer too, which may be waiting on an empty outbox and has to see the close to
    // end.
    out_ready.notify_all();
}

/// Queues one item of `bytes` bytes (control or bulk); past the cap the peer is dropped
/// instead.
std::expected<void, SendError> ServerPeer::Impl::enqueue(OutItem item, std::size_t bytes, bool bulk) {
    {
        std::lock_guard lock(out_mutex);
        if (is_closed)
            return std::unexpected(closed_error());
        if (bulk ? reserve_bulk_locked(bytes) : reserve_locked(bytes)) {
            outbox.push_back(std::move(item));
            out_ready.notify_all();
            return {};
        }
    }
    drop_over(bulk);
    return std::unexpected(closed_error());
}

// The caller holds out_mutex. Reaching the cap exactly is allowed: with a cap of 1000 and a
// backlog of 900, 100 more bytes fit and 101 do not. A refusal counts nothing.
bool ServerPeer::Impl::reserve_locked(std::size_t bytes) {
    if (backlog + bytes > limits.send_backlog_bytes)
        return false;
    backlog += bytes;
    backlog_peak = std::max(backlog_peak, backlog);
    return true;
}

// Also needs out_mutex held. Bulk bytes have their own counter and cap, so a large transfer does
// not use up the room of control records.
bool ServerPeer::Impl::reserve_bulk_locked(std::size_t bytes) {
    if (bulk_backlog + bytes > limits.bulk_backlog_bytes)
        return false;
    bulk_backlog += bytes;
    return true;
}

void ServerPeer::Impl::drop_over(bool bulk) {
    if (bulk)
        drop(1, fmt::format("bulk backlog over {} bytes", limits.bulk_backlog_bytes));
    else
        drop(1, fmt::format("send backlog over {} bytes", limits.send_backlog_bytes));
}

// The subtraction is clamped, since an unsigned counter taken below zero would wrap to a huge
// value and make later reservations fail.
void ServerPeer::Impl::release_bulk(std::size_t bytes) {
    std::lock_guard lock(out_mutex);
    bulk_backlog -= std::min(bulk_backlog, bytes);
}

void ServerPeer::Impl::release_backlog(std::size_t bytes) {
    std::lock_guard lock(out_mutex);
    backlog -= std::min(backlog, bytes);
}

std::expected<void, SendError> ServerPeer::Impl::send_envelope(const ControlEnvelope& envelope) {
    auto bytes = envelope.encode(record_cap);
    if (!bytes)
        return std::unexpected(SendError{SendError::Encode{bytes.error()}});
    // The payload alone is counted; the four length bytes the writer puts in front are left out
    // here and again on release, so the two balance.
    const std::size_t n = bytes->size();
    return enqueue(OutItem{OutItem::Kind::Frame, std::move(*bytes), {}, {}}, n);
}

std::expected<void, SendError> ServerPeer::Impl::send_record(quarn_protocol::ControlRecord record, std::optional<std::uint64_t> seq) {
    // The sequence is taken with the queue's lock so records go out in sequence order.
    std::unique_lock lock(out_mutex);
    // A sequence given by the caller is used as it is and does not move next_seq.
    const std::uint64_t s = seq ? *seq : next_seq;
    auto bytes = ControlEnvelope{ControlEnvelope::InnerRecord{s, std::move(record)}}.encode(record_cap);
    if (!bytes)
        return std::unexpected(SendError{SendError::Encode{bytes.error()}});
    if (is_closed)
        return std::unexpected(closed_error());
    if (!reserve_locked(bytes->size())) {
        lock.unlock();
        drop_over(false);
        return std::unexpected(closed_error());
    }
    // Advanced only once the frame is sure to be queued, so a record that fails to encode leaves
    // no gap in the sequence.
    if (!seq)
        ++next_seq;
    outbox.push_back(OutItem{OutItem::Kind::Frame, std::move(*bytes), {}, {}});
    out_ready.notify_all();
    return {};
}

// Lays out the InnerRecord envelope by hand for a record that is already encoded: byte 0 is the
// tag 1, bytes 1 to 8 the sequence, bytes 9 to 12 the record's length, both little-endian, and the
// record starts at kEnvelopeOverhead. A record of 300 bytes has the length bytes 0x2c 0x01 0x00
// 0x00. The receiving side's undecoded_action_id relies on the same offsets.
std::expected<void, SendError> ServerPeer::Impl::send_encoded_record(std::span<const std::uint8_t> record) {
    if (record.size() > record_cap)
        return std::unexpected(SendError{SendError::Encode{
            ControlEnvelopeError{ControlEnvelopeError::InnerTooLarge{record.size(), record_cap}}}});
    // The sequence is taken with the queue's lock so records go out in sequence order.
    std::unique_lock lock(out_mutex);
    if (is_closed)
        return std::unexpected(closed_error());
    std::vector<std::uint8_t> bytes;
    // Reuses a buffer the writer is done with, to spare an allocation. It still holds old bytes,
    // so the whole header has to be written again.
    if (!spare_frames.empty()) {
        bytes = std::move(spare_frames.back());
        spare_frames.pop_back();
    }
    bytes.resize(kEnvelopeOverhead + record.size());
    bytes[0] = 1;
    for (std::size_t i = 0; i < 4; ++i)
        bytes[9 + i] = static_cast<std::uint8_t>(record.size() >> (8 * i));
    std::copy(record.begin(), record.end(), bytes.begin() + kEnvelopeOverhead);
    if (!reserve_locked(bytes.size())) {
        // The lock goes before drop_over, which logs, closes the connection and wakes waiters.
        lock.unlock();
        drop_over(false);
        return std::unexpected(closed_error());
    }
    for (std::size_t i = 0; i < 8; ++i)
        bytes[1 + i] = static_cast<std::uint8_t>(next_seq >> (8 * i));
    ++next_seq;
    outbox.push_back(OutItem{OutItem::Kind::Frame, std::move(bytes), {}, {}});
    out_ready.notify_all();
    return {};
}

std::expected<void, SendError> ServerPeer::Impl::send_heartbeat() {
    std::unique_lock lock(out_mutex);
    if (is_closed)
        return std::unexpected(closed_error());
    // Heartbeats count on their own number, not next_seq, but share the outbox and the control
    // backlog with records.
    auto bytes = encode_heartbeat(next_heartbeat++);
    if (!reserve_locked(bytes.size())) {
        lock.unlock();
        drop_over(false);
        return std::unexpected(closed_error());
    }
    outbox.push_back(OutItem{OutItem::Kind::Frame, std::move(bytes), {}, {}});
    out_ready.notify_all();
    return {};
}

// Takes the next run of frames (up to a batch) or the next special item.
bool ServerPeer::Impl::take(std::vector<OutItem>& out) {
    std::lock_guard lock(out_mutex);
    if (outbox.empty())
        return false;
    std::size_t bytes = 0;
    while (!outbox.empty()) {
        OutItem& front = outbox.front();
        // A goodbye or a bulk opening is taken alone. Behind frames it stays queued for the next
        // call, so what was queued before it is written first. This needs `out` to be empty on
        // entry.
        if (front.kind != OutItem::Kind::Frame) {
            if (out.empty()) {
                out.push_back(std::move(front));
                outbox.pop_front();
            }
            break;
        }
        // The first frame is taken whatever its size; otherwise one larger than the batch limit
        // would never leave the queue.
        if (!out.empty() && bytes + front.payload.size() > kWriteBatchBytes)
            break;
        bytes += front.payload.size();
        out.push_back(std::move(front));
        outbox.pop_front();
    }
    return true;
}

// Drains the outbox onto the control stream until the peer is closed, a write fails or a goodbye
// has been sent.
asio::awaitable<void> ServerPeer::Impl::writer() {
    auto self = shared_from_this();
    std::vector<OutItem> items;
    std::vector<std::uint8_t> batch;
    for (;;) {
        // Read before the queue is looked at: an item queued between take and the wait changes the
        // generation, so the wait does not sleep past it.
        auto g = out_ready.generation();
        items.clear();
        if (!take(items)) {
            if (is_closed)
                break;
            co_await out_ready.wait(g);
            continue;
        }
        if (is_closed)
            break;
        // take gives either a run of frames or one special item, so the first item tells the kind
        // of them all.
        if (items.front().kind == OutItem::Kind::Frame) {
            batch.clear();
            std::size_t payload_bytes = 0;
            // Joins the run into one write, each payload behind its length. Payloads of 3 and 5
            // bytes make a batch of 16 bytes, while payload_bytes is 8, the amount that was
            // reserved.
            for (const OutItem& item : items) {
                const auto n = static_cast<std::uint32_t>(item.payload.size());
                for (int i = 0; i < 4; ++i)
                    batch.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
                batch.insert(batch.end(), item.payload.begin(), item.payload.end());
                payload_bytes += item.payload.size();
            }
            auto written = co_await control.send.write_all(std::move(batch));
            batch = {};
            {
                std::lock_guard lock(out_mutex);
                // The payloads were copied into the batch, so their buffers can serve
                // send_encoded_record again. The limits on number and capacity keep a few large
                // records from holding memory.
                for (OutItem& item : items)
                    if (spare_frames.size() < kSpareFrames && item.payload.capacity() <= kSpareFrameBytes)
                        spare_frames.push_back(std::move(item.payload));
            }
            // Given back only after the write returns, so bytes being written still count against
            // the cap.
            release_backlog(payload_bytes);
            if (!written)
                break;
            envelopes_sent.fetch_add(items.size(), std::memory_order_relaxed);
        } else if (items.front().kind == OutItem::Kind::Goodbye) {
            const std::string reason = items.front().reason;
            auto bytes = ControlEnvelope{ControlEnvelope::Goodbye{reason}}.encode(record_cap);
            if (bytes)
                (void)co_await write_frame_owned(control.send, std::move(*bytes), read_cap);
            // The client closes once it has read the goodbye; close anyway when it does not.
            co_await wait_closed_for(conn, limits.goodbye_grace);
            {
                // Another close may have come during the wait; its reason stands.
                std::lock_guard lock(close_mutex);
                if (!own_reason && !close_text)
                    own_reason = reason;
            }
            conn.close(0, reason);
            mark_closed();
            break;
        } else {
            // Awaited here, so control frames queued behind the opening wait until the stream is
            // open and its first frame has been written.
            co_await open_bulk_stream(items.front().bulk);
        }
    }
    // Nothing queued is sent any more: its bytes no longer count.
    std::lock_guard lock(out_mutex);
    outbox.clear();
    spare_frames.clear();
    backlog = 0;
}

asio::awaitable<void> ServerPeer::Impl::open_bulk_stream(std::shared_ptr<BulkSend::State> b) {
    auto s = co_await conn.open_bi();
    if (!s) {
        {
            std::lock_guard lock(b->mutex);
            b->failed = true;
        }
        b->cv.notify_all();
        b->changed.notify_all();
        // No writer exists for this stream yet, so the frames already queued must be given back to
        // the bulk backlog here.
        discard_bulk(*b);
        co_return;
    }
    b->stream = std::move(*s);
    // The first frame goes out at once so the client sees the stream open.
    std::optional<std::vector<std::uint8_t>> first;
    {
        std::lock_guard lock(b->mutex);
        if (!b->frames.empty()) {
            first = std::move(b->frames.front());
            b->frames.pop_front();
        }
    }
    if (first) {
        const std::size_t n = first->size();
        (void)co_await b->stream.send.write_all(frame_bytes(*first));
        // Released whether or not the write succeeded, as the frame has left the queue either way.
        release_bulk(n);
    }
    {
        std::lock_guard lock(b->mutex);
        b->opened = true;
    }
    b->cv.notify_all();
    // Started only after the first frame is written, so two writes never overlap on the stream and
    // the frames keep their order.
    asio::co_spawn(io, bulk_writer(b), asio::detached);
    asio::co_spawn(io, bulk_watcher(b), asio::detached);
}

asio::awaitable<void> ServerPeer::Impl::bulk_writer(std::shared_ptr<BulkSend::State> b) {
    auto self = shared_from_this();
    for (;;) {
        auto g = b->changed.generation();
        std::optional<std::vector<std::uint8_t>> next;
        bool finish = false;
        bool ended = false;
        {
            std::lock_guard lock(b->mutex);
            ended = b->ended;
            if (!b->frames.empty()) {
                next = std::move(b->frames.front());
                b->frames.pop_front();
            } else {
                // Looked at only when no frame is left, so everything queued goes out before the
                // stream is finished.
                finish = b->finish_queued;
            }
        }
        if (next) {
            const std::size_t n = next->size();
            auto written = co_await write_frame_owned(b->stream.send, std::move(*next), UINT32_MAX);
            release_bulk(n);
            if (!written)
                break;
            continue;
        }
        if (finish) {
            b->stream.send.finish();
            co_return;
        }
        // Frames still queued are tried first; an ended or closed stream stops the loop once the
        // queue is empty or a write fails.
        if (ended || is_closed)
            break;
        co_await b->changed.wait(g);
    }
    discard_bulk(*b);
}

/// Frames that will not be sent any more no longer count against the backlog.
void ServerPeer::Impl::discard_bulk(BulkSend::State& b) {
    std::size_t queued = 0;
    {
        std::lock_guard lock(b.mutex);
        for (const auto& f : b.frames)
            queued += f.size();
        b.frames.clear();
    }
    // Called after b.mutex is let go, so that mutex and out_mutex are not held together here.
    release_bulk(queued);
}

// Reads and throws away what the client sends. An error or a read of zero bytes marks the stream
// ended and wakes the writer, which might otherwise wait for frames that never come.
asio::awaitable<void> ServerPeer::Impl::bulk_watcher(std::shared_ptr<BulkSend::State> b) {
    std::uint8_t sink[64];
    for (;;) {
        auto n = co_await b->stream.recv.read_some(sink);
        if (!n || *n == 0)
            break;
    }
    {
        std::lock_guard lock(b->mutex);
        b->ended = true;
    }
    b->cv.notify_all();
    b->changed.notify_all();
}

} // namespace quarn_server
