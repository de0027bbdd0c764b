#include <quarn_client/content_views.hpp>

#include <bit>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include <brimlet/game.hpp>

namespace {

TEST(ContentViewsTint, AppendsOneMaterialPerColourAfterThePalette) {
    const auto palette = brimlet::game::brimlet_palette();
    // The client's list is indexed by material id: fill the gaps the way it does.
    std::vector<quarn_voxel::MaterialDef> by_id(palette.entries().back().id + 1u);
    for (const auto& m : palette.entries())
        by_id[m.id] = m;

    const auto empty_base = quarn_client::append_tint_materials(by_id, {});
    EXPECT_EQ(empty_base, 225u);
    EXPECT_EQ(by_id.size(), 225u);

    const quarn_client::MaterialColour colours[] = {{3, 0, 0, 0}, {221, 255, 128, 10}, {3, 104, 78, 52}};
    const auto base = quarn_client::append_tint_materials(by_id, colours);
    EXPECT_EQ(base, 225u);
    ASSERT_EQ(by_id.size(), 228u);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(by_id[225].albedo.r), 0u);
    EXPECT_EQ(by_id[225].density_kg_m3, 700.0f);
    EXPECT_EQ(by_id[225].name, "wood");
    EXPECT_EQ(by_id[226].flags, 15u); // the ladder's climbing bit comes along
    EXPECT_EQ(by_id[226].albedo.r, 1.0f);
    EXPECT_NEAR(by_id[226].albedo.g, 0.2158605, 1e-6);
    EXPECT_NEAR(by_id[226].albedo.b, 0.0030353, 1e-6);
    // The same decoding as the palette's variants: dirt.v00's colour on wood.
    EXPECT_EQ(by_id[227].albedo, palette.get(136)->albedo);
    EXPECT_EQ(quarn_client::append_tint_materials(by_id, {}), 228u);
}

} // namespace
