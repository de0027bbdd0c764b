/*
 * Plays the ambience on a detached thread and gives the caller a handle to feed it. Starting
 * builds two channels and a shared volume cell; the handle keeps the sending ends, and the thread
 * takes the receiving ends. There the loop waits for a layer set, drains the queued one-shots,
 * reads the volume and runs one mixer pass, until the layer channel is closed. Threads started
 * through spawn_audio_worker are counted in one process-wide counter, and wait_for_workers waits
 * for it to fall to zero.
 */
#include <quarn_client/audio/ambience_worker.hpp>

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <vector>

#include <quarn_core/log.hpp>
#include <quarn_core/thread.hpp>

#include <quarn_client/audio/ambience_mixer.hpp>
#include <quarn_client/audio/audio_settings.hpp>
#include <quarn_client/audio/openal_output.hpp>

#include "running_worker.hpp"

namespace quarn_client::audio {

namespace {

constexpr const char* kWorkerLogTarget = "quarn_client::audio";

/// The count of running workers, so the application's end can wait for them briefly.
struct RunningWorkers {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t count = 0;
};

RunningWorkers& running_workers() {
    // Never destroyed: detached workers may still be ending while the process exits.
    static RunningWorkers* const r = new RunningWorkers;
    return *r;
}

} // namespace

bool spawn_audio_worker(std::string name, std::function<void()> body) {
    // The worker counts as running from before its thread exists, so a wait that follows a start
    // cannot miss it.
    auto running = std::make_shared<RunningWorker>();
    try {
        quarn_core::spawn_named(std::move(name), [body = std::move(body), running]() mutable {
            body();
            // The body's captures are destroyed before the count goes down. In the other order a
            // waiter could see zero while the thread still held what the body had captured.
            body = nullptr;
            running.reset();
        }).detach();
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

RunningWorker::RunningWorker() {
    std::lock_guard lock(running_workers().mutex);
    ++running_workers().count;
}

RunningWorker::~RunningWorker() {
    auto& r = running_workers();
    {
        std::lock_guard lock(r.mutex);
        --r.count;
    }
    // The lock is already released, so a woken waiter does not run straight into it. The counter
    // is never destroyed, so it can still be notified after a waiter has seen zero and gone on.
    r.changed.notify_all();
}

bool AudioWorkerHandle::play_spatial(std::filesystem::path path, float gain, float pan, float speed) {
    return one_shots.try_send(SpatialOneShot{std::move(path), gain, pan, speed}).has_value();
}

bool AudioWorkerHandle::play(std::filesystem::path path) {
    return one_shots.try_send(WeatherOneShot{std::move(path)}).has_value();
}

std::pair<AudioWorkerHandle, AudioWorkerInputs> make_worker_channels(float volume) {
    auto [layers_tx, layers_rx] = quarn_core::make_channel<LayerSet>(kLayerChannelCapacity);
    auto [shots_tx, shots_rx] = quarn_core::make_channel<OneShotRequest>(kOneShotChannelCapacity);
    // Both sides hold the same atomic, so a volume change reaches the worker without taking a
    // place in either channel.
    auto cell = std::make_shared<std::atomic<float>>(volume);
    return {AudioWorkerHandle{std::move(layers_tx), std::move(shots_tx), cell},
            AudioWorkerInputs{std::move(layers_rx), std::move(shots_rx), cell}};
}

std::optional<AudioWorkerHandle> AmbienceWorker::start(float default_volume) {
    return start(default_volume, default_output_factory());
}

// An empty result means audio is switched off or the thread could not be created. An output that
// fails to open is found only later, on the thread, so the caller then still holds a handle.
std::optional<AudioWorkerHandle> AmbienceWorker::start(float default_volume, AudioOutputFactory factory) {
    if (!audio_enabled_from_env())
        return std::nullopt;
    auto [handle, inputs] = make_worker_channels(audio_volume_from_env(default_volume));
    // std::function accepts only copyable callables, so the receiving ends travel behind a
    // shared_ptr and are moved out once the thread runs.
    if (!spawn_audio_worker("quarn-ambience", [inputs = std::make_shared<AudioWorkerInputs>(std::move(inputs)),
                                               factory = std::move(factory)] {
            ambience_worker(std::move(*inputs), factory);
        }))
        return std::nullopt;
    // A structured binding is not moved implicitly on return, so the move is spelled out.
    return std::move(handle);
}

LayerSendResult AmbienceWorker::send_layers(AudioWorkerHandle& handle, LayerSet set) {
    return handle.layers.try_send(std::move(set));
}

void ambience_worker(AudioWorkerInputs inputs, const AudioOutputFactory& factory) {
    try {
        auto output = factory();
        if (!output) {
            QUARN_LOG_WARN(kWorkerLogTarget, "ambience audio output unavailable; continuing without audio",
                           quarn_core::log::kv("error", output.error().message()));
            return;
        }
        auto mixer = AmbienceMixer::open(std::move(*output), AmbienceMixer::Clock::now());
        if (!mixer) {
            QUARN_LOG_WARN(kWorkerLogTarget, "ambience audio output unavailable; continuing without audio",
                           quarn_core::log::kv("error", mixer.error().message()));
            return;
        }
        std::vector<OneShotRequest> requests;
        for (;;) {
            // A timeout is not an error here: it falls through to the pass, so the mixer keeps
            // running at least about once per kWorkerWait with the layers it already has. Only a
            // closed channel leaves the loop.
            auto set = inputs.layers.recv(kWorkerWait);
            if (set)
                mixer->apply_set(*set);
            else if (set.error() == quarn_core::RecvError::Closed)
                break;
            // Clearing keeps the vector's memory for the next round.
            requests.clear();
            while (auto request = inputs.one_shots.try_recv())
                requests.push_back(std::move(*request));
            // Relaxed order is enough because the volume stands alone; no other data is published
            // along with it.
            const float master = inputs.volume->load(std::memory_order_relaxed);
            mixer->pass(AmbienceMixer::Clock::now(), master, requests);
        }
        mixer->stop_all();
    } catch (const std::exception& e) {
        // A broken invariant ends this worker's sound, never the program.
        QUARN_LOG_ERROR(kWorkerLogTarget, "ambience worker failed", quarn_core::log::kv("error", e.what()));
    }
}

bool wait_for_workers(std::chrono::milliseconds timeout) {
    auto& r = running_workers();
    std::unique_lock lock(r.mutex);
    // The predicate is tested before the first wait, so this returns true at once when no worker
    // runs, and false when some are still counted at the timeout.
    return r.changed.wait_for(lock, timeout, [&r] { return r.count == 0; });
}

} // namespace quarn_client::audio
