#pragma once
// The "quarn-ambience" workers: each owns its audio output and plays what the window thread
// offers over two bounded channels (layer sets, capacity 1; one-shots, capacity 16) at the master
// volume of a shared cell. The window thread never blocks on them; a worker ends at its next
// receive once the handle is dropped.

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>

#include <quarn_core/channel.hpp>

#include <quarn_client/audio/ambience_layer.hpp>
#include <quarn_client/audio/audio_output.hpp>

namespace quarn_client::audio {

inline constexpr std::size_t kLayerChannelCapacity = 1;
inline constexpr std::size_t kOneShotChannelCapacity = 16;
/// The longest a worker waits for a layer set before its pass.
inline constexpr std::chrono::milliseconds kWorkerWait{25};

/// The master volume in 0..1, one word written by the window thread and read by the worker once
/// per pass; no ordering with other data is needed.
using VolumeCell = std::shared_ptr<std::atomic<float>>;

/// What the window application keeps per worker; dropping it closes both channels.
struct AudioWorkerHandle {
    quarn_core::Sender<LayerSet> layers;
    quarn_core::Sender<OneShotRequest> one_shots;
    VolumeCell volume;

    /// Offers a spatial one-shot without waiting; false when 16 are waiting or the worker ended
    /// (the request is then lost).
    bool play_spatial(std::filesystem::path path, float gain, float pan, float speed);
    /// Offers a weather one-shot the same way.
    bool play(std::filesystem::path path);
};

/// The receiving ends and the volume cell, moved into the worker.
struct AudioWorkerInputs {
    quarn_core::Receiver<LayerSet> layers;
    quarn_core::Receiver<OneShotRequest> one_shots;
    VolumeCell volume;
};

/// A handle and the inputs of the worker it talks to, the cell holding `volume`.
std::pair<AudioWorkerHandle, AudioWorkerInputs> make_worker_channels(float volume);

/// Sent; or refused as full (the previous set is untaken) or closed (the worker ended), with
/// the set handed back.
using LayerSendResult = std::expected<void, quarn_core::Refused<LayerSet>>;

struct AmbienceWorker {
    /// Reads QUARN_AUDIO and QUARN_AUDIO_VOLUME and starts a detached worker on the default
    /// device; none when audio is off or the thread cannot start (silently).
    static std::optional<AudioWorkerHandle> start(float default_volume);
    /// The same on the outputs of `factory`.
    static std::optional<AudioWorkerHandle> start(float default_volume, AudioOutputFactory factory);

    /// Offers a layer set without waiting.
    static LayerSendResult send_layers(AudioWorkerHandle& handle, LayerSet set);
};

/// The body of a worker thread: opens its output (a failure warns once and ends), then passes
/// until the layer channel closes.
void ambience_worker(AudioWorkerInputs inputs, const AudioOutputFactory& factory);

/// Waits at most `timeout` for the workers still running to end; true when none is left. Called
/// at the end of the window application so that no worker touches the audio library after its
/// teardown at process exit.
bool wait_for_workers(std::chrono::milliseconds timeout);

} // namespace quarn_client::audio
