/*
 * Runs the local player's loop: each pass works out how many steps are due against the server's
 * timeline, brings bodies and terrain into the local physics, steps the predictor, publishes the
 * result to the window and sends an input frame. The stages of MoverLoop::iterate pass their
 * results on through one Pass, so their order matters. The replica and the prediction state are
 * shared and have separate mutexes, of which the stages here hold at most one at a time. Input
 * comes from the interactive window if there is one, otherwise from scripted legs. run_mover_loop
 * sleeps between passes.
 */
#include <quarn_client/net/mover_loop.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

#include <quarn_core/log.hpp>
#include <quarn_core/time.hpp>

namespace quarn_client::net {

namespace qp = quarn_protocol;
using quarn_core::log::kv;

namespace {

// Caps on the trace lists: once a list is full, new records are dropped and the old ones stay.
constexpr std::size_t kMaxTraceRecords = 16384;
constexpr std::size_t kMaxTickRecords = 65536;
constexpr float kStepDt = 1.0f / 60.0f;

// Four cells to the metre, rounded down and not towards zero: 1.3 gives 5 and -0.1 gives -1. NaN
// gives 0 and values out of range saturate, because casting them to an integer would be undefined.
std::int64_t floor_cell(double metres) {
    const double v = std::floor(metres * 4.0);
    if (std::isnan(v))
        return 0;
    if (v <= static_cast<double>(std::numeric_limits<std::int64_t>::min()))
        return std::numeric_limits<std::int64_t>::min();
    // The largest int64 rounds up to 2^63 as a double, so the comparison must include equality or
    // 2^63 itself would reach the cast.
    if (v >= static_cast<double>(std::numeric_limits<std::int64_t>::max()))
        return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(v);
}

// Lowest byte first: 0x0102 gives 2, 1, 0, 0. window_input packs the bytes back in the same order,
// so the two must change together.
std::array<std::uint8_t, 4> button_bytes(std::uint32_t buttons) {
    return {static_cast<std::uint8_t>(buttons), static_cast<std::uint8_t>(buttons >> 8),
            static_cast<std::uint8_t>(buttons >> 16), static_cast<std::uint8_t>(buttons >> 24)};
}

// The window's live input in the form the scripted legs give.
ScriptedInput window_input(const quarn_core::PlayerInput& input) {
    std::uint32_t buttons = 0;
    for (int i = 0; i < 4; ++i)
        buttons |= static_cast<std::uint32_t>(input.buttons[static_cast<std::size_t>(i)]) << (8 * i);
    return ScriptedInput{input.movement, input.view, buttons};
}

// The record the window reads, without its publication time.
PredictedPlayer published_player(const predict::Predictor& p, const predict::LocalPhysics& physics,
                                 std::uint64_t observed, const PredictionRate& rate) {
    PredictedPlayer out;
    out.state = p.state();
    out.rate = rate;
    out.stats = CorrectionStats{p.offset(), p.corrections(), p.max_correction(), p.idle_corrections(),
                                p.max_idle_correction(), p.max_vertical_error(), p.max_horizontal_error(),
                                p.unmatched(), p.max_unmatched_displacement()};
    out.observed_server_tick = observed;
    out.window_ok = physics.window_ok();
    out.window_rebuilt = physics.window_rebuilt();
    out.window_failed = physics.window_failed();
    return out;
}

double distance(const std::array<double, 3>& a, const std::array<double, 3>& b) {
    const double dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

quarn_replica::Pose extrapolated(const quarn_replica::MotionSample& s, double target_tick) {
    // At most ten ticks either way: a sample from tick 100 asked for at tick 115 is carried to
    // 110.
    const double dt = std::clamp(target_tick - static_cast<double>(s.tick), -10.0, 10.0);
    return extrapolate_pose(quarn_replica::Pose{s.position, s.rotation}, s.linear_velocity, s.angular_velocity, s.resting != 0, dt,
                            60.0, {0.0, 0.0, 0.0});
}

// The stage's duration goes to the profile; a slow stage warns.
struct StageClock {
    // The references let the destructor write to the profile however the scope is left. The clock
    // starts before the stage takes its lock, so time spent waiting for that lock is included.
    Duration& total;
    Duration& max;
    const char* name;
    Clock::time_point start = Clock::now();
    ~StageClock() {
        const Duration elapsed = Clock::now() - start;
        total += elapsed;
        if (elapsed > max)
            max = elapsed;
        warn_mover_section_stalled(name, elapsed);
    }
};

} // namespace

quarn_voxel::GlobalCell player_cell(const std::array<double, 3>& p) {
    return {floor_cell(p[0]), floor_cell(p[1]), floor_cell(p[2])};
}

// A leg covers from_tick up to but not including to_tick, and the search runs from the back, so
// the later entry wins an overlap. With legs 0 to 100 and then 50 to 80, clock 60 takes the second
// and clock 80 the first. Outside all legs the input is the default one.
ScriptedInput scripted_input(const std::vector<MoveLeg>& moves, std::uint64_t clock) {
    for (auto it = moves.rbegin(); it != moves.rend(); ++it)
        if (it->from_tick <= clock && clock < it->to_tick)
            return {it->movement, it->view_dir, it->buttons};
    return {};
}

// The margin is 6 cells vertically and 10 horizontally. For a box with y from 0 to 64, y = 5 and y
// = 59 are near the edge, while 6 and 58 are not. Without a box the answer is false, so the caller
// needs another reason to rebuild.
bool near_window_edge(const std::optional<predict::CellBox>& box, const quarn_voxel::GlobalCell& c) {
    if (!box)
        return false;
    // In wider arithmetic, so boxes near the ends of the i64 range compare exactly.
    const auto w = [](std::int64_t v) { return static_cast<__int128>(v); };
    return w(c.y) < w(box->min.y) + 6 || w(c.y) > w(box->max.y) - 6 || w(c.x) < w(box->min.x) + 10 ||
           w(c.x) > w(box->max.x) - 10 || w(c.z) < w(box->min.z) + 10 || w(c.z) > w(box->max.z) - 10;
}

std::vector<BodyTraceSample> extrapolated_body_poses(std::span<const predict::BodyEntry> entries, std::uint64_t tick,
                                                     std::span<const std::pair<std::uint64_t, quarn_replica::MotionTrack>> tracks,
                                                     double estimate) {
    std::vector<BodyTraceSample> out;
    out.reserve(entries.size());
    for (const auto& e : entries) {
        BodyTraceSample b;
        b.entity = e.entity;
        b.collision_pos_m = extrapolated(e.sample, static_cast<double>(tick)).position;
        // The displayed position falls back to the collision position when the body has no track
        // or its track yields no pose.
        b.displayed_pos_m = b.collision_pos_m;
        for (const auto& [id, track] : tracks)
            if (id == e.entity)
                if (auto pose = track.interpolate(estimate - track.interpolation_delay_ticks,
                                                  track.max_extrapolation_ticks))
                    b.displayed_pos_m = pose->position;
        b.snapshot_tick = e.sample.tick;
        b.snapshot_pos_m = e.sample.position;
        b.snapshot_vel_m_s = e.sample.linear_velocity;
        out.push_back(b);
    }
    return out;
}

MoverLoop::MoverLoop(MoverLoopInputs inputs, Clock::time_point start) : m_in(std::move(inputs)), m_last_step_at(start) {
    // Takes the highest end over all legs, as the list need not be sorted; iterate uses it to
    // decide when a scripted run is over.
    for (const auto& leg : m_in.moves)
        m_last_leg_end = std::max(m_last_leg_end, leg.to_tick);
    if (m_in.catalogue_mode)
        m_residency.emplace(m_in.residency);
    m_player_entity = player_entity_for(m_in.session_id);
}

// Fills entries with the newest sample of each body that has both a sample and a volume. The
// estimate is only written when there are scripted moves; otherwise the caller's value stays.
void MoverLoop::bodies_stage(Clock::time_point now, std::vector<predict::BodyEntry>& entries,
                             std::vector<std::pair<std::uint64_t, quarn_replica::MotionTrack>>& newest, double& estimate) {
    std::lock_guard lock(m_in.replica->mutex);
    auto& replica = m_in.replica->replica;
    if (!m_in.moves.empty()) {
        estimate = replica.advance_server_tick(now);
        // The newest tracks serve the tick trace only.
        if (m_in.prediction->trace)
            newest = replica.latest_body_samples();
    }
    // Both lists are in body id order (the motion map's), so the cache is searched by halving;
    // the two buffers swap so no iteration allocates once they have grown.
    m_seen_revisions.clear();
    for (const auto& [id, ring] : replica.motion().body_motion()) {
        if (!ring.newest)
            continue;
        auto volume = replica.volumes().find(ring.volume_id);
        if (volume == replica.volumes().end())
            continue;
        predict::BodyEntry& entry = entries.emplace_back();
        entry.entity = id;
        entry.revision = volume->second.next_revision();
        entry.sample = *ring.newest;
        const auto cached = std::lower_bound(m_shape_revisions.begin(), m_shape_revisions.end(), id,
                                             [](const auto& p, std::uint64_t key) { return p.first < key; });
        // The volume is copied only for a body that is new or whose revision changed. With
        // revision 3 cached, a body still at 3 goes without its volume and one at 4 carries it.
        if (cached == m_shape_revisions.end() || cached->first != id || cached->second != entry.revision)
            entry.volume = volume->second;
        // Only bodies met in this pass are kept, so one that drops out and comes back gets its
        // volume again.
        m_seen_revisions.emplace_back(id, entry.revision);
    }
    // From here on the volumes count as delivered, so this pass's entries must reach sync_bodies:
    // the next pass will not carry an unchanged volume again.
    std::swap(m_shape_revisions, m_seen_revisions);
}

asio::awaitable<MoverIteration> MoverLoop::iterate(Clock::time_point now) {
    Pass pass;
    pass.now = now;
    // 1. Stop check.
    if (m_in.shutdown && m_in.shutdown->get()) {
        pass.result.ended = true;
        co_return pass.result;
    }
    // 2. Stall warning.
    warn_on_gap(now);
    // 3. Timeline pacing: the steps due and the one observed tick of this iteration.
    pace(pass);
    // 4. Terrain snapshot and the ground's grip under the last position.
    take_snapshot(pass);
    // 5. Bodies.
    m_entries.clear();
    {
        StageClock clock{m_profile.bodies_total, m_profile.bodies_max, "bodies"};
        bodies_stage(now, m_entries, pass.newest, pass.estimate);
    }
    // 6. Predictor, under the prediction lock.
    {
        StageClock clock{m_profile.predictor_total, m_profile.predictor_max, "predictor"};
        predictor_stage(pass);
    }
    // Kept from pass to pass when there is no new position. take_snapshot runs before the
    // predictor, so the grip it looks up belongs to the position of an earlier pass.
    if (pass.predicted)
        m_last_position = pass.predicted;
    // 7. Window publish.
    publish_to_window(pass);
    // 8. Send.
    send_frame(pass);
    // 9. Residency.
    if (m_residency && pass.predicted)
        co_await residency_stage(*pass.predicted);
    // 10. Scripted end.
    if (!m_in.moves.empty() && pass.first_snapshot && pass.clock_used > m_last_leg_end + kScriptedTailTicks) {
        pass.result.ended = true;
        co_return pass.result;
    }
    m_profile.record_iteration(now);
    co_return pass.result;
}

void MoverLoop::warn_on_gap(Clock::time_point now) {
    if (m_last_iteration_at && now - *m_last_iteration_at >= kMoverGapWarning)
        QUARN_LOG_WARN(kNetLogTarget, "mover loop did not run for a while (input delivery delayed)",
                       kv("gap_ms", duration_ms(now - *m_last_iteration_at)));
    // Updated whether or not a warning was given, so each gap is measured from the pass just
    // before it.
    m_last_iteration_at = now;
}

void MoverLoop::pace(Pass& pass) {
    double rate = 1.0;
    {
        std::lock_guard lock(m_in.prediction->shared->mutex);
        const auto& state = m_in.prediction->shared->state;
        // The lead is written when a snapshot is reconciled. Until the first one there is none,
        // and the timeline runs at rate 1.
        pass.target_lead = target_lead_ticks(state);
        if (state.lead)
            rate = timeline_rate(static_cast<double>(*state.lead), pass.target_lead);
    }
    pass.steps_due = m_step_pacer.advance(pass.now - m_last_step_at, rate);
    m_last_step_at = pass.now;
    // Read once, so every stage of the pass works with the same tick even if a newer snapshot
    // arrives meanwhile.
    pass.observed = m_in.counters->last_server_tick.load();
}

void MoverLoop::take_snapshot(Pass& pass) {
    {
        StageClock clock{m_profile.snapshot_total, m_profile.snapshot_max, "snapshot"};
        pass.snapshot = m_in.motion_slot->get(m_in.replica->mutex, m_in.replica->replica);
    }
    // Without a snapshot or a known position the grip keeps the default of Pass.
    if (pass.snapshot && m_last_position) {
        std::lock_guard lock(m_in.replica->mutex);
        pass.grip = m_in.replica->replica.ground_grip_under(*pass.snapshot->first, *m_last_position);
    }
}

std::uint64_t MoverLoop::wall_ms() const { return quarn_core::whole_ms(Clock::now() - m_in.prediction->created); }

// Holds the prediction lock throughout and leaves copies of the position, the published player and
// the first snapshot tick in the pass, so the later stages can run without it.
void MoverLoop::predictor_stage(Pass& pass) {
    auto& prediction = *m_in.prediction;
    std::lock_guard lock(prediction.shared->mutex);
    auto& state = prediction.shared->state;
    auto& predictor = state.predictor;
    // Taken before step_input moves the scripted clock on, so the choice of leg and the end check
    // in iterate use the same value.
    pass.clock_used = state.first_snapshot ? m_scripted_clock : 0;

    // a. The bodies into the local physics, and what is kept of them for the steps.
    state.physics.sync_bodies(m_entries, predictor.has_value(),
                              predictor ? static_cast<double>(predictor->next_tick()) : 0.0);
    // Must run before body_entries is overwritten below, as it compares the new samples with those
    // of the previous pass.
    trace_body_jumps(state);
    // The stripped entries (no volume copies) written over the last ones, keeping their room.
    state.body_entries.resize(m_entries.size());
    // run_steps syncs the physics from these entries again before each step, and the datagram
    // reader passes them to reconcile.
    for (std::size_t i = 0; i < m_entries.size(); ++i)
        state.body_entries[i] = predict::BodyEntry{m_entries[i].entity, std::nullopt, m_entries[i].revision,
                                                   m_entries[i].sample};
    // b. The terrain around the player, rebuilt when it changed or the player nears its edge.
    const bool rebuilt_again = refresh_terrain(pass, state);
    // c. The input frame and the predicted steps, where the player's ground is there to step on.
    if (predictor) {
        // A change of ground under a running prediction resets the predictor. The very first
        // terrain build does not count, because refresh_terrain returns false for it.
        if (!m_in.client_authoritative && rebuilt_again)
            predictor->reset();
        // Forgetting the observed tick stops the scripted clock while the ground is missing: ticks
        // that pass in the meantime are not added once stepping resumes.
        if (!can_step(state))
            m_previous_observed_tick.reset();
        else
            pass.frame = step_input(pass, state);
        pass.predicted = predictor->state().position;
        if (m_in.interactive)
            pass.publish = published_player(*predictor, state.physics, pass.observed, m_rate);
    }
    pass.first_snapshot = state.first_snapshot;
}

void MoverLoop::trace_body_jumps(const predict::PredictionState& state) {
    auto& trace = m_in.prediction->trace;
    if (!trace)
        return;
    for (const auto& e : m_entries) {
        if (trace->body_jumps.size() >= kMaxTraceRecords)
            break;
        auto prev = std::find_if(state.body_entries.begin(), state.body_entries.end(),
                                 [&](const predict::BodyEntry& p) { return p.entity == e.entity; });
        // A body with no earlier entry has nothing to compare with, and an equal tick means no new
        // sample has arrived.
        if (prev == state.body_entries.end() || prev->sample.tick == e.sample.tick)
            continue;
        // The jump is the distance between where the old sample would have carried the body by the
        // new sample's tick and where the new sample puts it.
        const quarn_replica::Pose guess = extrapolated(prev->sample, static_cast<double>(e.sample.tick));
        const auto& v = e.sample.linear_velocity;
        trace->body_jumps.push_back({wall_ms(), e.entity, e.sample.tick, distance(guess.position, e.sample.position),
                                     std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2])});
    }
}

// Returns true only when terrain that had been built before was built again. Without a snapshot
// nothing is rebuilt, and the reasons to rebuild are looked at afresh in the next pass.
bool MoverLoop::refresh_terrain(const Pass& pass, predict::PredictionState& state) {
    auto& prediction = *m_in.prediction;
    auto& physics = state.physics;
    bool rebuild_due = false;
    if (state.predictor) {
        // The centre is moved to the player before the rebuild below, so the new window is built
        // around the current position.
        physics.set_centre(state.predictor->state().position);
        rebuild_due = physics.terrain_pending() ||
                      near_window_edge(physics.window_box(), player_cell(state.predictor->state().position));
    }
    bool rebuilt_again = false;
    if (pass.snapshot) {
        if (rebuild_due || !prediction.terrain_stamp || *prediction.terrain_stamp != pass.snapshot->second) {
            // Read before the stamp is stored below, which is what makes the first build return
            // false.
            rebuilt_again = prediction.terrain_stamp.has_value();
            physics.rebuild_terrain(*pass.snapshot->first);
            if (m_in.client_authoritative)
                state.terrain = *pass.snapshot->first;
        }
        prediction.terrain_stamp = pass.snapshot->second;
    }
    return rebuilt_again;
}

// Needs a predictor in the state; the caller has checked for one. The player's own brick must be
// loaded and a terrain body must exist.
bool MoverLoop::can_step(const predict::PredictionState& state) const {
    const auto& predictor = *state.predictor;
    const auto brick = player_cell(predictor.state().position).split().brick;
    bool can = state.physics.bricks().contains(brick) && state.physics.terrain_body().has_value();
    // With streamed regions the ground must also cover the player's reach over 1/15 s, which is
    // four steps of kStepDt.
    if (can && m_in.catalogue_mode && m_in.stream_regions)
        can = state.physics.covers_reach(predictor.state(), state.capsule, 1.0f / 15.0f);
    return can;
}

// Makes one frame per pass even when no step is due, so each frame has its own sequence number
// while several may carry the same tick.
qp::InputFrame MoverLoop::step_input(Pass& pass, predict::PredictionState& state) {
    auto& prediction = *m_in.prediction;
    auto& predictor = *state.predictor;
    auto& trace = prediction.trace;
    const ScriptedInput input =
        m_in.interactive ? window_input(m_in.interactive->input()) : scripted_input(m_in.moves, pass.clock_used);
    const std::uint64_t input_seq = ++state.sent_input;
    qp::InputFrame f;
    f.session_id = m_in.session_id;
    f.entity = m_player_entity;
    f.seq = input_seq;
    // Read before run_steps moves the predictor on, so it names the first tick this input applies
    // to. If three steps then run from tick 200, this frame says 200 and the next one 203, unless
    // a correction falls between them.
    f.tick = predictor.next_tick();
    f.movement = input.movement;
    f.view_dir = input.view_dir;
    f.buttons = input.buttons;
    prediction.last_movement = input.movement;
    if (trace && (!m_last_logged_movement || *m_last_logged_movement != input.movement) &&
        trace->input_changes.size() < kMaxTraceRecords) {
        trace->input_changes.push_back({wall_ms(), input_seq, input.movement, pass.observed, predictor.state().position});
        m_last_logged_movement = input.movement;
    }
    if (!m_in.client_authoritative && pass.snapshot)
        run_steps(pass, state, input, input_seq);
    advance_scripted_clock(pass.observed);
    // Copied before this input is pushed, so the list holds earlier inputs only, newest first. A
    // frame lost on the way is thus repeated by those that follow.
    f.recent.assign(prediction.recent.begin(), prediction.recent.end());
    prediction.recent.push_front({input_seq, f.tick, f.movement, f.view_dir, f.buttons});
    while (prediction.recent.size() > qp::InputFrame::kMaxRecent)
        prediction.recent.pop_back();
    return f;
}

void MoverLoop::run_steps(Pass& pass, predict::PredictionState& state, const ScriptedInput& input,
                          std::uint64_t input_seq) {
    auto& prediction = *m_in.prediction;
    auto& predictor = *state.predictor;
    auto& physics = state.physics;
    auto& trace = prediction.trace;
    predictor.set_speed_factor(pass.grip);
    // As many steps as keep the lead over the observed tick within the target plus 12.
    const std::uint64_t observed = pass.observed;
    // One past the observed tick, held at the maximum so that it cannot wrap to 0.
    const std::uint64_t wanted = observed == std::numeric_limits<std::uint64_t>::max() ? observed : observed + 1;
    const std::uint64_t lead = std::min<std::uint64_t>(predictor.next_tick() > wanted ? predictor.next_tick() - wanted : 0,
                                                       std::numeric_limits<std::uint32_t>::max());
    // With observed tick 100, next tick 110 and target lead 4.2, the lead is 110 - 101 = 9 and the
    // cap 5 + 12 = 17, so 8 steps are allowed; if 3 are due, 3 run. At next tick 119 the lead is
    // 18 and none run.
    const std::uint64_t cap = static_cast<std::uint64_t>(std::ceil(pass.target_lead)) + 12;
    const std::uint64_t allowed = lead > cap ? 0 : cap - lead;
    const auto player_input = quarn_core::PlayerInput::create(input.movement, input.view_dir, button_bytes(input.buttons));
    const auto steps = static_cast<std::uint32_t>(std::min<std::uint64_t>(allowed, pass.steps_due));
    for (std::uint32_t i = 0; i < steps; ++i) {
        // The bodies are synced again for each step, so that they match the tick about to be
        // simulated.
        physics.sync_bodies(state.body_entries, true, static_cast<double>(predictor.next_tick()));
        // Saved first because the step advances next_tick, and the trace record needs the tick
        // that was simulated.
        const std::uint64_t stepped_tick = predictor.next_tick();
        const auto next = predictor.step(physics, *pass.snapshot->first, player_input, input_seq, kStepDt);
        if (trace && trace->ticks.size() < kMaxTickRecords) {
            TickTraceRecord t;
            t.wall_ms = wall_ms();
            t.tick = stepped_tick;
            t.predicted_pos_m = next.position;
            t.predicted_vel_m_s = next.velocity;
            t.grounded = next.grounded != 0;
            t.movement = prediction.last_movement;
            t.bodies = extrapolated_body_poses(state.body_entries, stepped_tick, pass.newest, pass.estimate);
            trace->ticks.push_back(std::move(t));
        }
    }
    pass.result.steps = steps;
    // Steps that were due but held back by the cap are not handed back to the pacer here; the rate
    // is given both numbers.
    m_rate.count(pass.steps_due, steps, m_step_pacer.surplus_dropped, pass.now);
}

// Advances by the observed ticks gained and never runs backwards. From 100 to 103 it adds 3; if
// 101 is seen next it adds nothing, and a following 104 adds 3 again. The first call after a reset
// only remembers the tick, and the sum saturates at the maximum.
void MoverLoop::advance_scripted_clock(std::uint64_t observed) {
    if (m_previous_observed_tick) {
        const std::uint64_t gained = observed > *m_previous_observed_tick ? observed - *m_previous_observed_tick : 0;
        m_scripted_clock = m_scripted_clock > std::numeric_limits<std::uint64_t>::max() - gained
                               ? std::numeric_limits<std::uint64_t>::max()
                               : m_scripted_clock + gained;
    }
    m_previous_observed_tick = observed;
}

void MoverLoop::publish_to_window(Pass& pass) {
    if (!pass.publish)
        return;
    // With client authority the prediction thread owns the state and its time once it has been
    // published.
    auto& publish = *pass.publish;
    publish.published_at = pass.now;
    m_in.interactive->update_pose([&](PredictedPlayer& player) {
        if (m_in.client_authoritative && player.published_at) {
            publish.state = player.state;
            publish.rate = player.rate;
            publish.published_at = player.published_at;
        }
        // In both modes the correction figures and the terrain window flags come from this pass;
        // only state, rate and time can be kept from the player already there.
        player = publish;
    });
}

void MoverLoop::send_frame(Pass& pass) {
    if (!pass.frame)
        return;
    // Any failure drops the frame.
    const auto& conn = m_in.link->connection();
    if (conn) {
        // A connection that reports no datagram size gives a limit of 0. Otherwise the smaller of
        // the transport's and the connection's own limit applies.
        const std::uint64_t transport_max = conn->quic().max_datagram_size().value_or(0);
        const std::uint64_t max = std::min<std::uint64_t>(transport_max, conn->datagram_limit());
        if (predict::build_input_datagram(*pass.frame, max, m_datagram) && conn->send_datagram(m_datagram))
            pass.result.frame_sent = true;
    }
    // The frame is reported whether or not it went out; frame_sent tells the two cases apart.
    pass.result.frame = std::move(pass.frame);
}

asio::awaitable<void> MoverLoop::residency_stage(std::array<double, 3> at) {
    // Collected under the replica mutex and sent after it is released: a coroutine may resume on
    // another thread, and a std::mutex must be unlocked by the thread that locked it.
    std::vector<quarn_replica::RepairItem> requests;
    {
        StageClock clock{m_profile.residency_total, m_profile.residency_max, "residency"};
        std::lock_guard lock(m_in.replica->mutex);
        requests = residency_pass(*m_residency, m_in.replica->replica, at);
        auto& c = *m_in.counters;
        // These are running totals kept by the residency object, so they are stored and not added.
        c.client_residency_evictions.store(m_residency->evictions);
        c.client_residency_reloads_requested.store(m_residency->reloads_requested);
        c.client_residency_reloads_completed.store(m_residency->reloads_completed);
        c.client_residency_budget_miss_steps.store(m_residency->budget_miss_steps);
        c.client_residency_admission_deferred_total.store(m_residency->admission_deferred_total);
    }
    for (auto& r : requests)
        (void)co_await m_in.link->send_control_record(quarn_protocol::ControlRecord{std::move(r)});
}

asio::awaitable<void> run_mover_loop(MoverLoopInputs inputs) {
    MoverLoop loop(std::move(inputs), Clock::now());
    for (;;) {
        auto it = co_await loop.iterate(Clock::now());
        if (it.ended)
            co_return;
        // The sleep follows the work, so a pass takes its own time plus kMoverSleep. The pacer is
        // fed the time that really elapsed, so the steps due do not depend on an exact period.
        asio::steady_timer timer(co_await asio::this_coro::executor, kMoverSleep);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

} // namespace quarn_client::net
