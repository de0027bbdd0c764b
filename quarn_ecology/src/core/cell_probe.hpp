#pragma once
// One sampled terrain cell as the showcase ecology sees it: outside the volume, unloaded, air or
// solid with its material.

#include <cstdint>

#include <quarn_core/numeric.hpp>
#include <quarn_voxel/cell.hpp>
#include <quarn_voxel/volume.hpp>

namespace quarn_ecology::core::detail {

struct ProbedCell {
    enum class Kind : std::uint8_t { Outside, Unloaded, Air, Solid };
    Kind kind = Kind::Outside;
    quarn_voxel::MaterialId material = quarn_voxel::kAir;

    bool unloaded() const { return kind == Kind::Unloaded; }
    bool air() const { return kind == Kind::Air; }
    bool solid_of(quarn_voxel::MaterialId m) const { return kind == Kind::Solid && material == m; }
};

inline ProbedCell probe(const quarn_voxel::Volume& terrain, const quarn_voxel::GlobalCell& c) {
    const auto s = terrain.sample(c);
    if (!s)
        return {ProbedCell::Kind::Outside};
    if (s->is_unavailable())
        return {ProbedCell::Kind::Unloaded};
    if (s->is_empty())
        return {ProbedCell::Kind::Air};
    return {ProbedCell::Kind::Solid, s->material};
}

/// `probe` for runs of nearby cells: the brick looked up last is kept, so cells of one brick cost
/// one lookup. Valid while the terrain does not change.
class BrickCachedProbe {
public:
    explicit BrickCachedProbe(const quarn_voxel::Volume& terrain) : m_terrain(terrain) {}

    ProbedCell operator()(const quarn_voxel::GlobalCell& c) {
        const auto split = c.split();
        if (!m_cached || split.brick != m_brick) {
            m_cached = true;
            m_brick = split.brick;
            const auto& bounds = m_terrain.bounds();
            m_outside = bounds && !bounds->contains(split.brick);
            const quarn_voxel::BrickSlot* slot = m_outside ? nullptr : m_terrain.find_slot(split.brick);
            m_loaded = slot ? slot->brick() : nullptr;
        }
        if (m_outside)
            return {ProbedCell::Kind::Outside};
        if (!m_loaded)
            return {ProbedCell::Kind::Unloaded};
        const quarn_voxel::MaterialId m = m_loaded->material(split.local);
        return m == quarn_voxel::kAir ? ProbedCell{ProbedCell::Kind::Air} : ProbedCell{ProbedCell::Kind::Solid, m};
    }

private:
    const quarn_voxel::Volume& m_terrain;
    bool m_cached = false;
    bool m_outside = false;
    quarn_voxel::BrickCoord m_brick{};
    const quarn_voxel::Brick* m_loaded = nullptr;
};

/// c moved by (dx, dy, dz), wrapping instead of overflowing at the ends of the i64 range.
inline quarn_voxel::GlobalCell moved(const quarn_voxel::GlobalCell& c, std::int64_t dx, std::int64_t dy,
                                     std::int64_t dz) {
    return {quarn_core::wrapping_add(c.x, dx), quarn_core::wrapping_add(c.y, dy), quarn_core::wrapping_add(c.z, dz)};
}

} // namespace quarn_ecology::core::detail
