/*
 * Checks the hand-built material table through its ids, selected properties and serialised bytes.
 * Each test builds its own table, so none depends on another having run.
 */
#include <quarn_sim/fixtures.hpp>

#include <gtest/gtest.h>

#include <vector>

namespace quarn_sim::fixtures {
namespace {

TEST(EditHandBuiltManifest, TwelveMaterialsInAscendingIdOrder) {
    const quarn_voxel::MaterialTable table = hand_built_manifest();
    std::vector<quarn_voxel::MaterialId> ids;
    for (const quarn_voxel::MaterialDef& def : table.entries())
        ids.push_back(def.id);
    // Comparing the whole list fixes order and count together: air at 0, then 10 to 20, which
    // makes twelve.
    EXPECT_EQ(ids, (std::vector<quarn_voxel::MaterialId>{0, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}));
    // The gap between air and the first solid must stay unassigned, and a lookup there gives null
    // rather than a default material.
    for (quarn_voxel::MaterialId id = 1; id <= 9; ++id)
        EXPECT_EQ(table.get(id), nullptr) << id;
}

TEST(EditHandBuiltManifest, DebrisRedCarriesTheSharedSolidProperties) {
    const quarn_voxel::MaterialTable table = hand_built_manifest();
    const quarn_voxel::MaterialDef* red = table.get(15);
    ASSERT_NE(red, nullptr);
    EXPECT_EQ(red->name, "debris-red");
    EXPECT_EQ(red->albedo, (quarn_voxel::Rgb{0.85f, 0.15f, 0.15f}));
    EXPECT_EQ(red->density_kg_m3, 2000.0f);
    EXPECT_EQ(red->roughness, 0.85f);
    EXPECT_EQ(red->metalness, 0.0f);
    EXPECT_EQ(red->emissive, (quarn_voxel::Rgb{}));
    EXPECT_EQ(red->friction, 0.8f);
    EXPECT_EQ(red->restitution, 0.15f);
    EXPECT_EQ(red->hardness, 4.0f);
    EXPECT_EQ(red->bond_strength, 12.0f);
    EXPECT_EQ(red->flags, 7u);
    // Grass shows which values differ by material: its density is 1200 where red has 2000.
    const quarn_voxel::MaterialDef* grass = table.get(10);
    ASSERT_NE(grass, nullptr);
    EXPECT_EQ(grass->albedo.g, 0.55f);
    EXPECT_EQ(grass->density_kg_m3, 1200.0f);
}

TEST(EditHandBuiltManifest, OnlyAirHasZeroDensityAndFlags) {
    const quarn_voxel::MaterialTable table = hand_built_manifest();
    for (const quarn_voxel::MaterialDef& def : table.entries()) {
        // Both values must be zero together. Comparing this flag with the name and with the id
        // works in both directions: air has to be empty, and an entry other than air must not be.
        const bool empty = def.density_kg_m3 == 0.0f && def.flags == 0;
        EXPECT_EQ(empty, def.name == "air") << def.name;
        EXPECT_EQ(empty, def.id == 0) << def.name;
    }
    const quarn_voxel::MaterialDef* air = table.get(0);
    ASSERT_NE(air, nullptr);
    EXPECT_EQ(air->roughness, 1.0f);
    EXPECT_EQ(air->albedo, (quarn_voxel::Rgb{}));
    EXPECT_EQ(air->friction, 0.0f);
    EXPECT_EQ(air->bond_strength, 0.0f);
}

TEST(EditHandBuiltManifest, TwoCallsGiveEqualTables) {
    // Comparing the bytes of two separate builds would expose state carried from one call to the
    // next.
    EXPECT_EQ(hand_built_manifest().canonical_bytes(), hand_built_manifest().canonical_bytes());
}

} // namespace
} // namespace quarn_sim::fixtures
