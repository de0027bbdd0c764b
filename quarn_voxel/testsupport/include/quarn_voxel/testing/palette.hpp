#pragma once
// Small material tables for tests and benchmarks: air at id 0 and the materials a scene names.

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include <quarn_voxel/material_table.hpp>

namespace quarn_voxel::test_palette {

/// One material after air; the fields scenes set, every other field zero.
struct Entry {
    MaterialId id = 0;
    std::string name;
    float density_kg_m3 = 0;
    /// Solid unless a scene says otherwise.
    std::uint32_t flags = 1;
    Rgb albedo{};
    Rgb emissive{};
    float roughness = 0;
};

/// Id 1, 2600 kg/m³.
inline Entry stone() { return Entry{.id = 1, .name = "stone", .density_kg_m3 = 2600}; }
/// Id 2, 600 kg/m³.
inline Entry timber() { return Entry{.id = 2, .name = "timber", .density_kg_m3 = 600}; }

/// Air at id 0, then `entries` in order (their ids rising). A table the validation refuses
/// throws, so a scene with a wrong palette fails at once.
inline MaterialTable palette(std::span<const Entry> entries) {
    std::vector<MaterialDef> defs(1);
    defs[0].name = "air";
    for (const Entry& e : entries) {
        MaterialDef& def = defs.emplace_back();
        def.id = e.id;
        def.name = e.name;
        def.density_kg_m3 = e.density_kg_m3;
        def.flags = e.flags;
        def.albedo = e.albedo;
        def.emissive = e.emissive;
        def.roughness = e.roughness;
    }
    return MaterialTable::create(std::move(defs)).value();
}

inline MaterialTable palette(std::initializer_list<Entry> entries) {
    return palette(std::span<const Entry>(entries.begin(), entries.size()));
}

} // namespace quarn_voxel::test_palette
