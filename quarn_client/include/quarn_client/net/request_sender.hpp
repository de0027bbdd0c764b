#pragma once
// The client's own action requests: the scripted action writer sends the scripted cuts of a
// headless run when the server reaches their ticks, and the request sender resends the requests
// that the server turned away for load, each after its back-off delay in a task of its own.
// Nothing here logs; what is given up shows in the run counters.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include <asio.hpp>

#include <quarn_client/net/run_report.hpp>
#include <quarn_client/net/session_link.hpp>
#include <quarn_client/net/shared_replica.hpp>
#include <quarn_net/async.hpp>
#include <quarn_protocol/action_records.hpp>
#include <quarn_protocol/codec.hpp>

namespace quarn_client::net {

using ShutdownReceiver = quarn_net::async::WatchReceiver<bool>;

enum class CutTarget : std::uint8_t { Terrain = 0, Body = 1 };

/// One scripted cut: its request (terrain target; a body cut gets its body when sent), the
/// server tick it is due at, and what it aims at.
struct ScriptedCut {
    quarn_protocol::ActionRequest request;
    std::uint64_t tick = 0;
    CutTarget target = CutTarget::Terrain;
};

/// The cuts by tick, ascending; equal ticks keep their given order.
std::vector<ScriptedCut> sort_scripted_cuts(std::vector<ScriptedCut> cuts);

/// A scripted request as sent, with the resends already scheduled per reason.
struct InFlightRequest {
    quarn_protocol::ControlRecord record;
    std::uint8_t throttled_attempts = 0;
    std::uint8_t overloaded_attempts = 0;
};

/// The scripted requests sent and not yet settled, shared by the writer and the request sender.
struct InFlightRequests {
    std::mutex mutex;
    std::unordered_map<std::uint64_t, InFlightRequest> requests;
};

inline constexpr std::uint8_t kMaxThrottledResends = 8;
inline constexpr std::uint8_t kMaxOverloadedResends = 5;

/// The jitter of every throttled resend of one request: the top 6 bits of id × 0x9E3779B97F4A7C15
/// (wrapping), modulo 40, in milliseconds.
std::chrono::milliseconds throttle_jitter(std::uint64_t request_id);

/// The delay of resend `attempt` (counted from 0): throttled (40 ms << min(n, 3)) + jitter for
/// n < 8, overloaded 100 ms << n for n < 5; none once the reason's resends are used up.
std::optional<std::chrono::milliseconds> retry_delay(std::uint64_t request_id, bool overloaded, std::uint8_t attempt);

/// One message of the action retry queue: a request the server turned away, and whether the
/// reason was "overloaded" (else "throttled").
struct ActionRetry {
    std::uint64_t request_id = 0;
    bool overloaded = false;
    friend bool operator==(const ActionRetry&, const ActionRetry&) = default;
};

namespace detail {
struct RetryQueueState {
    std::mutex mutex;
    std::deque<ActionRetry> items;
    bool sender_alive = true;
    bool receiver_alive = true;
    quarn_net::async::Notifier changed;
};
} // namespace detail

/// The record applier's end of the unbounded action retry queue (copies share it; the queue
/// closes when the last copy is gone).
class ActionRetrySender {
public:
    explicit ActionRetrySender(std::shared_ptr<detail::RetryQueueState> s);
    /// Queues at once; false when the request sender is gone.
    bool send(ActionRetry retry) const;

private:
    struct Owner;
    std::shared_ptr<Owner> m_owner;
};

/// The request sender's end.
class ActionRetryReceiver {
public:
    explicit ActionRetryReceiver(std::shared_ptr<detail::RetryQueueState> s) : m_state(std::move(s)) {}
    ActionRetryReceiver(ActionRetryReceiver&&) noexcept = default;
    ActionRetryReceiver& operator=(ActionRetryReceiver&&) noexcept = default;
    ~ActionRetryReceiver();

    /// The next message; none once the queue is empty and every sender gone. Throws
    /// operation_aborted when cancelled.
    asio::awaitable<std::optional<ActionRetry>> recv();

private:
    std::shared_ptr<detail::RetryQueueState> m_state;
};

std::pair<ActionRetrySender, ActionRetryReceiver> make_action_retry_queue();

/// How often the writer looks again at the server tick and for a body.
inline constexpr std::chrono::milliseconds kScriptPoll{5};
/// A body cut waits at most this long after its cut deadline for a body to aim at.
inline constexpr std::chrono::seconds kBodyCutWait{3};
/// One server tick of the script clock.
inline constexpr std::chrono::milliseconds kScriptTick{16};

/// The scripted action writer: each cut of `cuts` (sorted) when the observed server tick reaches
/// its tick or at `script_start` + max(tick, 1) × 16 ms, whichever comes first; a body cut aims at
/// the replicated body of the smallest id that has motion and a volume, found within 3 s of its
/// deadline, or is skipped. Every request sent is registered in `in_flight`; one whose send fails
/// is forgotten. Ends after the last cut or when `shutdown` reads true.
asio::awaitable<void> run_scripted_action_writer(std::shared_ptr<SessionLink> link,
                                                 std::shared_ptr<SessionCounters> counters,
                                                 std::shared_ptr<SharedReplica> replica,
                                                 std::shared_ptr<InFlightRequests> in_flight,
                                                 std::vector<ScriptedCut> cuts,
                                                 std::chrono::steady_clock::time_point script_start,
                                                 ShutdownReceiver shutdown);

/// The request sender: per retry message, schedules a resend of the registered request after its
/// delay, or counts it rejected with "throttled: retries exhausted" / "overloaded: retries
/// exhausted" (also for an id never registered). Ends when `shutdown` reads true at a message or
/// when the queue closes.
asio::awaitable<void> run_request_sender(ActionRetryReceiver retries, ShutdownReceiver shutdown,
                                         std::shared_ptr<InFlightRequests> in_flight,
                                         std::shared_ptr<SessionLink> link,
                                         std::shared_ptr<SessionCounters> counters);

/// Sleeps `delay`, then sends `record` once; the outcome is dropped.
asio::awaitable<void> resend_after_delay(quarn_protocol::ControlRecord record, std::chrono::nanoseconds delay,
                                         std::shared_ptr<SessionLink> link);

} // namespace quarn_client::net
