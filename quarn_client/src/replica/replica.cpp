#include "quarn_client/replica.hpp"

namespace quarn_client {

Replica Replica::create() { return Replica{}; }

}  // namespace quarn_client
