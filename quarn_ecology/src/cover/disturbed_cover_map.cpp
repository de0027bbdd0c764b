/*
 * Looks up how long ago a column was disturbed, in a hash map built once from a list of entries
 * and then only read.
 */
#include <quarn_ecology/cover/disturbed_cover_map.hpp>

#include <random>

#include <quarn_core/splitmix.hpp>

namespace quarn_ecology::cover {

namespace {

std::uint64_t disturbed_map_seed() {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
}

} // namespace

// The first mix runs before z enters, so swapping x and z gives a different hash.
std::size_t DisturbedCoverMap::SeededHash::operator()(const Key& key) const {
    const auto x = static_cast<std::uint64_t>(key.first);
    const auto z = static_cast<std::uint64_t>(key.second);
    return static_cast<std::size_t>(quarn_core::mix64(quarn_core::mix64(x ^ seed) ^ (z + quarn_core::kSplitMixGamma)));
}

DisturbedCoverMap::DisturbedCoverMap() : DisturbedCoverMap(disturbed_map_seed()) {}

DisturbedCoverMap::DisturbedCoverMap(std::uint64_t seed) : m_ages(0, SeededHash{seed}) {}

DisturbedCoverMap DisturbedCoverMap::build(std::span<const DisturbedCover> entries) {
    DisturbedCoverMap map;
    map.m_ages.reserve(entries.size());
    // try_emplace keeps the first entry, so a later duplicate of the same column is ignored.
    for (const auto& e : entries)
        map.m_ages.try_emplace(Key{e.x, e.z}, e.age_ms);
    return map;
}

bool DisturbedCoverMap::contains(std::int64_t x, std::int64_t z) const {
    // An empty map answers without hashing the key.
    return !m_ages.empty() && m_ages.contains(Key{x, z});
}

std::optional<std::uint32_t> DisturbedCoverMap::age_ms(std::int64_t x, std::int64_t z) const {
    if (m_ages.empty())
        return std::nullopt;
    const auto it = m_ages.find(Key{x, z});
    if (it == m_ages.end())
        return std::nullopt;
    return it->second;
}

} // namespace quarn_ecology::cover
