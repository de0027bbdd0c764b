/*
 * Runs a scripted game server for tests around one ServerWorld. An accept thread turns each new
 * peer into a session with two threads: one reads control records, answers them and sends the
 * tick's motion, the other collects input datagrams. Actions, repairs and baseline requests meet
 * at the shared world under its mutex, and answers are sent while it is held, so clients see
 * changes in one order. The world mutex is taken before a session's send or observer mutex, and
 * code that nests them the other way round risks a deadlock. Tests watch through session handles,
 * which return copies or wait on a condition variable.
 */
#include <quarn_worldserver/world_server.hpp>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>

#include <quarn_core/blake3.hpp>
#include <quarn_net/connection.hpp>
#include <quarn_physics/occupancy_grid.hpp>
#include <quarn_physics/terrain_window.hpp>
#include <quarn_physics/movement_step.hpp>
#include <quarn_physics/physics_region.hpp>
#include <quarn_protocol/baseline.hpp>
#include <quarn_protocol/wire.hpp>
#include <quarn_server/world_transfers.hpp>

namespace quarn_worldserver {

namespace {

namespace qp = quarn_protocol;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Length of a tick in nanoseconds, about 60 to the second: 60 ticks take 1'000'000'080 ns.
constexpr std::int64_t kTickNs = 16'666'668;
// Set in each player id above the 32 bits taken from the session id, so the two parts cannot
// overlap.
constexpr std::uint64_t kPlayerBit = std::uint64_t{1} << 48;
// Repair requests are answered together once this many are waiting, or sooner when no envelope
// comes in.
constexpr std::size_t kRepairBatch = 64;
// Each movement step covers this fixed time, however late the tick is handled.
constexpr float kStepDt = 1.0f / 60.0f;
// The client's player capsule and collision settings: its predictor must reach the same poses.
constexpr quarn_physics::CharacterCapsule kPlayerCapsule{0.6f, 0.3f, 80.0f};
// Metres per cell. The factor 4.0 used on the spawn point below is its inverse.
constexpr float kTerrainCellSize = 0.25f;
// A server that fell behind steps a few ticks at once rather than replaying a long stall.
constexpr std::uint64_t kMaxStepsPerPass = 8;
// How long a closed session waits for its stream reader to hand on the frames read before the close.
constexpr auto kReaderDrainWait = 1s;
// The datagram reader's wait; the connection's close ends it sooner.
constexpr auto kDatagramWait = std::chrono::hours(1);
// Input frames kept for the observers: about 18 minutes at 60 per second.
constexpr std::size_t kSeenInputCap = 65536;
// The longest the session loop waits for an envelope before it looks at its timers again.
constexpr auto kEnvelopePoll = 2ms;

// The next envelope, waiting no later than `deadline`. The peer waits in whole milliseconds, so
// the last fraction of one before the deadline is slept: a tick's records go out as it begins,
// not up to a poll later.
std::optional<quarn_net::ControlEnvelope> next_envelope_by(quarn_server::ServerPeer& peer,
                                                           Clock::time_point deadline) {
    const auto left = deadline - Clock::now();
    const auto whole = std::chrono::duration_cast<std::chrono::milliseconds>(left);
    // With 5.4 ms left the whole part is 5, and the call waits 2 ms, the poll limit. With 0.4 ms
    // left it is 0, so the rest is slept and the queue is then looked at without waiting.
    if (whole > 0ms)
        return peer.next_envelope(std::min<std::chrono::milliseconds>(whole, kEnvelopePoll));
    if (left > Clock::duration::zero())
        std::this_thread::sleep_for(left);
    return peer.next_envelope(0ms);
}

quarn_physics::PhysicsRegionSettings player_region_settings() {
    quarn_physics::PhysicsRegionSettings s;
    s.solver_iterations = 4;
    s.solver_substeps = 1;
    s.gravity = {0.0f, -9.81f, 0.0f};
    s.dt = kStepDt;
    s.disable_ccd = true;
    return s;
}

// Splits the mask with the lowest byte first: 0x00000102 becomes 2, 1, 0, 0.
std::array<std::uint8_t, 4> button_bytes(std::uint32_t buttons) {
    return {static_cast<std::uint8_t>(buttons), static_cast<std::uint8_t>(buttons >> 8),
            static_cast<std::uint8_t>(buttons >> 16), static_cast<std::uint8_t>(buttons >> 24)};
}

/// One player's body on the server: the movement model against the server's terrain, as a
/// whole-terrain collider like the client's predictor builds for a small world, or a window of
/// it when the terrain is too large for one.
struct PlayerBody {
    quarn_physics::PhysicsRegion region = quarn_physics::PhysicsRegion::create(player_region_settings());
    quarn_physics::TerrainWindow window;
    // Made at the first rebuild that finds a whole-terrain grid, then kept and given new
    // colliders.
    std::optional<quarn_physics::BodyId> terrain_body;
    bool whole_terrain = false;
    // The key of the terrain the collider was built for. It is empty at first, so the first step
    // builds one.
    std::optional<std::uint64_t> terrain_key;
    quarn_physics::CharacterState state;

    // Chooses between one collider for the whole terrain and the moving window. It must leave just
    // one of them in force, or the player would meet the terrain twice.
    void rebuild(const Volume& terrain) {
        auto grid = quarn_physics::OccupancyGrid::extract_solid_bounds(terrain);
        // Needs both a successful extraction and a grid inside the result; otherwise the window
        // takes over.
        whole_terrain = grid && *grid;
        if (whole_terrain) {
            if (terrain_body) {
                region.replace_body_collider(*terrain_body, **grid, quarn_physics::kColliderVoxel);
            } else {
                quarn_physics::RegionBodyDesc desc;
                desc.grid = std::move(**grid);
                desc.cell_size = kTerrainCellSize;
                desc.density = 1.0f;
                desc.body_type = quarn_physics::kBodyFixed;
                desc.collider_mode = quarn_physics::kColliderVoxel;
                terrain_body = region.add_body(std::move(desc));
            }
            window.clear(region);
        } else if (terrain_body) {
            // Only the collider goes. The body stays, so a later rebuild can attach a new grid to
            // it.
            region.detach_body_collider(*terrain_body);
        }
        region.flush_collider_changes();
    }

    void step(const Volume& terrain, std::uint64_t key, const quarn_core::PlayerInput& input) {
        // The caller passes the count of committed transactions as the key, so a rebuild happens
        // after a change of the world and not on each tick.
        if (terrain_key != key) {
            rebuild(terrain);
            terrain_key = key;
        }
        // The movement step calls this for its moves. In window mode the window is first brought
        // to the feet's position, so that the terrain there is present when the character moves.
        auto sweep = [&](const std::array<double, 3>& feet, const std::array<float, 3>& desired) {
            // Without either collider (no terrain near the feet) the character meets nothing.
            if (!whole_terrain)
                (void)window.update(region, terrain, kTerrainCellSize, feet, key);
            return region.move_character(kPlayerCapsule, feet, desired, kStepDt);
        };
        state = quarn_physics::player_movement_step(state, input, kStepDt, quarn_physics::WaterSample{}, std::nullopt,
                                                    1.0f, sweep, quarn_physics::kPredictionRules);
    }
};

// Puts the feet on top of the highest solid cell in the column x = 2, z = 2. A top cell at row 10
// gives a height of 11 * 0.25 = 2.75 m, and 2.5 * 0.25 is the middle of the cell. A column with no
// solid cell counts from the support row.
std::array<double, 3> default_spawn(const ServerWorld& world) {
    const Volume& terrain = world.volumes().at(ServerWorld::kTerrainVolume);
    std::int64_t top = world.support_row();
    for (const auto& coord : terrain.brick_coords()) {
        // The column lies in the bricks at x 0 and z 0; their height may be anything.
        if (coord.x != 0 || coord.z != 0)
            continue;
        for (std::int64_t y = 0; y < 32; ++y) {
            const auto sample = terrain.sample({2, coord.y * 32 + y, 2});
            if (sample && sample->is_solid())
                top = std::max(top, coord.y * 32 + y);
        }
    }
    return {2.5 * 0.25, static_cast<double>(top + 1) * 0.25, 2.5 * 0.25};
}

// The radius is not sent as a number: the digest is compared with those for radius 0 to 16 until
// one matches. Without a match the request is not a regional one, and deferred keeps its value.
std::optional<std::int64_t> regional_radius(const qp::Digest32& capability, bool& deferred) {
    for (std::int64_t r = 0; r <= 16; ++r) {
        if (capability == qp::regional_capability(r)) {
            deferred = false;
            return r;
        }
        if (capability == qp::regional_deferred_capability(r)) {
            deferred = true;
            return r;
        }
    }
    return std::nullopt;
}

} // namespace

// State shared by the accept thread, the session threads and the public calls. The world mutex
// guards the world, the answer and transaction counts and the next transfer id; the sessions mutex
// guards the two session lists.
struct WorldServer::Shared {
    // Filled in before the first thread starts and only read after that, so it needs no lock.
    WorldServerOptions options;
    /// When `start_tick` begins; the latest time point while the clock waits for the first join.
    std::atomic<Clock::time_point> start{Clock::now()};
    mutable std::mutex world_mutex;
    ServerWorld world;
    // Counts actions over all sessions, since the script holds one list of answers for the whole
    // server.
    std::size_t answers_used = 0;
    // Counts commits, and also tells the player bodies when their terrain collider is out of date.
    std::uint64_t transactions = 0;
    // Starts at 1, because an acknowledgement with transfer id 0 is read as a request for a
    // baseline.
    std::uint64_t next_transfer = 1;
    std::array<double, 3> spawn{};
    std::atomic<bool> stopping{false};
    /// Set by answer_held_actions_now: the answer delay counts as passed from then on.
    std::atomic<bool> answer_held_now{false};

    std::mutex sessions_mutex;
    std::condition_variable sessions_cv;
    // Sessions stay listed after they end, so a caller that wants running ones checks is_ended.
    std::vector<std::shared_ptr<WorldSession::State>> sessions;
    // Sessions that next_session has not handed out yet, in the order they joined.
    std::deque<std::shared_ptr<WorldSession::State>> fresh;

    explicit Shared(ServerWorld w) : world(std::move(w)) {}

    std::uint64_t tick() const {
        const auto now = Clock::now();
        const auto begun = start.load();
        // Also covers the wait for the first join, when the start lies at the latest time point.
        if (now < begun)
            return options.script.start_tick;
        // Whole ticks since the start: with a start tick of 100, 50 ms later is 2.99 ticks, so the
        // tick is 102.
        const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - begun).count();
        return options.script.start_tick + static_cast<std::uint64_t>(elapsed / kTickNs);
    }
    /// When `tick` begins.
    Clock::time_point tick_begins(std::uint64_t tick) const {
        const auto begun = start.load();
        // Adding to the latest time point would overflow, so it is passed on as it is.
        if (begun == Clock::time_point::max())
            return begun;
        // The counterpart of tick(): with a start tick of 100, tick 102 begins 33'333'336 ns after
        // the start.
        return begun + std::chrono::nanoseconds(static_cast<std::int64_t>(tick - options.script.start_tick) * kTickNs);
    }
    // Returns a copy, so callers can send or wait while going through it without holding the
    // sessions mutex. The shared pointers keep the entries alive meanwhile.
    std::vector<std::shared_ptr<WorldSession::State>> live_sessions() {
        std::lock_guard lock(sessions_mutex);
        return sessions;
    }
};

// One client's connection with what was seen of it. The observer mutex guards the lists from
// actions to the ended flag; the send mutex guards the sending of records; the tick and repair
// bookkeeping belongs to the control thread.
struct WorldSession::State {
    // Released by the server's destructor under the send mutex, so senders check it after taking
    // that lock.
    std::shared_ptr<quarn_server::ServerPeer> peer;
    // A plain pointer, used only on the session's own threads, which the server joins before it
    // lets go of the shared state.
    WorldServer::Shared* shared = nullptr;
    std::uint64_t session_id = 0;
    std::uint64_t player = 0;

    mutable std::mutex mutex;
    mutable std::condition_variable cv;
    std::vector<SeenAction> actions;
    std::vector<qp::RepairRequest> repairs;
    std::vector<qp::BaselineAck> acks;
    std::vector<qp::AdminRequest> admin_requests;
    std::vector<qp::BaselineBegin> baselines;
    std::vector<SeenInput> seen_inputs;
    std::optional<std::string> client_goodbye;
    bool ended = false;

    // Counts input frames without a limit, unlike the list of seen inputs.
    std::atomic<std::uint64_t> inputs{0};
    // The highest input sequence number received, returned to the client with each motion
    // snapshot.
    std::atomic<std::uint64_t> newest_input{0};
    // Set by the first goodbye; it ends the control loop and turns later goodbyes into no-ops.
    std::atomic<bool> closing{false};
    // One sender at a time keeps the records' sequence numbers in the order they go out.
    std::mutex send_mutex;
    std::uint64_t heartbeat_seq = 0;
    std::uint64_t snapshot_seq = 0;
    std::uint64_t datagram_seq = 0;
    std::vector<qp::RepairRequest> pending_repairs;
    // Actions held back by the script's answer delay, oldest first, with their arrival.
    std::deque<std::pair<Clock::time_point, qp::ActionRequest>> held_actions;
    // The newest input the client sent; the player stands at the spawn point until the first.
    std::mutex input_mutex;
    std::optional<quarn_core::PlayerInput> input;
    // Stepped and read by the control thread only.
    std::optional<PlayerBody> body;
    std::thread control;
    std::thread datagrams;

    // Does nothing once the peer is released, and a failed send is not reported.
    void send(qp::ControlRecord record) {
        std::lock_guard lock(send_mutex);
        if (peer)
            (void)peer->send_record(std::move(record));
    }
    // Applies the change under the observer mutex and wakes the waiters after unlocking, so they
    // can take the lock at once.
    void notify(auto&& change) {
        {
            std::lock_guard lock(mutex);
            change();
        }
        cv.notify_all();
    }
    bool is_ended() const {
        std::lock_guard lock(mutex);
        return ended;
    }

    void goodbye(const std::string& reason) {
        // The exchange lets just one caller through, even when a test and the script say goodbye
        // at the same time.
        if (!peer || closing.exchange(true))
            return;
        {
            std::lock_guard lock(send_mutex);
            peer->goodbye(reason);
        }
        // The peer closes once the client has read the goodbye and closed, or after its grace.
        (void)peer->wait_closed(1s);
    }

    void send_motion(std::uint64_t tick) {
        const auto max = peer->max_datagram_size();
        // Without a datagram size limit to go by, the tick's motion is skipped and no sequence
        // numbers are used.
        if (!max)
            return;
        std::vector<qp::MotionSnapshot> snapshots;
        if (shared->options.script.player_motion) {
            qp::MotionSnapshot m;
            m.entity = player;
            // Until the first input there is no simulated body, and the player is reported
            // standing at the spawn point.
            if (body) {
                m.pose.translation = body->state.position;
                m.linear_velocity = body->state.velocity;
                m.grounded = body->state.grounded != 0;
                m.endurance = body->state.endurance;
                m.exhausted = body->state.exhausted != 0;
            } else {
                m.pose.translation = shared->spawn;
                m.grounded = true;
                m.endurance = 1.0f;
            }
            snapshots.push_back(m);
        }
        if (shared->options.script.body_motion) {
            std::lock_guard lock(shared->world_mutex);
            // The loop variable hides the player's own body member inside this loop.
            for (const ServerBody& body : shared->world.bodies()) {
                qp::MotionSnapshot m;
                m.entity = body.id;
                m.revision = shared->world.latest_revision(body.volume);
                m.grounded = true;
                snapshots.push_back(m);
            }
        }
        for (qp::MotionSnapshot& m : snapshots) {
            m.server_tick = tick;
            // Stamps and datagram numbers advance before the size check, so a snapshot that turns
            // out too large leaves a gap in them.
            m.stamp = ++snapshot_seq;
            m.acked = newest_input.load();
            m.pose.rotation = {0, 0, 0, 32767};
            auto record = qp::encode_record(m, 1100);
            if (!record)
                continue;
            std::vector<std::uint8_t> datagram(8);
            const std::uint64_t seq = ++datagram_seq;
            // The datagram starts with its number in 8 bytes, lowest first: 258 is written as 2, 1
            // and six zeros.
            for (int i = 0; i < 8; ++i)
                datagram[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(seq >> (8 * i));
            datagram.insert(datagram.end(), record->begin(), record->end());
            if (datagram.size() <= *max)
                (void)peer->send_datagram(datagram);
        }
    }

    // The held actions whose delay has passed, in arrival order.
    void answer_held_actions() {
        const auto now = Clock::now();
        const bool all = shared->answer_held_now.load();
        // The oldest action is in front, so the loop can stop at the first one whose delay has not
        // passed.
        while (!held_actions.empty() &&
               (all || now - held_actions.front().first >= shared->options.script.answer_delay)) {
            // Copied out of the queue, because a reference would dangle after the pop.
            const auto [arrived, request] = held_actions.front();
            held_actions.pop_front();
            on_action(request, arrived);
        }
    }

    // Stamped on arrival: taken after the answer, a preempted thread would shorten the resend gaps seen.
    void on_action(const qp::ActionRequest& request, Clock::time_point arrived) {
        const WorldScript& script = shared->options.script;
        std::string answer;
        qp::ActionStatus status;
        status.request_id = request.request_id;
        {
            std::lock_guard lock(shared->world_mutex);
            // Answers are used in order, and after the last one each action is a real cut. With
            // Throttled and Reject in the script, the third action on the server is the first to
            // reach the world.
            const WorldScript::Answer scripted = shared->answers_used < script.answers.size()
                                                     ? script.answers[shared->answers_used]
                                                     : WorldScript::Answer::Commit;
            ++shared->answers_used;
            switch (scripted) {
            case WorldScript::Answer::Throttled: answer = script.throttled_reason; break;
            case WorldScript::Answer::Overloaded: answer = script.overloaded_reason; break;
            case WorldScript::Answer::Reject: answer = script.reject_reason; break;
            case WorldScript::Answer::Commit: {
                auto transaction = shared->world.cut(request, shared->tick());
                if (!transaction) {
                    // A refusal by the world goes back as text. The transaction count stays, so
                    // player colliders are not rebuilt.
                    answer = "rejected: " + transaction.error().message();
                    break;
                }
                ++shared->transactions;
                const std::uint64_t id = transaction->id;
                // Every client hears of the change, under the world lock so all see one order; the
                // sender always does, before its status.
                send(qp::ControlRecord{*transaction});
                for (const auto& session : shared->live_sessions())
                    if (session.get() != this && !session->is_ended())
                        session->send(qp::ControlRecord{*transaction});
                status.outcome.value = qp::ActionOutcome::Committed{id};
                answer = "committed";
                break;
            }
            }
            // Any text other than "committed" is the reason for a rejection, whether it comes from
            // the script or from the cut.
            if (answer != "committed")
                status.outcome.value = qp::ActionOutcome::Rejected{answer};
            send(qp::ControlRecord{status});
        }
        // Recorded after the status has been sent and the world lock released, so a test woken by
        // wait_actions knows that the answer is already on its way.
        notify([&] { actions.push_back({arrived, request, answer}); });
    }

    // One movement step per server tick with the newest input, as the client's predictor steps
    // once per tick of its own.
    void step_player(std::uint64_t ticks) {
        // Does nothing without scripted motion or before the first input, so the body stays
        // unbuilt and the spawn pose keeps being sent.
        if (!shared->options.script.player_motion || ticks == 0)
            return;
        std::optional<quarn_core::PlayerInput> newest;
        {
            // The input is copied under its own short lock, so the datagram thread does not wait
            // while the player is stepped.
            std::lock_guard lock(input_mutex);
            newest = input;
        }
        if (!newest)
            return;
        // Built on the control thread at the first input, standing on the ground at the spawn
        // point.
        if (!body) {
            body.emplace();
            body->state.position = shared->spawn;
            body->state.grounded = 1;
        }
        // Held over all the steps, so no cut can change the terrain between the collider's key and
        // its use.
        std::lock_guard lock(shared->world_mutex);
        const Volume& terrain = shared->world.volumes().at(ServerWorld::kTerrainVolume);
        // After a gap of 20 ticks only 8 steps are made, and the other 12 are dropped.
        for (std::uint64_t i = 0; i < std::min(ticks, kMaxStepsPerPass); ++i)
            body->step(terrain, shared->transactions, *newest);
    }

    void send_transfer(const WorldTransfer& transfer, const qp::BaselineBegin& begin) {
        // Noted before it is sent, so a test that sees the acknowledgement also finds the transfer
        // in the list.
        notify([&] { baselines.push_back(begin); });
        std::lock_guard lock(send_mutex);
        if (peer)
            (void)quarn_server::send_transfer(*peer, transfer, begin);
    }

    // Chooses the form of the baseline: a region around the spawn point if the capability names a
    // radius, the older full form for version 1, or else a streamed full world.
    void on_baseline_request(const qp::Digest32& capability) {
        const WorldScript& script = shared->options.script;
        if (script.baseline_goodbye) {
            goodbye(*script.baseline_goodbye);
            return;
        }
        if (script.withhold_baseline)
            return;
        // The world lock is held from the snapshot to the end record, so no transaction falls
        // between the baseline and the records that follow it.
        std::lock_guard lock(shared->world_mutex);
        const std::uint64_t tick = shared->tick();
        const std::uint64_t id = shared->next_transfer++;
        bool deferred = false;
        if (const auto radius = regional_radius(capability, deferred)) {
            const Volume& terrain = shared->world.volumes().at(ServerWorld::kTerrainVolume);
            const auto coords = terrain.brick_coords();
            // The region spans the full height of the terrain's bricks; without bricks both ends
            // stay 0.
            std::int64_t low = 0, high = 0;
            if (!coords.empty()) {
                low = coords.front().y;
                high = coords.front().y;
                for (const auto& c : coords) {
                    low = std::min(low, c.y);
                    high = std::max(high, c.y);
                }
            }
            // Goes from metres to cells to a brick: 0.625 m * 4 is 2.5, which is cut to cell 2 and
            // lies in brick 0.
            const auto centre = quarn_voxel::GlobalCell{static_cast<std::int64_t>(shared->spawn[0] * 4.0), 0,
                                                        static_cast<std::int64_t>(shared->spawn[2] * 4.0)}
                                    .split()
                                    .brick;
            qp::BaselineRegion region;
            region.volume_id = ServerWorld::kTerrainVolume.value;
            // With the centre in brick 0 and a radius of 2, x and z run from -2 to 2.
            region.min = {centre.x - *radius, low, centre.z - *radius};
            region.max = {centre.x + *radius, high, centre.z + *radius};
            const WorldTransfer transfer = streamed_transfer(shared->world, region, script.transfer_shape);
            send_transfer(transfer, transfer_begin(transfer, id, tick, id, 4, {region}));
            return;
        }
        if (script.streamed_world_version == 1) {
            const WorldTransfer transfer = legacy_transfer(shared->world.baseline(tick), script.transfer_shape);
            send_transfer(transfer, transfer_begin(transfer, id, tick, id, 1));
            return;
        }
        const WorldTransfer transfer = streamed_transfer(shared->world, std::nullopt, script.transfer_shape);
        send_transfer(transfer, transfer_begin(transfer, id, tick, id, script.streamed_world_version));
    }

    void answer_repairs() {
        if (pending_repairs.empty())
            return;
        // The list is emptied even when the script leaves repairs unanswered, so such requests are
        // dropped and do not pile up.
        std::vector<qp::RepairRequest> batch = std::move(pending_repairs);
        // A vector that was moved from has no promised contents, so it is cleared before it is
        // used again.
        pending_repairs.clear();
        if (!shared->options.script.answer_repairs)
            return;
        // Held until the patch is sent, so no transaction falls between reading the bricks and
        // sending them.
        std::lock_guard lock(shared->world_mutex);
        const std::uint64_t tick = shared->tick();
        auto patch = shared->world.repair_patch(batch, tick);
        // When none of the requested bricks exist, nothing is sent and no transfer id is used.
        if (!patch)
            return;
        const std::uint64_t id = shared->next_transfer++;
        const WorldTransfer transfer = legacy_transfer(*patch, shared->options.script.transfer_shape);
        send_transfer(transfer, transfer_begin(transfer, id, tick, id, 1));
    }

    // Sorts an incoming record to its handler on the control thread. Kinds not listed here are
    // ignored.
    void on_record(const qp::ControlRecord& record) {
        if (const auto* action = std::get_if<qp::ActionRequest>(&record)) {
            // With an answer delay the action waits in the queue with its arrival time, and the
            // control loop answers it later.
            if (shared->options.script.answer_delay > std::chrono::milliseconds(0))
                held_actions.emplace_back(Clock::now(), *action);
            else
                on_action(*action, Clock::now());
        } else if (const auto* repair = std::get_if<qp::RepairRequest>(&record)) {
            pending_repairs.push_back(*repair);
            notify([&] { repairs.push_back(*repair); });
            // A full batch is answered right away; a smaller one waits until the loop finds no
            // envelope.
            if (pending_repairs.size() >= kRepairBatch)
                answer_repairs();
        } else if (const auto* admin = std::get_if<qp::AdminRequest>(&record)) {
            notify([&] { admin_requests.push_back(*admin); });
        } else if (const auto* ack = std::get_if<qp::BaselineAck>(&record)) {
            notify([&] { acks.push_back(*ack); });
            // Transfer id 0 marks a request for a baseline, and the hash field then carries the
            // client's capability.
            if (ack->transfer_id == 0)
                on_baseline_request(ack->baseline_hash);
        }
    }

    // The session's main loop: incoming envelopes come first, and repairs, heartbeat, tick and
    // close checks follow when none is waiting. It ends on server stop, a goodbye, a finished
    // control stream or a closed connection, then reads what is left in the queue.
    void run_control() {
        const WorldScript& script = shared->options.script;
        // Due at once, so the first heartbeat does not wait a full interval.
        auto next_beat = Clock::now();
        auto next_close_check = Clock::now() + 100ms;
        std::optional<std::uint64_t> last_tick;
        while (!shared->stopping.load() && !closing.load()) {
            answer_held_actions();
            // Woken by the next tick as well: its motion is due the moment it begins.
            const auto next_tick = last_tick ? shared->tick_begins(*last_tick + 1) : Clock::now();
            if (auto envelope = next_envelope_by(*peer, std::min(next_tick, Clock::now() + kEnvelopePoll))) {
                if (const auto* inner = std::get_if<quarn_net::ControlEnvelope::InnerRecord>(&envelope->value))
                    on_record(inner->record);
                else if (const auto* bye = std::get_if<quarn_net::ControlEnvelope::Goodbye>(&envelope->value))
                    notify([&] { client_goodbye = bye->reason; });
                continue;
            }
            answer_repairs();
            if (peer->wait_control_finished(0ms))
                break;
            const auto now = Clock::now();
            if (now >= next_beat) {
                std::lock_guard lock(send_mutex);
                (void)peer->send_heartbeat();
                // Counted from now, not from the missed time, so a late loop does not send several
                // heartbeats in a row.
                next_beat = now + script.heartbeat_interval;
            }
            const std::uint64_t tick = shared->tick();
            if (!last_tick || tick > *last_tick) {
                // The player catches up by the number of ticks passed, but motion is sent once,
                // for the newest tick. The first pass counts as one tick.
                step_player(last_tick ? tick - *last_tick : 1);
                send_motion(tick);
                last_tick = tick;
            }
            if (script.goodbye_at_tick && tick >= *script.goodbye_at_tick) {
                goodbye(script.goodbye_reason);
                break;
            }
            if (now >= next_close_check) {
                if (peer->closed())
                    break;
                next_close_check = now + 100ms;
            }
        }
        // What the client sent before it closed still counts (its goodbye above all). A close
        // can be seen before the stream reader has handed on the last frames that came before
        // it, so those are awaited: the reader ends once it has read all the stream held.
        (void)peer->wait_control_finished(kReaderDrainWait);
        // From these last envelopes only a goodbye is kept; actions and requests among them are no
        // longer answered.
        while (auto envelope = peer->next_envelope(0ms))
            if (const auto* bye = std::get_if<quarn_net::ControlEnvelope::Goodbye>(&envelope->value))
                notify([&] { client_goodbye = bye->reason; });
        // Set last, so a test woken by wait_ended already finds the client's goodbye.
        notify([&] { ended = true; });
    }

    // Collects input frames until the connection closes. It only stores the newest input; the
    // movement itself is stepped by the control thread.
    void run_datagrams() {
        for (;;) {
            // The wait ends in practice with the close, after which nothing more comes.
            auto datagram = peer->next_datagram(kDatagramWait);
            if (!datagram) {
                if (peer->closed())
                    break;
                continue;
            }
            // The first 8 bytes are the header, so a datagram of 8 bytes or fewer has nothing to
            // decode.
            if (datagram->size() <= 8)
                continue;
            auto decoded = quarn_net::decode_datagram(std::span<const std::uint8_t>(*datagram).subspan(8));
            if (!decoded)
                continue;
            if (const auto* frame = std::get_if<qp::InputFrame>(&*decoded)) {
                // Time and tick are taken before the observer lock, so waiting for it does not
                // shift them.
                const SeenInput arrival{Clock::now(), shared->tick(), frame->seq, frame->movement};
                notify([&] {
                    if (seen_inputs.size() < kSeenInputCap)
                        seen_inputs.push_back(arrival);
                });
                inputs.fetch_add(1);
                std::uint64_t seen = newest_input.load();
                // Raises the highest number without a lock. A failed exchange loads the current
                // value into seen, and the loop ends when that value is no longer smaller.
                while (frame->seq > seen && !newest_input.compare_exchange_weak(seen, frame->seq)) {
                }
                // A frame that arrives after a newer one is history, not the current input.
                if (frame->seq >= seen) {
                    std::lock_guard lock(input_mutex);
                    input = quarn_core::PlayerInput::create(frame->movement, frame->view_dir,
                                                            button_bytes(frame->buttons));
                }
            }
        }
    }
};

std::uint64_t WorldSession::session_id() const { return m_state->session_id; }

// Like the other list getters, this returns a copy taken under the observer mutex, so the caller
// can read it while the session goes on.
std::vector<SeenAction> WorldSession::actions() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->actions;
}

std::vector<qp::RepairRequest> WorldSession::repairs() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->repairs;
}

std::vector<qp::BaselineAck> WorldSession::baseline_acks() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->acks;
}

std::vector<qp::BaselineBegin> WorldSession::baselines_sent() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->baselines;
}

std::vector<qp::AdminRequest> WorldSession::admin_requests() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->admin_requests;
}

std::uint64_t WorldSession::input_frames() const { return m_state->inputs.load(); }

// Holds frames up to the cap only; input_frames goes on counting after that.
std::vector<SeenInput> WorldSession::inputs() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->seen_inputs;
}

std::optional<std::string> WorldSession::client_goodbye() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->client_goodbye;
}

// Waits for a total since the session began, not for new actions, so it returns at once if the
// count was already reached. False means that the time ran out first. The two waits below follow
// the same rule.
bool WorldSession::wait_actions(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(m_state->mutex);
    return m_state->cv.wait_for(lock, limit, [&] { return m_state->actions.size() >= count; });
}

bool WorldSession::wait_baseline_acks(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(m_state->mutex);
    return m_state->cv.wait_for(lock, limit, [&] { return m_state->acks.size() >= count; });
}

bool WorldSession::wait_repairs(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(m_state->mutex);
    return m_state->cv.wait_for(lock, limit, [&] { return m_state->repairs.size() >= count; });
}

// Returns true once the control loop has finished and drained its queue; the datagram thread may
// still be running.
bool WorldSession::wait_ended(std::chrono::milliseconds limit) const {
    std::unique_lock lock(m_state->mutex);
    return m_state->cv.wait_for(lock, limit, [&] { return m_state->ended; });
}

// May block for up to a second while the peer waits for the client to close.
void WorldSession::goodbye(std::string reason) { m_state->goodbye(reason); }

// Shares the send mutex with the session's own records, so a test can call it from any thread
// while the session runs.
void WorldSession::send_record(qp::ControlRecord record) { m_state->send(std::move(record)); }

std::string WorldServerError::message() const {
    if (const auto* unknown = std::get_if<UnknownScene>(&value))
        return "unknown scene " + unknown->scene;
    return std::get<Serving>(value).error.message();
}

// Builds the world, fills the shared state, opens the endpoint and starts the accept thread last,
// so that sessions find everything in place. An unknown scene or an endpoint that does not start
// is returned as an error.
std::expected<std::unique_ptr<WorldServer>, WorldServerError> WorldServer::start(WorldServerOptions options) {
    auto world = ServerWorld::from_scene(options.scene);
    if (!world)
        return std::unexpected(WorldServerError{WorldServerError::UnknownScene{options.scene}});
    std::unique_ptr<WorldServer> server(new WorldServer());
    server->m_shared = std::make_shared<Shared>(std::move(*world));
    Shared& shared = *server->m_shared;
    shared.options = std::move(options);
    if (shared.options.script.ticks_from_first_join)
        shared.start.store(Clock::time_point::max());
    // Read after the options have moved into the shared state; without a scripted spawn point the
    // terrain decides.
    shared.spawn = shared.options.script.spawn_m.value_or(default_spawn(shared.world));

    quarn_server::ServerOptions serving;
    serving.ipv6 = shared.options.ipv6;
    serving.idle_timeout_ms = shared.options.idle_timeout_ms;
    // Its clients are tests that send and read as fast as they like: the bounds stay far above them.
    serving.peer.inbound_envelopes = std::size_t{1} << 20;
    serving.peer.inbound_datagrams = std::size_t{1} << 16;
    serving.peer.datagram_kind = std::nullopt;
    serving.peer.send_backlog_bytes = std::size_t{1} << 30;
    serving.peer.bulk_backlog_bytes = std::size_t{1} << 30;
    serving.peer.record_cap = 65536;
    auto endpoint = quarn_server::ServerEndpoint::start(std::move(serving));
    if (!endpoint)
        return std::unexpected(WorldServerError{WorldServerError::Serving{endpoint.error()}});
    server->m_server = std::move(*endpoint);
    // The thread shares ownership of the state but holds the endpoint by plain pointer, so it must
    // be joined before the endpoint is destroyed.
    server->m_accept = std::thread([s = server->m_shared, test_server = server->m_server.get()] {
        while (!s->stopping.load()) {
            // The short wait limits how long the thread takes to notice that the server is
            // stopping.
            auto peer = test_server->next_peer(50ms);
            if (!peer)
                continue;
            auto state = std::make_shared<WorldSession::State>();
            state->peer = std::move(peer);
            state->shared = s.get();
            state->session_id = state->peer->session_id();
            // A session id of 0x0000000700000000 gives the player id 0x0001000000000007.
            state->player = kPlayerBit | (state->session_id >> 32);
            // Registered before its first record is read, so no transaction of the world can pass
            // it by; the threads start only then.
            {
                std::lock_guard lock(s->sessions_mutex);
                s->sessions.push_back(state);
            }
            // The first join starts the clock before the session's control thread runs, so that
            // thread does not see it waiting.
            if (s->options.script.ticks_from_first_join && s->start.load() == Clock::time_point::max())
                s->start.store(Clock::now());
            // Each thread holds its own reference to the state, which therefore lives at least as
            // long as the thread runs.
            state->control = std::thread([state] { state->run_control(); });
            state->datagrams = std::thread([state] { state->run_datagrams(); });
            std::lock_guard lock(s->sessions_mutex);
            s->fresh.push_back(state);
            s->sessions_cv.notify_all();
        }
    });
    return server;
}

// Shuts down in a fixed order: goodbyes, the accept thread, each session's threads and peer, and
// the endpoint at the end.
WorldServer::~WorldServer() {
    goodbye_all("server stopped");
    m_shared->stopping = true;
    // Joined before the sessions are listed, so no session can be added after that.
    m_accept.join();
    // A peer's channels live on the test server's runtime: they go before it does. Session
    // handles the caller still holds keep their observations.
    for (const auto& session : m_shared->live_sessions()) {
        // The control thread goes first, so that it can still drain its queue before the
        // connection is closed below.
        session->control.join();
        // A client that finished its control stream may still hold the connection open: the
        // close ends the datagram reader's wait.
        session->peer->close(0, "server stopped");
        session->datagrams.join();
        // Taken for the release, so a record sent through a handle still held either goes out
        // before it or finds no peer.
        std::lock_guard lock(session->send_mutex);
        session->peer.reset();
    }
    m_server.reset();
}

asio::ip::udp::endpoint WorldServer::address() const { return m_server->address(); }
quarn_net::Fingerprint WorldServer::fingerprint() const { return m_server->fingerprint(); }
const quarn_net::JoinToken& WorldServer::join_token() const { return m_server->join_token(); }

// Hands out each session once, in join order, and gives a null pointer when the time runs out.
std::shared_ptr<WorldSession> WorldServer::next_session(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_shared->sessions_mutex);
    if (!m_shared->sessions_cv.wait_for(lock, limit, [&] { return !m_shared->fresh.empty(); }))
        return nullptr;
    auto state = m_shared->fresh.front();
    m_shared->fresh.pop_front();
    return std::make_shared<WorldSession>(state);
}

qp::Digest32 WorldServer::world_hash() const {
    std::lock_guard lock(m_shared->world_mutex);
    return m_shared->world.world_hash();
}

std::uint64_t WorldServer::tick() const { return m_shared->tick(); }

Clock::time_point WorldServer::tick_begins(std::uint64_t tick) const { return m_shared->tick_begins(tick); }

// Takes effect when each control loop next looks at its queue, and holds for later actions too.
void WorldServer::answer_held_actions_now() { m_shared->answer_held_now.store(true); }

std::uint64_t WorldServer::transactions() const {
    std::lock_guard lock(m_shared->world_mutex);
    return m_shared->transactions;
}

void WorldServer::goodbye_all(const std::string& reason) {
    // Goes through a copy of the list, so the sessions mutex is free while each goodbye waits. The
    // waits follow one another and add up.
    for (const auto& session : m_shared->live_sessions())
        if (!session->is_ended())
            session->goodbye(reason);
}

} // namespace quarn_worldserver
