#pragma once
// The process-wide count of running audio workers that wait_for_workers waits on.

#include <functional>
#include <string>

namespace quarn_client::audio {

/// Counts one worker as running for its lifetime. A worker is counted from before its thread
/// exists, so a wait that follows a start cannot miss it.
class RunningWorker {
public:
    RunningWorker();
    ~RunningWorker();
    RunningWorker(const RunningWorker&) = delete;
    RunningWorker& operator=(const RunningWorker&) = delete;
};

/// Starts `body` on a detached thread named `name`, counted as running until the body has returned
/// and its captures are released; false (silently) when the thread cannot start.
bool spawn_audio_worker(std::string name, std::function<void()> body);

} // namespace quarn_client::audio
