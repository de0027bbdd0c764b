#pragma once
// A small terrain and a stand-in for the server: it edits its own copy of the terrain with the
// voxel model directly and states the result with the protocol's topology digest, so the
// replica's answers are checked against values it did not compute.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <stdexcept>
#include <vector>

#include <spdlog/sinks/ostream_sink.h>

#include <quarn_core/log.hpp>
#include <quarn_protocol/canonical.hpp>
#include <quarn_protocol/topology_transaction.hpp>
#include <quarn_voxel/edit_plan.hpp>
#include <quarn_voxel/volume.hpp>

#include <quarn_replica/replica.hpp>

namespace quarn_replica::testing {

using quarn_core::VolumeId;
using quarn_protocol::TopologyOp;
using quarn_protocol::TopologyTransaction;
using quarn_voxel::Brick;
using quarn_voxel::BrickCoord;
using quarn_voxel::GlobalCell;
using quarn_voxel::Revision;
using quarn_voxel::Volume;

/// Captures log lines for one test.
struct LogCapture {
    std::ostringstream out;
    LogCapture() {
        quarn_core::log::set_sinks({std::make_shared<spdlog::sinks::ostream_sink_mt>(out)});
        quarn_core::log::set_filter("info");
    }
    ~LogCapture() { quarn_core::log::set_sinks({}); }
    std::size_t count(const std::string& text) {
        quarn_core::log::flush();
        const std::string all = out.str();
        std::size_t n = 0;
        for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
            ++n;
        return n;
    }
};

inline constexpr VolumeId kTerrain{1};
inline constexpr quarn_voxel::MaterialId kStone = 1;

/// 4 x 2 x 4 bricks; the bottom layer x, z in 0..1 is uniform stone of revision 1.
inline Volume test_terrain() {
    Volume volume(kTerrain, quarn_voxel::VolumeBounds{{0, 0, 0}, {3, 1, 3}});
    for (std::int64_t x = 0; x < 2; ++x)
        for (std::int64_t z = 0; z < 2; ++z)
            (void)volume.insert_brick({x, 0, z}, Brick::uniform(kStone, Revision{1}));
    return volume;
}

inline quarn_protocol::Digest32 digest_of(const Volume& volume, std::uint64_t owner = 0,
                                          const quarn_voxel::RetainedDigests& retained = {}) {
    quarn_protocol::ChunkDigestMemo memo;
    return *quarn_protocol::topology_digest(memo, volume, retained, owner);
}

/// The world hash of volumes computed chunk by chunk from nothing.
inline quarn_protocol::Digest32 scratch_world_hash(const Replica& replica) {
    std::vector<quarn_protocol::TopologyVolumeEntry> entries;
    for (const auto& [id, volume] : replica.volumes()) {
        const auto& retained = replica.volume_digests(id);
        std::vector<quarn_voxel::ChunkCoord> chunks;
        for (const auto& [coord, chunk] : volume.chunks())
            chunks.push_back(coord);
        for (const auto& [coord, chunk] : retained.chunks())
            chunks.push_back(coord);
        std::sort(chunks.begin(), chunks.end(), quarn_voxel::CanonicalLess{});
        chunks.erase(std::unique(chunks.begin(), chunks.end()), chunks.end());
        quarn_protocol::TopologyVolumeEntry entry{id, volume.cell_size_code(), replica.volume_owners().at(id), {}};
        for (const auto& coord : chunks)
            if (auto digest = *quarn_protocol::digest_volume_chunk(volume, retained, coord))
                entry.chunks.emplace_back(coord, *digest);
        entries.push_back(std::move(entry));
    }
    return quarn_protocol::canonical_topology_hash(entries);
}

/// The server's side of the world: it applies its edits first and sends what they did.
struct FakeServer {
    Volume terrain = test_terrain();
    std::uint64_t next_id = 1;
    std::uint64_t tick = 100;

    /// A brush of `radius_cells` around the centre of `cell`, applied here and described.
    TopologyTransaction brush(GlobalCell cell, std::int64_t radius_cells, quarn_voxel::MaterialId material) {
        TopologyOp::Brush op{kTerrain, {cell.x * 256 + 128, cell.y * 256 + 128, cell.z * 256 + 128},
                             radius_cells * 256, material};
        auto plan = quarn_voxel::EditPlan::fill_ball(kTerrain, {op.centre[0], op.centre[1], op.centre[2], op.radius},
                                                     material);
        return commit(*plan, TopologyOp{op});
    }

    /// One cell run along +X.
    TopologyTransaction cells(GlobalCell start, std::uint32_t len, quarn_voxel::MaterialId material) {
        quarn_voxel::EditPlan plan(kTerrain);
        for (std::uint32_t i = 0; i < len; ++i)
            plan.push(GlobalCell{start.x + i, start.y, start.z}, material);
        return commit(plan, TopologyOp{TopologyOp::CellRun{kTerrain, start, len, material}});
    }

    TopologyTransaction commit(const quarn_voxel::EditPlan& plan, TopologyOp op) {
        TopologyTransaction tx;
        tx.id = next_id++;
        tx.tick = tick++;
        tx.seq = tx.id;
        const auto outcome = terrain.apply_edit_plan(plan);
        if (!outcome)
            throw std::runtime_error("the fake server's edit failed: " + outcome.error().message());
        for (const auto& entry : outcome->entries)
            tx.before.push_back({kTerrain, entry.coord, entry.old_revision});
        tx.ops.push_back(std::move(op));
        tx.result_hashes.push_back({kTerrain, digest_of(terrain)});
        return tx;
    }
};

/// The child volume a server builds from a split's cells: the brick box in air, then the cells.
inline Volume server_child(VolumeId id, const std::vector<GlobalCell>& cells, quarn_voxel::MaterialId material) {
    BrickCoord lo = cells.front().split().brick, hi = lo;
    for (const auto& c : cells) {
        const auto b = c.split().brick;
        lo = {std::min(lo.x, b.x), std::min(lo.y, b.y), std::min(lo.z, b.z)};
        hi = {std::max(hi.x, b.x), std::max(hi.y, b.y), std::max(hi.z, b.z)};
    }
    Volume child(id, quarn_voxel::VolumeBounds{lo, hi});
    for (auto z = lo.z; z <= hi.z; ++z)
        for (auto y = lo.y; y <= hi.y; ++y)
            for (auto x = lo.x; x <= hi.x; ++x)
                (void)child.insert_brick({x, y, z}, Brick::uniform(0, Revision{1}));
    quarn_voxel::EditPlan plan(id);
    for (const auto& c : cells)
        plan.push(c, material);
    (void)child.apply_edit_plan(plan);
    return child;
}

/// Cuts the two cells from `start` along +X off the terrain into child volume `child` of `body`.
inline TopologyTransaction split_transaction(FakeServer& server, GlobalCell start = {4, 31, 4},
                                             VolumeId child = VolumeId{20}, std::uint64_t body = 30) {
    TopologyTransaction tx = server.cells(start, 2, 0);
    tx.ops.push_back({TopologyOp::SplitChild{kTerrain, child, body}});
    tx.ops.push_back({TopologyOp::CellRun{child, start, 2, kStone}});
    tx.result_hashes.push_back(
        {child, digest_of(server_child(child, {start, {start.x + 1, start.y, start.z}}, kStone), body)});
    return tx;
}

/// Empties the child volume of `split_transaction` (two cells from `start`), which kills its body.
inline TopologyTransaction cut_child_transaction(const Volume& child_volume, std::uint64_t body, std::uint64_t id,
                                                 GlobalCell start = {4, 31, 4}) {
    TopologyTransaction cut;
    cut.id = id;
    cut.tick = 500;
    cut.ops = {{TopologyOp::CellRun{child_volume.id(), start, 2, 0}}};
    Volume empty = child_volume;
    quarn_voxel::EditPlan plan(child_volume.id());
    plan.push(start, 0);
    plan.push({start.x + 1, start.y, start.z}, 0);
    (void)empty.apply_edit_plan(plan);
    cut.result_hashes = {{child_volume.id(), digest_of(empty, body)}};
    return cut;
}

} // namespace quarn_replica::testing
