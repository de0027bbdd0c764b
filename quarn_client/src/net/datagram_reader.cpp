/*
 * Takes datagrams off the connection one at a time, filters them and applies the motion snapshots
 * among them. With prediction on, a snapshot of the local player seeds or corrects the shared
 * predictor; other snapshots go to the replica as body motion. run_datagram_reader awaits each
 * handle before it reads again, so the reader's own tallies need no lock, while the prediction
 * state, the replica, the sequence window and the receive time are locked where they are used. The
 * fate that handle returns decides whether the profile is checked before the next read.
 */
#include <quarn_client/net/datagram_reader.hpp>

#include <cmath>
#include <limits>

#include <quarn_client/net/profiles.hpp>
#include <quarn_core/log.hpp>
#include <quarn_net/connection.hpp>

namespace quarn_client::net {

namespace qp = quarn_protocol;
using quarn_core::log::kv;

namespace {

constexpr std::size_t kSequenceBytes = 8;

// Builds the value from the highest byte down, so the host's byte order does not matter: bytes 1,
// 2 and six zeros give 2 * 256 + 1 = 513. The caller must have checked that 8 bytes are there.
std::uint64_t read_u64_le(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

// The server's state of the local player as the predictor takes it.
predict::CharacterState authoritative_state(const qp::MotionSnapshot& s) {
    predict::CharacterState a;
    a.position = s.pose.translation;
    a.velocity = s.linear_velocity;
    a.endurance = s.endurance;
    // Derived from vertical speed alone: -0.5 gives 1, while 0.8 or -0.8 gives 0.
    a.grounded = std::abs(s.linear_velocity[1]) < 0.6f ? 1 : 0;
    a.jump_held = 0;
    a.exhausted = s.exhausted ? 1 : 0;
    a.climbing = 0;
    return a;
}

} // namespace

DatagramReader::DatagramReader(DatagramReaderInputs inputs)
    : m_in(std::move(inputs)), m_window_start(Clock::now()) {
    if (const auto& conn = m_in.link->connection())
        m_player_entity = player_entity_for(conn->session_id());
}

// The handled, busy and worst figures cover one window and are cleared after the report; the
// connection's counters are logged as they stand and are not reset here.
bool DatagramReader::maybe_report(Clock::time_point now) {
    if (now - m_window_start < kDatagramProfilePeriod)
        return false;
    const auto& conn = m_in.link->connection();
    const auto stats = conn ? conn->path_stats() : quarn_net::ConnectionCountersSnapshot{};
    QUARN_LOG_INFO(kNetLogTarget, "datagram profile", kv("handled", m_handled), kv("busy_ms", duration_ms(m_busy)),
                   kv("worst_ms", duration_ms(m_worst)), kv("wall_ms", duration_ms(now - m_window_start)),
                   kv("app_bytes_recv", stats.app_bytes_recv), kv("records_recv", stats.records_recv),
                   kv("datagrams_recv", stats.datagrams_recv));
    m_window_start = now;
    m_handled = 0;
    m_busy = Clock::duration{0};
    m_worst = Clock::duration{0};
    return true;
}

void DatagramReader::account(Clock::time_point start) {
    const auto d = Clock::now() - start;
    m_busy += d;
    if (d > m_worst)
        m_worst = d;
    ++m_handled;
}

// The checks run in a fixed order: size limit, sequence prefix, decoding, entity, then sequence
// window. The link must hold a connection, as it is dereferenced without a test.
asio::awaitable<DatagramFate> DatagramReader::handle(std::vector<std::uint8_t> datagram) {
    const auto& conn = m_in.link->connection();
    auto& stats = *conn->counters();
    const auto received = Clock::now();
    stats.app_bytes_recv.fetch_add(datagram.size());
    if (datagram.size() > conn->datagram_limit()) {
        account(received);
        co_return DatagramFate::DroppedCounted;
    }
    if (datagram.size() < kSequenceBytes)
        co_return DatagramFate::TooShort;
    const std::uint64_t sequence = read_u64_le(datagram.data());
    auto decoded = quarn_net::decode_datagram(std::span(datagram).subspan(kSequenceBytes));
    if (!decoded) {
        account(received);
        co_return DatagramFate::DroppedCounted;
    }

    if (const auto* frame = std::get_if<qp::InputFrame>(&*decoded); frame && frame->entity != m_player_entity) {
        stats.stale_received.fetch_add(1);
        co_return DatagramFate::Refused;
    }
    {
        // Set before the window check, so a stale or repeated datagram still refreshes the receive
        // time.
        auto last = co_await conn->last_received().lock();
        *last = Clock::now();
    }
    {
        // The window sees a sequence number only once the datagram has decoded and passed the
        // entity check, so a malformed one does not use up its number.
        auto window = co_await conn->datagram_window().lock();
        if (window->observe(sequence) == quarn_net::SequenceWindow::Outcome::Stale) {
            stats.stale_received.fetch_add(1);
            co_return DatagramFate::Refused;
        }
    }
    stats.datagrams_recv.fetch_add(1);

    // Timing starts after the two lock waits, so the busy and worst times of handled datagrams
    // measure the work on the snapshot.
    const auto start = Clock::now();
    if (const auto* snapshot = std::get_if<qp::MotionSnapshot>(&*decoded))
        handle_snapshot(*snapshot);
    account(start);
    co_return DatagramFate::Handled;
}

void DatagramReader::handle_snapshot(const qp::MotionSnapshot& s) {
    auto& counters = *m_in.counters;
    counters.observe_tick(s.server_tick);

    if (m_in.prediction) {
        // Fetched before the prediction lock is taken, so that lock is not held while the replica
        // is consulted.
        auto terrain = m_in.terrain_cache->get(m_in.replica->mutex, m_in.replica->replica);
        auto& prediction = *m_in.prediction;
        std::unique_lock lock(prediction.shared->mutex);
        auto& state = prediction.shared->state;
        if (s.entity == state.entity) {
            const auto authoritative = authoritative_state(s);
            // The first snapshot becomes the predictor's starting state and there is nothing to
            // compare it with yet. A first_snapshot that is already set is kept.
            if (!state.predictor) {
                state.predictor.emplace(authoritative, s.server_tick, m_in.climbable, state.capsule, m_in.water);
                if (!state.first_snapshot)
                    state.first_snapshot = s.server_tick;
            } else if (terrain && !m_in.client_authoritative) {
                // Reached only with terrain at hand and without client authority; otherwise the
                // snapshot is merely counted.
                auto outcome = state.predictor->reconcile(state.physics, *terrain->first, authoritative, s.acked,
                                                          s.server_tick, state.body_entries);
                const auto rtt = m_in.link->connection()->rtt();
                if (outcome.comparison && outcome.comparison->error_m > kLargeCorrectionM) {
                    QUARN_LOG_INFO(kNetLogTarget, "large correction context", kv("snapshot_tick", s.server_tick),
                                   kv("observed_tick", counters.last_server_tick.load()), kv("acked_input", s.acked),
                                   kv("sent_input", state.sent_input),
                                   kv("rtt_ms", static_cast<std::uint64_t>(
                                                    std::chrono::duration_cast<std::chrono::milliseconds>(rtt).count())));
                }
                // A zero round trip counts as no measurement. Each new one moves the average
                // halfway: 0.100 s followed by 0.060 s gives 0.080 s.
                if (rtt.count() != 0) {
                    const double r = std::chrono::duration<double>(rtt).count();
                    state.smoothed_round_trip_s =
                        state.smoothed_round_trip_s ? *state.smoothed_round_trip_s + (r - *state.smoothed_round_trip_s) * 0.5
                                                    : r;
                }
                // The number of replayed records is the lead that MoverLoop::pace turns into a
                // timeline rate.
                state.lead = static_cast<std::uint32_t>(
                    std::min<std::uint64_t>(outcome.records_replayed, std::numeric_limits<std::uint32_t>::max()));
                record_reconcile_trace(prediction, state, outcome, authoritative, s.acked, Clock::now());
                if (m_in.log_correction)
                    m_in.log_correction(outcome);
            }
            SessionCounters::bump(counters.motion_snapshots);
            return;
        }
    }

    // A late stamp is counted but its snapshot is still handed to the replica below. An equal
    // stamp is neither counted nor moves the latest one.
    if (m_latest_snapshot_seq && s.stamp < *m_latest_snapshot_seq)
        SessionCounters::bump(counters.motion_snapshots_out_of_order);
    if (!m_latest_snapshot_seq || s.stamp > *m_latest_snapshot_seq)
        m_latest_snapshot_seq = s.stamp;
    {
        std::lock_guard lock(m_in.replica->mutex);
        auto& replica = m_in.replica->replica;
        replica.record_body_motion(s);
    }
    SessionCounters::bump(counters.motion_snapshots);
}

asio::awaitable<void> run_datagram_reader(DatagramReaderInputs inputs) {
    // Taken before inputs is moved into the reader.
    auto connection = inputs.link->connection();
    DatagramReader reader(std::move(inputs));
    bool check_profile = true;
    for (;;) {
        if (check_profile)
            reader.maybe_report(DatagramReader::Clock::now());
        auto datagram = co_await connection->next_datagram();
        if (!datagram)
            co_return; // every read failure means the connection is closed
        const auto fate = co_await reader.handle(std::move(*datagram));
        // After a refused or too short datagram the next pass skips the report check.
        check_profile = fate == DatagramFate::Handled || fate == DatagramFate::DroppedCounted;
    }
}

} // namespace quarn_client::net
