/*
 * Supplies the default limits as a fixed table of five rows, the first figure in each given in
 * MiB.
 */
#include <quarn_jobs/scheduler.hpp>

namespace quarn_jobs {

std::array<ClassLimits, kJobClasses> default_class_limits() {
    constexpr std::uint64_t kMiB = 1024 * 1024;
    return {{
        {64 * kMiB, 256, 8, 256},
        {32 * kMiB, 512, 16, 512},
        {64 * kMiB, 256, 8, 256},
        {32 * kMiB, 256, 8, 256},
        {128 * kMiB, 1024, 8, 1024},
    }};
}

} // namespace quarn_jobs
