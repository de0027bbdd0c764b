/*
 * Checks the two steps from a voxel palette to shader data. materials_from_palette builds a table
 * indexed by material id, and to_gpu_materials packs such a table into vectors and clamps its
 * parameters. The tests look at the steps separately, because the first one must pass out-of-range
 * parameters on unchanged.
 */
#include <quarn_render/material.hpp>

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace quarn_render {
namespace {

// The default roughness and metalness differ from the fallback's 0.8 and 0, so a real entry cannot
// be mistaken for a gap.
quarn_voxel::MaterialDef def(quarn_voxel::MaterialId id, quarn_voxel::Rgb albedo,
                             quarn_voxel::Rgb emissive, float roughness = 0.5f, float metalness = 0.25f) {
    quarn_voxel::MaterialDef d;
    d.id = id;
    d.name = "m";
    d.albedo = albedo;
    d.emissive = emissive;
    d.roughness = roughness;
    d.metalness = metalness;
    d.friction = 9;  // never read
    return d;
}

TEST(Materials, TableLengthFollowsTheLargestIdAndGapsAreTheFallback) {
    // Even an empty palette yields one entry, so index 0 exists.
    EXPECT_EQ(materials_from_palette({}), std::vector<Material>{kFallbackMaterial});

    std::vector<quarn_voxel::MaterialDef> palette{def(0, {0, 0, 0}, {0, 0, 0}),
                                                  def(5, {0.2f, 0.3f, 0.4f}, {0, 0, 0}, 0.0f, 1.0f)};
    auto table = materials_from_palette(palette);
    // The largest id is 5, so the length is 5 + 1; ids 1 to 4 have no definition.
    ASSERT_EQ(table.size(), 6u);
    for (int i = 1; i <= 4; ++i)
        EXPECT_EQ(table[i], kFallbackMaterial);
    EXPECT_EQ(table[0], (Material{{0, 0, 0}, 0.5f, 0.25f, 0, 1, 0}));
    // A roughness of 0 stays 0 in the record; only the upload clamps it.
    EXPECT_EQ(table[5], (Material{{0.2f, 0.3f, 0.4f}, 0.0f, 1.0f, 0, 1, 0}));
    EXPECT_EQ(kFallbackMaterial, (Material{{0.8f, 0.1f, 0.8f}, 0.8f, 0, 0, 1, 0}));
}

TEST(Materials, EmissionBecomesAStrengthAlongTheBaseColour) {
    struct Case {
        quarn_voxel::Rgb albedo, emissive;
        std::array<float, 3> base;
        float strength;
    };
    // Base × strength gives the emission back where the two colours line up: 0.5 × 2 = 1. A black
    // albedo cannot carry a strength, so the emission divided by its peak replaces it: {2, 1, 0}
    // becomes {1, 0.5, 0} at strength 2. Green emission on a red base shares no channel and yields
    // 0.
    const Case cases[] = {
        {{0.5f, 0.5f, 0.5f}, {1, 1, 1}, {0.5f, 0.5f, 0.5f}, 2.0f},
        {{0, 0, 0}, {2, 1, 0}, {1.0f, 0.5f, 0.0f}, 2.0f},
        {{1, 0, 0}, {0, 1, 0}, {1, 0, 0}, 0.0f},
        {{0.3f, 0.6f, 0.9f}, {0, 0, 0}, {0.3f, 0.6f, 0.9f}, 0.0f},
        {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, 0.0f},
    };
    for (const auto& c : cases) {
        std::vector<quarn_voxel::MaterialDef> palette{def(1, c.albedo, c.emissive)};
        auto m = materials_from_palette(palette)[1];
        for (int k = 0; k < 3; ++k)
            EXPECT_FLOAT_EQ(m.albedo[k], c.base[k]);
        EXPECT_FLOAT_EQ(m.emissive, c.strength);
        EXPECT_EQ(m.alpha, 1.0f);
        EXPECT_EQ(m.jitter, 0.0f);
    }
}

TEST(Materials, LaterEntryOfOneIdReplacesTheEarlier) {
    std::vector<quarn_voxel::MaterialDef> palette{def(2, {1, 1, 1}, {0, 0, 0}), def(2, {0, 1, 0}, {0, 0, 0})};
    auto table = materials_from_palette(palette);
    // Two entries with id 2 still make a table of 2 + 1 slots.
    ASSERT_EQ(table.size(), 3u);
    EXPECT_EQ(table[2].albedo, (std::array<float, 3>{0, 1, 0}));
}

TEST(Materials, GpuFormClampsTheParameters) {
    const std::vector<GpuMaterial> defaults{GpuMaterial{{0.5f, 0.5f, 0.5f, 1}, {0.8f, 0, 0, 0}}};
    EXPECT_EQ(to_gpu_materials({}), defaults);
    // The rows cross the limits from both sides: roughness stays within 0.04 to 1, metalness
    // within 0 to 1 and jitter within 0 to 0.5. Emission is only kept from going negative, so 3
    // passes through.
    std::vector<Material> list{
        {{0.1f, 0.2f, 0.3f}, 0.0f, 2.0f, -1.0f, 0.5f, 0.9f},
        {{1, 1, 1}, 7.0f, -1.0f, 3.0f, 1.0f, -0.1f},
    };
    auto gpu = to_gpu_materials(list);
    ASSERT_EQ(gpu.size(), 2u);
    EXPECT_EQ(gpu[0], (GpuMaterial{{0.1f, 0.2f, 0.3f, 0.5f}, {0.04f, 1.0f, 0.0f, 0.5f}}));
    EXPECT_EQ(gpu[1], (GpuMaterial{{1, 1, 1, 1}, {1.0f, 0.0f, 3.0f, 0.0f}}));
}

} // namespace
} // namespace quarn_render
