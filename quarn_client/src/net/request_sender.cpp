/*
 * Sends scripted cuts to the server and resends actions it throttled or found overloaded. The
 * writer takes the cuts in order, waits for each one's tick, stores the request in the in-flight
 * map and sends it. Retry notices arrive through a queue; the request sender looks each one up in
 * that map, picks a delay from its attempt count and resends the stored record in a detached task.
 * The map is shared under its mutex, which is released before every await.
 */
#include <quarn_client/net/request_sender.hpp>

#include <algorithm>

#include <quarn_replica/transaction_ops.hpp>

#include "net/async_sleep.hpp"

namespace quarn_client::net {

namespace qp = quarn_protocol;
using Clock = std::chrono::steady_clock;

// The writer finishes with one cut before it looks at the next, so an early tick behind a late one
// would be held up. Cuts of the same tick keep their given order.
std::vector<ScriptedCut> sort_scripted_cuts(std::vector<ScriptedCut> cuts) {
    std::stable_sort(cuts.begin(), cuts.end(), [](const ScriptedCut& a, const ScriptedCut& b) { return a.tick < b.tick; });
    return cuts;
}

// Spreads resends by request id, yet gives the same id the same value each time. The product wraps
// at 64 bits, its top six bits give 0 to 63, and the remainder keeps the result within 0 to 39 ms:
// id 1 gives 39, id 2 gives 15.
std::chrono::milliseconds throttle_jitter(std::uint64_t request_id) {
    const std::uint64_t product = request_id * 0x9E3779B97F4A7C15ull;
    return std::chrono::milliseconds((product >> 58) % 40);
}

// The attempt number counts resends already granted, so the first is 0; nullopt means the budget
// is spent.
std::optional<std::chrono::milliseconds> retry_delay(std::uint64_t request_id, bool overloaded, std::uint8_t attempt) {
    if (overloaded) {
        if (attempt >= kMaxOverloadedResends)
            return std::nullopt;
        // Doubles from 100 ms: 100, 200, 400. Only the resend limit bounds this shift, so raising
        // that limit also lengthens the longest wait.
        return std::chrono::milliseconds(100) * (1 << attempt);
    }
    if (attempt >= kMaxThrottledResends)
        return std::nullopt;
    // Doubles from 40 ms and stays at 320 from attempt 3 on, plus the jitter: id 2 at attempt 1
    // waits 80 + 15 = 95 ms.
    return std::chrono::milliseconds(40) * (1 << std::min<int>(attempt, 3)) + throttle_jitter(request_id);
}

// ---- The retry queue ----------------------------------------------------------------------------

struct ActionRetrySender::Owner {
    explicit Owner(std::shared_ptr<detail::RetryQueueState> s) : state(std::move(s)) {}
    // Runs when the last holder of the shared owner goes. The wake-up lets a waiting receiver
    // notice that no more items can come.
    ~Owner() {
        {
            std::lock_guard lock(state->mutex);
            state->sender_alive = false;
        }
        state->changed.notify_all();
    }
    std::shared_ptr<detail::RetryQueueState> state;
};

ActionRetrySender::ActionRetrySender(std::shared_ptr<detail::RetryQueueState> s)
    : m_owner(std::make_shared<Owner>(std::move(s))) {}

// False means the receiver is gone and the retry was not queued.
bool ActionRetrySender::send(ActionRetry retry) const {
    auto& state = *m_owner->state;
    {
        std::lock_guard lock(state.mutex);
        if (!state.receiver_alive)
            return false;
        state.items.push_back(retry);
    }
    state.changed.notify_all();
    return true;
}

ActionRetryReceiver::~ActionRetryReceiver() {
    // A receiver without state, such as one moved from, has nothing to close.
    if (!m_state)
        return;
    std::lock_guard lock(m_state->mutex);
    m_state->receiver_alive = false;
    m_state->items.clear();
}

asio::awaitable<std::optional<ActionRetry>> ActionRetryReceiver::recv() {
    for (;;) {
        // Taken before the queue is checked, so an item pushed between the check and the wait
        // still wakes this loop.
        const auto seen = m_state->changed.generation();
        {
            std::lock_guard lock(m_state->mutex);
            // Items come before the closed check, so retries queued before the last sender went
            // are still delivered, and nullopt comes only once the queue is empty.
            if (!m_state->items.empty()) {
                auto item = m_state->items.front();
                m_state->items.pop_front();
                co_return item;
            }
            if (!m_state->sender_alive)
                co_return std::nullopt;
        }
        if (!co_await m_state->changed.wait(seen))
            quarn_net::async::throw_cancelled();
    }
}

std::pair<ActionRetrySender, ActionRetryReceiver> make_action_retry_queue() {
    auto state = std::make_shared<detail::RetryQueueState>();
    return {ActionRetrySender(state), ActionRetryReceiver(state)};
}

// ---- The scripted action writer -----------------------------------------------------------------

namespace {

struct BodyAim {
    std::uint64_t body = 0;
    std::uint64_t solid_cells = 0;
};

// The replicated body of the smallest id that has motion, when its volume is known.
std::optional<BodyAim> find_body_to_cut(SharedReplica& shared) {
    std::lock_guard lock(shared.mutex);
    const auto& replica = shared.replica;
    if (replica.motion().body_motion().empty())
        return std::nullopt;
    // Only this first body is tried: if its volume is unknown the result is empty, even when a
    // later body has one.
    const std::uint64_t body = replica.motion().body_motion().begin()->first;
    auto owned = replica.body_volumes().find(body);
    if (owned == replica.body_volumes().end())
        return std::nullopt;
    auto volume = replica.volumes().find(owned->second);
    if (volume == replica.volumes().end())
        return std::nullopt;
    // Counted while the lock is held, so the volume cannot change meanwhile, and the result holds
    // no reference into the replica.
    return BodyAim{body, quarn_replica::count_solid_cells(volume->second)};
}

} // namespace

asio::awaitable<void> run_scripted_action_writer(std::shared_ptr<SessionLink> link,
                                                 std::shared_ptr<SessionCounters> counters,
                                                 std::shared_ptr<SharedReplica> replica,
                                                 std::shared_ptr<InFlightRequests> in_flight,
                                                 std::vector<ScriptedCut> cuts, Clock::time_point script_start,
                                                 ShutdownReceiver shutdown) {
    for (auto& cut : cuts) {
        // The local clock is the fallback for when server ticks lag. Tick 0 passes the tick check
        // below at once, but its deadline still lies one script tick after the start and serves as
        // the base for the body wait.
        const auto deadline = script_start + kScriptTick * std::max<std::uint64_t>(cut.tick, 1);
        for (;;) {
            if (shutdown.get())
                co_return;
            if (counters->last_server_tick.load() >= cut.tick)
                break;
            if (Clock::now() >= deadline)
                break;
            co_await sleep_for(kScriptPoll);
        }

        qp::ActionRequest request = cut.request;
        if (cut.target == CutTarget::Body) {
            const auto body_deadline = deadline + kBodyCutWait;
            std::optional<BodyAim> aim;
            for (;;) {
                if (shutdown.get())
                    co_return;
                // The lookup runs before the time check, so a body is sought at least once even
                // when the deadline has already passed.
                aim = find_body_to_cut(*replica);
                if (aim || Clock::now() >= body_deadline)
                    break;
                co_await sleep_for(kScriptPoll);
            }
            // With no body in time this cut is skipped unsent, and the script goes on with the
            // next.
            if (!aim)
                continue;
            // Stored one higher than the id, so body 0 becomes 1 and differs from a stored zero;
            // readers must subtract one.
            counters->body_cut_target.store(aim->body + 1);
            counters->body_cut_solid_cells.store(aim->solid_cells);
            request.target = qp::ActionTarget{qp::ActionTarget::Body{aim->body}};
        }

        qp::ControlRecord record = request;
        {
            std::lock_guard lock(in_flight->mutex);
            // Registered before the send, because a retry notice may be handled while the send is
            // still suspended and needs the entry. Reusing an id replaces the record and sets both
            // attempt counts back to zero.
            in_flight->requests.insert_or_assign(request.request_id, InFlightRequest{record, 0, 0});
        }
        auto sent = co_await link->send_control_record(std::move(record));
        if (sent) {
            SessionCounters::bump(counters->actions_sent);
        } else {
            std::lock_guard lock(in_flight->mutex);
            // The request never went out, so its entry must not stay behind as in flight.
            in_flight->requests.erase(request.request_id);
        }
    }
}

// ---- The request sender -------------------------------------------------------------------------

asio::awaitable<void> resend_after_delay(qp::ControlRecord record, std::chrono::nanoseconds delay,
                                         std::shared_ptr<SessionLink> link) {
    // Runs detached, so it owns the record and a share of the link. A failed resend is ignored and
    // not queued again.
    co_await sleep_for(delay);
    (void)co_await link->send_control_record(std::move(record));
}

asio::awaitable<void> run_request_sender(ActionRetryReceiver retries, ShutdownReceiver shutdown,
                                         std::shared_ptr<InFlightRequests> in_flight,
                                         std::shared_ptr<SessionLink> link,
                                         std::shared_ptr<SessionCounters> counters) {
    const auto executor = co_await asio::this_coro::executor;
    for (;;) {
        auto retry = co_await retries.recv();
        if (!retry)
            co_return;
        // Shutdown is seen only after an item arrives; an idle loop ends when the last sender goes
        // and recv returns nullopt.
        if (shutdown.get())
            co_return;

        std::optional<std::chrono::milliseconds> delay;
        std::optional<qp::ControlRecord> record;
        {
            std::lock_guard lock(in_flight->mutex);
            auto it = in_flight->requests.find(retry->request_id);
            if (it != in_flight->requests.end()) {
                // Each kind has its own count, so a request throttled twice still starts at 100 ms
                // when it is first overloaded. The reference points into the map and is valid only
                // under this lock.
                auto& attempts = retry->overloaded ? it->second.overloaded_attempts : it->second.throttled_attempts;
                delay = retry_delay(retry->request_id, retry->overloaded, attempts);
                if (delay) {
                    // Counted after the delay is chosen, so the first notice uses attempt 0 and
                    // the next uses 1. The record is copied because a further retry may need it.
                    ++attempts;
                    record = it->second.record;
                }
            }
        }
        // An id with no entry in the map also ends up here and counts as rejected.
        if (!delay) {
            SessionCounters::bump(counters->action_requests_rejected);
            counters->push_reject_reason(retry->overloaded ? "overloaded: retries exhausted"
                                                           : "throttled: retries exhausted");
            continue;
        }
        // Detached: a resend still sleeping when the runtime stops is dropped unsent.
        asio::co_spawn(executor, resend_after_delay(std::move(*record), *delay, link), [](std::exception_ptr) {});
    }
}

} // namespace quarn_client::net
