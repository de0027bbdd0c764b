#pragma once
// The flood's priority queue: pops strictly in (level, index) order. A flood only queues levels
// at or above the one it last popped, and its levels stay within the input's height range, so
// cells wait in one bucket per level and only the lowest bucket is ever drained. A bucket is
// sorted by index once, when it becomes the lowest; cells queued at that same level while it
// drains (plateaus and filled depressions) go to a small min-heap, and each pop takes the lower
// index of the two. A height range too wide for buckets falls back to one binary heap over
// (level, index) keys.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <queue>
#include <vector>

#include <quarn_core/expect.hpp>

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
        QUARN_EXPECT(m_current == kNone || b >= m_current, "flood levels never fall below the level being drained");
        if (b == m_current)
            m_same.push(index);
        else
            m_buckets[b].push_back(index);
        m_lowest = std::min(m_lowest, b);
    }

    bool pop(std::int32_t& level, std::uint32_t& index) {
        if (m_buckets.empty())
            return pop_heap(level, index);
        while (true) {
            if (m_current != kNone) {
                const std::vector<std::uint32_t>& sorted = m_buckets[m_current];
                const bool have_sorted = m_next < sorted.size();
                if (have_sorted || !m_same.empty()) {
                    if (have_sorted && (m_same.empty() || sorted[m_next] < m_same.top())) {
                        index = sorted[m_next++];
                    } else {
                        index = m_same.top();
                        m_same.pop();
                    }
                    level = static_cast<std::int32_t>(std::int64_t{m_lo} + static_cast<std::int64_t>(m_current));
                    return true;
                }
                std::vector<std::uint32_t>().swap(m_buckets[m_current]);
                m_lowest = m_current + 1;
            }
            while (m_lowest < m_buckets.size() && m_buckets[m_lowest].empty())
                ++m_lowest;
            if (m_lowest >= m_buckets.size()) {
                m_current = kNone;
                return false;
            }
            m_current = m_lowest;
            m_next = 0;
            std::ranges::sort(m_buckets[m_current]);
        }
    }

private:
    static constexpr std::int64_t kMaxBuckets = std::int64_t{1} << 20;
    static constexpr std::size_t kNone = SIZE_MAX;

    // Signed levels ordered as unsigned: flip the sign bit.
    static std::uint64_t key(std::int32_t level, std::uint32_t index) {
        return (std::uint64_t{static_cast<std::uint32_t>(level) ^ 0x80000000u} << 32) | index;
    }

    bool pop_heap(std::int32_t& level, std::uint32_t& index) {
        if (m_heap.empty())
            return false;
        const std::uint64_t k = m_heap.top();
        m_heap.pop();
        level = static_cast<std::int32_t>(static_cast<std::uint32_t>(k >> 32) ^ 0x80000000u);
        index = static_cast<std::uint32_t>(k);
        return true;
    }

    std::int32_t m_lo;
    std::vector<std::vector<std::uint32_t>> m_buckets;
    std::size_t m_lowest = kNone;  // lowest bucket that may hold cells
    std::size_t m_current = kNone; // bucket being drained
    std::size_t m_next = 0;        // next sorted cell of the current bucket
    std::priority_queue<std::uint32_t, std::vector<std::uint32_t>, std::greater<>> m_same;
    std::priority_queue<std::uint64_t, std::vector<std::uint64_t>, std::greater<>> m_heap;
};

} // namespace quarn_worldgen::hydrology::detail
