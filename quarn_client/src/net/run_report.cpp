/*
 * Collects what a client session counted and turns it into a JSON summary and a one-word verdict.
 * The session's tasks write into one shared SessionCounters, through atomics for the numbers and
 * mutex-guarded containers for the scripted ids, reject reasons and goodbye reason. At the end
 * take_counters copies those values into a plain ClientRunReport, which to_json writes out. The
 * verdict comes from result_word, which looks only at the inputs handed to it, while
 * body_cut_committed compares a recorded cell count with the replica as it stands.
 */
#include <quarn_client/net/run_report.hpp>

#include <limits>

#include <quarn_client/net/summary_json.hpp>
#include <quarn_replica/replica.hpp>
#include <quarn_replica/transaction_ops.hpp>
#include <quarn_net/async.hpp>

namespace quarn_client::net {

// Adds with saturation: a total that would pass the 64-bit maximum stays at the maximum instead of
// wrapping round to a small number. The test subtracts from the maximum so that it can't overflow
// itself. With cur at max - 3 and by = 5, cur is above max - 5, so next becomes max; with cur = 10
// and by = 5 it becomes 15.
void SessionCounters::bump(std::atomic<std::uint64_t>& counter, std::uint64_t by) {
    std::uint64_t cur = counter.load(std::memory_order_relaxed);
    std::uint64_t next = 0;
    // A failed exchange reloads cur with the value another thread stored, so next has to be worked
    // out again inside the loop; otherwise that thread's increment would be lost.
    do {
        next = cur > std::numeric_limits<std::uint64_t>::max() - by
                   ? std::numeric_limits<std::uint64_t>::max()
                   : cur + by;
    } while (!counter.compare_exchange_weak(cur, next, std::memory_order_relaxed));
}

SessionCounters::SessionCounters() : m_tick_notifier(std::make_unique<quarn_net::async::Notifier>()) {}

// Defaulted in this file because destroying the owned notifier needs its complete type, which
// async.hpp brings in here.
SessionCounters::~SessionCounters() = default;

// Keeps the highest tick seen, whatever order the ticks arrive in. With 120 stored, a call with
// 118 changes nothing and wakes nobody, while 125 is stored and wakes the waiters. If another
// thread stores 130 first, the failed exchange loads 130 into cur, 125 is no longer greater, and
// the loop ends without lowering the value.
void SessionCounters::observe_tick(std::uint64_t tick) {
    std::uint64_t cur = last_server_tick.load(std::memory_order_relaxed);
    while (tick > cur) {
        // Release order lets a thread that reads the tick with acquire also see what this thread
        // wrote before the call. The store comes before the notification, so a woken waiter finds
        // the new tick already in place.
        if (last_server_tick.compare_exchange_weak(cur, tick, std::memory_order_release)) {
            m_tick_notifier->notify_all();
            return;
        }
    }
}

// Replaces the whole set. The session calls it while setting up the world, before the record
// applier starts, so that ids are in place when the first answers are handled.
void SessionCounters::set_scripted_ids(std::set<std::uint64_t> ids) {
    std::lock_guard lock(m_scripted_mutex);
    m_scripted_ids = std::move(ids);
}

// The erase count makes this a one-time test: the first call for a known id returns true, and a
// repeat or an unknown id returns false. A caller can thus count a scripted action once even if it
// hears of it twice.
bool SessionCounters::settle_scripted_id(std::uint64_t id) {
    std::lock_guard lock(m_scripted_mutex);
    return m_scripted_ids.erase(id) > 0;
}

// Returns a copy taken under the lock, so the caller can walk it freely; ids settled afterwards
// still appear in that copy.
std::set<std::uint64_t> SessionCounters::scripted_ids() const {
    std::lock_guard lock(m_scripted_mutex);
    return m_scripted_ids;
}

// Keeps the newest kMaxRejectReasons entries. Trimming happens after the push and from the front,
// so the oldest reason goes first and the list stays bounded however many rejections arrive.
void SessionCounters::push_reject_reason(std::string reason) {
    std::lock_guard lock(m_reasons_mutex);
    m_reject_reasons.push_back(std::move(reason));
    while (m_reject_reasons.size() > kMaxRejectReasons)
        m_reject_reasons.pop_front();
}

// Copies the deque into a vector, oldest reason first, while the lock keeps push_reject_reason
// from changing it.
std::vector<std::string> SessionCounters::reject_reasons() const {
    std::lock_guard lock(m_reasons_mutex);
    return {m_reject_reasons.begin(), m_reject_reasons.end()};
}

// A later reason overwrites an earlier one, so readers see the last one set.
void SessionCounters::set_goodbye_reason(std::string reason) {
    std::lock_guard lock(m_goodbye_mutex);
    m_goodbye_reason = std::move(reason);
}

// Returned by value so that the text can't change under the reader. An empty optional means no
// reason is held, and result_word relies on that difference.
std::optional<std::string> SessionCounters::goodbye_reason() const {
    std::lock_guard lock(m_goodbye_mutex);
    return m_goodbye_reason;
}

// Copies the counters one by one with relaxed loads. Values may therefore stem from slightly
// different moments if a task is still counting. Fields without a counter behind them, such as the
// movement summary and the world hash, are left alone here and filled in by the session's measure
// step. A new counter needs a line here as well as one in to_json, or the summary shows the
// field's initial value.
void ClientRunReport::take_counters(const SessionCounters& c) {
    auto v = [](const std::atomic<std::uint64_t>& a) { return a.load(std::memory_order_relaxed); };
    scripted_actions_committed = v(c.scripted_actions_committed);
    transactions_applied = v(c.transactions_applied);
    repair_requests_sent = v(c.repair_requests_sent);
    transactions_rejected = v(c.transactions_rejected);
    motion_snapshots = v(c.motion_snapshots);
    motion_snapshots_out_of_order = v(c.motion_snapshots_out_of_order);
    actions_sent = v(c.actions_sent);
    last_server_tick = v(c.last_server_tick);
    baseline_bricks = v(c.baseline_bricks);
    initial_terrain_resident_bricks = v(c.initial_terrain_resident_bricks);
    initial_terrain_digest_bricks = v(c.initial_terrain_digest_bricks);
    repairs_applied = v(c.repairs_applied);
    vegetation_keyframes_received = v(c.vegetation_keyframes_received);
    vegetation_plants_received = v(c.vegetation_plants_received);
    vegetation_season_received = v(c.vegetation_season_received);
    water_keyframes_received = v(c.water_keyframes_received);
    water_delta_frames_received = v(c.water_delta_frames_received);
    water_regions_received = v(c.water_regions_received);
    water_frame_seq = v(c.water_frame_seq);
    water_keyframe_errors = v(c.water_keyframe_errors);
    weather_snapshots_received = v(c.weather_snapshots_received);
    world_resets_installed = v(c.world_resets_installed);
    client_residency_evictions = v(c.client_residency_evictions);
    client_residency_reloads_requested = v(c.client_residency_reloads_requested);
    client_residency_reloads_completed = v(c.client_residency_reloads_completed);
    client_residency_budget_miss_steps = v(c.client_residency_budget_miss_steps);
    client_residency_admission_deferred_total = v(c.client_residency_admission_deferred_total);
    client_residency_evicted_transaction_gaps = v(c.client_residency_evicted_transaction_gaps);
    late_join_baseline_compressed_bytes = v(c.late_join_baseline_compressed_bytes);
    catalogue_complete_ms = v(c.catalogue_complete_ms);
    catalogue_compressed_bytes = v(c.catalogue_compressed_bytes);
    late_join_baseline_install_ms = v(c.late_join_baseline_install_ms);
    late_join_ready_ms = v(c.late_join_ready_ms);
    // The counter holds 1 or 0, stored by await_late_join_readiness, and becomes a real bool in
    // the report.
    late_join_ready_confirmed = v(c.late_join_ready_confirmed) != 0;
    baseline_transfer_failures = v(c.baseline_transfer_failures);
    action_requests_rejected = v(c.action_requests_rejected);
    // This call takes the reasons mutex itself. The list is capped by push_reject_reason, so it
    // need not hold one entry for each rejection counted above.
    action_reject_reasons = c.reject_reasons();
}

namespace {

// Writes the members only. The caller begins the enclosing member and closes the object, so
// calling this without those two steps gives broken JSON.
void write_summary(JsonObjectWriter& o, const PredictionSummary& s) {
    json_field_u64(o, "ticks", s.ticks);
    json_field_f64(o, "distance_travelled_m", s.distance_travelled_m);
    json_field_f64(o, "max_distance_from_start_m", s.max_distance_from_start_m);
    json_field_f64(o, "final_prediction_error_m", s.final_prediction_error_m);
    json_field_u64(o, "corrections", s.corrections);
    json_field_f64(o, "max_correction_m", s.max_correction_m);
    json_field_f64(o, "ground_contact_ratio", s.ground_contact_ratio);
    json_field_bool(o, "hovered_after_floor_removal", s.hovered_after_floor_removal);
    json_field_bool(o, "held_button_release_ok", s.held_button_release_ok);
    json_field_vec3(o, "final_predicted_pos_m", s.final_predicted_pos_m);
    json_field_vec3(o, "final_authoritative_pos_m", s.final_authoritative_pos_m);
    json_field_u64(o, "reconciles", s.reconciles);
    json_field_f64(o, "mean_reconcile_displacement_m", s.mean_reconcile_displacement_m);
    json_field_f64(o, "max_reconcile_displacement_m", s.max_reconcile_displacement_m);
    json_field_u64(o, "reconcile_displacements_over_1cm", s.reconcile_displacements_over_1cm);
}

// Writes four lists of records into an object the caller has opened and will close; each lambda
// fills in one record. Here "reconciles" is a list, while write_summary uses the same key for a
// count. The two don't clash because they sit in different objects.
void write_trace(JsonObjectWriter& o, const MovementTrace& t) {
    json_field_record_list(o, "reconciles", t.reconciles,
                           [](JsonObjectWriter& e, const ReconcileTraceRecord& r) {
                               json_field_u64(e, "wall_ms", r.wall_ms);
                               json_field_u64(e, "server_tick", r.server_tick);
                               json_field_u64(e, "acked_input", r.acked_input);
                               json_field_u64(e, "lead_ticks", r.lead_ticks);
                               json_field_f64(e, "target_lead_ticks", r.target_lead_ticks);
                               json_field_f64(e, "timeline_rate", r.timeline_rate);
                               json_field_bool(e, "grounded", r.grounded);
                               json_field_vec3(e, "authoritative_pos_m", r.authoritative_pos_m);
                               json_field_vec3_f32(e, "authoritative_vel_m_s",
                                                   r.authoritative_vel_m_s);
                               json_field_vec3(e, "predicted_before_pos_m",
                                               r.predicted_before_pos_m);
                               json_field_vec3(e, "predicted_after_pos_m", r.predicted_after_pos_m);
                               json_field_f64(e, "shift_m", r.shift_m);
                               json_field_f64(e, "shift_along_input_m", r.shift_along_input_m);
                               json_field_vec3_f32(e, "current_movement", r.current_movement);
                           });
    json_field_record_list(o, "input_changes", t.input_changes,
                           [](JsonObjectWriter& e, const InputChangeTraceRecord& r) {
                               json_field_u64(e, "wall_ms", r.wall_ms);
                               json_field_u64(e, "input_seq", r.input_seq);
                               json_field_vec3_f32(e, "movement", r.movement);
                               json_field_u64(e, "server_tick_seen", r.server_tick_seen);
                               json_field_vec3(e, "predicted_pos_m", r.predicted_pos_m);
                           });
    json_field_record_list(
        o, "ticks", t.ticks, [](JsonObjectWriter& e, const TickTraceRecord& r) {
            json_field_u64(e, "wall_ms", r.wall_ms);
            json_field_u64(e, "tick", r.tick);
            json_field_vec3(e, "predicted_pos_m", r.predicted_pos_m);
            json_field_vec3_f32(e, "predicted_vel_m_s", r.predicted_vel_m_s);
            json_field_bool(e, "grounded", r.grounded);
            json_field_vec3_f32(e, "movement", r.movement);
            // Bodies are nested inside their tick, so this part of the output grows with ticks
            // times bodies. A sample holds the collision, displayed and snapshot positions side by
            // side, which lets them be compared for the same tick.
            json_field_record_list(e, "bodies", r.bodies,
                                   [](JsonObjectWriter& b, const BodyTraceSample& s) {
                                       json_field_u64(b, "entity", s.entity);
                                       json_field_vec3(b, "collision_pos_m", s.collision_pos_m);
                                       json_field_vec3(b, "displayed_pos_m", s.displayed_pos_m);
                                       json_field_u64(b, "snapshot_tick", s.snapshot_tick);
                                       json_field_vec3(b, "snapshot_pos_m", s.snapshot_pos_m);
                                       json_field_vec3_f32(b, "snapshot_vel_m_s",
                                                           s.snapshot_vel_m_s);
                                   });
        });
    json_field_record_list(o, "body_jumps", t.body_jumps,
                           [](JsonObjectWriter& e, const BodyJumpTraceRecord& r) {
                               json_field_u64(e, "wall_ms", r.wall_ms);
                               json_field_u64(e, "entity", r.entity);
                               json_field_u64(e, "snapshot_tick", r.snapshot_tick);
                               json_field_f64(e, "extrapolation_error_m",
                                              r.extrapolation_error_m);
                               json_field_f32(e, "speed_m_s", r.speed_m_s);
                           });
}

} // namespace

// Builds the text by appending to `out`, which all the writers below share. An optional part that
// is absent leaves its key out entirely instead of writing null, so a reader has to accept missing
// "movement", "movement_trace" and "action_reject_reasons" keys.
std::string ClientRunReport::to_json() const {
    std::string out;
    JsonObjectWriter o(out, 0);
    json_field_u64(o, "scripted_actions_committed", scripted_actions_committed);
    json_field_u32(o, "version", version);
    json_field_text(o, "result", result);
    json_field_bool(o, "connected", connected);
    json_field_u64(o, "transactions_applied", transactions_applied);
    json_field_u64(o, "repair_requests_sent", repair_requests_sent);
    json_field_u64(o, "transactions_rejected", transactions_rejected);
    json_field_u64(o, "motion_snapshots", motion_snapshots);
    json_field_u64(o, "motion_snapshots_out_of_order", motion_snapshots_out_of_order);
    json_field_u64(o, "actions_sent", actions_sent);
    json_field_progression_responses(o, "progression_responses", progression_responses);
    json_field_u64(o, "last_server_tick", last_server_tick);
    json_field_text(o, "final_world_hash", final_world_hash);
    json_field_u64(o, "total_solid_cells", total_solid_cells);
    json_field_u64(o, "body_count", body_count);
    json_field_bool(o, "late_join", late_join);
    json_field_u64(o, "baseline_bricks", baseline_bricks);
    json_field_u64(o, "initial_terrain_resident_bricks", initial_terrain_resident_bricks);
    json_field_u64(o, "initial_terrain_digest_bricks", initial_terrain_digest_bricks);
    json_field_u64(o, "repairs_applied", repairs_applied);
    json_field_u64(o, "vegetation_keyframes_received", vegetation_keyframes_received);
    json_field_u64(o, "vegetation_plants_received", vegetation_plants_received);
    json_field_u64(o, "vegetation_season_received", vegetation_season_received);
    json_field_u64(o, "water_keyframes_received", water_keyframes_received);
    json_field_u64(o, "water_delta_frames_received", water_delta_frames_received);
    json_field_u64(o, "water_regions_received", water_regions_received);
    json_field_u64(o, "water_frame_seq", water_frame_seq);
    json_field_u64(o, "water_keyframe_errors", water_keyframe_errors);
    json_field_u64(o, "weather_snapshots_received", weather_snapshots_received);
    json_field_u64(o, "world_resets_installed", world_resets_installed);
    json_field_u64(o, "creatures_replicated", creatures_replicated);
    json_field_u64(o, "creature_motion_entries", creature_motion_entries);
    json_field_f64(o, "creature_max_displacement_m", creature_max_displacement_m);
    json_field_admin_statuses(o, "admin_statuses", admin_statuses);
    json_field_f64(o, "max_body_displacement_m", max_body_displacement_m);
    json_field_bool(o, "body_cut_committed", body_cut_committed);
    // Empty when the session had no predictor to summarise.
    if (movement) {
        json_begin_member(o, "movement");
        // This writer appends to the same string as `o`, so it has to be closed before `o` writes
        // its next member, or the later fields would land inside the nested object.
        JsonObjectWriter m(out, 1);
        write_summary(m, *movement);
        json_close_object(m);
    }
    // Filled only for sessions with scripted moves, since start_tasks creates the trace just for
    // those.
    if (movement_trace) {
        json_begin_member(o, "movement_trace");
        JsonObjectWriter t(out, 1);
        write_trace(t, *movement_trace);
        json_close_object(t);
    }
    json_field_u64(o, "client_residency_evictions", client_residency_evictions);
    json_field_u64(o, "client_residency_reloads_requested", client_residency_reloads_requested);
    json_field_u64(o, "client_residency_reloads_completed", client_residency_reloads_completed);
    json_field_u64(o, "client_residency_budget_miss_steps", client_residency_budget_miss_steps);
    json_field_u64(o, "client_residency_admission_deferred_total",
                   client_residency_admission_deferred_total);
    json_field_u64(o, "client_residency_evicted_transaction_gaps",
                   client_residency_evicted_transaction_gaps);
    json_field_u64(o, "late_join_baseline_compressed_bytes", late_join_baseline_compressed_bytes);
    json_field_u64(o, "catalogue_complete_ms", catalogue_complete_ms);
    json_field_u64(o, "catalogue_compressed_bytes", catalogue_compressed_bytes);
    json_field_bool(o, "catalogue_pending_at_end", catalogue_pending_at_end);
    json_field_u64(o, "held_repair_transactions_at_end", held_repair_transactions_at_end);
    json_field_u64(o, "held_bulk_split_transactions_at_end", held_bulk_split_transactions_at_end);
    json_field_u64(o, "held_catalogue_transactions_at_end", held_catalogue_transactions_at_end);
    json_field_u64(o, "late_join_baseline_install_ms", late_join_baseline_install_ms);
    json_field_u64(o, "late_join_ready_ms", late_join_ready_ms);
    json_field_bool(o, "late_join_ready_confirmed", late_join_ready_confirmed);
    json_field_u64(o, "baseline_transfer_failures", baseline_transfer_failures);
    json_field_u64(o, "action_requests_rejected", action_requests_rejected);
    // The key is left out when no reason was kept, so its absence means an empty list.
    if (!action_reject_reasons.empty())
        json_field_text_list(o, "action_reject_reasons", action_reject_reasons);
    json_close_object(o);
    return out;
}

// Judges a run as "passed", "failed" or, for a late join only, "join-failed". For example, a plain
// run with no predictor and no transactions has shown nothing and fails, while one whose predictor
// ran 600 ticks without hovering passes even with no transactions.
std::string_view result_word(const ResultInputs& in) {
    // Without a predictor there is no movement to find fault with, so this is true. With one, at
    // least one tick must have run and the player must not have hovered after its floor was
    // removed.
    const bool movement_ok =
        !in.predictor_present || (in.movement_ticks > 0 && !in.hovered_after_floor_removal);
    // The repeated predictor_present check matters: movement_ok is also true when there is no
    // predictor, and that must not count as progress.
    const bool progressed = in.transactions_applied > 0 || (in.predictor_present && movement_ok);
    // Outside a late join the goodbye reason and the baseline bricks play no part in the verdict.
    if (!in.late_join)
        return progressed && movement_ok ? "passed" : "failed";
    // Compares the whole text exactly and comes before the other checks, so this goodbye decides
    // the result even if transactions were applied. Other goodbye texts fall through to the
    // ordinary test.
    if (in.goodbye_reason && *in.goodbye_reason == "catch-up exhausted")
        return "join-failed";
    // A late join into a quiet world may see no transactions, so installed baseline bricks count
    // as progress too. With no predictor and no transactions, 64 bricks give "passed" and 0 bricks
    // give "failed".
    return movement_ok && (progressed || in.baseline_bricks > 0) ? "passed" : "failed";
}

// Tells whether the body chosen for cutting has lost solid cells since its count was recorded. It
// looks into the replica without locking, so the caller must hold the replica's mutex, as measure
// does.
bool body_cut_committed(const SessionCounters& counters, const quarn_replica::Replica& replica) {
    const std::uint64_t target = counters.body_cut_target.load(std::memory_order_relaxed);
    // The target is stored as the body's id plus one, which leaves 0 free to mean that no body was
    // chosen. A stored 8 thus looks up body 7 below.
    if (target == 0)
        return false;
    const std::uint64_t recorded = counters.body_cut_solid_cells.load(std::memory_order_relaxed);
    const auto body = replica.body_volumes().find(target - 1);
    if (body != replica.body_volumes().end()) {
        const auto volume = replica.volumes().find(body->second);
        // The count must have dropped strictly: with 500 recorded, 480 cells left means committed
        // and 500 means not.
        if (volume != replica.volumes().end())
            return quarn_replica::count_solid_cells(volume->second) < recorded;
    }
    // Reached when the body or its volume is no longer in the replica. That counts as committed if
    // it had solid cells when recorded; a recorded 0 gives false.
    return recorded > 0;
}

} // namespace quarn_client::net
