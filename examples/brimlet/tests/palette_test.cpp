/*
 * Checks the material tables brimlet builds, from the first manifest to the current palette, by
 * their ids, property values, stored float bits and digest. Each test calls the table builders
 * afresh and shares no state with the others, so the tests can run in any order. Small helpers
 * list a table's ids, spell out id ranges and compare the properties a variant or a new version
 * must leave alone. The expected numbers are written out here instead of being taken from the
 * builders, so a changed value in a table has to be changed here too.
 */
#include <brimlet/game.hpp>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include <quarn_protocol/canonical.hpp>

namespace {

using brimlet::game::MaterialDef;
using brimlet::game::MaterialTable;

std::vector<std::uint16_t> palette_test_ids(const MaterialTable& table) {
    std::vector<std::uint16_t> ids;
    for (const auto& m : table.entries())
        ids.push_back(m.id);
    return ids;
}

// Both ends are included, and a first above last gives an empty list. The last id must stay below
// 65535: the 16-bit counter would wrap to 0 there and the loop would not end.
std::vector<std::uint16_t> palette_test_range(std::uint16_t first, std::uint16_t last) {
    std::vector<std::uint16_t> ids;
    for (std::uint16_t id = first; id <= last; ++id)
        ids.push_back(id);
    return ids;
}

// Everything but name, id and albedo.
void palette_test_expect_same_behaviour(const MaterialDef& a, const MaterialDef& b) {
    EXPECT_EQ(a.roughness, b.roughness) << a.name;
    EXPECT_EQ(a.metalness, b.metalness) << a.name;
    EXPECT_EQ(a.emissive, b.emissive) << a.name;
    EXPECT_EQ(a.density_kg_m3, b.density_kg_m3) << a.name;
    EXPECT_EQ(a.friction, b.friction) << a.name;
    EXPECT_EQ(a.restitution, b.restitution) << a.name;
    EXPECT_EQ(a.hardness, b.hardness) << a.name;
    EXPECT_EQ(a.bond_strength, b.bond_strength) << a.name;
    EXPECT_EQ(a.flags, b.flags) << a.name;
}

// One list grows and is copied at each version, which states that a later version only appends ids
// to the earlier ones. The vectors are compared element by element, so the order of the table's
// entries is checked along with its contents.
TEST(BrimletPalette, EveryVersionHoldsItsIds) {
    auto ids = palette_test_range(0, 3);
    for (auto id : palette_test_range(10, 20))
        ids.push_back(id);
    const auto v1_ids = ids;
    for (auto id : palette_test_range(100, 136))
        ids.push_back(id);
    const auto v3_ids = ids;
    ids.push_back(200);
    const auto v4_ids = ids;
    for (auto id : palette_test_range(210, 217))
        ids.push_back(id);
    const auto v5_ids = ids;
    // 222 is left out on purpose: the palette has a gap there, which the last check of this test
    // confirms. The literals are ints, hence the cast to the 16-bit id type.
    for (auto id : {218, 219, 220, 221, 223, 224})
        ids.push_back(static_cast<std::uint16_t>(id));

    struct Case {
        const char* version;
        std::function<MaterialTable()> build;
        std::vector<std::uint16_t> ids;
    };
    // v1 and v2 share one id list because v2 changes values and adds no rows.
    const Case cases[] = {
        {"v1", brimlet::game::manifest_v1, v1_ids},  {"v2", brimlet::game::manifest_v2, v1_ids},
        {"v3", brimlet::game::manifest_v3, v3_ids},  {"v4", brimlet::game::manifest_v4, v4_ids},
        {"v5", brimlet::game::manifest_v5, v5_ids},  {"palette", brimlet::game::brimlet_palette, ids},
    };
    // Running totals of the ranges above: 4 + 11 = 15, then 37 more make 52, one makes 53, eight
    // make 61 and six make 67.
    const std::size_t counts[] = {15, 15, 52, 53, 61, 67};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto table = cases[i].build();
        EXPECT_EQ(table.entries().size(), counts[i]) << cases[i].version;
        EXPECT_EQ(palette_test_ids(table), cases[i].ids) << cases[i].version;
    }
    EXPECT_EQ(brimlet::game::brimlet_palette().get(222), nullptr);
}

TEST(BrimletPalette, VersionTwoChangesOnlyAlbedo) {
    const auto v1 = brimlet::game::manifest_v1();
    const auto v2 = brimlet::game::manifest_v2();
    // The loop below indexes both tables with the same i, so unequal sizes must stop the test
    // here.
    ASSERT_EQ(v1.entries().size(), v2.entries().size());
    for (std::size_t i = 0; i < v1.entries().size(); ++i) {
        EXPECT_EQ(v1.entries()[i].name, v2.entries()[i].name);
        palette_test_expect_same_behaviour(v1.entries()[i], v2.entries()[i]);
    }
    EXPECT_EQ(v2.get(0)->albedo, (quarn_voxel::Rgb{0, 0, 0}));
    EXPECT_EQ(v1.get(1)->albedo, (quarn_voxel::Rgb{0.5f, 0.5f, 0.52f}));
    // v1 keeps the sRGB value and v2 the linear one: 0.5 decodes to ((0.5 + 0.055) / 1.055)^2.4,
    // about 0.2140, and 0.52 to about 0.2330. Black is 0 in both forms.
    const auto stone = v2.get(1)->albedo;
    EXPECT_NEAR(stone.r, 0.2140, 0.00005);
    EXPECT_NEAR(stone.g, 0.2140, 0.00005);
    EXPECT_NEAR(stone.b, 0.2330, 0.00005);
    // The fixture's rows come over unchanged but for albedo.
    EXPECT_EQ(v2.get(15)->name, "debris-red");
    EXPECT_EQ(v2.get(15)->restitution, 0.15f);
    EXPECT_NEAR(v2.get(15)->albedo.r, 0.6921, 0.00005);
}

// The tolerance of 0.00005 is half a unit in the fourth decimal, so a stored value passes when it
// rounds to the number in the list.
TEST(BrimletPalette, StoredAlbedoToFourDecimals) {
    const auto palette = brimlet::game::brimlet_palette();
    struct Case {
        std::uint16_t id;
        double r, g, b;
    };
    const Case cases[] = {
        {1, 0.2140, 0.2140, 0.2330},   {2, 0.1005, 0.0509, 0.0196},   {3, 0.1706, 0.0732, 0.0196},
        {10, 0.0509, 0.2633, 0.0331},  {11, 0.1329, 0.0637, 0.0196},  {12, 0.3801, 0.0509, 0.0272},
        {13, 0.6383, 0.4480, 0.1706},  {14, 0.1005, 0.1193, 0.1473},  {15, 0.6921, 0.0196, 0.0196},
        {16, 0.7874, 0.2140, 0.0100},  {17, 0.7874, 0.6921, 0.0196},  {18, 0.0331, 0.5225, 0.0732},
        {19, 0.0331, 0.1329, 0.7874},  {20, 0.3185, 0.0509, 0.6038},  {210, 0.0220, 0.0220, 0.0272},
        {211, 0.0732, 0.0732, 0.1005}, {212, 0.6921, 0.5382, 0.2330}, {213, 0.0890, 0.0509, 0.0245},
        {214, 0.0509, 0.1065, 0.0245}, {215, 0.2140, 0.1873, 0.1549}, {216, 0.3424, 0.1473, 0.0835},
        {217, 0.8481, 0.8900, 0.9551},
    };
    for (const auto& c : cases) {
        const auto* m = palette.get(c.id);
        // A missing id has to end the test before the pointer is read.
        ASSERT_NE(m, nullptr) << c.id;
        EXPECT_NEAR(m->albedo.r, c.r, 0.00005) << c.id;
        EXPECT_NEAR(m->albedo.g, c.g, 0.00005) << c.id;
        EXPECT_NEAR(m->albedo.b, c.b, 0.00005) << c.id;
    }
}

// The decoding has a straight part up to 0.04045 and a power curve above it. The checks cover the
// straight part at zero and exactly at its upper end, then the curve at full and half scale.
TEST(BrimletPalette, SrgbDecodingBranches) {
    // Compared as bits because -0.0f equals 0.0f in a float comparison; only positive zero has the
    // bits 0.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(brimlet::game::srgb_to_linear(0.0f)), 0u);
    EXPECT_EQ(brimlet::game::srgb_to_linear(0.04045f), 0.04045f / 12.92f);
    EXPECT_NEAR(brimlet::game::srgb_to_linear(1.0f), 1.0f, 1e-6f);
    EXPECT_NEAR(brimlet::game::srgb_to_linear(0.5f), 0.21404114f, 1e-6f);
}

// These albedos are compared bit for bit, so even a difference in the last place fails. For
// example, 0x3e16daca is about 0.1473, but a nearby float that also rounds to 0.1473 is not
// accepted.
TEST(BrimletPalette, DoorLadderAndIceAlbedosAreStoredConstants) {
    const auto palette = brimlet::game::brimlet_palette();
    struct Case {
        std::uint16_t id;
        std::uint32_t r, g, b;
    };
    const Case cases[] = {
        {218, 0x3e16daca, 0x3d405d87, 0x3c2436c7}, {219, 0x3e16daca, 0x3d405d87, 0x3c2436c7},
        {220, 0x3e16daca, 0x3d405d87, 0x3c2436c7}, {221, 0x3e86cbc6, 0x3dda313f, 0x3cdeeb40},
        {223, 0x3f01cfe8, 0x3f35e7b2, 0x3f63d767}, {224, 0x3e8c348e, 0x3ec94772, 0x3f09c9cf},
    };
    for (const auto& c : cases) {
        const auto* m = palette.get(c.id);
        ASSERT_NE(m, nullptr) << c.id;
        EXPECT_EQ(std::bit_cast<std::uint32_t>(m->albedo.r), c.r) << c.id;
        EXPECT_EQ(std::bit_cast<std::uint32_t>(m->albedo.g), c.g) << c.id;
        EXPECT_EQ(std::bit_cast<std::uint32_t>(m->albedo.b), c.b) << c.id;
    }
    // Each comparison works both ways: the one named id must have the property, and every other
    // entry must lack it.
    for (const auto& m : palette.entries()) {
        EXPECT_EQ((m.flags & 8u) != 0, m.id == 221) << m.name;
        EXPECT_EQ(m.emissive != (quarn_voxel::Rgb{}), m.id == 200) << m.name;
    }
    EXPECT_EQ(palette.get(200)->albedo, (quarn_voxel::Rgb{0.8f, 0.5f, 0.15f}));
    EXPECT_EQ(palette.get(223)->friction, 0.05f);
    EXPECT_EQ(palette.get(224)->roughness, 0.5f);
}

TEST(BrimletPalette, VariantsTakeTheirBaseValues) {
    const auto v3 = brimlet::game::manifest_v3();
    struct Case {
        std::uint16_t first, last, base;
    };
    // The ranges hold 12 + 12 + 12 + 1 = 37 variants, the number all_variants() must report below.
    // Each range takes its non-colour values from a single base row that is itself in v3.
    for (const Case c : {Case{100, 111, 10}, Case{112, 123, 18}, Case{124, 135, 3}, Case{136, 136, 2}}) {
        for (auto id : palette_test_range(c.first, c.last)) {
            const auto* m = v3.get(id);
            ASSERT_NE(m, nullptr) << id;
            palette_test_expect_same_behaviour(*m, *v3.get(c.base));
        }
    }
    const auto* dirt = v3.get(136);
    EXPECT_EQ(dirt->name, "dirt.v00");
    // The variant's red is an 8-bit sRGB value, scaled to 0..1 before decoding. The comparison is
    // exact, so the table must go through the same float steps.
    EXPECT_EQ(dirt->albedo.r, brimlet::game::srgb_to_linear(104.0f / 255.0f));
    // Variant numbers start at 00 within a range, so 123, the twelfth id from 112, ends in v11.
    EXPECT_EQ(v3.get(123)->name, "foliage.oak.v11");
    EXPECT_EQ(brimlet::game::all_variants().size(), 37u);
    EXPECT_TRUE(brimlet::game::authored_variants().empty());
}

TEST(BrimletPalette, ExtendingRefusesIdsNotAboveTheBase) {
    const auto v5 = brimlet::game::manifest_v5();
    using E = quarn_voxel::MaterialTableError;
    struct Case {
        std::uint16_t id;
        E error;
    };
    // The highest id in v5 is 217. Using it again is a duplicate, while 150 is unused but lies
    // below 217 and would break the ascending order, so it gets the other error.
    for (const Case& c : {Case{217, {E::DuplicateId{217}}}, Case{150, {E::NotSorted{150}}}}) {
        const brimlet::game::ResolvedVariant v{"moss.late", c.id, 214, 60, 90, 40};
        const auto out = brimlet::game::extend_with_variants(v5, std::span(&v, 1));
        ASSERT_FALSE(out.has_value()) << c.id;
        EXPECT_EQ(out.error(), c.error) << c.id << ": " << out.error().debug();
    }
    // 218 is the first id above the base, so the 61 rows become 62 and the lineage grows by one
    // entry.
    const brimlet::game::ResolvedVariant ok{"moss.late", 218, 214, 60, 90, 40};
    const auto grown = brimlet::game::extend_with_variants(v5, std::span(&ok, 1));
    ASSERT_TRUE(grown.has_value());
    EXPECT_EQ(grown->entries().size(), 62u);
    EXPECT_EQ(grown->lineage().size(), v5.lineage().size() + 1);

    // Extending by nothing succeeds and leaves no trace: the bytes are equal and no lineage entry
    // is added.
    const auto same = brimlet::game::extend_with_variants(v5, {});
    ASSERT_TRUE(same.has_value());
    EXPECT_EQ(same->canonical_bytes(), v5.canonical_bytes());
    EXPECT_EQ(same->lineage().size(), v5.lineage().size());
    EXPECT_EQ(v5.lineage().size(), 4u);
}

TEST(BrimletPalette, MissingAndMarkerKeysYieldNothing) {
    const auto keys = brimlet::game::material_key_table();
    EXPECT_EQ(keys.size(), 22u);
    // The three specs cover the three outcomes: a key missing from the table, a key that resolves
    // but has no material to copy, and an ordinary key.
    const brimlet::game::AppearanceVariant specs[] = {
        {"no.such.key", "ghost", 230, 1, 2, 3},
        {"water", "water.tinted", 231, 1, 2, 3},
        {"stone.granite", "granite.v00", 232, 120, 120, 125},
    };
    const auto resolved = brimlet::game::resolve_variants(specs, keys);
    // The unknown key is dropped while resolving. The water spec stays in the result, and only
    // variant_material turns it away.
    ASSERT_EQ(resolved.size(), 2u);
    const auto palette = brimlet::game::brimlet_palette();
    EXPECT_FALSE(brimlet::game::variant_material(palette, resolved[0]).has_value());
    const auto granite = brimlet::game::variant_material(palette, resolved[1]);
    ASSERT_TRUE(granite.has_value());
    EXPECT_EQ(granite->density_kg_m3, 2600.0f);
    // The variant without a material is skipped and does not make the call fail, so 67 rows grow
    // by the granite one alone to 68.
    const auto out = brimlet::game::extend_with_variants(palette, resolved);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->entries().size(), 68u);
}

TEST(BrimletPalette, DigestIsPinned) {
    const auto a = brimlet::game::brimlet_palette();
    const auto b = brimlet::game::brimlet_palette();
    // Two separate builds must agree first; without that, a failing digest could mean either a
    // changed value or a build that is not repeatable.
    EXPECT_EQ(a.canonical_bytes(), b.canonical_bytes());
    // A change of any value changes the handshake's content hash: this pin says so first.
    EXPECT_EQ(quarn_protocol::digest32_hex(quarn_protocol::manifest_digest(a)),
              "39086627c0f414a46a825070a6d25a9cf7f78574cce3ff56a0c0b3eb321b2965");
}

} // namespace
