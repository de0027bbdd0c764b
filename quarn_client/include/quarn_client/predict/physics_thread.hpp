#pragma once
// The prediction thread "quarn-client-physics": with a client-authoritative window session the
// local player is predicted at a fixed 60 Hz from the window's live input, the local physics
// region simulates the bodies, and the predicted pose and body poses are published for the window.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <quarn_client/interactive_shared.hpp>
#include <quarn_client/predict/local_physics.hpp>
#include <quarn_client/predict/predictor.hpp>

namespace quarn_client::predict {

using Clock = std::chrono::steady_clock;

/// The session's prediction block (the parts the predictor, local physics and this thread use).
struct PredictionState {
    explicit PredictionState(bool simulate_bodies) : physics(simulate_bodies) {}

    LocalPhysics physics;
    std::optional<std::uint64_t> first_snapshot;
    std::optional<Predictor> predictor;
    /// The terrain for the prediction thread.
    std::optional<Volume> terrain;
    std::vector<BodyEntry> body_entries;
    std::uint64_t entity = 0;
    std::uint64_t sent_input = 0;
    CapsuleShape capsule = kPlayerCapsule;
    std::optional<double> smoothed_round_trip_s;
    std::optional<std::uint32_t> lead;
};

/// The prediction block behind its one lock.
struct SharedPrediction {
    explicit SharedPrediction(bool simulate_bodies) : state(simulate_bodies) {}
    std::mutex mutex;
    PredictionState state;
};

using quarn_client::BodySnapshot;
using quarn_client::BodySnapshotPair;
using quarn_client::InteractiveShared;
using quarn_client::PredictedPlayer;

inline constexpr std::chrono::nanoseconds kPhysicsPeriod{16'666'668};
inline constexpr std::chrono::nanoseconds kMaxPhysicsSleep{1'000'000};
/// Later than this behind the deadline restarts the schedule (8 periods).
inline constexpr std::chrono::nanoseconds kRestartThreshold{133'333'344};
inline constexpr float kPhysicsDt = 1.0f / 60.0f;

/// The pose of every replicated body in the region's map, by body id: a body the region simulates
/// where the region has it, any other where its entry last put it.
std::map<std::uint64_t, BodySnapshot> physics_body_pose_list(const LocalPhysics& physics);

struct PhysicsThreadHandles {
    /// The session's shutdown signal: true once the run ends.
    std::shared_ptr<const std::atomic<bool>> shutdown;
    /// The window's block: stop flag, input, predicted player and body snapshots.
    std::shared_ptr<InteractiveShared> shared;
    std::shared_ptr<SharedPrediction> prediction;
};

/// The thread's loop, one iteration at a time at a given instant.
class PhysicsLoop {
public:
    enum class Outcome : std::uint8_t {
        Stop,     ///< a stop condition holds
        Sleep,    ///< before the deadline: sleep for `sleep`
        Waiting,  ///< scheduled, but no terrain body yet
        Stepped,  ///< scheduled and run (a prediction step when `predicted`)
    };
    struct Iteration {
        Outcome outcome = Outcome::Stop;
        std::chrono::nanoseconds sleep{0};
        bool predicted = false;
    };

    PhysicsLoop(PhysicsThreadHandles handles, Clock::time_point start);
    Iteration run_once(Clock::time_point now);
    Clock::time_point deadline() const { return m_deadline; }

private:
    PhysicsThreadHandles m_handles;
    Clock::time_point m_deadline;
    std::map<std::uint64_t, BodySnapshot> m_previous;
    PredictionRate m_rate;
};

/// Runs `body`; any exception it lets out prints "quarn-client-physics panicked; exiting" on
/// standard error and ends the process with code 101.
void run_physics_guarded(const std::function<void()>& body);

/// The thread body: the loop on the monotonic clock until the shutdown signal or the window's stop
/// flag.
void physics_thread_main(PhysicsThreadHandles handles);

/// Starts the thread "quarn-client-physics" (the session does not join it).
std::thread spawn_physics_thread(PhysicsThreadHandles handles);

} // namespace quarn_client::predict
