#pragma once
// The block the window thread, the network session and the prediction thread share. Every field
// has its own small lock (or is a set-once cell or an atomic), held only for a copy, a push or a
// take, never across other work and never nested with another of this block's locks.
//
// Journals (one JSON object per line, keys in the order below, no spaces; a non-finite number is
// written as null so that every line stays JSON):
//   corrections: {"tick":u64,"wall_ms":u64,"snapshot_interval_ms":u64|null,"server_tick_delta":i64,
//     "prediction_tick_lead_before":i64,"prediction_tick_lead_after":i64,"history_len_before":u64,
//     "records_removed":u64,"records_replayed":u64,"displacement_m":6 decimals,"comparison":null|
//     {"seq":u64,"error_m":6,"vertical_m":6,"horizontal_m":6,"idle":bool}}
//   frames: {"wall_ms":u64,"total_ms":3,"buffer_upload_ms":3|null,"instance_count":u32|null,
//     "acquire_ms":3,"submit_ms":3,"present_ms":3}
// wall_ms counts whole milliseconds since the journal was opened.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include <quarn_replica/column_surface.hpp>
#include <quarn_core/player_input.hpp>
#include <quarn_core/time_of_day.hpp>
#include <quarn_ecology/living/vegetation_visual.hpp>
#include <quarn_physics/character.hpp>
#include <quarn_protocol/action_records.hpp>
#include <quarn_protocol/admin_records.hpp>
#include <quarn_protocol/progression_records.hpp>

namespace quarn_client {

namespace predict {
struct ReconcileOutcome;
}
namespace net {
struct SharedReplica;
}

using InteractiveClock = std::chrono::steady_clock;

/// A terrain action queued by the window: the body of one `ActionRequest`, sent unchanged.
using PendingRequest = quarn_protocol::ActionRequest;

/// A value written once and read by anyone after; a second write keeps the first value.
template <class T>
class SetOnce {
public:
    /// False when a value was already set.
    bool set(T value) {
        std::lock_guard lock(m_mutex);
        if (m_set.load(std::memory_order_relaxed))
            return false;
        m_value = std::move(value);
        m_set.store(true, std::memory_order_release);
        return true;
    }
    /// Null while unset; the value never changes once set.
    const T* get() const { return m_set.load(std::memory_order_acquire) ? &*m_value : nullptr; }

private:
    std::mutex m_mutex;
    std::atomic<bool> m_set{false};
    std::optional<T> m_value;
};

/// The predictor's correction statistics as the window shows them.
struct CorrectionStats {
    /// The running sum over reconciliations of (position after − position before), metres.
    std::array<double, 3> offset{};
    std::uint64_t corrections = 0;
    double max_correction = 0;
    std::uint64_t idle_corrections = 0;
    double max_idle_correction = 0;
    double max_vertical_error = 0;
    double max_horizontal_error = 0;
    std::uint64_t unmatched = 0;
    double max_unmatched_displacement = 0;
    friend bool operator==(const CorrectionStats&, const CorrectionStats&) = default;
};

/// How the prediction keeps pace with the 60 Hz timeline, as the window's report shows it.
struct PredictionRate {
    std::uint64_t steps = 0;
    /// Milliseconds from the first step run to the latest.
    double span_ms = 0;
    /// The most steps that were due at once.
    std::uint64_t backlog_max = 0;
    /// Steps that were due and never ran.
    std::uint64_t dropped = 0;
    std::optional<InteractiveClock::time_point> first_step_at;

    /// Counts one pass at `now` that had `due` steps and ran `ran` of them (`dropped` more were
    /// given up before they became due).
    void count(std::uint64_t due, std::uint64_t ran, std::uint64_t dropped_before, InteractiveClock::time_point now);
    friend bool operator==(const PredictionRate&, const PredictionRate&) = default;
};

/// The predicted local player for the window; empty until `published_at` is set.
struct PredictedPlayer {
    quarn_physics::CharacterState state;
    CorrectionStats stats;
    PredictionRate rate;
    /// The newest server tick the session observed at the publication. The world clock of the
    /// window is this tick in milliseconds at 60 ticks per second: tick × 1000 / 60.
    std::uint64_t observed_server_tick = 0;
    /// The local physics' terrain window counters.
    std::uint64_t window_ok = 0;
    std::uint64_t window_rebuilt = 0;
    std::uint64_t window_failed = 0;
    std::optional<InteractiveClock::time_point> published_at;

    /// The world clock in milliseconds that the observed tick stands for.
    std::uint64_t world_clock_ms() const { return observed_server_tick / 60 * 1000 + observed_server_tick % 60 * 1000 / 60; }
};

/// One simulated body after a 60 Hz step.
struct BodySnapshot {
    std::array<float, 4> rotation{0, 0, 0, 1};
    std::array<double, 3> position{};
    friend bool operator==(const BodySnapshot&, const BodySnapshot&) = default;
};

/// The body poses after the last two 60 Hz steps, by body id, for the window to blend.
struct BodySnapshotPair {
    std::map<std::uint64_t, BodySnapshot> previous;
    std::map<std::uint64_t, BodySnapshot> current;
    InteractiveClock::time_point published_at{};
    std::chrono::nanoseconds interval{16'666'668};
};

/// One game event kept for the window.
struct GameEvent {
    std::uint32_t value = 0;
    std::uint16_t kind = 0;
    friend bool operator==(const GameEvent&, const GameEvent&) = default;
};

/// What the window reports of the client's water surface replica.
struct WaterReplicaSummary {
    /// One entry per replicated region (a tile of columns): 1 while it still animates, else 0.
    std::vector<std::uint8_t> animating_tiles;
    /// Cells per side of the square field.
    std::uint32_t field_size = 0;
    /// Metres, x and z.
    std::array<float, 2> field_origin{};
};

/// The accepted session, as the join reply named it.
struct SessionSlot {
    std::uint64_t session_id = 0;
    std::optional<std::array<std::uint8_t, 16>> opaque_id;
};

/// A journal file the system would not make; `message()` is the system's text.
struct JournalError {
    /// Its parent folders.
    struct Folder {
        std::error_code error;
        friend bool operator==(const Folder&, const Folder&) = default;
    };
    /// The file itself: the errno of its opening.
    struct Open {
        int error = 0;
        friend bool operator==(const Open&, const Open&) = default;
    };

    std::variant<Folder, Open> value;

    std::string message() const;
    friend bool operator==(const JournalError&, const JournalError&) = default;
};

/// A JSON-lines file written through line by line: each line goes into an 8,192-byte buffer that
/// is written out before the call returns. Write errors are ignored; a line whose formatting or
/// writing throws is dropped.
class Journal {
public:
    /// Creates the parent folders and the file, truncating an old one. Errors: Folder, Open.
    static std::expected<std::unique_ptr<Journal>, JournalError> create(const std::filesystem::path& path,
                                                                        InteractiveClock::time_point now);
    ~Journal();
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    /// Appends `line` (which carries its own line feed) and writes the buffer out.
    void write_line(std::string_view line) noexcept;
    InteractiveClock::time_point opened_at() const { return m_opened_at; }

private:
    Journal(int fd, InteractiveClock::time_point now);
    void flush_locked() noexcept;

    static constexpr std::size_t kBufferBytes = 8192;
    std::mutex m_mutex;
    int m_fd = -1;
    std::array<char, kBufferBytes> m_buffer{};
    std::size_t m_used = 0;
    InteractiveClock::time_point m_opened_at;
};

/// Where the journals go and where their creation failures are printed.
struct JournalSettings {
    /// Relative to the working directory.
    std::filesystem::path folder = ".local/runs";
    /// Standard error when empty.
    std::function<void(std::string_view)> console;
};

inline constexpr std::size_t kMaxGameEvents = 64;

class InteractiveShared {
public:
    /// The block with both journals opened under `settings.folder` ("interactive-corrections.jsonl"
    /// first, then "interactive-frames.jsonl"). Never fails: a journal that cannot be created is
    /// left absent after "quarn-interactive: could not create {path} ({error}); per-event correction
    /// logging is disabled for this session" (or "per-frame timing logging") on the console.
    static std::shared_ptr<InteractiveShared> create(JournalSettings settings = {},
                                                     InteractiveClock::time_point now = InteractiveClock::now());
    /// A block without journals.
    InteractiveShared();
    ~InteractiveShared();

    // --- Stop flag: set when the window closes; never cleared.
    void set_stop() { m_stop.store(1, std::memory_order_release); }
    bool stop_requested() const { return m_stop.load(std::memory_order_acquire) != 0; }

    // --- The window's input, copied whole by the prediction side.
    quarn_core::PlayerInput input() const;
    void set_input(const quarn_core::PlayerInput& input);
    /// Sets or clears bits of the buttons (bit value 1 jump, 2 sprint).
    void set_button(std::uint32_t bit, bool on);
    void set_movement(std::array<float, 3> movement);
    void set_view(std::array<float, 3> view);

    // --- The predicted player.
    /// None while nothing was published.
    std::optional<PredictedPlayer> latest_pose() const;
    /// The viewer position: `known` unchanged when given, else the predicted position, none
    /// before the first prediction.
    std::optional<std::array<double, 3>> latest_pose(const std::optional<std::array<double, 3>>& known) const;
    /// Runs `update` on the record under its lock.
    template <class F>
    void update_pose(F&& update) {
        std::lock_guard lock(m_pose_mutex);
        update(m_pose);
    }

    // --- Body snapshots.
    std::optional<BodySnapshotPair> body_snapshots() const;
    void publish_body_snapshots(BodySnapshotPair pair);

    // --- Request queues, each taken whole by the request pump.
    void push_request(PendingRequest request);
    /// Attaches the next id of the process-wide counter (the first is 1) and returns it; clears
    /// the admin status first.
    std::uint64_t push_admin_request(quarn_protocol::AdminRequest request);
    void push_progression_request(quarn_protocol::ProgressionRequest request);
    std::vector<PendingRequest> take_requests();
    std::vector<quarn_protocol::AdminRequest> take_admin_requests();
    std::vector<quarn_protocol::ProgressionRequest> take_progression_requests();

    // --- Water surfaces.
    /// Runs `use` on the surfaces under their mutex.
    template <class F>
    decltype(auto) with_surfaces(F&& use) {
        std::lock_guard lock(m_surfaces_mutex);
        return use(m_surfaces);
    }
    /// The surfaces' query table, for point queries under its read lock.
    std::shared_ptr<quarn_replica::SharedSurfaces> surface_table();

    // --- Game events: the newest 64.
    void push_game_event(std::uint32_t value, std::uint16_t kind);
    std::vector<GameEvent> take_game_events();

    // --- Answers of the session.
    /// The water surfaces the frame draws, summarised under their mutex.
    WaterReplicaSummary water_replica() const;
    std::optional<quarn_protocol::AdminStatus> admin_status() const;
    void set_admin_status(quarn_protocol::AdminStatus status);
    std::shared_ptr<const quarn_ecology::living::VegetationVisual> vegetation_frame() const;
    /// Every field set gets the next version (from 1), so a reader tells a new frame from the one
    /// it has.
    void set_vegetation_frame(std::shared_ptr<const quarn_ecology::living::VegetationVisual> field);
    /// The field with its version; the version of a released field stays as it was.
    struct VersionedVegetationFrame {
        std::shared_ptr<const quarn_ecology::living::VegetationVisual> field;
        std::uint64_t version = 0;
    };
    VersionedVegetationFrame versioned_vegetation_frame() const;
    /// Every progression answer kept since the last take, in arrival order, leaving none.
    std::vector<quarn_protocol::ProgressionResponse> take_progression_responses();
    /// Keeps an answer for the window. A plain inventory answer replaces the inventory answers kept
    /// before it, the newest listing standing for them all; any other answer (a craft made or
    /// refused) is what a request waits for and stays until taken. At most
    /// `kKeptProgressionAnswers` are kept, the oldest going first.
    void set_progression_response(quarn_protocol::ProgressionResponse response);
    static constexpr std::size_t kKeptProgressionAnswers = 16;

    // --- World reset: surfaces emptied, then the vegetation frame released; the caller then raises
    // the epoch.
    void clear_for_world_reset();
    std::uint64_t world_reset_epoch() const { return m_world_reset_epoch.load(std::memory_order_acquire); }
    void raise_world_reset_epoch() { m_world_reset_epoch.fetch_add(1, std::memory_order_acq_rel); }

    // --- Set-once cells.
    SetOnce<std::shared_ptr<net::SharedReplica>>& replica() { return m_replica; }
    SetOnce<quarn_core::DayClock>& day_clock() { return m_day_clock; }
    SetOnce<SessionSlot>& session() { return m_session; }

    // --- Journals.
    bool corrections_journal_open() const { return m_corrections != nullptr; }
    bool frames_journal_open() const { return m_frames != nullptr; }
    /// One corrections line; only while that journal is open.
    void log_correction(const predict::ReconcileOutcome& outcome, InteractiveClock::time_point now = InteractiveClock::now());
    /// One frames line; only while that journal is open.
    void log_frame(float total_ms, std::optional<float> buffer_upload_ms, std::optional<std::uint32_t> instance_count,
                   float acquire_ms, float submit_ms, float present_ms,
                   InteractiveClock::time_point now = InteractiveClock::now());

private:
    std::atomic<std::uint8_t> m_stop{0};
    mutable std::mutex m_input_mutex;
    quarn_core::PlayerInput m_input;
    mutable std::mutex m_pose_mutex;
    PredictedPlayer m_pose;
    mutable std::mutex m_bodies_mutex;
    std::optional<BodySnapshotPair> m_bodies;
    std::mutex m_action_mutex;
    std::vector<PendingRequest> m_actions;
    std::mutex m_admin_mutex;
    std::vector<quarn_protocol::AdminRequest> m_admin;
    std::mutex m_progression_mutex;
    std::vector<quarn_protocol::ProgressionRequest> m_progression;
    mutable std::mutex m_surfaces_mutex;
    quarn_replica::ColumnSurfaces m_surfaces;
    std::mutex m_events_mutex;
    std::vector<GameEvent> m_events;
    mutable std::mutex m_admin_status_mutex;
    std::optional<quarn_protocol::AdminStatus> m_admin_status;
    mutable std::mutex m_vegetation_mutex;
    std::shared_ptr<const quarn_ecology::living::VegetationVisual> m_vegetation;
    std::uint64_t m_vegetation_version = 0;
    std::mutex m_progression_response_mutex;
    std::vector<quarn_protocol::ProgressionResponse> m_progression_responses;
    std::atomic<std::uint64_t> m_world_reset_epoch{0};
    SetOnce<std::shared_ptr<net::SharedReplica>> m_replica;
    SetOnce<quarn_core::DayClock> m_day_clock;
    SetOnce<SessionSlot> m_session;
    std::unique_ptr<Journal> m_corrections;
    std::mutex m_previous_correction_mutex;
    std::optional<InteractiveClock::time_point> m_previous_correction;
    std::unique_ptr<Journal> m_frames;
};

/// The journal lines, formatted by hand (exposed for tests and benchmarks).
std::string corrections_line(const predict::ReconcileOutcome& outcome, std::uint64_t wall_ms,
                             std::optional<std::uint64_t> snapshot_interval_ms);
std::string frames_line(std::uint64_t wall_ms, float total_ms, std::optional<float> buffer_upload_ms,
                        std::optional<std::uint32_t> instance_count, float acquire_ms, float submit_ms,
                        float present_ms);

} // namespace quarn_client
