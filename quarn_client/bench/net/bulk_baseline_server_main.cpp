// quarn-bulk-baseline-server FD: the serving side of the bulk baseline benchmark as a program of
// its own, so that the benchmark's client shares neither memory, threads nor allocator with it, as
// with a real server. Talks to the benchmark over the socket FD and leaves when FD closes.

#include <cstdio>
#include <cstdlib>

#include "bulk_world.hpp"

int main(int argc, char** argv) {
    char* end = nullptr;
    const long fd = argc == 2 ? std::strtol(argv[1], &end, 10) : -1;
    if (fd < 0 || end == argv[1] || *end != '\0') {
        std::fputs("usage: quarn-bulk-baseline-server FD\n", stderr);
        return 2;
    }
    return quarn_client_bench::serve_bulk_world(static_cast<int>(fd));
}
