#include <brimlet_client/logging.hpp>
#include <brimlet_client/runners.hpp>

#include <quarn_client/net/baseline_receive.hpp>

int main(int argc, char** argv) {
    quarn_client::net::limit_malloc_arenas();
    brimlet_client::init_logging();
    return brimlet_client::run_entry(argc, argv, brimlet_client::built_in_runners(),
                                     brimlet_client::PrepareHooks::real());
}
