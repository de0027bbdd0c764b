#pragma once
// The session's one replica behind its one mutex, shared by reference count with the tasks.

#include <mutex>
#include <utility>

#include <quarn_replica/replica.hpp>

namespace quarn_client::net {

struct SharedReplica {
    explicit SharedReplica(quarn_replica::Replica r) : replica(std::move(r)) {}
    std::mutex mutex;
    quarn_replica::Replica replica;
};

} // namespace quarn_client::net
