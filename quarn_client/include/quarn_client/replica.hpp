#pragma once

namespace quarn_client {

// The client's copy of the server's world.
class Replica {
public:
    static Replica create();
};

}  // namespace quarn_client
