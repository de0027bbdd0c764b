/*
 * Builds the material palette as a chain of tables, where each manifest starts from the one before
 * it. The first holds the base materials, the second turns their colours to linear light, and
 * later steps add colour variants, a lamp, terrain materials, then doors, a ladder and ice. After
 * the first, each step is created as a table and then checked against its predecessor, and a
 * failure ends in expect_table. Variants take their physical properties from a base material found
 * through the key table, so that table and the material ids must stay in agreement.
 */
#include <brimlet/game.hpp>

#include <algorithm>
#include <array>
#include <string>

#include <quarn_core/expect.hpp>
#include <quarn_core/f32_math.hpp>
#include <quarn_sim/fixtures.hpp>

namespace brimlet::game {
namespace {

// The table builders check fixed tables, so a failure is a broken invariant of the program.
MaterialTable expect_table(std::expected<MaterialTable, MaterialTableError> table, std::string_view step) {
    // The step label leads the message, so a failure tells which link of the chain broke.
    if (!table) {
        std::string text(step);
        text += ": ";
        text += table.error().debug();
        quarn_core::invariant_failed(text);
    }
    return std::move(*table);
}

// Shared defaults for solid materials; callers change single fields afterwards, as the ladder does
// with its flags. The albedo is stored as given, so from v2 on callers must pass linear values.
MaterialDef solid(MaterialId id, std::string name, quarn_voxel::Rgb albedo, float density) {
    MaterialDef m;
    m.id = id;
    m.name = std::move(name);
    m.albedo = albedo;
    m.roughness = 0.85f;
    m.density_kg_m3 = density;
    m.friction = 0.8f;
    m.restitution = 0.05f;
    m.hardness = 3.0f;
    m.bond_strength = 10.0f;
    m.flags = 7;
    return m;
}

// Gives a step its own list to append to, while the old table stays intact for the extension
// check.
std::vector<MaterialDef> copy_entries(const MaterialTable& table) {
    return {table.entries().begin(), table.entries().end()};
}

// Each row names a base key, its own name and id, and an sRGB colour in bytes. The ids run from
// 100 to 136 without a gap, clear of the lamp at 200 and the terrain ids from 210.
constexpr std::array<AppearanceVariant, 37> kAppearanceVariants{{
    {"grass", "grass.v00", 100, 62, 112, 44},
    {"grass", "grass.v01", 101, 66, 116, 46},
    {"grass", "grass.v02", 102, 69, 119, 48},
    {"grass", "grass.v03", 103, 72, 122, 49},
    {"grass", "grass.v04", 104, 74, 124, 50},
    {"grass", "grass.v05", 105, 76, 126, 51},
    {"grass", "grass.v06", 106, 78, 128, 52},
    {"grass", "grass.v07", 107, 80, 130, 53},
    {"grass", "grass.v08", 108, 82, 132, 54},
    {"grass", "grass.v09", 109, 84, 134, 55},
    {"grass", "grass.v10", 110, 87, 137, 56},
    {"grass", "grass.v11", 111, 92, 142, 59},
    {"foliage.oak", "foliage.oak.v00", 112, 79, 120, 51},
    {"foliage.oak", "foliage.oak.v01", 113, 90, 128, 54},
    {"foliage.oak", "foliage.oak.v02", 114, 91, 129, 54},
    {"foliage.oak", "foliage.oak.v03", 115, 83, 133, 55},
    {"foliage.oak", "foliage.oak.v04", 116, 94, 133, 57},
    {"foliage.oak", "foliage.oak.v05", 117, 91, 141, 61},
    {"foliage.oak", "foliage.oak.v06", 118, 98, 138, 60},
    {"foliage.oak", "foliage.oak.v07", 119, 112, 146, 66},
    {"foliage.oak", "foliage.oak.v08", 120, 106, 156, 76},
    {"foliage.oak", "foliage.oak.v09", 121, 121, 155, 67},
    {"foliage.oak", "foliage.oak.v10", 122, 126, 156, 72},
    {"foliage.oak", "foliage.oak.v11", 123, 150, 174, 92},
    {"wood.oak", "wood.oak.v00", 124, 100, 73, 45},
    {"wood.oak", "wood.oak.v01", 125, 103, 75, 49},
    {"wood.oak", "wood.oak.v02", 126, 106, 78, 52},
    {"wood.oak", "wood.oak.v03", 127, 108, 80, 54},
    {"wood.oak", "wood.oak.v04", 128, 109, 81, 55},
    {"wood.oak", "wood.oak.v05", 129, 110, 82, 56},
    {"wood.oak", "wood.oak.v06", 130, 116, 84, 52},
    {"wood.oak", "wood.oak.v07", 131, 128, 98, 58},
    {"wood.oak", "wood.oak.v08", 132, 129, 99, 59},
    {"wood.oak", "wood.oak.v09", 133, 132, 102, 62},
    {"wood.oak", "wood.oak.v10", 134, 138, 108, 68},
    {"wood.oak", "wood.oak.v11", 135, 142, 112, 72},
    {"dirt", "dirt.v00", 136, 104, 78, 52},
}};

// Colours here are sRGB fractions, not linear; terrain_materials decodes them. The ids 210 to 217
// are also used by number elsewhere, as moss 214 is in the ecology scene.
constexpr std::array<TerrainMaterialSpec, 8> kTerrainMaterials{{
    {"bedrock", 3000, 210, 0.16f, 0.16f, 0.18f},
    {"deep-stone", 2800, 211, 0.3f, 0.3f, 0.35f},
    {"sand", 1600, 212, 0.85f, 0.76f, 0.52f},
    {"mud", 1700, 213, 0.33f, 0.25f, 0.17f},
    {"moss", 1300, 214, 0.25f, 0.36f, 0.17f},
    {"gravel", 1800, 215, 0.5f, 0.47f, 0.43f},
    {"clay", 1900, 216, 0.62f, 0.42f, 0.32f},
    {"snow", 300, 217, 0.93f, 0.95f, 0.98f},
}};

// The value is signed so that one table can hold both material ids, which are positive here, and
// marker codes, which are negative.
struct KeyEntry {
    std::string_view key;
    std::int16_t value;
};

// The positive values must match ids that the manifests define: 218 to 221 are added in
// brimlet_palette, 200 in manifest_v4, and 1 to 3 in manifest_v1.
constexpr std::array<KeyEntry, 22> kMaterialKeys{{
    {"stone.granite", 1},
    {"wood.oak", 3},
    {"door.hinge.closed", 218},
    {"door.hinge.open", 219},
    {"door.panel", 220},
    {"foliage.oak", 18},
    {"sandstone", 13},
    {"slate", 14},
    {"loam", 11},
    {"grass", 10},
    {"dirt", 2},
    {"emissive.lamp", 200},
    {"ladder", 221},
    {"water", -1},
    {"water.source", -2},
    {"water.source.gated", -5},
    {"water.source.gated.fast", -8},
    {"water.source.gated.max", -9},
    {"water.sink", -3},
    {"water.basin", -6},
    {"player.spawn", -4},
    {"dam.gate", -7},
}};

// The door, ladder and ice albedos are the linear values of their sRGB colours rounded once; a
// single-precision decode of the same colours may land an ulp or two away, so they are stored.
constexpr quarn_voxel::Rgb kDoorAlbedo{0.14731899f, 0.046964195f, 0.010022826f};
// These are linear already and go to solid() as they are; decoding them again would darken them.
constexpr quarn_voxel::Rgb kLadderAlbedo{0.26327342f, 0.10653924f, 0.027211785f};
constexpr quarn_voxel::Rgb kIceAlbedo{0.50707865f, 0.71056664f, 0.8900055f};
constexpr quarn_voxel::Rgb kCrackedIceAlbedo{0.27383846f, 0.3931232f, 0.5382356f};

} // namespace

float srgb_to_linear(float c) { return quarn_core::f32::srgb_to_linear(c); }

// Changes the albedo alone. manifest_v2 relies on that, as its check admits a difference in
// appearance and nothing else.
MaterialDef linearise_albedo(const MaterialDef& material) {
    MaterialDef m = material;
    m.albedo = {srgb_to_linear(m.albedo.r), srgb_to_linear(m.albedo.g), srgb_to_linear(m.albedo.b)};
    return m;
}

std::optional<MaterialDef> variant_material(const MaterialTable& table, const ResolvedVariant& variant) {
    const MaterialDef* base = table.get(variant.base);
    if (base == nullptr)
        return std::nullopt;
    // Starts from a full copy, so density, friction, hardness and flags stay those of the base; a
    // grass variant behaves like material 10 and differs in name, id and colour.
    MaterialDef m = *base;
    m.name = variant.name;
    m.id = variant.id;
    // Bytes are scaled to 0..1 before decoding: 62 becomes about 0.243 in sRGB, and the decode
    // then gives a smaller linear value.
    m.albedo = {srgb_to_linear(static_cast<float>(variant.red) / 255.0f),
                srgb_to_linear(static_cast<float>(variant.green) / 255.0f),
                srgb_to_linear(static_cast<float>(variant.blue) / 255.0f)};
    return m;
}

// A spec whose key is unknown is dropped without an error, so the result can be shorter than the
// input.
std::vector<ResolvedVariant> resolve_variants(std::span<const AppearanceVariant> specs, const MaterialKeyTable& keys) {
    std::vector<ResolvedVariant> out;
    out.reserve(specs.size());
    for (const auto& spec : specs) {
        const auto it = keys.find(spec.key);
        if (it == keys.end())
            continue;
        // A marker code wraps to an id no table holds, so its variants later yield nothing.
        out.push_back({std::string(spec.name), spec.id, static_cast<MaterialId>(it->second), spec.red, spec.green,
                       spec.blue});
    }
    return out;
}

MaterialKeyTable material_key_table() {
    MaterialKeyTable keys;
    for (const auto& [key, value] : kMaterialKeys)
        keys.emplace(std::string(key), value);
    return keys;
}

// The four keys in use resolve to grass 10, foliage.oak 18, wood.oak 3 and dirt 2, so the 37 rows
// come out in full.
std::vector<ResolvedVariant> appearance_variants() { return resolve_variants(kAppearanceVariants, material_key_table()); }

// The list of specs is empty, so this returns nothing and extend_with_variants hands its base back
// unchanged.
std::vector<ResolvedVariant> authored_variants() { return resolve_variants({}, material_key_table()); }

std::vector<ResolvedVariant> all_variants() {
    auto out = appearance_variants();
    auto authored = authored_variants();
    out.insert(out.end(), std::make_move_iterator(authored.begin()), std::make_move_iterator(authored.end()));
    return out;
}

// The span views a constant with static storage, so callers may keep it.
std::span<const TerrainMaterialSpec> terrain_material_specs() { return kTerrainMaterials; }

// Decodes here because these materials join in v5, after the step that linearises the base
// colours; nothing later would convert them.
std::vector<MaterialDef> terrain_materials(std::span<const TerrainMaterialSpec> specs) {
    std::vector<MaterialDef> out;
    out.reserve(specs.size());
    for (const auto& s : specs)
        out.push_back(solid(s.id, std::string(s.name),
                            {srgb_to_linear(s.red), srgb_to_linear(s.green), srgb_to_linear(s.blue)},
                            s.density_kg_m3));
    return out;
}

// Unlike the manifest steps, this returns a table error to the caller, so it suits variants that
// are not fixed in the program. With no variants it returns a copy of the base and skips the
// checks.
std::expected<MaterialTable, MaterialTableError> extend_with_variants(const MaterialTable& base,
                                                                      std::span<const ResolvedVariant> variants) {
    if (variants.empty())
        return base;
    auto defs = copy_entries(base);
    // Bases are looked up in the original table, not in the growing list, so one variant cannot
    // build on another from the same call. A variant whose base is missing is skipped.
    for (const auto& v : variants)
        if (auto m = variant_material(base, v))
            defs.push_back(std::move(*m));
    auto next = MaterialTable::create(std::move(defs));
    if (!next)
        return std::unexpected(std::move(next.error()));
    return MaterialTable::check_extension(std::move(*next), base);
}

// Colours are still sRGB here; manifest_v2 decodes them.
MaterialTable manifest_v1() {
    std::vector<MaterialDef> defs;
    MaterialDef air;
    air.id = 0;
    air.name = "air";
    air.roughness = 1.0f;
    defs.push_back(std::move(air));
    defs.push_back(solid(1, "stone", {0.5f, 0.5f, 0.52f}, 2600));
    defs.push_back(solid(2, "dirt", {0.35f, 0.25f, 0.15f}, 1500));
    defs.push_back(solid(3, "wood", {0.45f, 0.3f, 0.15f}, 700));
    // Entries of the fixture below id 10 are left out, so they cannot clash with the air, stone,
    // dirt and wood defined above. The table is kept in a local because the loop reads its entries
    // by reference.
    const MaterialTable fixture = quarn_sim::fixtures::hand_built_manifest();
    for (const auto& m : fixture.entries())
        if (m.id >= 10)
            defs.push_back(m);
    return expect_table(MaterialTable::create(std::move(defs)), "brimlet manifest is valid");
}

MaterialTable manifest_v2() {
    const MaterialTable v1 = manifest_v1();
    std::vector<MaterialDef> defs;
    defs.reserve(v1.entries().size());
    for (const auto& m : v1.entries())
        defs.push_back(linearise_albedo(m));
    constexpr std::string_view step = "brimlet manifest is valid and differs from v1 by appearance alone";
    // The inner call checks the new table by itself; the outer one then compares it with v1.
    return expect_table(MaterialTable::check_appearance_migration(
                            expect_table(MaterialTable::create(std::move(defs)), step), v1),
                        step);
}

MaterialTable manifest_v3() {
    const MaterialTable v2 = manifest_v2();
    auto defs = copy_entries(v2);
    // Variants resolve against v2, but their colour comes from their own bytes, so the base albedo
    // does not show in them.
    for (const auto& v : appearance_variants())
        if (auto m = variant_material(v2, v))
            defs.push_back(std::move(*m));
    constexpr std::string_view step = "brimlet manifest extends v2 by appearance variants only";
    return expect_table(MaterialTable::check_extension(expect_table(MaterialTable::create(std::move(defs)), step), v2),
                        step);
}

MaterialTable manifest_v4() {
    const MaterialTable v3 = manifest_v3();
    auto defs = copy_entries(v3);
    MaterialDef lamp = solid(200, "lamp", {0.8f, 0.5f, 0.15f}, 900);
    lamp.roughness = 0.6f;
    // Five times the albedo in each channel (0.8 * 5 = 4), so the glow keeps the hue of the
    // surface. Values above 1 are intended here, unlike in an albedo.
    lamp.emissive = {4.0f, 2.5f, 0.75f};
    defs.push_back(std::move(lamp));
    constexpr std::string_view step = "brimlet manifest extends v3 by the emissive lamp only";
    return expect_table(MaterialTable::check_extension(expect_table(MaterialTable::create(std::move(defs)), step), v3),
                        step);
}

MaterialTable manifest_v5() {
    const MaterialTable v4 = manifest_v4();
    auto defs = copy_entries(v4);
    // The loop keeps the returned list alive until it ends, so its entries can be moved out rather
    // than copied.
    for (auto& m : terrain_materials(kTerrainMaterials))
        defs.push_back(std::move(m));
    constexpr std::string_view step = "brimlet manifest extends v4 by terrain materials only";
    return expect_table(MaterialTable::check_extension(expect_table(MaterialTable::create(std::move(defs)), step), v4),
                        step);
}

MaterialTable brimlet_palette() {
    // With no authored variants this equals v5. The final check below compares with this table, so
    // variants added later would be covered too.
    const MaterialTable authored = expect_table(extend_with_variants(manifest_v5(), authored_variants()), "brimlet palette");
    auto defs = copy_entries(authored);
    // The three door parts share colour and density and differ in id and name; their ids must
    // match the door keys in kMaterialKeys.
    defs.push_back(solid(218, "door.hinge.closed", kDoorAlbedo, 650));
    defs.push_back(solid(219, "door.hinge.open", kDoorAlbedo, 650));
    defs.push_back(solid(220, "door.panel", kDoorAlbedo, 650));
    MaterialDef ladder = solid(221, "ladder", kLadderAlbedo, 600);
    // The default 7 with the bit of value 8 added, so the ladder keeps the flags of other solids.
    ladder.flags = 15;
    defs.push_back(std::move(ladder));
    MaterialDef ice = solid(223, "ice", kIceAlbedo, 917);
    ice.roughness = 0.2f;
    ice.friction = 0.05f;
    // Copied after the ice values are set and before `ice` is moved away, so cracked ice keeps the
    // density 917 and friction 0.05 and changes its id, name, colour and roughness.
    MaterialDef cracked = ice;
    cracked.id = 224;
    cracked.name = "ice.cracked";
    cracked.albedo = kCrackedIceAlbedo;
    cracked.roughness = 0.5f;
    defs.push_back(std::move(ice));
    defs.push_back(std::move(cracked));
    // Puts the table in id order whatever order the steps appended in; entries with equal ids
    // would keep their relative order.
    std::stable_sort(defs.begin(), defs.end(), [](const MaterialDef& a, const MaterialDef& b) { return a.id < b.id; });
    constexpr std::string_view step = "brimlet door, ladder and ice materials";
    return expect_table(
        MaterialTable::check_extension(expect_table(MaterialTable::create(std::move(defs)), step), authored), step);
}

} // namespace brimlet::game
