// The world hash the session reports, pinned on the bridge-cut scene before and after its one cut:
// the canonical byte streams are assembled here from the volumes' bricks and hashed, and the
// replica's hash must match both them and the digests written down when the scene was made.
#include <cstring>
#include <string_view>

#include <gtest/gtest.h>

#include <quarn_client/action_requests.hpp>
#include <quarn_client/net/session_helpers.hpp>
#include <quarn_replica/replica.hpp>
#include <quarn_core/blake3.hpp>
#include <quarn_worldserver/server_world.hpp>

namespace world_hash_test {
namespace {

using quarn_voxel::BrickCoord;
using quarn_voxel::ChunkCoord;
using quarn_voxel::Volume;

// Little-endian writes, as the canonical streams lay their values out.
struct Bytes {
    std::vector<std::uint8_t> out;
    template <class T>
    void put(T v) {
        for (std::size_t i = 0; i < sizeof(T); ++i)
            out.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) >> (8 * i)));
    }
    void tag(std::string_view domain) {
        put(static_cast<std::uint32_t>(domain.size()));
        out.insert(out.end(), domain.begin(), domain.end());
    }
    void digest(std::span<const std::uint8_t, 32> d) {
        put(std::uint32_t{32});
        out.insert(out.end(), d.begin(), d.end());
    }
};

// Coordinates in the digests' order: z, then y, then x.
template <class C>
bool zyx_less(const C& a, const C& b) {
    return std::tie(a.z, a.y, a.x) < std::tie(b.z, b.y, b.x);
}

quarn_core::Hash32 chunk_digest(const Volume& volume, ChunkCoord chunk, std::vector<BrickCoord> bricks) {
    std::sort(bricks.begin(), bricks.end(), zyx_less<BrickCoord>);
    Bytes b;
    b.tag("quarn.topology.chunk.v2");
    b.put(chunk.x), b.put(chunk.y), b.put(chunk.z);
    b.put(static_cast<std::uint32_t>(bricks.size()));
    for (const BrickCoord& c : bricks) {
        const quarn_voxel::Brick* brick = volume.find_slot(c)->brick();
        b.put(c.x), b.put(c.y), b.put(c.z);
        b.put(brick->revision().value);
        b.put(std::uint32_t{1}), b.put(std::uint16_t{0});
        b.digest(brick->content_hash().span());
    }
    return quarn_core::blake3(b.out);
}

// Every volume with its owner (0: none), each brick of each chunk in order.
quarn_core::Hash32 world_digest(const std::map<quarn_voxel::VolumeId, std::pair<const Volume*, std::uint64_t>>& world) {
    Bytes b;
    b.tag("quarn.topology.v2");
    b.put(static_cast<std::uint32_t>(world.size()));
    for (const auto& [id, entry] : world) {
        const auto& [volume, owner] = entry;
        std::map<ChunkCoord, std::vector<BrickCoord>> chunks;
        for (const BrickCoord& c : volume->brick_coords())
            chunks[c.chunk()].push_back(c);
        std::vector<ChunkCoord> order;
        for (const auto& [chunk, bricks] : chunks)
            order.push_back(chunk);
        std::sort(order.begin(), order.end(), zyx_less<ChunkCoord>);
        b.put(id.value);
        b.put(volume->cell_size_code());
        b.put(static_cast<std::uint8_t>(owner != 0)), b.put(owner);
        b.put(static_cast<std::uint32_t>(order.size()));
        for (const ChunkCoord& chunk : order) {
            b.put(chunk.x), b.put(chunk.y), b.put(chunk.z);
            const auto d = chunk_digest(*volume, chunk, chunks[chunk]);
            b.digest(d);
        }
    }
    return quarn_core::blake3(b.out);
}

quarn_core::Hash32 replica_digest(const quarn_replica::Replica& r) {
    std::map<quarn_voxel::VolumeId, std::pair<const Volume*, std::uint64_t>> world;
    for (const auto& [id, volume] : r.volumes())
        world[id] = {&volume, r.volume_owners().at(id)};
    return world_digest(world);
}

TEST(WorldHash, BridgeCutSceneBeforeAndAfterItsCut) {
    const quarn_voxel::VolumeId terrain{1};
    auto replica = quarn_replica::Replica::from_fixture(
        quarn_client::net::scene_fixture(quarn_client::net::Scene::from_name("bridge-cut"), terrain));
    const auto before = replica.world_hash();
    EXPECT_EQ(before, replica_digest(replica));
    EXPECT_EQ(quarn_core::hash_hex(before), "f78a981131e6a9ced68ce89b417ccbf6160e7dcc361cc80dc15abce9d2a9a54e");

    // The cut through the pillar under the bridge splits the deck off as one body.
    auto server = quarn_worldserver::ServerWorld::from_scene("bridge-cut").value();
    const auto request =
        quarn_client::action_requests::action_request_for_cut(0, quarn_protocol::ActionKind::Use, 1, 0, {10, 4, 1}, 3);
    const auto transaction = server.cut(request.value(), 100).value();
    ASSERT_TRUE(replica.apply_transaction(transaction).is<quarn_replica::TransactionOutcome::Applied>());
    ASSERT_EQ(replica.volumes().size(), 2u);
    const auto after = replica.world_hash();
    EXPECT_NE(after, before);
    EXPECT_EQ(after, replica_digest(replica));
    EXPECT_EQ(after, server.world_hash());
    EXPECT_EQ(quarn_core::hash_hex(after), "fb2684a02a5655a86ba651866876baffca24d3d695deaa890f8ccb53b56d15b5");
}

} // namespace
} // namespace world_hash_test
