#pragma once
// The brimlet server's host: the endpoint that admits clients and the one tick thread that owns
// the served world. Each tick it takes what the peers' own reader tasks queued (envelopes and
// datagrams, a bounded number per peer), ticks the world, and queues what it replicates to each
// peer; a peer's sends never block it, and a peer that cannot keep up is dropped by its own
// bounds with a reason.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <quarn_server/run_files.hpp>
#include <quarn_server/server_endpoint.hpp>
#include <quarn_server/world_transfers.hpp>

#include <brimlet_server/served_world.hpp>

namespace brimlet_server {

/// Envelopes and datagrams taken from one peer in one tick; the rest wait for the next.
inline constexpr std::size_t kEnvelopesPerTick = 64;
inline constexpr std::size_t kDatagramsPerTick = 64;
inline constexpr std::chrono::nanoseconds kTickPeriod{16'666'668};
/// Records held for a client while its baseline is built; a client whose baseline takes longer
/// than that many records is dropped.
inline constexpr std::size_t kHeldRecords = 65536;
/// A client that has not asked for the world's baseline this long after joining holds a world of
/// its own making, which this living one never matches: it is told so and let go.
inline constexpr std::chrono::seconds kBaselineGrace{10};
/// The goodbye such a client gets.
inline constexpr std::string_view kNoBaselineReason =
    "this server serves a living world: join it with --late-join to receive its baseline";

struct HostOptions {
    ArenaOptions arena;
    quarn_server::RunFiles files;
    /// "TICK HASH" lines: at start and after every tick whose commits changed the world hash.
    std::optional<std::filesystem::path> hash_log;
    std::size_t max_peers = kMaxPlayers;
    bool ipv6 = false;
    /// Every player may send admin requests; without it each is refused with the reason.
    bool admin = false;
};

/// Why the host did not start.
struct HostError {
    std::string text;
    std::string message() const { return text; }
};

/// What the host counted; for its last line and for tests.
struct HostCounters {
    std::uint64_t ticks = 0;
    std::uint64_t joins = 0;
    std::uint64_t leaves = 0;
    std::uint64_t refusals = 0;
    std::uint64_t baselines = 0;
    std::uint64_t repairs = 0;
    std::uint64_t commits = 0;
    std::uint64_t actions_refused = 0;
    std::uint64_t datagrams_undecodable = 0;
    /// Ticks that started more than a tick late.
    std::uint64_t late_ticks = 0;
};

class Host {
public:
    /// Starts the world and the endpoint and writes the run files and the hash log's first line.
    /// Errors: the world's, the endpoint's and the files' refusals, as text.
    static std::expected<std::unique_ptr<Host>, HostError> start(HostOptions options,
                                                                 std::function<void(std::string_view)> log);
    ~Host();

    /// Ticks at 60 Hz on the calling thread until `stop` is set, then says goodbye to every client.
    /// Errors: the world's tick error.
    std::expected<void, HostError> run(const std::atomic<bool>& stop);
    /// One pass of the loop without its pacing: what the peers sent, one world tick, what it
    /// replicates.
    std::expected<void, HostError> step();

    const ServedWorld& world() const { return *m_world; }
    const HostCounters& counters() const { return m_counters; }
    const quarn_server::ServerEndpoint& endpoint() const { return *m_endpoint; }

private:
    /// A baseline being built on a worker from copies of the volumes at `tick`.
    struct PendingBaseline {
        std::future<quarn_server::WorldTransfer> transfer;
        std::uint64_t id = 0;
        std::uint64_t tick = 0;
        std::uint32_t version = 3;
        std::vector<quarn_protocol::BaselineRegion> regions;
        std::chrono::steady_clock::time_point began;
    };
    struct Session {
        std::shared_ptr<quarn_server::ServerPeer> peer;
        std::uint64_t player = 0;
        /// Set once a baseline was asked for: from then on it is sent the world's records, held
        /// in `held` until the baseline has gone out before them.
        bool replicated = false;
        std::optional<PendingBaseline> baseline;
        std::vector<quarn_protocol::ControlRecord> held;
        /// Repair requests of this tick, answered together after the envelopes were read.
        std::vector<quarn_protocol::RepairRequest> repairs;
        std::uint64_t datagram_seq = 0;
        std::chrono::steady_clock::time_point joined;
        /// It was told to go for never asking for the baseline.
        bool dismissed = false;
    };

    Host() = default;
    void admit();
    void read(Session& session);
    void on_record(Session& session, const quarn_protocol::ControlRecord& record);
    void start_baseline(Session& session, const quarn_protocol::Digest32& capability);
    /// Sends a finished baseline, the records held meanwhile and the catch-up; false while it is
    /// still being built.
    bool finish_baseline(Session& session, bool wait);
    /// A geometry patch of the bricks the repair requests name (bricks and volumes this world does
    /// not hold are left out), as a legacy transfer.
    void answer_repairs(Session& session, std::span<const quarn_protocol::RepairRequest> requests);
    void send(Session& session, const quarn_protocol::ControlRecord& record);
    void drop(std::map<std::uint64_t, Session>::iterator session, const std::string& reason);
    void log_hash();

    std::function<void(std::string_view)> m_log;
    std::unique_ptr<ServedWorld> m_world;
    std::unique_ptr<quarn_server::ServerEndpoint> m_endpoint;
    std::map<std::uint64_t, Session> m_sessions;
    std::ofstream m_hash_log;
    std::uint64_t m_next_transfer = 1;
    HostCounters m_counters;
};

} // namespace brimlet_server
