/*
 * Checks how a material table is built from its entries, written to bytes and replaced by a newer
 * one. create() returns a table or a single error, and the cases pin the order of its checks,
 * since an entry can be wrong in several ways. A newer table is accepted against an older one
 * either as an extension, which only adds ids above the old ones, or as an appearance migration,
 * which only changes render fields. An accepted table carries the older ones as its lineage.
 */
#include <quarn_voxel/material_table.hpp>

#include <limits>

#include <gtest/gtest.h>

namespace qv = quarn_voxel;
using E = qv::MaterialTableError;

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Everything but id and name keeps its default, which the byte test below shows to be zero. That
// is valid for air alone, as other ids need a density above zero.
qv::MaterialDef named(qv::MaterialId id, std::string name) {
    qv::MaterialDef m;
    m.id = id;
    m.name = std::move(name);
    return m;
}

qv::MaterialDef air() { return named(0, "air"); }

// Both checks against an older table refuse with this one error kind, so the reason text is what
// tells the cases apart.
qv::MaterialTableError not_appearance_only(std::string reason) { return {E::NotAppearanceOnly{std::move(reason)}}; }

// Passes the checks for a non-zero id, so that a case which edits one field can fail for that
// field alone.
qv::MaterialDef solid(qv::MaterialId id, std::string name) {
    qv::MaterialDef m;
    m.id = id;
    m.name = std::move(name);
    m.albedo = {0.5f, 0.4f, 0.3f};
    m.roughness = 0.9f;
    m.density_kg_m3 = 2000.0f;
    m.friction = 0.7f;
    m.restitution = 0.1f;
    m.hardness = 3.0f;
    m.bond_strength = 10.0f;
    return m;
}

qv::MaterialTable table(std::vector<qv::MaterialDef> entries) {
    auto made = qv::MaterialTable::create(std::move(entries));
    if (!made)
        ADD_FAILURE() << made.error().debug();
    return std::move(*made);
}

// Takes the entry by value, so a case can change one field without touching the entry it started
// from.
template <typename F>
qv::MaterialDef edited(qv::MaterialDef m, F&& change) {
    change(m);
    return m;
}

} // namespace

// The cases fix the order of the checks: ids sorted and unique, then names, then ranges with
// density last. They also fix the edges: -0.0 counts as zero, albedo 1.0 passes and the next float
// above it fails, emissive may exceed 1 but must be finite, flags 15 uses the four low bits and 16
// is the first unknown one. Id 0 must be named air, yet a table may lack id 0, and another id may
// then take that name.
TEST(MaterialTable, ConstructionChecks) {
    struct Case {
        std::string what;
        std::vector<qv::MaterialDef> entries;
        std::optional<std::string> debug;  // none: valid
    } cases[] = {
        {"air alone", {air()}, std::nullopt},
        {"air negative zero density", {edited(air(), [](auto& m) { m.density_kg_m3 = -0.0f; })}, std::nullopt},
        {"air with density", {edited(air(), [](auto& m) { m.density_kg_m3 = 1000; })},
         "FieldOutOfRange { id: 0, name: \"air\", field: \"density_kg_m3\" }"},
        {"solid without density", {edited(solid(5, "x"), [](auto& m) { m.density_kg_m3 = 0; })},
         "FieldOutOfRange { id: 5, name: \"x\", field: \"density_kg_m3\" }"},
        {"infinite density", {edited(solid(5, "x"), [](auto& m) { m.density_kg_m3 = kInf; })},
         "FieldOutOfRange { id: 5, name: \"x\", field: \"density_kg_m3\" }"},
        {"empty", {}, "Empty"},
        {"duplicate id", {air(), solid(1, "a"), solid(1, "b")}, "DuplicateId(1)"},
        {"not sorted", {air(), solid(2, "a"), solid(1, "b")}, "NotSorted(1)"},
        {"empty name", {air(), solid(4, "")}, "EmptyName(4)"},
        {"air misnamed", {edited(air(), [](auto& m) { m.name = "Air"; })}, "AirMisnamed(\"Air\")"},
        {"air at id 3", {solid(3, "air")}, std::nullopt},
        {"duplicate name", {air(), solid(1, "stone"), solid(2, "stone")}, "DuplicateName(\"stone\")"},
        {"air named twice", {air(), solid(3, "air")}, "DuplicateName(\"air\")"},
        {"albedo one", {edited(solid(1, "a"), [](auto& m) { m.albedo = {1.0f, 1.0f, 1.0f}; })}, std::nullopt},
        {"albedo above one", {edited(solid(1, "a"), [](auto& m) { m.albedo.g = 1.0000001f; })},
         "FieldOutOfRange { id: 1, name: \"a\", field: \"albedo.g\" }"},
        {"emissive 50", {edited(solid(1, "a"), [](auto& m) { m.emissive = {50, 50, 50}; })}, std::nullopt},
        {"emissive infinite", {edited(solid(1, "a"), [](auto& m) { m.emissive.b = kInf; })},
         "FieldOutOfRange { id: 1, name: \"a\", field: \"emissive.b\" }"},
        {"restitution 1.5", {edited(solid(1, "a"), [](auto& m) { m.restitution = 1.5f; })},
         "FieldOutOfRange { id: 1, name: \"a\", field: \"restitution\" }"},
        {"roughness negative zero", {edited(solid(1, "a"), [](auto& m) { m.roughness = -0.0f; })}, std::nullopt},
        {"metalness NaN", {edited(solid(1, "a"), [](auto& m) { m.metalness = kNaN; })},
         "FieldOutOfRange { id: 1, name: \"a\", field: \"metalness\" }"},
        {"friction negative", {edited(solid(1, "a"), [](auto& m) { m.friction = -0.5f; })},
         "FieldOutOfRange { id: 1, name: \"a\", field: \"friction\" }"},
        // Density is checked after every other property.
        {"density after bond", {edited(solid(1, "a"), [](auto& m) { m.density_kg_m3 = kNaN; m.bond_strength = -1; })},
         "FieldOutOfRange { id: 1, name: \"a\", field: \"bond_strength\" }"},
        {"flags 15", {edited(solid(1, "a"), [](auto& m) { m.flags = 15; })}, std::nullopt},
        {"flags 16", {edited(solid(1, "a"), [](auto& m) { m.flags = 16; })}, "UnknownFlags { id: 1, name: \"a\" }"},
        {"name checked before range", {edited(air(), [](auto& m) { m.name = "Air"; m.density_kg_m3 = 5; })},
         "AirMisnamed(\"Air\")"},
        {"order checked before name", {solid(2, "a"), solid(2, "")}, "DuplicateId(2)"},
    };
    for (Case& c : cases) {
        auto made = qv::MaterialTable::create(std::move(c.entries));
        if (!c.debug) {
            // gtest evaluates the streamed text only when the expectation fails, so error() is not
            // read from a result that holds a table.
            EXPECT_TRUE(made.has_value()) << c.what << ": " << made.error().debug();
        } else {
            ASSERT_FALSE(made.has_value()) << c.what;
            EXPECT_EQ(made.error().debug(), *c.debug) << c.what;
        }
    }
}

TEST(MaterialTable, TooManyEntriesBeforeAnyEntryIsExamined) {
    // Every entry is invalid; the count alone decides.
    std::vector<qv::MaterialDef> entries(4097, named(9, ""));
    auto made = qv::MaterialTable::create(std::move(entries));
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error(), (qv::MaterialTableError{E::TooManyEntries{4097, 4096}}));
    EXPECT_EQ(made.error().debug(), "TooManyEntries { count: 4097, limit: 4096 }");

    std::vector<qv::MaterialDef> full;
    // Ids 0, 3, 6 and so on leave gaps, so get() has to find an entry by id and not by position:
    // id 3 is the second entry and id 4 has none.
    for (int i = 0; i < 4096; ++i)
        full.push_back(i == 0 ? air() : solid(static_cast<qv::MaterialId>(i * 3), "m" + std::to_string(i)));
    const auto big = table(std::move(full));
    EXPECT_EQ(big.entries().size(), 4096u);
    ASSERT_NE(big.get(4095 * 3), nullptr);
    EXPECT_EQ(big.get(4095 * 3)->name, "m4095");
    EXPECT_EQ(big.get(3)->name, "m1");
    EXPECT_EQ(big.get(0)->name, "air");
    EXPECT_EQ(big.get(4), nullptr);
    EXPECT_EQ(big.get(65535), nullptr);
}

TEST(MaterialTable, CanonicalBytesAssembledByHand) {
    // One air entry, roughness -0.0 (written as +0.0).
    auto one = edited(air(), [](auto& m) { m.roughness = -0.0f; });
    // Little-endian layout: a u32 count, then per entry a u16 id, a u32 name length, the name
    // without terminator, 13 floats and u32 flags. Here that is 4 + 2 + 4 + 3 + 52 + 4 = 69 bytes.
    std::vector<std::uint8_t> expected = {1, 0, 0, 0, 0, 0, 3, 0, 0, 0, 'a', 'i', 'r'};
    expected.resize(expected.size() + 52 + 4, 0);
    ASSERT_EQ(expected.size(), 69u);
    EXPECT_EQ(table({one}).canonical_bytes(), expected);

    // id 0x0102 "ab": albedo.r 1.0 = 0x3f800000, density 2.0 = 0x40000000, hardness -0.0, flags 9.
    qv::MaterialDef m = named(0x0102, "ab");
    m.albedo.r = 1.0f;
    m.density_kg_m3 = 2.0f;
    // -0.0f has its sign bit set, 0x80000000, but the bytes expected for it are zero, so 0.0 and
    // -0.0 are written alike.
    m.hardness = -0.0f;
    m.flags = 9;
    std::vector<std::uint8_t> two = {1, 0, 0, 0, 0x02, 0x01, 2, 0, 0, 0, 'a', 'b', 0, 0, 0x80, 0x3f};
    two.resize(two.size() + 7 * 4, 0);  // albedo g, b .. emissive b
    two.insert(two.end(), {0, 0, 0, 0x40});
    two.resize(two.size() + 4 * 4, 0);  // friction .. bond_strength
    two.insert(two.end(), {9, 0, 0, 0});
    ASSERT_EQ(two.size(), 4u + 62 + 2);
    EXPECT_EQ(table({m}).canonical_bytes(), two);
}

TEST(MaterialTable, MigrationChecks) {
    // Id 2 is a gap below the highest id, 3. An extension treats such an id as used before and
    // refuses it, while 7 is accepted.
    const auto base = table({air(), solid(1, "stone"), solid(3, "sand")});
    const auto recoloured = edited(solid(1, "stone"), [](auto& m) { m.albedo.r = 0.9f; });
    const auto rubbed = edited(solid(1, "stone"), [](auto& m) { m.friction = 0.2f; });
    const auto flagged = edited(solid(3, "sand"), [](auto& m) { m.flags = 1; });
    const auto zero_sign = edited(air(), [](auto& m) { m.density_kg_m3 = -0.0f; });

    // The two checks look at a table differently. An extension finds old materials by id, so stone
    // moved to id 2 reads as material 1 removed. A migration first compares the counts and then
    // goes entry by entry, so the same table reads as id 2 / stone against stone. Changes to
    // friction or flags are refused by both, a new albedo only by the extension.
    struct Case {
        std::string what;
        std::vector<qv::MaterialDef> next;
        std::optional<std::string> extension;   // none: accepted
        std::optional<std::string> appearance;  // none: accepted
    } cases[] = {
        {"unchanged", {air(), solid(1, "stone"), solid(3, "sand")}, std::nullopt, std::nullopt},
        {"negative zero equals zero", {zero_sign, solid(1, "stone"), solid(3, "sand")}, std::nullopt, std::nullopt},
        {"recolour", {air(), recoloured, solid(3, "sand")},
         "render fields of stone changed; recolouring is an appearance migration, not an extension", std::nullopt},
        {"friction", {air(), rubbed, solid(3, "sand")}, "simulation properties of stone changed",
         "simulation properties of stone changed"},
        {"flags", {air(), solid(1, "stone"), flagged}, "simulation properties of sand changed",
         "simulation properties of sand changed"},
        {"added above", {air(), solid(1, "stone"), solid(3, "sand"), solid(7, "ice")}, std::nullopt,
         "4 materials now, 3 before"},
        {"added in a gap", {air(), solid(1, "stone"), solid(2, "clay"), solid(3, "sand")},
         "new material clay reuses id 2", "4 materials now, 3 before"},
        {"removed", {air(), solid(3, "sand")}, "material 1 (stone) was removed", "2 materials now, 3 before"},
        {"renamed", {air(), solid(1, "rock"), solid(3, "sand")}, "id 1 was stone, now rock",
         "id 1 / rock does not match stone"},
        {"moved id", {air(), solid(2, "stone"), solid(3, "sand")}, "material 1 (stone) was removed",
         "id 2 / stone does not match stone"},
    };
    for (Case& c : cases) {
        // c.next is copied into table() and not moved, as the same entries are used again for the
        // migration check.
        auto as_extension = qv::MaterialTable::check_extension(table(c.next), base);
        if (!c.extension) {
            EXPECT_TRUE(as_extension.has_value()) << c.what << ": " << as_extension.error().debug();
        } else {
            ASSERT_FALSE(as_extension.has_value()) << c.what;
            EXPECT_EQ(as_extension.error(), not_appearance_only(*c.extension)) << c.what;
        }
        auto as_migration = qv::MaterialTable::check_appearance_migration(table(c.next), base);
        if (!c.appearance) {
            EXPECT_TRUE(as_migration.has_value()) << c.what << ": " << as_migration.error().debug();
        } else {
            ASSERT_FALSE(as_migration.has_value()) << c.what;
            EXPECT_EQ(as_migration.error(), not_appearance_only(*c.appearance)) << c.what;
            EXPECT_EQ(as_migration.error().debug(), "NotAppearanceOnly(\"" + *c.appearance + "\")");
        }
    }
}

TEST(MaterialTable, LineageGrowsNearestFirst) {
    const auto v1 = table({air(), solid(1, "stone")});
    EXPECT_TRUE(v1.lineage().empty());
    auto v2 = qv::MaterialTable::check_extension(table({air(), solid(1, "stone"), solid(2, "sand")}), v1);
    ASSERT_TRUE(v2.has_value());
    auto v3 = qv::MaterialTable::check_appearance_migration(
        table({air(), edited(solid(1, "stone"), [](auto& m) { m.albedo.b = 1; }), solid(2, "sand")}), *v2);
    ASSERT_TRUE(v3.has_value());
    // v3 lists v2 and then v1: the table it was checked against, followed by that table's own
    // lineage. The sizes tell them apart, 3 entries in v2 and 2 in v1.
    ASSERT_EQ(v3->lineage().size(), 2u);
    EXPECT_EQ(v3->lineage()[0]->entries().size(), 3u);
    ASSERT_EQ(v3->lineage()[0]->lineage().size(), 1u);
    EXPECT_EQ(v3->lineage()[0]->lineage()[0]->entries().size(), 2u);
    EXPECT_EQ(v3->lineage()[1]->entries().size(), 2u);
    EXPECT_EQ(v3->lineage()[1]->canonical_bytes(), v1.canonical_bytes());
    // The lineage takes no part in the canonical bytes.
    EXPECT_EQ(v3->canonical_bytes(), table({air(), edited(solid(1, "stone"), [](auto& m) { m.albedo.b = 1; }),
                                            solid(2, "sand")}).canonical_bytes());
}

TEST(MaterialTable, ExtensionOfAnEmptyOldTableNoticesIdZero) {
    // An old table holding only id 5 makes ids 0..4 gaps.
    const auto old = table({solid(5, "five")});
    // Air gets no exemption: 0 is below the old table's highest id, 5, so adding it is refused
    // like the gap at id 2 above.
    auto next = qv::MaterialTable::check_extension(table({air(), solid(5, "five")}), old);
    ASSERT_FALSE(next.has_value());
    EXPECT_EQ(next.error(), not_appearance_only("new material air reuses id 0"));
}
