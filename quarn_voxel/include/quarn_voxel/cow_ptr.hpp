#pragma once
// A value its holders share read-only, written in place only by a holder that holds it alone.
//
// Copies of volumes, chunks and bricks share what they hold and are often released on another
// thread than the one that edits. Before writing in place a holder must know that every other
// holder has finished reading: here the test is an acquire load of the holder count, which every
// other holder left with a release, so their last reads happen before the writes that follow.
// (A shared_ptr's use_count() is a relaxed load and orders nothing.) Through a const CowPtr, or
// a copy of one, nothing can be written that another holder sees.

#include <atomic>
#include <cstddef>
#include <memory>
#include <utility>

#include <quarn_core/expect.hpp>

namespace quarn_voxel {

template <typename T>
class CowPtr {
public:
    CowPtr() = default;
    template <typename... Args>
    static CowPtr make(Args&&... args) {
        return CowPtr(std::make_shared<T>(std::forward<Args>(args)...));
    }
    /// A value whose contents the caller writes before anything reads it.
    static CowPtr make_for_overwrite() { return CowPtr(std::make_shared_for_overwrite<T>()); }
    /// Holds `value`, whose deleter keeps whatever owns its storage alive; the caller hands over
    /// the only reference.
    static CowPtr adopt(std::shared_ptr<T> value) { return value ? CowPtr(std::move(value)) : CowPtr(); }

    CowPtr(const CowPtr& other) noexcept : m_block(other.m_block), m_value(other.m_value) {
        if (m_block)
            m_block->holders.fetch_add(1, std::memory_order_relaxed);
    }
    CowPtr(CowPtr&& other) noexcept
        : m_block(std::exchange(other.m_block, nullptr)), m_value(std::exchange(other.m_value, nullptr)) {}
    CowPtr& operator=(const CowPtr& other) noexcept {
        CowPtr(other).swap(*this);
        return *this;
    }
    CowPtr& operator=(CowPtr&& other) noexcept {
        CowPtr(std::move(other)).swap(*this);
        return *this;
    }
    ~CowPtr() {
        // The release orders this holder's reads before a later sole holder's writes; the acquire
        // orders every holder's reads before the delete.
        if (m_block && m_block->holders.fetch_sub(1, std::memory_order_acq_rel) == 1)
            delete m_block;
    }

    void reset() noexcept { CowPtr().swap(*this); }
    void swap(CowPtr& other) noexcept {
        std::swap(m_block, other.m_block);
        std::swap(m_value, other.m_value);
    }

    const T* get() const noexcept { return m_value; }
    const T& operator*() const noexcept { return *m_value; }
    const T* operator->() const noexcept { return m_value; }
    explicit operator bool() const noexcept { return m_value != nullptr; }

    /// The value to write in place when no other holder shares it; else null.
    T* if_sole() noexcept {
        return m_block && m_block->holders.load(std::memory_order_acquire) == 1 ? m_value : nullptr;
    }
    /// The value to write: first a copy of its own when another holder shares it.
    T& write() {
        QUARN_EXPECT(m_value != nullptr, "a value is held before it is written");
        if (T* value = if_sole())
            return *value;
        *this = make(*m_value);
        return *m_value;
    }

    /// Holders of the value (0 when empty), for statistics: it orders nothing.
    long use_count() const noexcept { return m_block ? m_block->holders.load(std::memory_order_relaxed) : 0; }

    friend bool operator==(const CowPtr& a, const CowPtr& b) noexcept { return a.m_value == b.m_value; }
    friend bool operator==(const CowPtr& a, std::nullptr_t) noexcept { return a.m_value == nullptr; }

private:
    struct Block {
        explicit Block(std::shared_ptr<T> v) : value(std::move(v)) {}
        std::atomic<long> holders{1};
        std::shared_ptr<T> value;
    };
    explicit CowPtr(std::shared_ptr<T> value) : m_block(new Block(std::move(value))), m_value(m_block->value.get()) {}

    Block* m_block = nullptr;
    T* m_value = nullptr;
};

} // namespace quarn_voxel
