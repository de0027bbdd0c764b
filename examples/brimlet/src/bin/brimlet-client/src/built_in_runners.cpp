#include <brimlet_client/runners.hpp>

namespace brimlet_client {

// Each mode joins here as its owner lands; until then the entry reports it as not available.
Runners built_in_runners() { return Runners{}; }

} // namespace brimlet_client
