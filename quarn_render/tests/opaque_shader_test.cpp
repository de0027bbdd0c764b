// The direct-light module's interface against the records the CPU uploads: uniform block offsets,
// the bindings of its three groups and the vertex input locations of the mesh and cube layouts.
#include "spirv_reflect.hpp"

#include <quarn_render/shaders/kOpaqueFsMain.hpp>
#include <quarn_render/shaders/kOpaqueVsCube.hpp>
#include <quarn_render/shaders/kOpaqueVsMain.hpp>
#include <quarn_render/shaders/kOpaqueVsTerrain.hpp>
#include <quarn_render/shaders/kWaterFsWater.hpp>
#include <quarn_render/shaders/kWaterFsWaterGrid.hpp>
#include <quarn_render/shaders/kWaterVsWater.hpp>

#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace quarn_render {
namespace {

using test::SpirvInterface;
using test::SpirvValueType;
using test::StorageClass;
using Slot = std::pair<std::uint32_t, std::uint32_t>;

// Offsets of the scene globals as uploaded (880 bytes).
const std::vector<std::uint32_t> kGlobalsOffsets{0,   64,  128, 384, 400, 416, 432, 448, 464, 480,
                                                 496, 512, 528, 544, 672, 800, 816, 832, 848, 864};

TEST(OpaqueShader, EveryStageReadsTheGlobalsAtTheRecordsOffsets) {
    const std::pair<const char*, std::span<const std::uint32_t>> modules[] = {
        {"fs_main", shaders::kOpaqueFsMain},       {"vs_main", shaders::kOpaqueVsMain},
        {"vs_terrain", shaders::kOpaqueVsTerrain}, {"vs_cube", shaders::kOpaqueVsCube},
        {"vs_water", shaders::kWaterVsWater},      {"fs_water_grid", shaders::kWaterFsWaterGrid},
        {"fs_water", shaders::kWaterFsWater},
    };
    for (const auto& [name, words] : modules) {
        auto bindings = SpirvInterface(words).bindings();
        const Slot origin{0, 0};
        ASSERT_TRUE(bindings.contains(origin)) << name;
        EXPECT_EQ(bindings[origin].storage, StorageClass::Uniform) << name;
        EXPECT_EQ(bindings[origin].offsets, kGlobalsOffsets) << name;
    }
}

TEST(OpaqueShader, FragmentBindingsFollowTheSceneIndirectAndSkyLayouts) {
    struct Expected {
        Slot slot;
        StorageClass storage;
        std::vector<std::uint32_t> offsets;
    };
    const Expected expected[] = {
        {{0, 0}, StorageClass::Uniform, kGlobalsOffsets},
        {{0, 1}, StorageClass::UniformConstant, {}}, // materials, as texels
        {{0, 2}, StorageClass::UniformConstant, {}}, // shadow cascades
        {{0, 3}, StorageClass::UniformConstant, {}}, // comparison sampler
        {{0, 4}, StorageClass::UniformConstant, {}}, // water field
        {{1, 0}, StorageClass::UniformConstant, {}}, // indirect radiance, as texels
        {{1, 1}, StorageClass::Uniform, {0, 16, 32, 48, 64, 80}},
        {{2, 0}, StorageClass::UniformConstant, {}}, // sky visibility words
        {{2, 1}, StorageClass::Uniform, {0, 16, 32}},
        {{2, 2}, StorageClass::UniformConstant, {}}, // bounce words
    };
    auto bindings = SpirvInterface(shaders::kOpaqueFsMain).bindings();
    EXPECT_EQ(bindings.size(), std::size(expected));
    for (const auto& e : expected) {
        ASSERT_TRUE(bindings.contains(e.slot)) << e.slot.first << "," << e.slot.second;
        EXPECT_EQ(bindings[e.slot].storage, e.storage) << e.slot.first << "," << e.slot.second;
        EXPECT_EQ(bindings[e.slot].offsets, e.offsets) << e.slot.first << "," << e.slot.second;
    }
    // The water stages read the field texture at the same binding and nothing of groups 1 and 2.
    for (auto words : {std::span<const std::uint32_t>(shaders::kWaterVsWater),
                       std::span<const std::uint32_t>(shaders::kWaterFsWaterGrid)}) {
        auto water = SpirvInterface(words).bindings();
        EXPECT_EQ(water.size(), 2u);
        EXPECT_TRUE(water.contains(Slot{0, 4}));
    }
}

TEST(OpaqueShader, VertexInputsSitAtTheLayoutsLocations) {
    const SpirvValueType vec3{'f', 3}, vec2{'f', 2}, scalar{'f', 1}, id{'u', 1}, vec4{'f', 4};
    const std::map<std::uint32_t, SpirvValueType> mesh{{0, vec3}, {1, vec3}, {2, vec2}, {3, scalar}, {4, id}};
    EXPECT_EQ(SpirvInterface(shaders::kOpaqueVsMain).inputs(), mesh);
    EXPECT_EQ(SpirvInterface(shaders::kOpaqueVsTerrain).inputs(), mesh);
    const std::map<std::uint32_t, SpirvValueType> cube{{0, vec3}, {1, vec3}, {2, vec2}, {3, vec3},
                                                       {4, id},   {5, vec3}, {6, vec4}};
    EXPECT_EQ(SpirvInterface(shaders::kOpaqueVsCube).inputs(), cube);
    // The grid is drawn from the vertex index alone.
    EXPECT_TRUE(SpirvInterface(shaders::kWaterVsWater).inputs().empty());
}

} // namespace
} // namespace quarn_render
