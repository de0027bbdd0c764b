#pragma once
// A timed wait of the session's tasks on their own executor.

#include <chrono>

#include <asio.hpp>

namespace quarn_client::net {

/// Completes after `d`; throws operation_aborted when the task is cancelled meanwhile.
inline asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

} // namespace quarn_client::net
