#pragma once
// Tables that copies of one index share until one of them writes: a copy takes references to the
// pieces, and the first write to a shared piece clones that piece alone. An index copied for every
// staged edit then costs a few pieces per edit instead of its whole size, and dropping the copy
// frees only what it changed.
//
// A piece is written in place only while its owner holds the sole reference. Copies may live on
// different threads; each copy itself is owned by one thread at a time, as the index is.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace quarn_structure {

namespace detail {

/// The piece behind `handle`, cloned first when another table still refers to it.
template <typename T>
T& unshare(std::shared_ptr<T>& handle) {
    if (handle.use_count() != 1)
        handle = std::make_shared<T>(std::as_const(*handle));
    else
        // Pairs with the release of the last other reference: its reads of the piece are done.
        std::atomic_thread_fence(std::memory_order_acquire);
    return *handle;
}

} // namespace detail

/// The shard of a key ordered (x, y, z): its x, its y and runs of 16 along z. Keys of a lower
/// shard order before those of a higher one, so the shards in order list the keys in order.
struct ShardXyz {
    template <typename K>
    std::array<std::int64_t, 3> operator()(const K& key) const {
        return {key.x, key.y, key.z >> 4};
    }
};

/// The shard of a key ordered (z, y, x).
struct ShardZyx {
    template <typename K>
    std::array<std::int64_t, 3> operator()(const K& key) const {
        return {key.z, key.y, key.x >> 4};
    }
};

/// An ordered map held as shards of keys, each a sorted array shared between copies until
/// written. `ShardOf` must be monotone in `Compare`: a key that orders before another has a shard
/// that is not greater. Shards stay small (a run of bricks), so an insertion moves few entries.
template <typename K, typename V, typename Compare, typename ShardOf>
class SharedMap {
public:
    using key_type = K;
    using mapped_type = V;
    using value_type = std::pair<K, V>;

private:
    using Inner = std::vector<value_type>;
    using ShardKey = std::array<std::int64_t, 3>;
    struct Shard {
        ShardKey key;
        std::shared_ptr<Inner> entries;
    };

public:
    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = SharedMap::value_type;
        using difference_type = std::ptrdiff_t;
        using pointer = const value_type*;
        using reference = const value_type&;

        const_iterator() = default;
        reference operator*() const { return (*(*m_shards)[m_shard].entries)[m_entry]; }
        pointer operator->() const { return &**this; }
        const_iterator& operator++() {
            if (++m_entry == (*m_shards)[m_shard].entries->size()) {
                ++m_shard;
                m_entry = 0;
            }
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator old = *this;
            ++*this;
            return old;
        }
        friend bool operator==(const const_iterator& a, const const_iterator& b) {
            return a.m_shard == b.m_shard && a.m_entry == b.m_entry;
        }

    private:
        friend class SharedMap;
        // Shards are never empty, so (shard, 0) past the last shard is the one end position.
        const_iterator(const std::vector<Shard>* shards, std::size_t shard, std::size_t entry)
            : m_shards(shards), m_shard(shard), m_entry(entry) {}

        const std::vector<Shard>* m_shards = nullptr;
        std::size_t m_shard = 0;
        std::size_t m_entry = 0;
    };

    SharedMap() = default;

    std::size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    const_iterator begin() const { return const_iterator(&m_shards, 0, 0); }
    const_iterator end() const { return const_iterator(&m_shards, m_shards.size(), 0); }

    const_iterator find(const K& key) const {
        const std::size_t s = shard_index(key);
        if (s == m_shards.size() || m_shards[s].key != ShardOf{}(key))
            return end();
        const std::size_t e = entry_index(*m_shards[s].entries, key);
        return holds(*m_shards[s].entries, e, key) ? const_iterator(&m_shards, s, e) : end();
    }
    /// The first key not ordered before `key`.
    const_iterator lower_bound(const K& key) const {
        const std::size_t s = shard_index(key);
        if (s == m_shards.size())
            return end();
        const std::size_t e = entry_index(*m_shards[s].entries, key);
        if (e < m_shards[s].entries->size())
            return const_iterator(&m_shards, s, e);
        return const_iterator(&m_shards, s + 1, 0);
    }
    bool contains(const K& key) const { return find(key) != end(); }
    const V& at(const K& key) const {
        const auto it = find(key);
        if (it == end())
            throw std::out_of_range("SharedMap::at");
        return it->second;
    }
    /// Calls visit(key, value) for every entry in order; a plain loop over each shard's array.
    template <typename F>
    void for_each(F&& visit) const {
        for (const Shard& shard : m_shards)
            for (const value_type& entry : *shard.entries)
                visit(entry.first, entry.second);
    }

    /// The value of `key` for writing, inserted as V{} when absent.
    V& operator[](const K& key) {
        Inner& entries = writable_shard(key);
        const std::size_t e = entry_index(entries, key);
        if (!holds(entries, e, key)) {
            entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(e), value_type{key, V{}});
            ++m_size;
        }
        return entries[e].second;
    }
    void insert_or_assign(const K& key, V value) { (*this)[key] = std::move(value); }
    /// The value of `key` for writing; none (and nothing cloned) when absent.
    V* find_writable(const K& key) {
        const auto [s, e] = locate(key);
        if (s == m_shards.size())
            return nullptr;
        return &detail::unshare(m_shards[s].entries)[e].second;
    }
    /// Removes `key`; a shard left empty goes. Nothing is cloned when the key is absent.
    std::size_t erase(const K& key) {
        const auto [s, e] = locate(key);
        if (s == m_shards.size())
            return 0;
        if (m_shards[s].entries->size() == 1) {
            m_shards.erase(m_shards.begin() + static_cast<std::ptrdiff_t>(s));
        } else {
            Inner& entries = detail::unshare(m_shards[s].entries);
            entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(e));
        }
        --m_size;
        return 1;
    }

    friend bool operator==(const SharedMap& a, const SharedMap& b) { return a.equal_to(b); }
    /// Equal as sets of entries, whatever order the plain map keeps.
    template <typename OtherCompare>
    friend bool operator==(const SharedMap& a, const std::map<K, V, OtherCompare>& b) {
        return a.size() == b.size() && std::all_of(b.begin(), b.end(), [&](const auto& entry) {
                   const auto it = a.find(entry.first);
                   return it != a.end() && it->second == entry.second;
               });
    }

private:
    template <typename Other>
    bool equal_to(const Other& other) const {
        return size() == other.size() &&
               std::equal(begin(), end(), other.begin(), [](const auto& x, const auto& y) {
                   return x.first == y.first && x.second == y.second;
               });
    }
    // The first shard whose key is not below the key's shard.
    std::size_t shard_index(const K& key) const {
        const ShardKey wanted = ShardOf{}(key);
        const auto it = std::lower_bound(m_shards.begin(), m_shards.end(), wanted,
                                         [](const Shard& s, const ShardKey& k) { return s.key < k; });
        return static_cast<std::size_t>(it - m_shards.begin());
    }
    static std::size_t entry_index(const Inner& entries, const K& key) {
        const auto it = std::lower_bound(entries.begin(), entries.end(), key,
                                         [](const value_type& v, const K& k) { return Compare{}(v.first, k); });
        return static_cast<std::size_t>(it - entries.begin());
    }
    static bool holds(const Inner& entries, std::size_t e, const K& key) {
        return e < entries.size() && !Compare{}(key, entries[e].first);
    }
    // The shard and entry of `key`; the shard count when absent.
    std::pair<std::size_t, std::size_t> locate(const K& key) const {
        const std::size_t s = shard_index(key);
        if (s == m_shards.size() || m_shards[s].key != ShardOf{}(key))
            return {m_shards.size(), 0};
        const std::size_t e = entry_index(*m_shards[s].entries, key);
        return holds(*m_shards[s].entries, e, key) ? std::pair{s, e} : std::pair{m_shards.size(), std::size_t{0}};
    }
    Inner& writable_shard(const K& key) {
        const ShardKey wanted = ShardOf{}(key);
        const std::size_t s = shard_index(key);
        if (s == m_shards.size() || m_shards[s].key != wanted)
            return *m_shards.insert(m_shards.begin() + static_cast<std::ptrdiff_t>(s),
                                    Shard{wanted, std::make_shared<Inner>()})
                        ->entries;
        return detail::unshare(m_shards[s].entries);
    }

    std::vector<Shard> m_shards;
    std::size_t m_size = 0;
};

/// A vector held as chunks of `kChunk` elements, each shared between copies until written.
template <typename T>
class SharedVector {
    // A write clones its whole chunk, and the copy that dropped it frees the old one element by
    // element (a node's neighbour lists each): a small chunk keeps both to a few elements per
    // edit, at the price of a few more handles per copy.
    static constexpr std::size_t kChunk = 32;
    using Chunk = std::vector<T>;

public:
    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = T;
        using difference_type = std::ptrdiff_t;
        using pointer = const T*;
        using reference = const T&;

        const_iterator() = default;
        reference operator*() const { return (*m_owner)[m_index]; }
        pointer operator->() const { return &(*m_owner)[m_index]; }
        const_iterator& operator++() {
            ++m_index;
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator old = *this;
            ++m_index;
            return old;
        }
        friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.m_index == b.m_index; }

    private:
        friend class SharedVector;
        const_iterator(const SharedVector* owner, std::size_t index) : m_owner(owner), m_index(index) {}
        const SharedVector* m_owner = nullptr;
        std::size_t m_index = 0;
    };

    std::size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    const T& operator[](std::size_t i) const { return (*m_chunks[i / kChunk])[i % kChunk]; }
    /// Element `i` for writing; its chunk is cloned first when shared.
    T& writable(std::size_t i) { return detail::unshare(m_chunks[i / kChunk])[i % kChunk]; }
    void emplace_back() {
        if (m_size % kChunk == 0) {
            m_chunks.push_back(std::make_shared<Chunk>());
            m_chunks.back()->reserve(kChunk);
        }
        detail::unshare(m_chunks.back()).emplace_back();
        ++m_size;
    }
    const_iterator begin() const { return const_iterator(this, 0); }
    const_iterator end() const { return const_iterator(this, m_size); }

private:
    std::vector<std::shared_ptr<Chunk>> m_chunks;
    std::size_t m_size = 0;
};

/// A buffer kept only for its capacity: a copy starts empty instead of duplicating it.
template <typename T>
struct ScratchBuffer {
    T value;

    ScratchBuffer() = default;
    ScratchBuffer(const ScratchBuffer&) {}
    ScratchBuffer(ScratchBuffer&&) noexcept = default;
    ScratchBuffer& operator=(const ScratchBuffer&) { return *this; }
    ScratchBuffer& operator=(ScratchBuffer&&) noexcept = default;
};

} // namespace quarn_structure
