#include <quarn_voxel/material_table.hpp>

#include <algorithm>
#include <bit>
#include <cmath>
#include <set>

#include <fmt/format.h>

namespace quarn_voxel {

namespace {

std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\0': out += "\\0"; break;
        default:
            if (byte < 0x20 || byte == 0x7f)
                out += fmt::format("\\u{{{:x}}}", byte);
            else
                out.push_back(c);
        }
    }
    out.push_back('"');
    return out;
}

using Kind = MaterialTableError::Kind;

MaterialTableError not_appearance_only(std::string message) {
    MaterialTableError error;
    error.kind = Kind::NotAppearanceOnly;
    error.message = std::move(message);
    return error;
}

bool in_unit(float x) { return std::isfinite(x) && x >= 0.0f && x <= 1.0f; }
bool non_negative(float x) { return std::isfinite(x) && x >= 0.0f; }

/// The first property outside its range, in validation order (density last).
std::optional<std::string_view> out_of_range_field(const MaterialDef& m) {
    const struct {
        std::string_view name;
        bool ok;
    } checks[] = {
        {"albedo.r", in_unit(m.albedo.r)},
        {"albedo.g", in_unit(m.albedo.g)},
        {"albedo.b", in_unit(m.albedo.b)},
        {"roughness", in_unit(m.roughness)},
        {"metalness", in_unit(m.metalness)},
        {"emissive.r", non_negative(m.emissive.r)},
        {"emissive.g", non_negative(m.emissive.g)},
        {"emissive.b", non_negative(m.emissive.b)},
        {"friction", non_negative(m.friction)},
        {"restitution", in_unit(m.restitution)},
        {"hardness", non_negative(m.hardness)},
        {"bond_strength", non_negative(m.bond_strength)},
        {"density_kg_m3",
         m.id == kAir ? m.density_kg_m3 == 0.0f : std::isfinite(m.density_kg_m3) && m.density_kg_m3 > 0.0f},
    };
    for (const auto& check : checks)
        if (!check.ok)
            return check.name;
    return std::nullopt;
}

// Float comparison on purpose: -0.0 equals +0.0 and NaN equals nothing.
bool same_simulation(const MaterialDef& a, const MaterialDef& b) {
    return a.density_kg_m3 == b.density_kg_m3 && a.friction == b.friction && a.restitution == b.restitution &&
           a.hardness == b.hardness && a.bond_strength == b.bond_strength && a.flags == b.flags;
}

bool same_render(const MaterialDef& a, const MaterialDef& b) {
    return a.albedo == b.albedo && a.roughness == b.roughness && a.metalness == b.metalness &&
           a.emissive == b.emissive;
}

void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void put_f32(std::vector<std::uint8_t>& out, float v) {
    put_u32(out, v == 0.0f ? 0u : std::bit_cast<std::uint32_t>(v));
}

} // namespace

std::string MaterialTableError::debug() const {
    switch (kind) {
    case Kind::Empty: return "Empty";
    case Kind::TooManyEntries: return fmt::format("TooManyEntries {{ count: {}, limit: {} }}", count, limit);
    case Kind::DuplicateId: return fmt::format("DuplicateId({})", id);
    case Kind::NotSorted: return fmt::format("NotSorted({})", id);
    case Kind::EmptyName: return fmt::format("EmptyName({})", id);
    case Kind::AirMisnamed: return "AirMisnamed(" + debug_quoted(name) + ")";
    case Kind::DuplicateName: return "DuplicateName(" + debug_quoted(name) + ")";
    case Kind::FieldOutOfRange:
        return fmt::format("FieldOutOfRange {{ id: {}, name: {}, field: {} }}", id, debug_quoted(name), debug_quoted(field));
    case Kind::UnknownFlags: return fmt::format("UnknownFlags {{ id: {}, name: {} }}", id, debug_quoted(name));
    case Kind::NotAppearanceOnly: return "NotAppearanceOnly(" + debug_quoted(message) + ")";
    }
    return {};
}

std::expected<MaterialTable, MaterialTableError> MaterialTable::create(std::vector<MaterialDef> entries) {
    MaterialTableError error;
    if (entries.empty())
        return std::unexpected(error);
    if (entries.size() > kMaxEntries) {
        error.kind = Kind::TooManyEntries;
        error.count = entries.size();
        error.limit = kMaxEntries;
        return std::unexpected(error);
    }
    std::set<std::string, std::less<>> names;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const MaterialDef& m = entries[i];
        error.id = m.id;
        if (i > 0 && m.id <= entries[i - 1].id) {
            error.kind = m.id == entries[i - 1].id ? Kind::DuplicateId : Kind::NotSorted;
            return std::unexpected(error);
        }
        if (m.name.empty()) {
            error.kind = Kind::EmptyName;
            return std::unexpected(error);
        }
        error.id = 0;
        if (m.id == kAir && m.name != "air") {
            error.kind = Kind::AirMisnamed;
            error.name = m.name;
            return std::unexpected(error);
        }
        if (!names.insert(m.name).second) {
            error.kind = Kind::DuplicateName;
            error.name = m.name;
            return std::unexpected(error);
        }
        if (auto field = out_of_range_field(m)) {
            error.kind = Kind::FieldOutOfRange;
            error.id = m.id;
            error.name = m.name;
            error.field = std::string(*field);
            return std::unexpected(error);
        }
        if (m.flags >= 16) {
            error.kind = Kind::UnknownFlags;
            error.id = m.id;
            error.name = m.name;
            return std::unexpected(error);
        }
    }
    return MaterialTable(std::move(entries));
}

const MaterialDef* MaterialTable::get(MaterialId id) const {
    const auto it = std::lower_bound(m_entries.begin(), m_entries.end(), id,
                                     [](const MaterialDef& m, MaterialId wanted) { return m.id < wanted; });
    return it != m_entries.end() && it->id == id ? &*it : nullptr;
}

std::vector<std::uint8_t> MaterialTable::canonical_bytes() const {
    std::vector<std::uint8_t> out;
    out.reserve(4 + 64 * m_entries.size());
    put_u32(out, static_cast<std::uint32_t>(m_entries.size()));
    for (const MaterialDef& m : m_entries) {
        put_u16(out, m.id);
        put_u32(out, static_cast<std::uint32_t>(m.name.size()));
        out.insert(out.end(), m.name.begin(), m.name.end());
        for (float v : {m.albedo.r, m.albedo.g, m.albedo.b, m.roughness, m.metalness, m.emissive.r, m.emissive.g,
                        m.emissive.b, m.density_kg_m3, m.friction, m.restitution, m.hardness, m.bond_strength})
            put_f32(out, v);
        put_u32(out, m.flags);
    }
    return out;
}

void MaterialTable::inherit_lineage(const MaterialTable& previous) {
    m_lineage.reserve(m_lineage.size() + 1 + previous.m_lineage.size());
    m_lineage.push_back(std::make_shared<const MaterialTable>(previous));
    m_lineage.insert(m_lineage.end(), previous.m_lineage.begin(), previous.m_lineage.end());
}

std::expected<MaterialTable, MaterialTableError> MaterialTable::check_extension(MaterialTable next,
                                                                                const MaterialTable& previous) {
    for (const MaterialDef& old : previous.m_entries) {
        const MaterialDef* now = next.get(old.id);
        if (now == nullptr)
            return std::unexpected(not_appearance_only(fmt::format("material {} ({}) was removed", old.id, old.name)));
        if (now->name != old.name)
            return std::unexpected(not_appearance_only(fmt::format("id {} was {}, now {}", old.id, old.name, now->name)));
        if (!same_simulation(*now, old))
            return std::unexpected(not_appearance_only(fmt::format("simulation properties of {} changed", old.name)));
        if (!same_render(*now, old))
            return std::unexpected(not_appearance_only(fmt::format(
                "render fields of {} changed; recolouring is an appearance migration, not an extension", old.name)));
    }
    const MaterialId largest_old = previous.m_entries.empty() ? MaterialId{0} : previous.m_entries.back().id;
    for (const MaterialDef& m : next.m_entries) {
        if (m.id > largest_old)
            break;
        if (previous.get(m.id) == nullptr)
            return std::unexpected(not_appearance_only(fmt::format("new material {} reuses id {}", m.name, m.id)));
    }
    next.inherit_lineage(previous);
    return next;
}

std::expected<MaterialTable, MaterialTableError> MaterialTable::check_appearance_migration(
    MaterialTable next, const MaterialTable& previous) {
    if (next.m_entries.size() != previous.m_entries.size())
        return std::unexpected(not_appearance_only(
            fmt::format("{} materials now, {} before", next.m_entries.size(), previous.m_entries.size())));
    for (std::size_t i = 0; i < next.m_entries.size(); ++i) {
        const MaterialDef& now = next.m_entries[i];
        const MaterialDef& old = previous.m_entries[i];
        if (now.id != old.id || now.name != old.name)
            return std::unexpected(
                not_appearance_only(fmt::format("id {} / {} does not match {}", now.id, now.name, old.name)));
        if (!same_simulation(now, old))
            return std::unexpected(not_appearance_only(fmt::format("simulation properties of {} changed", now.name)));
    }
    next.inherit_lineage(previous);
    return next;
}

} // namespace quarn_voxel
