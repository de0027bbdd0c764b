#pragma once
// One value per column of an arena, in row order.

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <type_traits>
#include <utility>

namespace quarn_worldgen::columns {

/// A per-column plane: a fixed-size array of one value per column, index z × side + x. Its
/// storage comes zeroed from the allocator without being written, so the band workers that fill
/// a plane are the first to touch its pages: the page faults of a large arena, which cost more
/// than computing its columns, spread over the bands instead of the calling thread.
template <typename T>
class Plane {
    static_assert(std::is_arithmetic_v<T>, "planes hold plain numbers");

public:
    using value_type = T;
    using size_type = std::size_t;
    using iterator = T*;
    using const_iterator = const T*;

    Plane() = default;
    /// n zeros.
    explicit Plane(std::size_t n) : m_data(allocate_zeroed(n)), m_size(n) {}
    /// n copies of `value`.
    Plane(std::size_t n, T value) : Plane(n) {
        if (value != T{})
            std::fill_n(m_data.get(), n, value);
    }
    Plane(const Plane& other) : Plane(other.m_size) {
        if (m_size != 0)
            std::memcpy(m_data.get(), other.m_data.get(), m_size * sizeof(T));
    }
    Plane(Plane&& other) noexcept : m_data(std::move(other.m_data)), m_size(std::exchange(other.m_size, 0)) {}
    Plane& operator=(const Plane& other) {
        if (this != &other)
            *this = Plane(other);
        return *this;
    }
    Plane& operator=(Plane&& other) noexcept {
        m_data = std::move(other.m_data);
        m_size = std::exchange(other.m_size, 0);
        return *this;
    }
    ~Plane() = default;

    /// Replaces the contents with n copies of `value`.
    void assign(std::size_t n, T value) { *this = Plane(n, value); }

    std::size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    T* data() { return m_data.get(); }
    const T* data() const { return m_data.get(); }
    T& operator[](std::size_t i) { return m_data.get()[i]; }
    const T& operator[](std::size_t i) const { return m_data.get()[i]; }
    T* begin() { return m_data.get(); }
    T* end() { return m_data.get() + m_size; }
    const T* begin() const { return m_data.get(); }
    const T* end() const { return m_data.get() + m_size; }

    friend bool operator==(const Plane& a, const Plane& b) {
        return a.m_size == b.m_size && std::equal(a.begin(), a.end(), b.begin());
    }

private:
    struct Free {
        void operator()(T* p) const { std::free(p); }
    };

    static T* allocate_zeroed(std::size_t n) {
        if (n == 0)
            return nullptr;
        // calloc hands out fresh pages as they are, already zero and not yet touched.
        void* p = std::calloc(n, sizeof(T));
        if (p == nullptr)
            throw std::bad_alloc();
        return static_cast<T*>(p);
    }

    std::unique_ptr<T, Free> m_data;
    std::size_t m_size = 0;
};

} // namespace quarn_worldgen::columns
