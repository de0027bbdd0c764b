#pragma once
// The session's one replica behind its one mutex, shared by reference count with the tasks.

#include <mutex>
#include <utility>

#include <quarn_client/replica.hpp>

namespace quarn_client::net {

struct SharedReplica {
    explicit SharedReplica(Replica r) : replica(std::move(r)) {}
    std::mutex mutex;
    Replica replica;
};

} // namespace quarn_client::net
