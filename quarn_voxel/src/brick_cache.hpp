#pragma once
// The two lazily computed values of one brick content, shared by every copy of that content.

#include <atomic>
#include <cstdint>

#include <quarn_voxel/brick_digest.hpp>

namespace quarn_voxel {

/// A value computed at most once, even when several threads ask for it at the same time; readers
/// that find it computed pay one acquire load.
template <typename T>
class OnceValue {
public:
    template <typename F>
    const T& get(F&& compute) const {
        if (m_state.load(std::memory_order_acquire) == kDone) [[likely]]
            return m_value;
        std::uint8_t expected = kEmpty;
        if (m_state.compare_exchange_strong(expected, kBusy, std::memory_order_acquire)) {
            m_value = compute();
            m_state.store(kDone, std::memory_order_release);
            m_state.notify_all();
            return m_value;
        }
        for (std::uint8_t seen = expected; seen != kDone; seen = m_state.load(std::memory_order_acquire))
            m_state.wait(seen, std::memory_order_acquire);
        return m_value;
    }
    bool computed() const { return m_state.load(std::memory_order_acquire) == kDone; }
    /// The value when it has been computed, else null.
    const T* if_computed() const { return computed() ? &m_value : nullptr; }
    /// Stores a value known without computing it. Only for a holder that knows no other thread
    /// can reach this value.
    void set(const T& value) {
        m_value = value;
        m_state.store(kDone, std::memory_order_release);
    }
    /// Only for a holder that knows no other thread can reach this value.
    void reset() { m_state.store(kEmpty, std::memory_order_relaxed); }

private:
    static constexpr std::uint8_t kEmpty = 0;
    static constexpr std::uint8_t kBusy = 1;
    static constexpr std::uint8_t kDone = 2;
    // Computing on first read is not a change of the value, so readers of a const value may do it.
    mutable std::atomic<std::uint8_t> m_state{kEmpty};
    mutable T m_value{};
};

class BrickCache {
public:
    OnceValue<std::uint32_t> solid_cells;
    OnceValue<BrickHash> content_hash;
};

} // namespace quarn_voxel
