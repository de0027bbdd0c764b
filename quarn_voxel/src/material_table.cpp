/*
 * Turns a list of material definitions into a validated table, looks materials up by id, encodes a
 * table as bytes and judges whether one table may follow another. MaterialTable::create refuses
 * bad input and establishes strictly ascending ids, on which the binary search in get and both
 * successor checks rely. check_extension and check_appearance_migration take the new table by
 * value and return it with the previous table recorded in its lineage. Refusals travel as
 * MaterialTableError values, which debug() turns into text.
 */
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
        // Where char is signed, bytes above 0x7f would be negative and fall under the 0x20 test
        // below, so the range tests use the unsigned value.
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

using E = MaterialTableError;

// Wraps one error alternative twice, into the variant and then into std::unexpected, so create can
// return it directly.
std::unexpected<MaterialTableError> refuse(auto error) { return std::unexpected(MaterialTableError{std::move(error)}); }

MaterialTableError not_appearance_only(std::string reason) { return {E::NotAppearanceOnly{std::move(reason)}}; }

bool in_unit(float x) { return std::isfinite(x) && x >= 0.0f && x <= 1.0f; }
// The finite test is what keeps positive infinity out, since NaN already fails the comparison.
// Negative zero passes here and is folded into plain zero by put_f32.
bool non_negative(float x) { return std::isfinite(x) && x >= 0.0f; }

/// The first property outside its range, in validation order (density last).
std::optional<std::string_view> out_of_range_field(const MaterialDef& m) {
    // All checks are evaluated up front and the array order decides which failure is named: a
    // roughness of 1.5 together with a friction of -1 reports "roughness". Density depends on the
    // id, being exactly zero for kAir and finite and above zero for all others. The returned view
    // points at a string literal, so it outlives this local array.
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

// Together with same_simulation this compares every property that canonical_bytes writes except id
// and name, which callers compare themselves. A property added to the encoding belongs in one of
// the two, or a change to it would pass both successor checks.
bool same_render(const MaterialDef& a, const MaterialDef& b) {
    return a.albedo == b.albedo && a.roughness == b.roughness && a.metalness == b.metalness &&
           a.emissive == b.emissive;
}

// Low byte first whatever the host's byte order: 0x1234 is written as 34 12.
void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void put_f32(std::vector<std::uint8_t>& out, float v) {
    // Both zeros compare equal to 0.0f, so -0.0 and +0.0 are written as the same four zero bytes,
    // in line with same_simulation. Other values keep their exact bits: 1.0 is 0x3f800000 and is
    // written 00 00 80 3f.
    put_u32(out, v == 0.0f ? 0u : std::bit_cast<std::uint32_t>(v));
}

} // namespace

namespace {

// std::visit needs a matching overload for each alternative of the error, so a new alternative
// without one here fails to compile. Doubled braces in the format strings print as single ones.
struct DebugText {
    std::string operator()(const E::Empty&) const { return "Empty"; }
    std::string operator()(const E::TooManyEntries& e) const {
        return fmt::format("TooManyEntries {{ count: {}, limit: {} }}", e.count, e.limit);
    }
    std::string operator()(const E::DuplicateId& e) const { return fmt::format("DuplicateId({})", e.id); }
    std::string operator()(const E::NotSorted& e) const { return fmt::format("NotSorted({})", e.id); }
    std::string operator()(const E::EmptyName& e) const { return fmt::format("EmptyName({})", e.id); }
    std::string operator()(const E::AirMisnamed& e) const { return "AirMisnamed(" + debug_quoted(e.name) + ")"; }
    std::string operator()(const E::DuplicateName& e) const { return "DuplicateName(" + debug_quoted(e.name) + ")"; }
    std::string operator()(const E::FieldOutOfRange& e) const {
        return fmt::format("FieldOutOfRange {{ id: {}, name: {}, field: {} }}", e.id, debug_quoted(e.name),
                           debug_quoted(e.field));
    }
    std::string operator()(const E::UnknownFlags& e) const {
        return fmt::format("UnknownFlags {{ id: {}, name: {} }}", e.id, debug_quoted(e.name));
    }
    std::string operator()(const E::NotAppearanceOnly& e) const {
        return "NotAppearanceOnly(" + debug_quoted(e.reason) + ")";
    }
};

} // namespace

std::string MaterialTableError::debug() const { return std::visit(DebugText{}, value); }

// Entries are checked in order and the first failure is returned, so the order of the tests inside
// the loop decides which error a doubly wrong entry gets. The list is moved into the table only
// after it has passed whole.
std::expected<MaterialTable, MaterialTableError> MaterialTable::create(std::vector<MaterialDef> entries) {
    if (entries.empty())
        return refuse(E::Empty{});
    if (entries.size() > kMaxEntries)
        return refuse(E::TooManyEntries{entries.size(), kMaxEntries});
    // A repeated name can sit anywhere in the list, so all earlier names are remembered. Ids need
    // only their direct neighbour, because the order is enforced along the way.
    std::set<std::string, std::less<>> names;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const MaterialDef& m = entries[i];
        // Equality is tested before order so that adjacent twins are named as duplicates. A repeat
        // further back shows up as an order error: ids 1, 3, 1 give NotSorted(1).
        if (i > 0 && m.id == entries[i - 1].id)
            return refuse(E::DuplicateId{m.id});
        if (i > 0 && m.id < entries[i - 1].id)
            return refuse(E::NotSorted{m.id});
        if (m.name.empty())
            return refuse(E::EmptyName{m.id});
        if (m.id == kAir && m.name != "air")
            return refuse(E::AirMisnamed{m.name});
        if (!names.insert(m.name).second)
            return refuse(E::DuplicateName{m.name});
        if (auto field = out_of_range_field(m))
            return refuse(E::FieldOutOfRange{m.id, m.name, *field});
        // Only the four lowest flag bits may be set: 15 passes and 16 is refused.
        if (m.flags >= 16)
            return refuse(E::UnknownFlags{m.id, m.name});
    }
    return MaterialTable(std::move(entries));
}

// The search stops at the first id not below the wanted one, which may be a larger id, hence the
// equality test. The result is null for an unknown id and otherwise points into m_entries, so it
// must not outlive this table.
const MaterialDef* MaterialTable::get(MaterialId id) const {
    const auto it = std::lower_bound(m_entries.begin(), m_entries.end(), id,
                                     [](const MaterialDef& m, MaterialId wanted) { return m.id < wanted; });
    return it != m_entries.end() && it->id == id ? &*it : nullptr;
}

std::vector<std::uint8_t> MaterialTable::canonical_bytes() const {
    std::vector<std::uint8_t> out;
    // An entry takes 62 bytes plus its name: 2 for the id, 4 for the name length, 52 for thirteen
    // floats and 4 for the flags. The reservation is thus an estimate that fits two-letter names,
    // and longer ones make the vector grow.
    out.reserve(4 + 64 * m_entries.size());
    put_u32(out, static_cast<std::uint32_t>(m_entries.size()));
    for (const MaterialDef& m : m_entries) {
        put_u16(out, m.id);
        // The length prefix marks where the name ends, so bytes of a name cannot be taken for the
        // fields after it.
        put_u32(out, static_cast<std::uint32_t>(m.name.size()));
        out.insert(out.end(), m.name.begin(), m.name.end());
        // The order of this list is part of the encoding. Moving a field changes the bytes of
        // tables whose values have not changed.
        for (float v : {m.albedo.r, m.albedo.g, m.albedo.b, m.roughness, m.metalness, m.emissive.r, m.emissive.g,
                        m.emissive.b, m.density_kg_m3, m.friction, m.restitution, m.hardness, m.bond_strength})
            put_f32(out, v);
        put_u32(out, m.flags);
    }
    return out;
}

// Puts the nearest ancestor first: if previous has the lineage B, A, then a fresh successor gets
// previous, B, A. The snapshot of previous is a copy, so it stays valid after the caller's table
// is gone.
void MaterialTable::inherit_lineage(const MaterialTable& previous) {
    m_lineage.reserve(m_lineage.size() + 1 + previous.m_lineage.size());
    m_lineage.push_back(std::make_shared<const MaterialTable>(previous));
    m_lineage.insert(m_lineage.end(), previous.m_lineage.begin(), previous.m_lineage.end());
}

// Each old material must survive with its id, name, simulation and render properties intact, and
// additions must use ids above the largest old one. The lineage is touched only after both loops
// have passed.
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
    // Ids left free between old ones may not be filled in: after ids 0, 1 and 5, a new 6 is
    // accepted and a new 3 is refused. Since ids ascend, the walk can stop at the first id above
    // the old maximum.
    for (const MaterialDef& m : next.m_entries) {
        if (m.id > largest_old)
            break;
        if (previous.get(m.id) == nullptr)
            return std::unexpected(not_appearance_only(fmt::format("new material {} reuses id {}", m.name, m.id)));
    }
    next.inherit_lineage(previous);
    return next;
}

// Ids, names and simulation properties must match entry by entry, while render fields are not
// compared at all. A table with no changes therefore passes too.
std::expected<MaterialTable, MaterialTableError> MaterialTable::check_appearance_migration(
    MaterialTable next, const MaterialTable& previous) {
    // Equal sizes are what make the shared index below valid for previous. As both tables ascend
    // by id, matching by position is the same as matching by id.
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
