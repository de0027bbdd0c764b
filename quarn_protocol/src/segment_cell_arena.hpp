#pragma once
// Where the dense bricks of a segment being decoded put their cells, and what the segment's
// budget still admits.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <sys/mman.h>

#include <quarn_protocol/baseline.hpp>

namespace quarn_protocol::detail {

constexpr std::size_t kBlockBricks = 32; // 2 MiB of cells per block
// Staged dense bricks keep their cells in these blocks: a world of 64 MiB of dense cells, the
// most a world version 2 transfer carries, and a partial block. A replaced world hands its
// blocks to the next one instead of the next one faulting in fresh pages.
constexpr std::size_t kKeptBlocks = 33;

constexpr std::size_t kBlockBytes = kBlockBricks * kDenseCells * sizeof(quarn_voxel::MaterialId);
static_assert(kBlockBytes == 2u << 20, "a block is one huge page");

// A block on a 2 MiB boundary of its own mapping, asking for a huge page: a staged world keeps
// its dense bricks in these blocks, and one fault per block costs far less than 512 small ones.
quarn_voxel::MaterialId* map_block();

// Cell blocks outlive the segments they were cut for: kept here and handed out again, so the
// next segment writes pages that are already mapped.
class CellBlockPool {
public:
    std::shared_ptr<quarn_voxel::MaterialId[]> take() {
        quarn_voxel::MaterialId* block = nullptr;
        {
            const std::lock_guard lock(m_mutex);
            if (!m_free.empty()) {
                block = m_free.back();
                m_free.pop_back();
            }
        }
        if (!block)
            block = map_block();
        return {block, [this](quarn_voxel::MaterialId* p) { give_back(p); }};
    }

private:
    void give_back(quarn_voxel::MaterialId* p) {
        {
            const std::lock_guard lock(m_mutex);
            if (m_free.size() < kKeptBlocks) {
                m_free.push_back(p);
                return;
            }
        }
        munmap(p, kBlockBytes);
    }

    std::mutex m_mutex;
    std::vector<quarn_voxel::MaterialId*> m_free;
};

CellBlockPool& cell_block_pool();

// Where the dense bricks of the segment being decoded on this thread put their cells; set only
// while decode_baseline_segment decodes a body.
struct SegmentCellArena {
    std::shared_ptr<const void> raw_owner; // keeps the bytes being decoded alive, when shareable
    std::shared_ptr<quarn_voxel::MaterialId[]> block;
    std::size_t used = kBlockBricks;
    // Every brick costs at least kUniformBrickCost against the segment budget and every valid
    // range holds a brick, so the budget bounds how many of each a segment can declare.
    std::uint64_t ranges_left = UINT64_MAX;
    std::uint64_t bricks_left = UINT64_MAX;
    bool over_budget = false;
    std::uint32_t segment_index = 0;

    quarn_voxel::MaterialId* next_brick() {
        if (used == kBlockBricks) {
            block = cell_block_pool().take();
            used = 0;
        }
        return block.get() + kDenseCells * used++;
    }
};
extern constinit thread_local SegmentCellArena* t_arena;

// Takes `declared` from what the segment being decoded may still hold; a larger count fails the
// read before its elements allocate anything. Always true outside a segment decode.
bool admit(BodyReader& r, std::uint64_t SegmentCellArena::*left, std::uint64_t declared);

// The declared count at the reader's position, without moving it.
std::uint64_t peek_count(const BodyReader& r);

} // namespace quarn_protocol::detail
