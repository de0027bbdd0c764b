#pragma once
// The flood's priority queue: pops strictly in (level, index) order. A flood only queues levels
// at or above the one it last popped and its levels stay within the input's height range, so
// cells wait in one bucket per level and the scan for the lowest bucket only moves up; within a
// bucket a small min-heap of indices keeps ties in index order. A height range too wide for
// buckets falls back to one binary heap over (level, index) keys.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <queue>
#include <vector>

namespace quarn_worldgen::hydrology::detail {

class FloodQueue {
public:
    /// Levels pushed lie in lo..=hi.
    FloodQueue(std::int32_t lo, std::int32_t hi) : m_lo(lo) {
        const std::int64_t range = std::int64_t{hi} - std::int64_t{lo} + 1;
        if (range <= kMaxBuckets)
            m_buckets.resize(static_cast<std::size_t>(range));
    }

    void push(std::int32_t level, std::uint32_t index) {
        if (m_buckets.empty()) {
            m_heap.push(key(level, index));
            return;
        }
        const auto b = static_cast<std::size_t>(std::int64_t{level} - m_lo);
        std::vector<std::uint32_t>& bucket = m_buckets[b];
        bucket.push_back(index);
        std::push_heap(bucket.begin(), bucket.end(), std::greater<>{});
        m_lowest = std::min(m_lowest, b);
        ++m_size;
    }

    bool pop(std::int32_t& level, std::uint32_t& index) {
        if (m_buckets.empty()) {
            if (m_heap.empty())
                return false;
            const std::uint64_t k = m_heap.top();
            m_heap.pop();
            level = static_cast<std::int32_t>(static_cast<std::uint32_t>(k >> 32) ^ 0x80000000u);
            index = static_cast<std::uint32_t>(k);
            return true;
        }
        if (m_size == 0)
            return false;
        while (m_buckets[m_lowest].empty())
            ++m_lowest;
        std::vector<std::uint32_t>& bucket = m_buckets[m_lowest];
        std::pop_heap(bucket.begin(), bucket.end(), std::greater<>{});
        index = bucket.back();
        bucket.pop_back();
        level = static_cast<std::int32_t>(std::int64_t{m_lo} + static_cast<std::int64_t>(m_lowest));
        --m_size;
        return true;
    }

private:
    static constexpr std::int64_t kMaxBuckets = std::int64_t{1} << 20;

    // Signed levels ordered as unsigned: flip the sign bit.
    static std::uint64_t key(std::int32_t level, std::uint32_t index) {
        return (std::uint64_t{static_cast<std::uint32_t>(level) ^ 0x80000000u} << 32) | index;
    }

    std::int32_t m_lo;
    std::vector<std::vector<std::uint32_t>> m_buckets;
    std::size_t m_lowest = SIZE_MAX;
    std::size_t m_size = 0;
    std::priority_queue<std::uint64_t, std::vector<std::uint64_t>, std::greater<>> m_heap;
};

} // namespace quarn_worldgen::hydrology::detail
