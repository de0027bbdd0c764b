/*
 * Maps aligned cell blocks, holds the process-wide block pool and the per-thread arena pointer,
 * and charges declared counts to the arena's budget.
 */
#include "segment_cell_arena.hpp"

#include <new>

namespace quarn_protocol::detail {

quarn_voxel::MaterialId* map_block() {
    void* raw = mmap(nullptr, 2 * kBlockBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED)
        throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(raw);
    // Mapping two blocks leaves room for an aligned one: if start lies 0.5 MiB past a 2 MiB
    // boundary, 1.5 MiB is unmapped in front and 0.5 MiB behind.
    const std::uintptr_t aligned = (start + kBlockBytes - 1) & ~(std::uintptr_t{kBlockBytes} - 1);
    if (aligned > start)
        munmap(raw, aligned - start);
    if (const std::uintptr_t tail = start + 2 * kBlockBytes - (aligned + kBlockBytes); tail > 0)
        munmap(reinterpret_cast<void*>(aligned + kBlockBytes), tail);
    (void)madvise(reinterpret_cast<void*>(aligned), kBlockBytes, MADV_HUGEPAGE); // a hint only
    return reinterpret_cast<quarn_voxel::MaterialId*>(aligned);
}

CellBlockPool& cell_block_pool() {
    // Never destroyed: blocks may be released by statics torn down after this one.
    static auto* pool = new CellBlockPool;
    return *pool;
}

constinit thread_local SegmentCellArena* t_arena = nullptr;

bool admit(BodyReader& r, std::uint64_t SegmentCellArena::*left, std::uint64_t declared) {
    if (t_arena == nullptr || !r.ok())
        return true;
    std::uint64_t& room = t_arena->*left;
    // Compared before subtracting, so the unsigned remainder cannot wrap; a count equal to the
    // room left is admitted.
    if (declared > room) {
        t_arena->over_budget = true;
        r.fail(DecodeError::InvalidValue);
        return false;
    }
    room -= declared;
    return true;
}

std::uint64_t peek_count(const BodyReader& r) {
    // Reading from a copy leaves the position of `r` alone; a count that fails to read gives 0.
    BodyReader peek = r;
    const std::uint64_t n = peek.count();
    return peek.ok() ? n : 0;
}

} // namespace quarn_protocol::detail
