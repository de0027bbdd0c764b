#pragma once
// Worlds with terrain, bodies and evicted bricks for the tests and benchmarks of what the world
// gives a commit.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <quarn_core/splitmix.hpp>
#include <quarn_physics/occupancy_grid.hpp>
#include <quarn_physics/character.hpp>
#include <quarn_sim/world/world.hpp>
#include <quarn_voxel/brick.hpp>
#include <quarn_voxel/edit_plan.hpp>
#include <quarn_voxel/material_table.hpp>
#include <quarn_voxel/volume.hpp>
#include <quarn_voxel/testing/palette.hpp>

#include "world_test_support.hpp"
#include "world_test_access.hpp"

namespace quarn_sim::commit_support {

namespace support = quarn_sim::test_support;

/// A terrain of bricks (0, 0, 0) (lower half, revision 2) and (1, 0, 0) (stone, revision 3),
/// with one whole-terrain collider or one per brick.
inline World two_brick_world(bool whole_terrain, const std::array<double, 3>& origin = {0, 0, 0}) {
    quarn_voxel::Volume volume(kTerrainVolumeId);
    EXPECT_TRUE(volume.insert_brick({0, 0, 0}, support::layered_brick(16, 2)));
    EXPECT_TRUE(volume.insert_brick({1, 0, 0}, quarn_voxel::Brick::uniform(support::kStone, quarn_voxel::Revision{3})));
    auto world = build_world_and_collision(support::setup_of(std::move(volume)), whole_terrain, origin, 2);
    EXPECT_TRUE(world) << world.error().message();
    return std::move(*world);
}

/// Files a dynamic body of `cells` under `entity`, with its region body at `position`.
inline EntityId add_body_of(World& world, std::uint64_t entity, quarn_voxel::Volume cells,
                            const std::array<double, 3>& position = {2, 10, 2}) {
    auto grid = quarn_physics::OccupancyGrid::extract_solid_bounds(cells);
    EXPECT_TRUE(grid && *grid);
    quarn_physics::RegionBodyDesc desc;
    desc.grid = std::move(**grid);
    desc.cell_size = 0.25f;
    desc.translation = *quarn_physics::displacement_between(world.origin(), position);
    desc.body_type = quarn_physics::kBodyDynamic;
    desc.collider_mode = quarn_physics::kColliderMergedBoxes;
    const BodyId body = WorldTestAccess::region(world).add_body(std::move(desc));
    const EntityId id = *EntityId::create(entity);
    BodyRecord record = support::body_record(std::move(cells), id, body);
    record.position = position;
    return WorldTestAccess::insert_detached_body(world, std::move(record));
}

/// A body of volume `volume`: one brick with its lowest four layers stone.
inline EntityId add_body(World& world, std::uint64_t entity, std::uint64_t volume,
                         const std::array<double, 3>& position = {2, 10, 2}) {
    quarn_voxel::Volume cells{VolumeId{volume}};
    EXPECT_TRUE(cells.insert_brick({0, 0, 0}, support::layered_brick(4, 1)));
    return add_body_of(world, entity, std::move(cells), position);
}

/// Evicts the brick at `coord` of volume `id`: its digest is retained, its slot removed.
inline void evict(World& world, VolumeId id, BrickCoord coord) {
    BodyRecord* record = WorldTestAccess::volume_mut_by_id(world, id);
    ASSERT_NE(record, nullptr);
    auto digest = record->volume.brick_digest(coord);
    ASSERT_TRUE(digest) << digest.error().message();
    ASSERT_TRUE(WorldTestAccess::retained_digests_mut(world, id).insert(coord, *digest));
    record->volume.remove_brick(coord);
}

/// A source that answers from a table (Unavailable for anything else) and records its calls.
class TableGeometrySource : public EvictedGeometrySource {
public:
    void put(VolumeId volume, BrickCoord coord, EvictedGeometry answer) {
        m_answers.insert_or_assign({volume, coord}, std::move(answer));
    }
    EvictedGeometry fetch(VolumeId volume, BrickCoord coord) override {
        m_calls.emplace_back(volume, coord);
        const auto it = m_answers.find({volume, coord});
        return it == m_answers.end() ? EvictedGeometry{EvictedGeometry::Unavailable{}} : it->second;
    }
    const std::vector<std::pair<VolumeId, BrickCoord>>& calls() const { return m_calls; }

private:
    std::map<std::pair<VolumeId, BrickCoord>, EvictedGeometry> m_answers;
    std::vector<std::pair<VolumeId, BrickCoord>> m_calls;
};

/// Evicts the brick and hands the source what it held, as a stored brick.
inline void evict_to(World& world, TableGeometrySource& source, VolumeId id, BrickCoord coord) {
    const BodyRecord* record = world.volume(id);
    ASSERT_NE(record, nullptr);
    auto brick = record->volume.brick(coord);
    ASSERT_TRUE(brick && *brick);
    source.put(id, coord, EvictedGeometry{**brick});
    evict(world, id, coord);
}

/// Air, stone and solid materials up to kNoiseMaterials - 1, so that a box of noise needs about 10
/// bits a cell however it is compressed.
inline constexpr quarn_voxel::MaterialId kNoiseMaterials = 1024;

inline quarn_voxel::MaterialTable noisy_materials() {
    std::vector<quarn_voxel::test_palette::Entry> entries;
    for (quarn_voxel::MaterialId id = 1; id < kNoiseMaterials; ++id)
        entries.push_back({.id = id,
                           .name = id == support::kStone ? "stone" : fmt::format("noise {}", id),
                           .density_kg_m3 = 2000});
    return quarn_voxel::test_palette::palette(entries);
}

/// Fills the box lo..hi (inclusive) with pseudo-random materials 1..kNoiseMaterials - 1.
inline void fill_noise(quarn_voxel::Volume& volume, quarn_voxel::GlobalCell lo, quarn_voxel::GlobalCell hi,
                       std::uint64_t seed) {
    quarn_voxel::EditPlan plan(volume.id());
    for (std::int64_t z = lo.z; z <= hi.z; ++z)
        for (std::int64_t y = lo.y; y <= hi.y; ++y)
            for (std::int64_t x = lo.x; x <= hi.x; ++x)
                plan.push({x, y, z}, static_cast<quarn_voxel::MaterialId>(
                                         1 + quarn_core::splitmix_next(seed) % (kNoiseMaterials - 1)));
    EXPECT_TRUE(volume.apply_edit_plan(plan));
}

inline void fill_box(quarn_voxel::Volume& volume, quarn_voxel::GlobalCell lo, quarn_voxel::GlobalCell hi,
                     quarn_voxel::MaterialId material) {
    auto plan = quarn_voxel::EditPlan::fill_box(volume.id(), lo, hi, material);
    ASSERT_TRUE(plan);
    EXPECT_TRUE(volume.apply_edit_plan(*plan));
}

/// Bricks (0, 0, 0) and (1, 0, 0) stone below y = 8, a column at (30, 8..11, 5) and on it a slab of
/// noise over x 0..63, y 12..27, z 0..31: cutting the column sets loose a child whose blob is over
/// the inline limit, so its split goes in bulk.
inline World noisy_slab_world() {
    quarn_voxel::Volume volume(kTerrainVolumeId);
    EXPECT_TRUE(volume.insert_brick({0, 0, 0}, support::layered_brick(8, 1)));
    EXPECT_TRUE(volume.insert_brick({1, 0, 0}, support::layered_brick(8, 1)));
    fill_box(volume, {30, 8, 5}, {30, 11, 5}, support::kStone);
    fill_noise(volume, {0, 12, 0}, {63, 27, 31}, 7);
    TerrainSetup setup{std::move(volume), noisy_materials(), quarn_physics::PhysicsRegionSettings{},
                       CellBounds{{0, 0, 0}, {63, 63, 63}}, 0};
    auto world = build_world_and_collision(std::move(setup), false, {0, 0, 0}, 2);
    EXPECT_TRUE(world) << world.error().message();
    return std::move(*world);
}

} // namespace quarn_sim::commit_support
