#pragma once
// An ordered map from u64 ids to records, held as one sorted array. The showcase ecology walks
// all its trees and patches on every step; contiguous records make that walk a scan of memory
// instead of a chase through tree nodes. Ids come from one rising counter, so inserts append.
//
// Inserting or erasing moves records: references and iterators into the map do not survive it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

namespace quarn_ecology::core {

template <typename T>
class IdMap {
public:
    using value_type = std::pair<std::uint64_t, T>;
    using iterator = typename std::vector<value_type>::iterator;
    using const_iterator = typename std::vector<value_type>::const_iterator;

    iterator begin() { return m_items.begin(); }
    iterator end() { return m_items.end(); }
    const_iterator begin() const { return m_items.begin(); }
    const_iterator end() const { return m_items.end(); }
    auto rbegin() { return m_items.rbegin(); }
    auto rbegin() const { return m_items.rbegin(); }
    auto rend() const { return m_items.rend(); }

    std::size_t size() const { return m_items.size(); }
    bool empty() const { return m_items.empty(); }
    void clear() { m_items.clear(); }
    void reserve(std::size_t n) { m_items.reserve(n); }

    iterator find(std::uint64_t id) { return found(m_items, id); }
    const_iterator find(std::uint64_t id) const { return found(m_items, id); }
    bool contains(std::uint64_t id) const { return find(id) != end(); }
    T& at(std::uint64_t id) {
        const auto it = find(id);
        if (it == end())
            throw std::out_of_range("IdMap::at");
        return it->second;
    }
    const T& at(std::uint64_t id) const {
        const auto it = find(id);
        if (it == end())
            throw std::out_of_range("IdMap::at");
        return it->second;
    }

    /// Inserts when the id is absent; the record under the id and whether it was inserted.
    std::pair<iterator, bool> emplace(std::uint64_t id, T value) {
        if (m_items.empty() || m_items.back().first < id) {
            m_items.emplace_back(id, std::move(value));
            return {m_items.end() - 1, true};
        }
        const auto it = lower(m_items, id);
        if (it != m_items.end() && it->first == id)
            return {it, false};
        return {m_items.emplace(it, id, std::move(value)), true};
    }
    void insert_or_assign(std::uint64_t id, T value) {
        if (const auto it = find(id); it != end())
            it->second = std::move(value);
        else
            emplace(id, std::move(value));
    }
    iterator erase(iterator it) { return m_items.erase(it); }
    std::size_t erase(std::uint64_t id) {
        const auto it = find(id);
        if (it == end())
            return 0;
        m_items.erase(it);
        return 1;
    }

    friend bool operator==(const IdMap&, const IdMap&) = default;

private:
    template <typename Items>
    static auto lower(Items& items, std::uint64_t id) {
        return std::lower_bound(items.begin(), items.end(), id,
                                [](const value_type& item, std::uint64_t key) { return item.first < key; });
    }
    template <typename Items>
    static auto found(Items& items, std::uint64_t id) {
        const auto it = lower(items, id);
        return it != items.end() && it->first == id ? it : items.end();
    }

    std::vector<value_type> m_items;
};

} // namespace quarn_ecology::core
