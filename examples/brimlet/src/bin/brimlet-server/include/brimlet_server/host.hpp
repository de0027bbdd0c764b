#pragma once
// The brimlet server's host: the endpoint that admits clients and the one tick thread that owns
// the served world. Each tick it takes what the peers' own reader tasks queued (envelopes and
// datagrams, a bounded number per peer), ticks the world, and queues what it replicates to each
// peer; a peer's sends never block it, and a peer that cannot keep up is dropped by its own
// bounds with a reason.
//
// What a peer may ask for has a budget of its own, so no peer's requests cost the others their
// tick: baselines and repair patches are built on workers from copies of the volumes (at most
// `kTransferJobs` at once), a whole-volume repair and a late join of an unchanged world are
// answered with one cached transfer, a peer has at most one transfer on its way and gets no new
// one while `kTransferBytesInFlight` of its bulk bytes wait for the transport, and repair answers
// come at most `kRepairAnswersPerSecond` a second.
//
// An admin's world reset (with --admin) starts a fresh world from the same options on a thread of
// its own while the old one goes on; once it is ready it takes the old one's place between two
// ticks, and every client that holds the world gets the fresh one's baseline as a world reset
// (transfer id with bit 62) through the same workers and budgets, its later records held until
// that baseline has gone out, then the catch-up. One reset at a time: another asked for before
// every client has its baseline is refused.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <variant>

#include <quarn_jobs/pool.hpp>
#include <quarn_server/run_files.hpp>
#include <quarn_server/server_endpoint.hpp>
#include <quarn_server/server_error.hpp>
#include <quarn_server/world_transfers.hpp>

#include <brimlet_server/served_world.hpp>

namespace brimlet_server {

/// Envelopes and datagrams taken from one peer in one tick; the rest wait for the next.
inline constexpr std::size_t kEnvelopesPerTick = 64;
inline constexpr std::size_t kDatagramsPerTick = 64;
inline constexpr std::chrono::nanoseconds kTickPeriod{16'666'668};
/// Records held for a client while its baseline or repair patch is built; a client whose transfer
/// takes longer than that many records is dropped.
inline constexpr std::size_t kHeldRecords = 65536;
/// A client that has not asked for the world's baseline this long after joining holds a world of
/// its own making, which this living one never matches: it is told so and let go.
inline constexpr std::chrono::seconds kBaselineGrace{10};
/// The goodbye such a client gets.
inline constexpr std::string_view kNoBaselineReason =
    "this server serves a living world: join it with --late-join to receive its baseline";
/// Baselines and repair patches built at once, on workers beside the tick thread.
inline constexpr std::size_t kTransferJobs = 2;
/// A peer gets no new transfer while more of its bulk bytes than this wait for the transport.
inline constexpr std::uint64_t kTransferBytesInFlight = 4u << 20;
/// Repair patches one peer gets a second (and at most at once after a quiet spell).
inline constexpr double kRepairAnswersPerSecond = 4.0;
/// Bricks one patch carries at most; the rest of a request waits for the next patch.
inline constexpr std::size_t kRepairBricksPerAnswer = 512;
/// Bricks one peer may have waiting for a patch; requests past it are dropped (the client's
/// repair asks again when it still needs them).
inline constexpr std::size_t kRepairBricksWaiting = 4096;
/// Baseline requests refused in a row (one still on its way or unread) before the peer is
/// dropped: it asks for baselines faster than it reads them.
inline constexpr std::uint32_t kBaselineRefusals = 8;
/// The arena sides the server takes: the generator's least, and the largest whose idle world
/// still ticks at 60 Hz.
inline constexpr std::uint32_t kSmallestSide = 128;
inline constexpr std::uint32_t kLargestSide = 1024;

struct HostOptions {
    ArenaOptions arena;
    quarn_server::RunFiles files;
    /// "TICK HASH" lines: at start and after every tick whose commits changed the world hash.
    std::optional<std::filesystem::path> hash_log;
    /// Players at once, 1..=kMaxPlayers: the endpoint's cap, which the world's never refuses.
    std::size_t max_peers = kMaxPlayers;
    bool ipv6 = false;
    /// Every player may send admin requests; without it each is refused with the reason.
    bool admin = false;
};

/// Why the host did not start, or why its run ended.
struct HostError {
    /// The world did not start or a tick failed.
    struct World {
        ServeError error;
    };
    struct Endpoint {
        quarn_server::ServerError error;
    };
    struct RunFiles {
        quarn_server::RunFileError error;
    };
    /// The hash log is a FIFO, a device, a kernel file or something else no log can be kept in.
    struct HashLogNotRegular {
        std::filesystem::path path;
    };
    /// The hash log could not be opened or its first line written.
    struct HashLogWrite {
        std::filesystem::path path;
        int error = 0;
    };
    /// A player cap outside 1..=kMaxPlayers.
    struct MaxPlayers {
        std::size_t value = 0;
    };
    std::variant<World, Endpoint, RunFiles, HashLogNotRegular, HashLogWrite, MaxPlayers> value;

    /// The wrapped error's text, "hash log {path} is not a regular file", "could not write hash log
    /// {path}: {system text}", "a cap of {n} players is outside 1..={max}".
    std::string message() const;
};

/// What the host counted; for its last line and for tests.
struct HostCounters {
    std::uint64_t ticks = 0;
    std::uint64_t joins = 0;
    std::uint64_t leaves = 0;
    std::uint64_t refusals = 0;
    std::uint64_t baselines = 0;
    /// Baseline requests refused because the peer's last one was still on its way.
    std::uint64_t baselines_refused = 0;
    /// Transfers built on a worker (a cached one answers later requests without one).
    std::uint64_t transfers_built = 0;
    std::uint64_t repairs = 0;
    /// Repaired bricks dropped because the peer had too many waiting.
    std::uint64_t repair_bricks_dropped = 0;
    std::uint64_t commits = 0;
    std::uint64_t actions_refused = 0;
    std::uint64_t datagrams_undecodable = 0;
    /// World resets carried out.
    std::uint64_t world_resets = 0;
    /// Ticks that started more than a tick late.
    std::uint64_t late_ticks = 0;
};

class Host {
public:
    /// Starts the world and the endpoint and writes the run files and the hash log's first line.
    /// Errors: MaxPlayers, World, Endpoint, RunFiles, HashLogNotRegular, HashLogWrite.
    static std::expected<std::unique_ptr<Host>, HostError> start(HostOptions options,
                                                                 std::function<void(std::string_view)> log);
    ~Host();

    /// Ticks at 60 Hz on the calling thread until `stop` is set, then says goodbye to every client.
    /// Errors: World (a failed tick).
    std::expected<void, HostError> run(const std::atomic<bool>& stop);
    /// One pass of the loop without its pacing: what the peers sent, one world tick, what it
    /// replicates.
    std::expected<void, HostError> step();

    const ServedWorld& world() const { return *m_world; }
    const HostCounters& counters() const { return m_counters; }
    const quarn_server::ServerEndpoint& endpoint() const { return *m_endpoint; }
    /// False once a write to the hash log failed (said once in the log): some hashes are missing.
    bool hash_log_complete() const { return !m_hash_log_failed; }

private:
    using Transfer = std::shared_ptr<const quarn_server::WorldTransfer>;
    /// The workers serve transfers before a trim.
    static constexpr quarn_jobs::JobClass kTransferClass = 0;
    static constexpr quarn_jobs::JobClass kTrimClass = 1;
    /// A transfer built on a worker; `done` once the tick thread collected it, with no transfer
    /// when its building failed.
    struct Built {
        bool done = false;
        Transfer transfer;
    };
    /// A transfer on its way to one peer: being built on a worker, or cached.
    struct PendingTransfer {
        std::shared_ptr<Built> body;
        bool baseline = false;
        /// A baseline of the fresh world after a reset.
        bool reset = false;
        std::uint64_t id = 0;
        std::uint64_t tick = 0;
        std::uint32_t version = 1;
        std::vector<quarn_protocol::BaselineRegion> regions;
        std::chrono::steady_clock::time_point began;
    };
    /// A transfer of volumes as they were (their ids and change stamps), kept for the next peer
    /// that asks for the same.
    struct CachedTransfer {
        std::string key;
        std::shared_ptr<Built> body;
    };
    /// A record held for a client; `shared` for one every client got, which a baseline covers.
    struct Held {
        quarn_protocol::ControlRecord record;
        bool shared = false;
    };
    struct Session {
        std::shared_ptr<quarn_server::ServerPeer> peer;
        std::uint64_t player = 0;
        /// Set once a baseline was asked for: from then on it is sent the world's records, held
        /// in `held` while a transfer is on its way so they go out after it.
        bool replicated = false;
        std::optional<PendingTransfer> transfer;
        std::vector<Held> held;
        /// The capability of its last baseline request, for the baseline of a reset.
        std::optional<quarn_protocol::Digest32> capability;
        /// The world was reset and its baseline of the fresh world has not started yet. Records
        /// are held meanwhile; the first `held_before_reset` belong to the old world and go out
        /// with the transfer that was on its way.
        bool reset_wanted = false;
        std::size_t held_before_reset = 0;
        /// A baseline asked for and not yet started (no worker was free), with its capability.
        std::optional<quarn_protocol::Digest32> baseline_wanted;
        std::uint32_t baseline_refusals = 0;
        std::optional<std::chrono::steady_clock::time_point> last_baseline;
        /// Repairs asked for and not yet answered: whole volumes and bricks.
        std::set<quarn_core::VolumeId> repair_volumes;
        std::map<quarn_core::VolumeId, std::set<quarn_voxel::BrickCoord>> repair_bricks;
        std::size_t repair_brick_count = 0;
        double repair_tokens = kRepairAnswersPerSecond;
        std::chrono::steady_clock::time_point repair_refilled;
        std::uint64_t datagram_seq = 0;
        std::chrono::steady_clock::time_point joined;
        /// It was told to go for never asking for the baseline.
        bool dismissed = false;
        /// The pack revision of its last pack answer, logged once whatever the polls repeat.
        std::optional<std::uint64_t> pack_revision_logged;
    };
    using Sessions = std::map<std::uint64_t, Session>;

    Host() = default;
    void admit();
    /// Drops every session whose connection ended, so the world's count is the endpoint's.
    void sweep_closed();
    void read(Session& session);
    void on_record(Session& session, const quarn_protocol::ControlRecord& record);
    void ask_baseline(Session& session, const quarn_protocol::Digest32& capability);
    void ask_repair(Session& session, const quarn_protocol::RepairRequest& request);
    /// Starts what the session waits for when its budget and a worker allow.
    void start_transfers(Session& session);
    bool start_baseline(Session& session, const quarn_protocol::Digest32& capability, bool reset = false);
    /// Starts the fresh world's baseline for a session that waits for it; what was held of every
    /// client's records since the reset is covered by it and the catch-up after it.
    bool start_reset(Session& session);
    /// Starts building the fresh world for the asked reset.
    void begin_reset();
    /// Puts the built fresh world in place, or tells the asker why not; false while it is building.
    bool install_reset();
    /// Lets the next reset be asked for once every client has the fresh world's baseline.
    void settle_reset();
    bool start_repair(Session& session);
    /// Sends a finished transfer, the records held meanwhile and, after a baseline, the catch-up;
    /// false while it is still being built.
    bool finish_transfer(Session& session);
    /// The cached transfer under `key`, if any.
    std::optional<std::shared_ptr<Built>> cached(const std::string& key) const;
    /// `job` on a worker (the caller checked one is free), kept in the cache under `key` if given;
    /// none when the pool refused it.
    std::optional<std::shared_ptr<Built>> build(std::optional<std::string> key,
                                                std::function<quarn_server::WorldTransfer()> job);
    bool worker_free() const;
    /// Hands the workers' finished transfers to whoever still waits for them.
    void collect_built();
    /// The terrain bricks within `radius` bricks of the spawn, every height.
    quarn_protocol::BaselineRegion baseline_region(std::int64_t radius) const;
    /// Sends `record` (already encoded as `encoded`, when given), or holds it while a transfer is
    /// on its way.
    void send(Session& session, const quarn_protocol::ControlRecord& record,
              std::span<const std::uint8_t> encoded = {}, bool shared = false);
    /// Sends `record` now.
    void deliver(Session& session, const quarn_protocol::ControlRecord& record,
                 std::span<const std::uint8_t> encoded = {});
    void drop(Sessions::iterator session, const std::string& reason);
    void send_motion(std::span<const quarn_protocol::MotionSnapshot> motion);
    void log_hash();
    void release_memory();

    std::function<void(std::string_view)> m_log;
    std::unique_ptr<ServedWorld> m_world;
    std::unique_ptr<quarn_server::ServerEndpoint> m_endpoint;
    Sessions m_sessions;
    std::deque<CachedTransfer> m_cache;
    /// Transfers on the workers, by job, for as long as anyone waits for them: one whose peer left
    /// or whose cache entry went is dropped when its worker is done.
    std::map<std::uint64_t, std::weak_ptr<Built>> m_building;
    /// A trim of freed memory is on the workers.
    bool m_trimming = false;
    int m_hash_fd = -1;
    std::filesystem::path m_hash_path;
    bool m_hash_log_failed = false;
    std::vector<std::uint8_t> m_record_buffer;
    std::vector<std::uint8_t> m_datagram_buffer;
    std::optional<std::chrono::steady_clock::time_point> m_trim_after;
    std::uint64_t m_next_transfer = 1;
    /// The fresh world of an asked reset, being built.
    std::optional<std::future<std::expected<ServedWorld, ServeError>>> m_reset_build;
    /// A reset was installed and some client still waits for its baseline.
    bool m_reset_delivering = false;
    /// Raised by every reset: no cached transfer of an earlier world answers for a later one.
    std::uint64_t m_world_generation = 0;
    HostCounters m_counters;
    /// The transfers' workers and the memory trim's; declared last, so it is shut down (its
    /// running jobs finished) before the rest goes.
    quarn_jobs::JobPool<Transfer> m_workers{kTransferJobs + 1};
};

} // namespace brimlet_server
