#pragma once
// The mover loop: the local player's side of the movement protocol. Every iteration it paces
// simulated time against the input lead the server reports, takes the terrain snapshot, gathers the
// replicated bodies, keeps the local physics built around the predicted player, steps the predictor
// with the scripted legs' input, sends one input frame as a datagram and runs the terrain residency
// pass; then it sleeps 16 ms. A scripted run ends 360 ticks after its last leg.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <asio.hpp>

#include <quarn_client/interactive_shared.hpp>
#include <quarn_client/net/profiles.hpp>
#include <quarn_client/net/request_sender.hpp>
#include <quarn_client/net/session_helpers.hpp>
#include <quarn_client/net/session_link.hpp>
#include <quarn_client/net/session_prediction.hpp>
#include <quarn_client/net/shared_replica.hpp>
#include <quarn_client/predict/input_frames.hpp>
#include <quarn_replica/replica_residency.hpp>

namespace quarn_client::net {

/// One scripted movement leg: ticks from ..< to of the scripted clock.
struct MoveLeg {
    std::uint64_t from_tick = 0;
    std::uint64_t to_tick = 0;
    /// As given; the movement step clamps its own copy.
    std::array<float, 3> movement{};
    std::array<float, 3> view_dir{1.0f, 0.0f, 0.0f};
    std::uint32_t buttons = 0;
};

inline constexpr std::chrono::milliseconds kMoverSleep{16};
inline constexpr std::chrono::milliseconds kMoverGapWarning{60};
/// Scripted movement ends this many ticks after the last leg.
inline constexpr std::uint64_t kScriptedTailTicks = 360;

struct MoverLoopInputs {
    std::vector<MoveLeg> moves;
    quarn_replica::ResidencySettings residency;
    bool stream_regions = false;
    /// Present when residency or streaming is on; the residency pass runs only then.
    std::optional<bool> catalogue_mode;
    std::optional<ShutdownReceiver> shutdown;
    std::shared_ptr<SessionPrediction> prediction;
    std::shared_ptr<SessionCounters> counters;
    std::shared_ptr<SharedReplica> replica;
    std::shared_ptr<TerrainVolumeCache> motion_slot;
    std::shared_ptr<SessionLink> link;
    std::uint64_t session_id = 0;
    /// The prediction thread steps the predictor, and the loop only feeds it.
    bool client_authoritative = false;
    /// The window's block in the interactive client: the loop takes its input from there and
    /// publishes the predicted player there after every iteration with a predictor.
    std::shared_ptr<InteractiveShared> interactive;
};

/// The movement input a scripted clock selects: the last leg holding it, else standing still
/// looking along -z.
struct ScriptedInput {
    std::array<float, 3> movement{};
    std::array<float, 3> view_dir{0.0f, 0.0f, -1.0f};
    std::uint32_t buttons = 0;
    friend bool operator==(const ScriptedInput&, const ScriptedInput&) = default;
};
ScriptedInput scripted_input(const std::vector<MoveLeg>& moves, std::uint64_t clock);

/// Whether the player cell lies within 6 cells of the window box's bottom or top face, or within 10
/// of a side face.
bool near_window_edge(const std::optional<predict::CellBox>& box, const quarn_voxel::GlobalCell& cell);

/// floor(4 × metres) per axis, saturating, NaN as 0.
quarn_voxel::GlobalCell player_cell(const std::array<double, 3>& position);

/// Each replicated body's pose for the trace of a predicted tick: its record extrapolated to
/// `tick` by at most 10 ticks either way (the collision pose), and the displayed pose sampled from
/// the body's motion track at the render estimate where it has one (else the collision pose).
std::vector<BodyTraceSample> extrapolated_body_poses(
    std::span<const predict::BodyEntry> entries, std::uint64_t tick,
    std::span<const std::pair<std::uint64_t, quarn_replica::MotionTrack>> tracks, double estimate);

/// What one iteration did, for tests and the benchmark.
struct MoverIteration {
    bool ended = false;
    bool frame_sent = false;
    std::uint32_t steps = 0;
    std::optional<quarn_protocol::InputFrame> frame;
};

class MoverLoop {
public:
    using Clock = std::chrono::steady_clock;
    MoverLoop(MoverLoopInputs inputs, Clock::time_point start);

    /// One iteration at `now` (without the sleep that follows it).
    asio::awaitable<MoverIteration> iterate(Clock::time_point now);

    std::uint64_t scripted_clock() const { return m_scripted_clock; }
    const MoverProfile& profile() const { return m_profile; }

private:
    /// What one iteration carries from step to step.
    struct Pass {
        Clock::time_point now;
        MoverIteration result;
        double target_lead = 2.0;
        std::uint32_t steps_due = 0;
        std::uint64_t observed = 0;
        std::optional<TerrainVolumeCache::Snapshot> snapshot;
        float grip = 1.0f;
        std::vector<std::pair<std::uint64_t, quarn_replica::MotionTrack>> newest;
        double estimate = 0.0;
        std::optional<quarn_protocol::InputFrame> frame;
        std::optional<std::array<double, 3>> predicted;
        std::optional<std::uint64_t> first_snapshot;
        std::optional<PredictedPlayer> publish;
        std::uint64_t clock_used = 0;
    };

    /// Warns when the last iteration is too long ago.
    void warn_on_gap(Clock::time_point now);
    /// The pacing rate from the server's lead, the steps it makes due, the observed tick.
    void pace(Pass& pass);
    void take_snapshot(Pass& pass);
    void bodies_stage(Clock::time_point now, std::vector<predict::BodyEntry>& entries,
                      std::vector<std::pair<std::uint64_t, quarn_replica::MotionTrack>>& newest, double& estimate);
    /// Feeds the physics, refreshes its terrain and steps the predictor; under the prediction lock.
    void predictor_stage(Pass& pass);
    /// Traces each body whose new record lands away from where its last one led.
    void trace_body_jumps(const predict::PredictionState& state);
    /// Rebuilds the local terrain where it changed or the player nears its edge; whether a
    /// terrain built before was replaced.
    bool refresh_terrain(const Pass& pass, predict::PredictionState& state);
    /// Whether the terrain under the player (and, when streaming a catalogue, its reach) is there.
    bool can_step(const predict::PredictionState& state) const;
    /// This iteration's input frame, with the predicted steps it drives.
    quarn_protocol::InputFrame step_input(Pass& pass, predict::PredictionState& state);
    void run_steps(Pass& pass, predict::PredictionState& state, const ScriptedInput& input, std::uint64_t input_seq);
    /// The scripted clock advances by the server ticks observed since the last stepped iteration.
    void advance_scripted_clock(std::uint64_t observed);
    void publish_to_window(Pass& pass);
    void send_frame(Pass& pass);
    /// Evicts and requests terrain around the predicted position and reports the counters.
    asio::awaitable<void> residency_stage(std::array<double, 3> at);
    /// Milliseconds since the prediction block was made, for the movement trace.
    std::uint64_t wall_ms() const;

    MoverLoopInputs m_in;
    std::uint64_t m_last_leg_end = 0;
    std::uint64_t m_scripted_clock = 0;
    std::optional<std::uint64_t> m_previous_observed_tick;
    predict::StepAccumulator m_step_pacer;
    PredictionRate m_rate;
    Clock::time_point m_last_step_at;
    std::optional<Clock::time_point> m_last_iteration_at;
    std::optional<std::array<double, 3>> m_last_position;
    /// (body, shape revision) last handed to the predictor, in body id order; its swap buffer.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> m_shape_revisions;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> m_seen_revisions;
    std::vector<predict::BodyEntry> m_entries;
    MoverProfile m_profile;
    std::optional<quarn_replica::ResidencyState> m_residency;
    std::optional<std::array<float, 3>> m_last_logged_movement;
    std::uint64_t m_player_entity = 0;
    std::vector<std::uint8_t> m_datagram;
};

/// The loop task: iterations 16 ms apart until the shutdown signal, the scripted end, or an abort.
asio::awaitable<void> run_mover_loop(MoverLoopInputs inputs);

} // namespace quarn_client::net
