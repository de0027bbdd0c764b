#include <malloc.h>

#include <brimlet_client/logging.hpp>
#include <brimlet_client/runners.hpp>

namespace {

// Two malloc arenas for the whole process, set before any thread starts. A baseline receive takes
// and frees buffers of megabytes on whichever runtime threads run it, and glibc keeps the freed
// top of every thread's arena resident (up to twice the largest block it has handed back;
// malloc_trim does not touch them), so with an arena per thread the resident size grows with each
// receive that lands in another arena. One arena instead makes the main heap trim and fault its
// pages in again, which halved the receive's rate.
void limit_malloc_arenas() { (void)mallopt(M_ARENA_MAX, 2); }

} // namespace

int main(int argc, char** argv) {
    limit_malloc_arenas();
    brimlet_client::init_logging();
    return brimlet_client::run_entry(argc, argv, brimlet_client::built_in_runners(),
                                     brimlet_client::PrepareHooks::real());
}
