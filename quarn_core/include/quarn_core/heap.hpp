#pragma once
// The process's allocator settings, made once at start-up before any thread exists. Benchmarks of
// code the program runs call it too, so they meet the heap the program has.

namespace quarn_core {

/// Two malloc arenas for the whole process, and freed memory kept resident up to 256 MiB instead
/// of handed back to the kernel at each free.
void configure_process_heap();

} // namespace quarn_core
