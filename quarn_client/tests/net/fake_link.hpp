#pragma once
// A session link with no connection whose control sends are recorded with their time, and can be
// made to fail, for the tests of the tasks that send control records.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include <quarn_client/net/session_link.hpp>

namespace quarn_client_test {

class FakeLink {
public:
    using Clock = std::chrono::steady_clock;
    struct Sent {
        quarn_protocol::ControlRecord record;
        Clock::time_point at;
    };

    FakeLink() {
        auto [tx, rx] = quarn_client::net::make_control_channel();
        m_sender = std::make_unique<quarn_client::net::ControlSender>(std::move(tx));
        auto state = m_state;
        link = std::make_shared<quarn_client::net::SessionLink>(
            std::move(rx), [state](quarn_protocol::ControlRecord record)
                               -> asio::awaitable<quarn_client::net::SessionLink::SendResult> {
                std::lock_guard lock(state->mutex);
                if (state->fail)
                    co_return std::unexpected(quarn_net::NetError::quic(
                        quarn_net::QuicError{quarn_net::QuicError::ConnectionClosed{"closed"}}));
                state->sent.push_back({std::move(record), Clock::now()});
                state->cv.notify_all();
                co_return state->sent.size();
            });
    }

    void fail_sends(bool fail) {
        std::lock_guard lock(m_state->mutex);
        m_state->fail = fail;
    }
    /// Waits until at least `n` records were sent (or `limit` passed); a copy of them.
    std::vector<Sent> wait_for(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(m_state->mutex);
        m_state->cv.wait_for(lock, limit, [&] { return m_state->sent.size() >= n; });
        return m_state->sent;
    }
    std::vector<Sent> sent() {
        std::lock_guard lock(m_state->mutex);
        return m_state->sent;
    }

    std::shared_ptr<quarn_client::net::SessionLink> link;

private:
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        std::vector<Sent> sent;
        bool fail = false;
    };
    std::shared_ptr<State> m_state = std::make_shared<State>();
    std::unique_ptr<quarn_client::net::ControlSender> m_sender;
};

} // namespace quarn_client_test
