/*
 * Keeps the roots of living organisms in buckets of 16 by 16 columns, so planting tests look only
 * at nearby entries. rebuild() fills the buckets from the organism list and insert() adds single
 * roots, while the queries pass an exact test to any_within(). mark_lost() belongs to the organism
 * itself and updates its loss list by copying on write.
 */
#include <quarn_ecology/living/organism_index.hpp>

#include <memory>
#include <utility>

#include <quarn_core/splitmix.hpp>

namespace quarn_ecology::living {

void Organism::mark_lost(std::size_t i) {
    if (lost.use_count() > 1) {
        // Other holders still read the old list, so this organism gets its own copy before the
        // change.
        auto copy = std::make_shared<std::vector<std::uint8_t>>(*lost);
        (*copy)[i] = 1;
        lost = std::move(copy);
        return;
    }
    // The only holder: the list was made mutable and no reader shares it.
    (*std::const_pointer_cast<std::vector<std::uint8_t>>(lost))[i] = 1;
}

std::size_t OrganismIndex::BucketHash::operator()(const BucketKey& key) const {
    return static_cast<std::size_t>(
        quarn_core::mix64(static_cast<std::uint64_t>(key.bx) * 0x9E3779B97F4A7C15ULL ^ static_cast<std::uint64_t>(key.bz)));
}

void OrganismIndex::insert(const Entry& entry) {
    m_buckets[BucketKey{entry.x >> 4, entry.z >> 4}].push_back(entry);
    if (entry.tree)
        ++m_trees;
    else
        ++m_small_plants;
}

void OrganismIndex::rebuild(std::span<const Organism> organisms) {
    for (auto& [key, entries] : m_buckets)
        entries.clear();
    m_trees = 0;
    m_small_plants = 0;
    for (const auto& o : organisms)
        if (o.alive)
            insert({o.root.x, o.root.y, o.root.z, o.cell_count() != 0});
    // Dead organisms are counted too, because plant() compares this number with organisms.size()
    // to see whether the index is current.
    m_indexed = organisms.size();
}

template <typename F>
bool OrganismIndex::any_within(std::int64_t x, std::int64_t z, std::int64_t reach, F&& test) const {
    if (m_buckets.empty())
        return false;
    // The shift rounds down, also below zero: x = 14 with reach 2 spans buckets 0 to 1, and x = -1
    // lies in bucket -1.
    for (std::int64_t bz = (z - reach) >> 4; bz <= (z + reach) >> 4; ++bz)
        for (std::int64_t bx = (x - reach) >> 4; bx <= (x + reach) >> 4; ++bx) {
            const auto it = m_buckets.find(BucketKey{bx, bz});
            if (it == m_buckets.end())
                continue;
            for (const auto& e : it->second)
                if (test(e))
                    return true;
        }
    return false;
}

bool OrganismIndex::small_plant_at(const quarn_voxel::GlobalCell& cell) const {
    return any_within(cell.x, cell.z, 0, [&](const Entry& e) {
        return !e.tree && e.x == cell.x && e.y == cell.y && e.z == cell.z;
    });
}

bool OrganismIndex::tree_footprint(const quarn_voxel::GlobalCell& cell) const {
    // The footprint is taken as 2 by 2 whatever the trunk width, so a root one column lower in x
    // or z still covers the cell.
    return any_within(cell.x, cell.z, 2, [&](const Entry& e) {
        return e.tree && e.x <= cell.x && cell.x < e.x + 2 && e.z <= cell.z && cell.z < e.z + 2 && e.y <= cell.y;
    });
}

bool OrganismIndex::same_kind_within(std::int64_t x, std::int64_t z, bool tree, std::uint16_t r) const {
    const std::int64_t r2 = std::int64_t{r} * r;
    return any_within(x, z, r, [&](const Entry& e) {
        const std::int64_t dx = e.x - x;
        const std::int64_t dz = e.z - z;
        // A root exactly r away is allowed: with r = 3, offset (3, 0) passes, while (2, 2) gives 8
        // against 9 and is too near.
        return e.tree == tree && dx * dx + dz * dz < r2;
    });
}

} // namespace quarn_ecology::living
