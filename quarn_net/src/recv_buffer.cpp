/*
 * Queues received bytes in chunks: append copies in at the tail, read copies out at the head
 * through front, and emptied chunks go back to the pool for a later append. Every call that takes
 * or returns chunks is handed the pool, as the buffer keeps no reference to it.
 */
#include "recv_buffer.hpp"

#include <algorithm>
#include <cstring>

namespace quarn_net::detail {

RecvChunkPool::Chunk RecvChunkPool::take() {
    if (m_idle.empty()) {
        ++m_allocated;
        return std::make_unique_for_overwrite<std::uint8_t[]>(kChunkBytes);
    }
    Chunk c = std::move(m_idle.back());
    m_idle.pop_back();
    return c;
}

void RecvChunkPool::give(Chunk chunk) {
    if (m_idle.size() < m_max_idle)
        m_idle.push_back(std::move(chunk));
}

void RecvBuffer::append(RecvChunkPool& pool, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        if (m_chunks.empty() || m_tail == RecvChunkPool::kChunkBytes) {
            m_chunks.push_back(pool.take());
            m_tail = 0;
        }
        // With m_tail at 65000, 1000 bytes split: 536 fill this chunk and 464 start the next.
        const std::size_t n = std::min(RecvChunkPool::kChunkBytes - m_tail, bytes.size());
        std::memcpy(m_chunks.back().get() + m_tail, bytes.data(), n);
        m_tail += n;
        m_size += n;
        bytes = bytes.subspan(n);
    }
}

std::span<const std::uint8_t> RecvBuffer::front() const {
    if (m_chunks.empty())
        return {};
    // Only the last chunk can be partly filled; after appending 100000 bytes to an empty buffer,
    // the first ends at 65536, the second at 34464.
    const std::size_t end = m_chunks.size() == 1 ? m_tail : RecvChunkPool::kChunkBytes;
    return {m_chunks.front().get() + m_head, end - m_head};
}

std::size_t RecvBuffer::read(RecvChunkPool& pool, std::span<std::uint8_t> out) {
    std::size_t got = 0;
    // Each held chunk has unread bytes, so every pass copies at least one.
    while (got < out.size() && !m_chunks.empty()) {
        const auto from = front();
        const std::size_t n = std::min(from.size(), out.size() - got);
        std::memcpy(out.data() + got, from.data(), n);
        got += n;
        m_head += n;
        m_size -= n;
        if (n == from.size()) {
            // An emptied chunk goes back at once, the last one too: an idle stream holds none.
            pool.give(std::move(m_chunks.front()));
            m_chunks.pop_front();
            m_head = 0;
            if (m_chunks.empty())
                m_tail = 0;
        }
    }
    return got;
}

void RecvBuffer::clear(RecvChunkPool& pool) {
    for (auto& c : m_chunks)
        pool.give(std::move(c));
    m_chunks.clear();
    m_head = 0;
    m_tail = 0;
    m_size = 0;
}

} // namespace quarn_net::detail
