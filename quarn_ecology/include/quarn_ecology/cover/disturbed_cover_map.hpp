#pragma once
// The client's table of recently disturbed ground-cover columns, built from each vegetation frame.

#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>

#include <quarn_ecology/cover/disturbed_cover.hpp>

namespace quarn_ecology::cover {

/// World column (x, z) to the age in milliseconds of its disturbance. The keys come from the
/// frame, so the hash mixes them with a seed drawn per map: a frame cannot be shaped to collide.
class DisturbedCoverMap {
public:
    /// An empty map, seeded all the same.
    DisturbedCoverMap();

    /// (x, z) to age_ms for every entry; a repeated column keeps its first age.
    static DisturbedCoverMap build(std::span<const DisturbedCover> entries);

    /// Whether the column is in the map; an empty map answers without hashing.
    bool contains(std::int64_t x, std::int64_t z) const;
    /// The age of a present column.
    std::optional<std::uint32_t> age_ms(std::int64_t x, std::int64_t z) const;

    std::size_t size() const { return m_ages.size(); }
    bool empty() const { return m_ages.empty(); }

private:
    using Key = std::pair<std::int64_t, std::int64_t>;
    struct SeededHash {
        std::uint64_t seed = 0;
        std::size_t operator()(const Key& key) const;
    };

    explicit DisturbedCoverMap(std::uint64_t seed);

    std::unordered_map<Key, std::uint32_t, SeededHash> m_ages;
};

} // namespace quarn_ecology::cover
