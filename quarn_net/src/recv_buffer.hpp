#pragma once
// A stream's received bytes, held in fixed-size chunks that one connection recycles. Appending
// never moves what is already buffered and takes at most one chunk per chunk's worth of bytes, so
// a reader a whole stream window behind costs the network strand no more per packet than one
// that keeps up. Not thread-safe: a connection's strand owns its pool and its streams' buffers.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <vector>

namespace quarn_net::detail {

/// Chunks a connection's streams have emptied, kept for the next bytes that arrive instead of
/// going back to the allocator (whose fresh pages fault on first touch), up to a cap.
class RecvChunkPool {
public:
    static constexpr std::size_t kChunkBytes = 64u << 10;
    using Chunk = std::unique_ptr<std::uint8_t[]>;

    explicit RecvChunkPool(std::size_t max_idle) : m_max_idle(max_idle) {}

    /// An idle chunk, or a new one when none is idle; its bytes are unspecified.
    Chunk take();
    /// Keeps `chunk` for reuse, or frees it when the pool is full.
    void give(Chunk chunk);

    std::size_t idle() const { return m_idle.size(); }
    /// Chunks allocated since the pool was made: what the pool could not serve.
    std::size_t allocated() const { return m_allocated; }

private:
    std::vector<Chunk> m_idle;
    std::size_t m_max_idle;
    std::size_t m_allocated = 0;
};

/// Idle chunks one connection keeps: about the depth its readers run behind when they keep up.
inline constexpr std::size_t kRecvChunksIdle = 32;

class RecvBuffer {
public:
    RecvBuffer() = default;
    RecvBuffer(RecvBuffer&&) noexcept = default;
    RecvBuffer& operator=(RecvBuffer&&) noexcept = default;
    /// Frees the chunks still held; it does not touch the pool, so it may run on any thread.
    ~RecvBuffer() = default;

    std::size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    /// Chunks held, the partly filled last one included.
    std::size_t chunks() const { return m_chunks.size(); }

    /// Appends `bytes` after what is buffered, taking chunks from `pool` as they fill.
    void append(RecvChunkPool& pool, std::span<const std::uint8_t> bytes);
    /// Moves the oldest bytes into `out`, at most its size, and returns emptied chunks to `pool`.
    std::size_t read(RecvChunkPool& pool, std::span<std::uint8_t> out);
    /// Drops every buffered byte, returning the chunks to `pool`.
    void clear(RecvChunkPool& pool);

    /// The oldest buffered bytes, up to the end of the chunk that holds them (empty when none).
    std::span<const std::uint8_t> front() const;

private:
    // m_chunks.front() is read from m_head; m_chunks.back() is filled up to m_tail.
    std::deque<RecvChunkPool::Chunk> m_chunks;
    std::size_t m_head = 0;
    std::size_t m_tail = 0;
    std::size_t m_size = 0;
};

} // namespace quarn_net::detail
