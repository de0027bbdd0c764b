#pragma once
// One step of a short spin-wait: tells the processor the thread is waiting, so a sibling runs and
// the wait leaves its loop without a pipeline flush.

#include <thread>

namespace quarn_core {

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

} // namespace quarn_core
