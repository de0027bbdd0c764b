#pragma once
// The datagram reader: receives the connection's unreliable datagrams, feeds body and foreign
// player snapshots into the replica's motion rings, creates and reconciles the local player's
// predictor from its own snapshots, smooths the round trip that paces input, and logs a timing
// profile ("datagram profile") every five seconds. Nothing it drops is reported to the session.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <asio.hpp>

#include <quarn_replica/column_surface.hpp>
#include <quarn_client/net/run_report.hpp>
#include <quarn_client/net/session_helpers.hpp>
#include <quarn_client/net/session_link.hpp>
#include <quarn_client/net/session_prediction.hpp>
#include <quarn_client/net/shared_replica.hpp>

namespace quarn_client::net {

/// A reconciliation larger than this (m) is logged with its context.
inline constexpr double kLargeCorrectionM = 1.0;
inline constexpr std::chrono::seconds kDatagramProfilePeriod{5};

struct DatagramReaderInputs {
    std::shared_ptr<SessionLink> link;
    std::shared_ptr<SessionCounters> counters;
    std::shared_ptr<SharedReplica> replica;
    /// Null when the session does not predict its player.
    std::shared_ptr<SessionPrediction> prediction;
    std::shared_ptr<TerrainVolumeCache> terrain_cache;
    /// The water the predictor queries (the window's surfaces), when there are any.
    std::optional<quarn_replica::WaterQuery> water;
    /// Solid materials with flag bit 3 (climbable for the predictor).
    std::vector<quarn_voxel::MaterialId> climbable;
    bool client_authoritative = false;
    /// The window's correction journal, when it is open.
    std::function<void(const predict::ReconcileOutcome&)> log_correction;
};

/// What became of one datagram.
enum class DatagramFate : std::uint8_t {
    /// Shorter than its sequence: dropped, not counted.
    TooShort,
    /// Refused at admission (a foreign input frame, a duplicate or stale sequence): not counted.
    Refused,
    /// Dropped after counting (over the negotiated limit, undecodable).
    DroppedCounted,
    Handled,
};

/// The reader's per-datagram work, apart from its read loop so that it can be driven directly.
class DatagramReader {
public:
    using Clock = std::chrono::steady_clock;
    explicit DatagramReader(DatagramReaderInputs inputs);

    /// Admits and handles one received datagram (sequence prefix included).
    asio::awaitable<DatagramFate> handle(std::vector<std::uint8_t> datagram);

    /// The profile window's figures.
    std::uint64_t handled() const { return m_handled; }
    Clock::duration busy() const { return m_busy; }
    Clock::duration worst() const { return m_worst; }
    /// Emits the profile when 5 whole seconds have passed since the window start, then restarts
    /// the window (also when INFO events are filtered out). True when it did.
    bool maybe_report(Clock::time_point now);

private:
    void handle_snapshot(const quarn_protocol::MotionSnapshot& snapshot);
    void account(Clock::time_point start);

    DatagramReaderInputs m_in;
    std::uint64_t m_player_entity = 0;
    std::optional<std::uint64_t> m_latest_snapshot_seq;
    Clock::time_point m_window_start;
    std::uint64_t m_handled = 0;
    Clock::duration m_busy{0};
    Clock::duration m_worst{0};
};

/// The reader task: reads until the connection can deliver nothing more.
asio::awaitable<void> run_datagram_reader(DatagramReaderInputs inputs);

} // namespace quarn_client::net
