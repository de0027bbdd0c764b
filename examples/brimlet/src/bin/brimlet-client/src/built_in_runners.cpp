#include <brimlet_client/runners.hpp>

#include "headless_session.hpp"

namespace brimlet_client {

// The modes this program runs; the entry reports every other one as not available.
Runners built_in_runners() {
    Runners r;
    r.blocking = run_headless_session;
    return r;
}

} // namespace brimlet_client
