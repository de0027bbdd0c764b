#pragma once
// The process's allocator settings, made once at start-up before any thread exists. Benchmarks of
// code the program runs call it too, so they meet the heap the program has.

namespace quarn_core {

/// Two malloc arenas for the whole process; freed memory kept resident up to 256 MiB instead of
/// handed back to the kernel at each free, and blocks up to 32 MiB taken from that kept heap.
void configure_process_heap();

} // namespace quarn_core
