#include <quarn_core/heap.hpp>

#include <malloc.h>

namespace quarn_core {

// A baseline receive takes and frees buffers of megabytes on whichever runtime threads run it, and
// glibc keeps the freed top of every thread's arena resident (up to twice the largest block it has
// handed back; malloc_trim does not touch them), so with an arena per thread the resident size
// grows with each receive that lands in another arena: two arenas bound it.
//
// With the default trim threshold the main heap is trimmed whenever its free top passes 128 KiB,
// so a decoder that frees one frame's thousands of small vectors and allocates the next frame's
// faults every page in again (a 3 MiB vegetation frame: 80-130 ms instead of 13). Keeping up to
// 256 MiB bounds the process at its peak, which it reaches anyway.
void configure_process_heap() {
    (void)mallopt(M_ARENA_MAX, 2);
    (void)mallopt(M_TRIM_THRESHOLD, 256 << 20);
}

} // namespace quarn_core
