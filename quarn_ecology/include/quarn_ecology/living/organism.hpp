#pragma once
// One planted plant of the vegetation state, with its skeleton of terrain cells.

#include <cstdint>
#include <memory>
#include <vector>

#include <quarn_voxel/cell.hpp>

namespace quarn_ecology::living {

/// Copies of a state share the skeleton lists: `cells` and `parents` never change after
/// planting, and `lost` is copied on its first write while another copy still holds it. All three
/// are read-only through the organism, so a const state gives nothing to write.
struct Organism {
    std::uint64_t id = 0;
    std::uint16_t species = 0;
    quarn_voxel::GlobalCell root{};
    /// Cell 0 is the root; empty for a small plant.
    std::shared_ptr<const std::vector<quarn_voxel::GlobalCell>> cells;
    /// Parent index per cell: entry 0 is 0, every other one lower than its own index.
    std::shared_ptr<const std::vector<std::uint16_t>> parents;
    /// 1: the cell is lost and is never grown again. Written only through `mark_lost`; made as a
    /// mutable list (`make_shared<std::vector<std::uint8_t>>`), which `mark_lost` writes in place
    /// once no other copy holds it.
    std::shared_ptr<const std::vector<std::uint8_t>> lost;
    /// Skeleton cells dealt with, in skeleton order: confirmed as wood or skipped as lost.
    std::uint16_t grown = 0;
    bool alive = true;
    std::uint16_t vitality = 100;  ///< 0..=1000
    std::uint64_t age_ms = 0;      ///< clock time lived
    std::uint64_t growth_ms = 0;   ///< growing time since planting
    std::uint64_t seed_ms = 0;     ///< growing time since the last seed drop
    std::uint64_t updated_at_ms = 0;
    std::uint64_t seeded_at_ms = 0;

    std::size_t cell_count() const { return cells ? cells->size() : 0; }
    const quarn_voxel::GlobalCell& cell(std::size_t i) const { return (*cells)[i]; }
    std::uint16_t parent(std::size_t i) const { return (*parents)[i]; }
    bool is_lost(std::size_t i) const { return (*lost)[i] != 0; }
    /// Marks cell i lost, copying the flags first when they are shared.
    void mark_lost(std::size_t i);
};

} // namespace quarn_ecology::living
