#pragma once
// The mapping state machine shared by the back ends: requests wait for the submissions that used
// the buffer, then complete inside the device's poll or wait.

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <quarn_gpu/device.hpp>

namespace quarn_gpu {

class MapTracker {
public:
    /// Registers a request that may complete once submission `ready_after` has finished, or calls
    /// back at once when it is refused (mapped or pending already, no map usage, range past the end).
    void request(const std::shared_ptr<Buffer>& buffer, MapMode mode, std::uint64_t offset, std::uint64_t size,
                 MapCallback callback, SubmissionIndex ready_after);

    /// Completes requests ready at `completed`; the returned callbacks are for the caller to run
    /// (outside its locks).
    std::vector<std::function<void()>> complete(SubmissionIndex completed);

    /// Lets every pending request complete at the next complete() call, whatever its submission.
    void release_all();

    /// Fails every pending request with the error.
    std::vector<std::function<void()>> fail_all(MapError error);

    bool empty() const { return m_pending.empty(); }

    /// Why a request would be refused at once, if it would.
    static std::optional<MapError> refusal(const Buffer& buffer, MapMode mode, std::uint64_t offset,
                                           std::uint64_t size);

private:
    struct Request {
        std::shared_ptr<Buffer> buffer;
        std::uint64_t offset, size;
        MapCallback callback;
        SubmissionIndex ready_after;
    };
    std::vector<Request> m_pending;
};

} // namespace quarn_gpu
