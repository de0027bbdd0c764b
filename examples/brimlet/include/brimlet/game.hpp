#pragma once
// The materials of the example world: five successive versions of the content's material table,
// each derived from the one before by one kind of change, then the run-time palette. Every value
// below is part of the handshake's content digest, so a client and a server only meet when their
// palettes agree bit for bit.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <quarn_voxel/material_table.hpp>

namespace brimlet::game {

using quarn_voxel::MaterialDef;
using quarn_voxel::MaterialId;
using quarn_voxel::MaterialTable;
using quarn_voxel::MaterialTableError;

/// One entry of a fixed variant table: a new material coloured differently from its base.
struct AppearanceVariant {
    std::string_view key; ///< a key of the material key table naming the base material
    std::string_view name;
    MaterialId id = 0;
    std::uint8_t red = 0; ///< sRGB bytes
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
};

/// A variant after its key was looked up.
struct ResolvedVariant {
    std::string name;
    MaterialId id = 0;
    MaterialId base = 0;
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
    friend bool operator==(const ResolvedVariant&, const ResolvedVariant&) = default;
};

/// One entry of version 5's terrain table; the colour is sRGB in 0..1.
struct TerrainMaterialSpec {
    std::string_view name;
    float density_kg_m3 = 0;
    MaterialId id = 0;
    float red = 0;
    float green = 0;
    float blue = 0;
};

/// Material keys of voxel assets: a value of 0 or more is a MaterialId, a negative one a marker.
using MaterialKeyTable = std::map<std::string, std::int16_t, std::less<>>;

/// Base materials plus the hand-built fixture's materials (15).
MaterialTable manifest_v1();
/// Version 1 with linear albedo.
MaterialTable manifest_v2();
/// Version 2 plus 37 appearance variants (52).
MaterialTable manifest_v3();
/// Version 3 plus the emissive lamp (53).
MaterialTable manifest_v4();
/// Version 4 plus eight terrain materials (61).
MaterialTable manifest_v5();
/// The run-time palette: version 5 plus the authored variants and the door, ladder and ice
/// materials (67).
MaterialTable brimlet_palette();

/// Appends the variants' materials to a copy of `base` and checks the result as an extension of
/// it. With no variants the result is a copy of `base`, earlier versions included, unchecked.
/// Errors: those of MaterialTable::create (DuplicateId, NotSorted, ...) and NotAppearanceOnly.
std::expected<MaterialTable, MaterialTableError> extend_with_variants(const MaterialTable& base,
                                                                      std::span<const ResolvedVariant> variants);
/// The base material recoloured, renamed and renumbered; nothing when the base is not in `table`.
std::optional<MaterialDef> variant_material(const MaterialTable& table, const ResolvedVariant& variant);
/// Looks the specs' keys up, in order; a missing key drops its spec.
std::vector<ResolvedVariant> resolve_variants(std::span<const AppearanceVariant> specs, const MaterialKeyTable& keys);
/// The 37 variants of version 3.
std::vector<ResolvedVariant> appearance_variants();
/// The variants the palette adds: none.
std::vector<ResolvedVariant> authored_variants();
/// appearance_variants() followed by authored_variants().
std::vector<ResolvedVariant> all_variants();
/// The 22 material keys.
MaterialKeyTable material_key_table();
/// Version 5's terrain table.
std::span<const TerrainMaterialSpec> terrain_material_specs();
std::vector<MaterialDef> terrain_materials(std::span<const TerrainMaterialSpec> specs);
/// A copy with each albedo channel through srgb_to_linear.
MaterialDef linearise_albedo(const MaterialDef& material);
/// The sRGB decoding curve in single precision, through glibc's powf.
float srgb_to_linear(float c);

} // namespace brimlet::game
