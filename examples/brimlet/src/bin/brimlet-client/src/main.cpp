/*
 * Configures the heap, then logging, before run_entry handles the arguments; its result is the
 * exit status.
 */
#include <brimlet_client/logging.hpp>
#include <brimlet_client/runners.hpp>
#include <quarn_core/heap.hpp>

int main(int argc, char** argv) {
    quarn_core::configure_process_heap();
    brimlet_client::init_logging();
    return brimlet_client::run_entry(argc, argv, brimlet_client::built_in_runners(),
                                     brimlet_client::PrepareHooks::real());
}
