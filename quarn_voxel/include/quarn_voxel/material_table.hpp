#pragma once
// The materials of the content: what each MaterialId is, how it looks and how it behaves.
//
// Canonical bytes (little-endian), hashed into the manifest digest:
//   u32 material count, then per material (62 + n bytes):
//   u16 id | u32 n | n name bytes (UTF-8) | 13 x f32: albedo r g b, roughness, metalness,
//   emissive r g b, density_kg_m3, friction, restitution, hardness, bond_strength | u32 flags
// A zero f32 is always written as +0.0.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <quarn_voxel/cell.hpp>

namespace quarn_voxel {

struct Rgb {
    float r = 0;
    float g = 0;
    float b = 0;
    friend bool operator==(const Rgb&, const Rgb&) = default;
};

struct MaterialDef {
    MaterialId id = 0;
    std::string name;
    // Render fields.
    Rgb albedo;         // each 0..1
    float roughness = 0;  // 0..1
    float metalness = 0;  // 0..1
    Rgb emissive;       // each >= 0
    // Simulation properties.
    float density_kg_m3 = 0;  // exactly 0 for air, > 0 otherwise
    float friction = 0;       // >= 0
    float restitution = 0;    // 0..1
    float hardness = 0;       // >= 0
    float bond_strength = 0;  // >= 0
    std::uint32_t flags = 0;  // four bits
};

/// Why a table was refused or a new table may not replace the old one; each case holds exactly
/// what its text shows.
struct MaterialTableError {
    struct Empty {
        friend bool operator==(const Empty&, const Empty&) = default;
    };
    struct TooManyEntries {
        std::uint64_t count = 0;
        std::uint64_t limit = 0;
        friend bool operator==(const TooManyEntries&, const TooManyEntries&) = default;
    };
    struct DuplicateId {
        MaterialId id = 0;
        friend bool operator==(const DuplicateId&, const DuplicateId&) = default;
    };
    struct NotSorted {
        MaterialId id = 0;
        friend bool operator==(const NotSorted&, const NotSorted&) = default;
    };
    struct EmptyName {
        MaterialId id = 0;
        friend bool operator==(const EmptyName&, const EmptyName&) = default;
    };
    struct AirMisnamed {
        std::string name;
        friend bool operator==(const AirMisnamed&, const AirMisnamed&) = default;
    };
    struct DuplicateName {
        std::string name;
        friend bool operator==(const DuplicateName&, const DuplicateName&) = default;
    };
    struct FieldOutOfRange {
        MaterialId id = 0;
        std::string name;
        std::string_view field; ///< "albedo.r" ... "bond_strength"
        friend bool operator==(const FieldOutOfRange&, const FieldOutOfRange&) = default;
    };
    struct UnknownFlags {
        MaterialId id = 0;
        std::string name;
        friend bool operator==(const UnknownFlags&, const UnknownFlags&) = default;
    };
    /// Why the migration check failed, e.g. "material 1 (stone) was removed".
    struct NotAppearanceOnly {
        std::string reason;
        friend bool operator==(const NotAppearanceOnly&, const NotAppearanceOnly&) = default;
    };

    std::variant<Empty, TooManyEntries, DuplicateId, NotSorted, EmptyName, AirMisnamed, DuplicateName,
                 FieldOutOfRange, UnknownFlags, NotAppearanceOnly>
        value;

    template <typename T>
    bool is() const {
        return std::holds_alternative<T>(value);
    }
    /// The variant name and its fields, e.g. TooManyEntries { count: 4097, limit: 4096 },
    /// DuplicateId(1), AirMisnamed("Air"), NotAppearanceOnly("...").
    std::string debug() const;

    friend bool operator==(const MaterialTableError&, const MaterialTableError&) = default;
};

/// An immutable, validated list of materials in ascending id order.
class MaterialTable {
public:
    static constexpr std::size_t kMaxEntries = 4096;

    /// Validates the entries, which must already be in ascending id order. Errors: Empty,
    /// TooManyEntries, DuplicateId, NotSorted, EmptyName, AirMisnamed, DuplicateName,
    /// FieldOutOfRange, UnknownFlags.
    static std::expected<MaterialTable, MaterialTableError> create(std::vector<MaterialDef> entries);

    /// Binary search by id.
    const MaterialDef* get(MaterialId id) const;
    std::span<const MaterialDef> entries() const { return m_entries; }
    /// The tables this one replaced through successful migration checks, nearest first.
    std::span<const std::shared_ptr<const MaterialTable>> lineage() const { return m_lineage; }

    std::vector<std::uint8_t> canonical_bytes() const;

    /// `next` may only add materials with ids above every old id. Returns `next` with `previous`
    /// and its lineage appended to its lineage. Errors: NotAppearanceOnly with the reason.
    static std::expected<MaterialTable, MaterialTableError> check_extension(MaterialTable next,
                                                                            const MaterialTable& previous);
    /// `next` keeps every material, id and name in place and may change only render fields.
    /// Errors: NotAppearanceOnly with the reason.
    static std::expected<MaterialTable, MaterialTableError> check_appearance_migration(
        MaterialTable next, const MaterialTable& previous);

private:
    explicit MaterialTable(std::vector<MaterialDef> entries) : m_entries(std::move(entries)) {}
    void inherit_lineage(const MaterialTable& previous);

    std::vector<MaterialDef> m_entries;
    std::vector<std::shared_ptr<const MaterialTable>> m_lineage;
};

} // namespace quarn_voxel
