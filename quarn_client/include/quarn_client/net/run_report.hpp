/*
 * Gathers what a session's tasks count while it runs and turns it into one report at the end.
 * Tasks raise the atomic counters concurrently, while scripted ids, reject reasons and the goodbye
 * reason sit behind mutexes. At the end take_counters copies the counter-backed members into a
 * ClientRunReport, the remaining members are filled in separately, and to_json produces the text.
 * The counters are independent atomics, so a copy taken while tasks still write can mix values
 * from different moments. The result word is decided apart from the report, from the few values in
 * ResultInputs.
 */
#pragma once
// The session's shared run counters and the run report built from them at the end of a session,
// with its summary JSON form (version 5, members in a fixed order).

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <quarn_protocol/admin_records.hpp>
#include <quarn_protocol/progression_records.hpp>

namespace quarn_replica {
// A declaration is enough for the reference body_cut_committed takes, and keeps the replica's
// headers out of this one.
class Replica;
}

namespace quarn_net::async {
class Notifier;
}

namespace quarn_client::net {

/// The session's atomic run counters, written concurrently by its tasks; counters only grow.
struct SessionCounters {
    static constexpr std::size_t kMaxRejectReasons = 8;

    std::atomic<std::uint64_t> scripted_actions_committed{0};
    std::atomic<std::uint64_t> transactions_applied{0};
    std::atomic<std::uint64_t> repair_requests_sent{0};
    std::atomic<std::uint64_t> transactions_rejected{0};
    std::atomic<std::uint64_t> motion_snapshots{0};
    std::atomic<std::uint64_t> motion_snapshots_out_of_order{0};
    std::atomic<std::uint64_t> actions_sent{0};
    // Raise this through observe_tick: a direct store would not wake tasks waiting on
    // tick_notifier, and could move the tick backwards when records arrive out of order.
    std::atomic<std::uint64_t> last_server_tick{0};
    std::atomic<std::uint64_t> repairs_applied{0};
    std::atomic<std::uint64_t> vegetation_keyframes_received{0};
    std::atomic<std::uint64_t> vegetation_plants_received{0};
    std::atomic<std::uint64_t> vegetation_season_received{0};
    std::atomic<std::uint64_t> water_keyframes_received{0};
    std::atomic<std::uint64_t> water_delta_frames_received{0};
    std::atomic<std::uint64_t> water_regions_received{0};
    std::atomic<std::uint64_t> water_frame_seq{0};
    std::atomic<std::uint64_t> water_keyframe_errors{0};
    std::atomic<std::uint64_t> weather_snapshots_received{0};
    std::atomic<std::uint64_t> world_resets_installed{0};
    std::atomic<std::uint64_t> baseline_bricks{0};
    std::atomic<std::uint64_t> initial_terrain_resident_bricks{0};
    std::atomic<std::uint64_t> initial_terrain_digest_bricks{0};
    /// Entity id + 1 of the body a scripted body cut aimed at; 0 is none.
    std::atomic<std::uint64_t> body_cut_target{0};
    std::atomic<std::uint64_t> body_cut_solid_cells{0};
    std::atomic<std::uint64_t> client_residency_evictions{0};
    std::atomic<std::uint64_t> client_residency_reloads_requested{0};
    std::atomic<std::uint64_t> client_residency_reloads_completed{0};
    std::atomic<std::uint64_t> client_residency_budget_miss_steps{0};
    std::atomic<std::uint64_t> client_residency_admission_deferred_total{0};
    std::atomic<std::uint64_t> client_residency_evicted_transaction_gaps{0};
    std::atomic<std::uint64_t> late_join_baseline_compressed_bytes{0};
    std::atomic<std::uint64_t> late_join_baseline_install_ms{0};
    std::atomic<std::uint64_t> catalogue_compressed_bytes{0};
    std::atomic<std::uint64_t> catalogue_complete_ms{0};
    std::atomic<std::uint64_t> late_join_ready_ms{0};
    std::atomic<std::uint64_t> late_join_ready_confirmed{0};
    std::atomic<std::uint64_t> motion_expected{0};
    // The request sender adds to this when a request's resends are used up, so a throttled request
    // gets up to 8 resends and an overloaded one up to 5 before it counts here. A retry for an id
    // never registered counts too.
    std::atomic<std::uint64_t> action_requests_rejected{0};
    std::atomic<std::uint64_t> baseline_transfer_failures{0};

    /// Adds 1, saturating.
    static void bump(std::atomic<std::uint64_t>& counter, std::uint64_t by = 1);
    // Constructor and destructor are defined out of line because Notifier is incomplete here, and
    // the unique_ptr holding it needs the complete type to create and to destroy it.
    SessionCounters();
    ~SessionCounters();

    /// Raises `last_server_tick` to `tick` when it is larger, and then wakes `tick_notifier`.
    void observe_tick(std::uint64_t tick);
    /// Notified after each rise of `last_server_tick` through `observe_tick`, so a task can await
    /// a tick instead of polling for it.
    const quarn_net::async::Notifier& tick_notifier() const { return *m_tick_notifier; }

    // Must run before the first scripted request can be committed; settle_scripted_id finds
    // nothing to remove for an id not yet in the set and returns false. Since settling removes the
    // id, a second commit of the same id also returns false.
    void set_scripted_ids(std::set<std::uint64_t> ids);
    /// Removes a committed scripted id; true when it was awaited.
    bool settle_scripted_id(std::uint64_t id);
    // Returns a copy, so the caller can walk the ids still awaited without holding the lock while
    // other tasks settle more.
    std::set<std::uint64_t> scripted_ids() const;
    /// Keeps the newest eight reasons.
    void push_reject_reason(std::string reason);
    std::vector<std::string> reject_reasons() const;
    void set_goodbye_reason(std::string reason);
    // None until a reason has been set, which keeps a session without a goodbye apart from one
    // whose goodbye text was empty.
    std::optional<std::string> goodbye_reason() const;

private:
    std::unique_ptr<quarn_net::async::Notifier> m_tick_notifier;
    // Each mutex guards the one member declared after it. They are mutable so that the const
    // getters can lock them.
    mutable std::mutex m_scripted_mutex;
    std::set<std::uint64_t> m_scripted_ids;
    mutable std::mutex m_reasons_mutex;
    // A deque lets the oldest reason leave at the front as a new one joins at the back: after ten
    // pushes the third to the tenth remain.
    std::deque<std::string> m_reject_reasons;
    mutable std::mutex m_goodbye_mutex;
    std::optional<std::string> m_goodbye_reason;
};

/// The movement summary of a run that created a predictor.
struct PredictionSummary {
    std::uint64_t ticks = 0;
    double distance_travelled_m = 0;
    double max_distance_from_start_m = 0;
    double final_prediction_error_m = 0;
    std::uint64_t corrections = 0;
    double max_correction_m = 0;
    double ground_contact_ratio = 0;
    bool hovered_after_floor_removal = false;
    bool held_button_release_ok = false;
    std::array<double, 3> final_predicted_pos_m{};
    std::array<double, 3> final_authoritative_pos_m{};
    std::uint64_t reconciles = 0;
    double mean_reconcile_displacement_m = 0;
    double max_reconcile_displacement_m = 0;
    std::uint64_t reconcile_displacements_over_1cm = 0;
};

// One correction of the predicted player by an authoritative state, with the prediction before and
// after it. Positions are doubles because a float is too coarse far from the origin: at 100 km its
// steps are about 8 mm, close to the 1 cm that the summary counts as a notable displacement.
struct ReconcileTraceRecord {
    std::uint64_t wall_ms = 0;
    std::uint64_t server_tick = 0;
    std::uint64_t acked_input = 0;
    std::uint64_t lead_ticks = 0;
    double target_lead_ticks = 0;
    double timeline_rate = 0;
    bool grounded = false;
    std::array<double, 3> authoritative_pos_m{};
    std::array<float, 3> authoritative_vel_m_s{};
    std::array<double, 3> predicted_before_pos_m{};
    std::array<double, 3> predicted_after_pos_m{};
    double shift_m = 0;
    double shift_along_input_m = 0;
    std::array<float, 3> current_movement{};
};

// Lets a change of input be matched by input_seq with the acked_input of later reconcile records,
// to see when the server had taken it in.
struct InputChangeTraceRecord {
    std::uint64_t wall_ms = 0;
    std::uint64_t input_seq = 0;
    std::array<float, 3> movement{};
    std::uint64_t server_tick_seen = 0;
    std::array<double, 3> predicted_pos_m{};
};

// Filled by extrapolated_body_poses. The snapshot members are the record that the collision pose
// starts from: with snapshot_tick 100 and a predicted tick of 115, the pose is carried on by 10
// ticks only, as for tick 110. Without a motion track the displayed and collision positions are
// equal.
struct BodyTraceSample {
    std::uint64_t entity = 0;
    std::array<double, 3> collision_pos_m{};
    std::array<double, 3> displayed_pos_m{};
    std::uint64_t snapshot_tick = 0;
    std::array<double, 3> snapshot_pos_m{};
    std::array<float, 3> snapshot_vel_m_s{};
};

struct TickTraceRecord {
    std::uint64_t wall_ms = 0;
    std::uint64_t tick = 0;
    std::array<double, 3> predicted_pos_m{};
    std::array<float, 3> predicted_vel_m_s{};
    bool grounded = false;
    std::array<float, 3> movement{};
    std::vector<BodyTraceSample> bodies;
};

// Written for a body whose new record lands away from where its previous one led; the error is the
// distance between the two.
struct BodyJumpTraceRecord {
    std::uint64_t wall_ms = 0;
    std::uint64_t entity = 0;
    std::uint64_t snapshot_tick = 0;
    double extrapolation_error_m = 0;
    float speed_m_s = 0;
};

/// The movement trace of a run with scripted moves.
struct MovementTrace {
    // The vector does not enforce this bound, so code that appends must check it. At about 176
    // bytes a record on a 64-bit platform, a full list takes about 2.75 MiB.
    static constexpr std::size_t kMaxReconciles = 16384;

    std::vector<ReconcileTraceRecord> reconciles;
    std::vector<InputChangeTraceRecord> input_changes;
    std::vector<TickTraceRecord> ticks;
    std::vector<BodyJumpTraceRecord> body_jumps;
};

/// The run report, members in serialisation order.
struct ClientRunReport {
    static constexpr std::uint32_t kVersion = 5;

    // Stands ahead of the version because members follow the order of the JSON; moving one here
    // breaks that match.
    std::uint64_t scripted_actions_committed = 0;
    std::uint32_t version = kVersion;
    std::string result;
    // Starts true, unlike the other flags, so a report for a run that never connected has to clear
    // it.
    bool connected = true;
    std::uint64_t transactions_applied = 0;
    std::uint64_t repair_requests_sent = 0;
    std::uint64_t transactions_rejected = 0;
    std::uint64_t motion_snapshots = 0;
    std::uint64_t motion_snapshots_out_of_order = 0;
    std::uint64_t actions_sent = 0;
    std::vector<quarn_protocol::ProgressionResponse> progression_responses;
    std::uint64_t last_server_tick = 0;
    // No counter stands behind the hash, the cell total or the body count, so take_counters does
    // not fill them.
    std::string final_world_hash;
    std::uint64_t total_solid_cells = 0;
    std::uint64_t body_count = 0;
    bool late_join = false;
    std::uint64_t baseline_bricks = 0;
    std::uint64_t initial_terrain_resident_bricks = 0;
    std::uint64_t initial_terrain_digest_bricks = 0;
    std::uint64_t repairs_applied = 0;
    std::uint64_t vegetation_keyframes_received = 0;
    std::uint64_t vegetation_plants_received = 0;
    std::uint64_t vegetation_season_received = 0;
    std::uint64_t water_keyframes_received = 0;
    std::uint64_t water_delta_frames_received = 0;
    std::uint64_t water_regions_received = 0;
    std::uint64_t water_frame_seq = 0;
    std::uint64_t water_keyframe_errors = 0;
    std::uint64_t weather_snapshots_received = 0;
    std::uint64_t world_resets_installed = 0;
    std::uint64_t creatures_replicated = 0;
    std::uint64_t creature_motion_entries = 0;
    double creature_max_displacement_m = 0;
    std::vector<quarn_protocol::AdminStatus> admin_statuses;
    double max_body_displacement_m = 0;
    bool body_cut_committed = false;
    // Empty when no predictor was created, which differs from a summary whose ticks are 0.
    std::optional<PredictionSummary> movement;
    std::optional<MovementTrace> movement_trace;
    std::uint64_t client_residency_evictions = 0;
    std::uint64_t client_residency_reloads_requested = 0;
    std::uint64_t client_residency_reloads_completed = 0;
    std::uint64_t client_residency_budget_miss_steps = 0;
    std::uint64_t client_residency_admission_deferred_total = 0;
    std::uint64_t client_residency_evicted_transaction_gaps = 0;
    std::uint64_t late_join_baseline_compressed_bytes = 0;
    std::uint64_t catalogue_complete_ms = 0;
    std::uint64_t catalogue_compressed_bytes = 0;
    // This flag and the three held counts below describe the state at the end of the run. They
    // have no counters and must be set apart from take_counters.
    bool catalogue_pending_at_end = false;
    std::uint64_t held_repair_transactions_at_end = 0;
    std::uint64_t held_bulk_split_transactions_at_end = 0;
    std::uint64_t held_catalogue_transactions_at_end = 0;
    std::uint64_t late_join_baseline_install_ms = 0;
    std::uint64_t late_join_ready_ms = 0;
    // The counter behind this is an integer, reduced to a flag here.
    bool late_join_ready_confirmed = false;
    std::uint64_t baseline_transfer_failures = 0;
    std::uint64_t action_requests_rejected = 0;
    // Holds at most the newest eight reasons, so it can be shorter than action_requests_rejected
    // suggests.
    std::vector<std::string> action_reject_reasons;

    /// Copies every counter-backed member (and the reject reasons) from the counters.
    void take_counters(const SessionCounters& counters);
    /// The summary JSON text (no line break after the closing brace).
    std::string to_json() const;
};

/// What the result word is decided from.
struct ResultInputs {
    // Separates a run without a predictor from one whose predictor never stepped, since
    // movement_ticks is 0 in both.
    bool predictor_present = false;
    std::uint64_t movement_ticks = 0;
    bool hovered_after_floor_removal = false;
    std::uint64_t transactions_applied = 0;
    bool late_join = false;
    std::optional<std::string> goodbye_reason = std::nullopt;
    std::uint64_t baseline_bricks = 0;
};

/// "passed", "failed" or "join-failed".
std::string_view result_word(const ResultInputs& in);

/// Whether the scripted body cut took cells off its target body (replica locked by the caller).
bool body_cut_committed(const SessionCounters& counters, const quarn_replica::Replica& replica);

} // namespace quarn_client::net
