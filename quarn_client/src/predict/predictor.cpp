/*
 * Predicts the player ahead of the server and corrects the result from authoritative snapshots.
 * step() runs one tick and keeps its input and result in a ring of at most kHistoryCapacity
 * records; reconcile() compares the record of the snapshot's tick, drops the records up to it and
 * replays the rest from the server's state. Both go through run_step, so live and replayed ticks
 * follow the same rules. Ticks in the ring rise by one from oldest to newest, and m_next_tick is
 * one past the newest.
 */
#include <quarn_client/predict/predictor.hpp>

#include <cmath>

#include <fmt/format.h>

#include <quarn_core/log.hpp>
#include <quarn_core/numeric.hpp>

namespace quarn_client::predict {

namespace {

constexpr const char* kLogTarget = "quarn_client::predict";

using quarn_core::nan_max;

// hypot, since a server may place the player so far away that the squares overflow.
double distance3(const std::array<double, 3>& a, const std::array<double, 3>& b) {
    return std::hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]);
}

double horizontal(const std::array<double, 3>& a, const std::array<double, 3>& b) {
    return std::hypot(a[0] - b[0], a[2] - b[2]);
}

bool is_idle(const PlayerInput& input) {
    return input.movement[0] == 0.0f && input.movement[1] == 0.0f && input.movement[2] == 0.0f &&
           input.buttons == std::array<std::uint8_t, 4>{0, 0, 0, 0};
}

std::string position_list(const std::array<double, 3>& p) { return fmt::format("[{}, {}, {}]", p[0], p[1], p[2]); }

} // namespace

Predictor::Predictor(const CharacterState& authoritative, std::uint64_t snapshot_tick,
                     std::vector<quarn_voxel::MaterialId> climbable, const CapsuleShape& capsule,
                     std::optional<quarn_replica::WaterQuery> water)
    : m_climbable(std::move(climbable)), m_state(authoritative), m_base(authoritative), m_water(std::move(water)),
      m_next_tick(snapshot_tick + 1), m_last_snapshot_tick(snapshot_tick), m_start(authoritative.position),
      m_capsule(capsule) {}

// Returns the new state instead of storing it, which lets reconcile() replay from a state of its
// choice. Water and ladder contact are both probed where the tick starts, not where it ends.
CharacterState Predictor::run_step(LocalPhysics& physics, const Volume& terrain, const CharacterState& from,
                                   const PlayerInput& input, float dt, float speed_factor) const {
    const auto& p = from.position;
    std::optional<quarn_replica::WaterSample> water;
    if (m_water)
        water = m_water->sample(p[0], p[1] + 0.05, p[2]);
    const std::optional<ClimbContact> contact = quarn_physics::ladder_probe(terrain, m_climbable, m_capsule, p);
    return player_movement_step(from, input, dt, water, contact, speed_factor,
                                SweepContext{physics, terrain, m_capsule, dt});
}

// Moves the head past the oldest n records: in a ring of 8 with the head at 6, dropping 3 puts it
// at 1. n must not exceed m_count, or the unsigned count would wrap.
void Predictor::drop_oldest(std::size_t n) {
    m_head = (m_head + n) % kHistoryCapacity;
    m_count -= n;
}

CharacterState Predictor::step(LocalPhysics& physics, const Volume& terrain, const PlayerInput& input,
                               std::uint64_t input_seq, float dt) {
    m_state = run_step(physics, terrain, m_state, input, dt, m_speed_factor);
    if (m_count == kHistoryCapacity)
        drop_oldest(1);
    // The drop above leaves a free slot just after the newest record. dt and the speed factor are
    // kept with the input because a replay needs the values of that tick, not those in force when
    // the snapshot arrives.
    at(m_count) = PredictionRecord{m_state, m_next_tick, input_seq, input, dt, m_speed_factor};
    ++m_count;
    ++m_next_tick;
    ++m_ticks;
    if (m_state.grounded)
        ++m_grounded_ticks;
    m_max_distance = nan_max(m_max_distance, horizontal(m_state.position, m_start));
    return m_state;
}

ReconcileOutcome Predictor::reconcile(LocalPhysics& physics, const Volume& terrain, const CharacterState& a,
                                      std::uint64_t acked_input, std::uint64_t t, std::span<const BodyEntry> bodies) {
    ReconcileOutcome out;
    out.tick = t;
    // The unsigned difference may wrap, and the cast turns it back into a signed one: a last tick
    // of 100 followed by 98 gives -2.
    out.server_tick_delta = static_cast<std::int64_t>(t - m_last_snapshot_tick);
    m_last_snapshot_tick = t;
    out.history_len_before = m_count;
    out.old_state = m_state;
    const std::uint64_t newest =
        m_count > 0 ? record(m_count - 1).tick : (m_next_tick == 0 ? 0 : m_next_tick - 1);
    out.prediction_tick_lead_before = static_cast<std::int64_t>(newest - t);

    // Must run before the ring is trimmed, which removes the record of tick t. If none matches,
    // out.comparison stays empty and the reconcile is counted as unmatched at the end.
    for (std::size_t i = 0; i < m_count; ++i) {
        const PredictionRecord& r = record(i);
        if (r.tick != t)
            continue;
        const double error = distance3(r.state.position, a.position);
        const double vertical = std::fabs(r.state.position[1] - a.position[1]);
        const double across = horizontal(r.state.position, a.position);
        const bool idle = is_idle(r.input);
        // The threshold decides only what is counted. The server's state is taken over below
        // however small the error is.
        if (error > kCorrectionThreshold) {
            ++m_corrections;
            if (idle) {
                ++m_idle_corrections;
                m_max_idle_correction = nan_max(m_max_idle_correction, error);
            }
        }
        out.comparison = ReconcileComparison{r.input_seq, error, vertical, across, idle};
        m_max_correction = nan_max(m_max_correction, error);
        if (error > 1.0)
            QUARN_LOG_INFO(kLogTarget, "large prediction correction", quarn_core::log::kv("error_m", error),
                           quarn_core::log::kv("server_tick", t), quarn_core::log::kv("record_seq", r.input_seq),
                           quarn_core::log::kv("acked", acked_input), quarn_core::log::kv("history", m_count),
                           quarn_core::log::kv("next_tick", m_next_tick),
                           quarn_core::log::kv("oldest_tick", record(0).tick),
                           quarn_core::log::kv("newest_tick", record(m_count - 1).tick),
                           quarn_core::log::Field{"record_pos", position_list(r.state.position)},
                           quarn_core::log::Field{"authoritative_pos", position_list(a.position)});
        m_max_vertical_error = nan_max(m_max_vertical_error, vertical);
        m_max_horizontal_error = nan_max(m_max_horizontal_error, across);
        break;
    }

    // The server sees the player falling while the prediction still stands more than 0.3 higher.
    // This has to be tested here, as the replay below overwrites m_state.
    if (!a.grounded && a.velocity[1] < -1.0f && m_state.grounded && m_state.position[1] - a.position[1] > 0.3)
        m_hovered = true;

    CharacterState base = a;
    // Fills in the server's state from the newest record at or before t, so it too must come
    // before the trim. jump_held and climbing are always taken from that record; grounded only
    // when it lies within 0.1 of the server's position, since farther off its ground contact says
    // little about a. With no such record, base stays equal to a.
    for (std::size_t i = m_count; i-- > 0;) {
        const PredictionRecord& b = record(i);
        if (b.tick > t)
            continue;
        base.jump_held = b.input.buttons[0] & 1u;
        base.climbing = b.state.climbing;
        if (distance3(b.state.position, a.position) < 0.1)
            base.grounded = b.state.grounded;
        break;
    }
    m_base = base;
    m_last_acked_input = acked_input;

    // Ticks rise from the oldest record to the newest, so the confirmed ones lead the ring.
    std::size_t removed = 0;
    while (removed < m_count && record(removed).tick <= t)
        ++removed;
    drop_oldest(removed);
    out.records_removed = removed;
    // Closes any gap after the snapshot. With t = 10 and an oldest record of 15, the records
    // become 11, 12 and so on, so the replay runs without a break from t.
    for (std::size_t i = 0; i < m_count; ++i)
        at(i).tick = t + 1 + i;
    m_next_tick = t + 1 + m_count;

    CharacterState s = m_base;
    for (std::size_t i = 0; i < m_count; ++i) {
        PredictionRecord& r = at(i);
        // Bodies are synced to the record's tick before its step, because the sweep in that step
        // runs against the same physics world.
        if (!bodies.empty())
            physics.sync_bodies(bodies, true, static_cast<double>(r.tick));
        s = run_step(physics, terrain, s, r.input, r.dt, r.speed_factor);
        // Stored back so that a later snapshot is compared with the corrected prediction, not with
        // the one just replaced.
        r.state = s;
    }
    m_state = s;
    out.records_replayed = m_count;
    out.prediction_tick_lead_after = static_cast<std::int64_t>(m_count);
    out.new_state = s;

    // The shift is the new position minus the old one for the same moment, and successive
    // reconciles add up in m_offset: going from 2.0 to 2.3 on an axis adds 0.3.
    const double displacement = distance3(out.old_state.position, s.position);
    for (int k = 0; k < 3; ++k)
        m_offset[k] += s.position[k] - out.old_state.position[k];
    ++m_reconciles;
    m_displacement_sum += displacement;
    m_max_displacement = nan_max(m_max_displacement, displacement);
    if (displacement > 0.01)
        ++m_displacements_over_1cm;
    if (!out.comparison) {
        ++m_unmatched;
        m_max_unmatched_displacement = nan_max(m_max_unmatched_displacement, displacement);
    }
    return out;
}

// Falls back to the base of the last reconcile, or to the constructor's state if there was none.
// m_next_tick and the statistics are kept, so tick numbers carry on.
void Predictor::reset() {
    m_head = 0;
    m_count = 0;
    m_state = m_base;
}

PredictionSummary Predictor::summary() const {
    PredictionSummary s;
    s.ticks = m_ticks;
    // A straight horizontal line from the start to the last reconciled base, not the length of the
    // path; it is 0 before the first reconcile.
    s.distance_travelled_m = horizontal(m_base.position, m_start);
    s.max_distance_from_start_m = m_max_distance;
    s.final_prediction_error_m = distance3(m_state.position, m_base.position);
    s.corrections = m_corrections;
    s.max_correction_m = m_max_correction;
    s.ground_contact_ratio = m_ticks == 0 ? 0.0 : static_cast<double>(m_grounded_ticks) / static_cast<double>(m_ticks);
    s.hovered_after_floor_removal = m_hovered;
    s.held_button_release_ok =
        m_base.grounded && std::fabs(m_base.velocity[0]) < 0.5f && std::fabs(m_base.velocity[2]) < 0.5f;
    s.final_predicted_pos_m = m_state.position;
    s.final_authoritative_pos_m = m_base.position;
    s.reconciles = m_reconciles;
    s.mean_reconcile_displacement_m =
        m_reconciles == 0 ? 0.0 : m_displacement_sum / static_cast<double>(m_reconciles);
    s.max_reconcile_displacement_m = m_max_displacement;
    s.reconcile_displacements_over_1cm = m_displacements_over_1cm;
    return s;
}

} // namespace quarn_client::predict
