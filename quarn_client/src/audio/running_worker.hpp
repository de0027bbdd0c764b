#pragma once
// The process-wide count of running audio workers that wait_for_workers waits on.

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

} // namespace quarn_client::audio
