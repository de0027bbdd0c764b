#pragma once
// The spatial index of organism roots that planting asks: buckets of 16 x 16 columns.

#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include <quarn_voxel/cell.hpp>

#include <quarn_ecology/living/organism.hpp>

namespace quarn_ecology::living {

/// Derived from the organism list and never serialized. Only looked up, never walked, so the
/// bucket order of the hash map cannot reach any result.
class OrganismIndex {
public:
    struct Entry {
        std::int64_t x = 0;
        std::int64_t y = 0;
        std::int64_t z = 0;
        bool tree = false;
    };

    /// Adds an entry to the bucket of (x >> 4, z >> 4) and raises its kind's counter.
    void insert(const Entry& entry);
    /// Empties the buckets, re-adds every living organism (a tree when its skeleton is not
    /// empty) and sets `indexed_count` to the full count, living or not.
    void rebuild(std::span<const Organism> organisms);

    /// Whether a small-plant entry stands at exactly that cell.
    bool small_plant_at(const quarn_voxel::GlobalCell& cell) const;
    /// Whether the cell stands on or above the 2 x 2-column footprint of a tree root.
    bool tree_footprint(const quarn_voxel::GlobalCell& cell) const;
    /// Whether an entry of the kind lies at squared horizontal distance strictly below r².
    bool same_kind_within(std::int64_t x, std::int64_t z, bool tree, std::uint16_t r) const;

    std::size_t tree_count() const { return m_trees; }
    std::size_t small_plant_count() const { return m_small_plants; }
    std::size_t indexed_count() const { return m_indexed; }
    /// Planting raises it by one for the organism it appends.
    void note_planted() { ++m_indexed; }

private:
    struct BucketKey {
        std::int64_t bx = 0;
        std::int64_t bz = 0;
        friend bool operator==(const BucketKey&, const BucketKey&) = default;
    };
    struct BucketHash {
        std::size_t operator()(const BucketKey& key) const;
    };

    template <typename F>
    bool any_within(std::int64_t x, std::int64_t z, std::int64_t reach, F&& test) const;

    std::unordered_map<BucketKey, std::vector<Entry>, BucketHash> m_buckets;
    std::size_t m_trees = 0;
    std::size_t m_small_plants = 0;
    std::size_t m_indexed = 0;
};

} // namespace quarn_ecology::living
