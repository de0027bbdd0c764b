#pragma once
// Worlds with terrain, bodies and evicted bricks for the tests and benchmarks of what the world
// gives a commit.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <quarn_physics/occupancy_grid.hpp>
#include <quarn_physics/world/character.hpp>
#include <quarn_sim/world.hpp>
#include <quarn_voxel/brick.hpp>
#include <quarn_voxel/volume.hpp>

#include "world_test_support.hpp"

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

/// Files a dynamic body of volume `volume` (one brick with its lowest four layers stone) under
/// `entity`, with its region body at `position`.
inline EntityId add_body(World& world, std::uint64_t entity, std::uint64_t volume,
                         const std::array<double, 3>& position = {2, 10, 2}) {
    quarn_voxel::Volume cells{VolumeId{volume}};
    EXPECT_TRUE(cells.insert_brick({0, 0, 0}, support::layered_brick(4, 1)));
    auto grid = quarn_physics::OccupancyGrid::extract_solid_bounds(cells);
    EXPECT_TRUE(grid && *grid);
    quarn_physics::RegionBodyDesc desc;
    desc.grid = std::move(**grid);
    desc.cell_size = 0.25f;
    desc.translation = *quarn_physics::displacement_between(world.origin(), position);
    desc.body_type = quarn_physics::kBodyDynamic;
    desc.collider_mode = quarn_physics::kColliderMergedBoxes;
    const BodyId body = world.region().add_body(std::move(desc));
    const EntityId id = *EntityId::create(entity);
    BodyRecord record = support::body_record(std::move(cells), id, body);
    record.position = position;
    return world.insert_detached_body(std::move(record));
}

/// Evicts the brick at `coord` of volume `id`: its digest is retained, its slot removed.
inline void evict(World& world, VolumeId id, BrickCoord coord) {
    BodyRecord* record = world.volume_mut_by_id(id);
    ASSERT_NE(record, nullptr);
    auto digest = record->volume.brick_digest(coord);
    ASSERT_TRUE(digest) << digest.error().message();
    ASSERT_TRUE(world.retained_digests_mut(id).insert(coord, *digest));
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

} // namespace quarn_sim::commit_support
