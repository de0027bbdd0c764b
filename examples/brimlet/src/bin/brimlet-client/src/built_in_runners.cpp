#include <brimlet_client/runners.hpp>

#include "headless_session.hpp"

namespace brimlet_client {

// Each mode joins here as its owner lands; until then the entry reports it as not available.
Runners built_in_runners() {
    Runners r;
    r.blocking = run_headless_session;
    return r;
}

} // namespace brimlet_client
