// The peer's incoming side: the control stream's reader with its bounded envelope queue, the
// datagram reader that keeps the newest, the close watcher and the heartbeat timer.

#include "peer_state.hpp"

#include <fmt/format.h>

#include <asio/experimental/as_tuple.hpp>

#include <quarn_net/framing.hpp>
#include <quarn_protocol/action_records.hpp>

namespace quarn_server {

using namespace quarn_net;

namespace {

// A datagram is an 8-byte sequence and a record whose header holds the schema (u16) and the kind
// (u16, little-endian).
bool carries_kind(std::span<const std::uint8_t> datagram, std::uint16_t kind) {
    return datagram.size() >= 12 && (datagram[10] | (datagram[11] << 8)) == kind;
}

// The request id of an InnerRecord envelope whose record is an ActionRequest that did not decode.
std::optional<std::uint64_t> undecoded_action_id(std::span<const std::uint8_t> frame) {
    if (frame.size() < kEnvelopeOverhead || frame[0] != 1)
        return std::nullopt;
    std::uint32_t length = 0;
    for (int i = 0; i < 4; ++i)
        length |= std::uint32_t{frame[9 + static_cast<std::size_t>(i)]} << (8 * i);
    const auto record = frame.subspan(kEnvelopeOverhead);
    return quarn_protocol::action_request_id(record.first(std::min<std::size_t>(length, record.size())));
}

} // namespace

asio::awaitable<void> ServerPeer::Impl::reader() {
    auto self = shared_from_this();
    std::vector<std::uint8_t> frame;
    for (;;) {
        for (;;) {
            auto g = resumed.generation();
            if (!paused.load())
                break;
            co_await resumed.wait(g);
        }
        auto more = co_await read_frame_into(control.recv, read_cap, frame);
        if (!more) {
            // A transport failure is the connection's own close; anything else is the
            // client breaking the framing.
            if (!std::holds_alternative<FramingError::Stream>(more.error().value))
                drop(1, "control stream: " + more.error().message());
            break;
        }
        if (!*more)
            break;
        auto env = ControlEnvelope::decode(frame, record_cap_in());
        if (!env) {
            envelopes_undecodable.fetch_add(1, std::memory_order_relaxed);
            // An action is answered even when it cannot be served, so its sender does not wait
            // on its id for ever.
            if (const auto id = undecoded_action_id(frame)) {
                bool over = false;
                {
                    std::lock_guard lock(in_mutex);
                    if (envelopes.size() + undecoded_actions.size() >= limits.inbound_envelopes)
                        over = true;
                    else
                        undecoded_actions.push_back(UndecodedAction{*id, env.error().message()});
                }
                if (over) {
                    drop(1, fmt::format("more than {} control envelopes unread", limits.inbound_envelopes));
                    break;
                }
                in_cv.notify_all();
            }
            continue;
        }
        if (auto* inner = std::get_if<ControlEnvelope::InnerRecord>(&env->value)) {
            if (auto* probe = std::get_if<quarn_protocol::ControlProbe>(&inner->record);
                probe && !probe->reply && probes.load()) {
                quarn_protocol::ControlProbe answer = *probe;
                answer.reply = true;
                (void)send_record(answer, std::nullopt);
            }
        }
        envelopes_received.fetch_add(1, std::memory_order_relaxed);
        bool over = false;
        {
            std::lock_guard lock(in_mutex);
            if (envelopes.size() + undecoded_actions.size() >= limits.inbound_envelopes)
                over = true;
            else
                envelopes.push_back(std::move(*env));
        }
        if (over) {
            drop(1, fmt::format("more than {} control envelopes unread", limits.inbound_envelopes));
            break;
        }
        in_cv.notify_all();
    }
    {
        std::lock_guard lock(in_mutex);
        control_finished = true;
    }
    in_cv.notify_all();
}

asio::awaitable<void> ServerPeer::Impl::datagram_reader() {
    auto self = shared_from_this();
    for (;;) {
        auto d = co_await conn.read_datagram();
        if (!d)
            break;
        datagrams_received.fetch_add(1, std::memory_order_relaxed);
        if (limits.datagram_kind && !carries_kind(*d, *limits.datagram_kind)) {
            datagrams_ignored.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        {
            std::lock_guard lock(in_mutex);
            // The newest datagrams are the ones worth keeping: an input frame replaces what
            // it follows, a late one only repeats it.
            while (datagrams.size() >= std::max<std::size_t>(limits.inbound_datagrams, 1)) {
                datagrams.pop_front();
                datagrams_dropped.fetch_add(1, std::memory_order_relaxed);
            }
            datagrams.push_back(std::move(*d));
        }
        in_cv.notify_all();
    }
    {
        std::lock_guard lock(in_mutex);
        datagrams_ended = true;
    }
    in_cv.notify_all();
}

asio::awaitable<void> ServerPeer::Impl::close_watcher() {
    auto self = shared_from_this();
    co_await conn.closed();
    {
        std::lock_guard lock(close_mutex);
        close_text = conn.close_reason();
        if (!close_text)
            close_text = "closed";
    }
    mark_closed();
}

asio::awaitable<void> ServerPeer::Impl::heartbeats(std::chrono::milliseconds interval) {
    auto self = shared_from_this();
    asio::steady_timer timer(io);
    while (!is_closed) {
        timer.expires_after(interval);
        auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        if (ec || is_closed)
            break;
        (void)send_heartbeat();
    }
}

} // namespace quarn_server
