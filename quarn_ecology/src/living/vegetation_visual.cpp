#include <quarn_ecology/living/vegetation_visual.hpp>

#include <algorithm>
#include <string_view>

namespace quarn_ecology::living {

namespace {

using quarn_protocol::BodyReader;
using quarn_voxel::GlobalCell;

template <std::size_t N>
void raw_bytes(BodyReader& r, std::array<std::uint8_t, N>& out) {
    out = r.array<N>();
}

void u16s(BodyReader& r, std::array<std::uint16_t, 4>& out) {
    for (auto& v : out)
        v = r.u16();
}

void read_cell(BodyReader& r, GlobalCell& c) {
    c.x = r.i64();
    c.y = r.i64();
    c.z = r.i64();
}

void read_species(BodyReader& r, Species& s) {
    s.id = r.u16();
    s.tree = r.boolean();
    s.biome_mask = r.u16();
    u16s(r, s.soil);
    s.value_min = r.u8();
    s.value_max = r.u8();
    s.water_min = r.u8();
    s.water_max = r.u8();
    s.wood = r.u16();
    s.trunk_width = r.u8();
    s.form = r.u8();
    s.height = r.u16();
    s.crown = r.u16();
    s.spacing = r.u16();
    s.evergreen = r.boolean();
    raw_bytes(r, s.season_colours);
    s.accent = r.u8();
    s.grow_interval_ms = r.u64();
    s.seed_interval_ms = r.u64();
}

void read_organism(BodyReader& r, OrganismVisual& o) {
    o.id = r.u64();
    o.species = r.u16();
    read_cell(r, o.root);
    o.vitality = r.u16();
    r.list_in_place(o.cells, read_cell);
}

void read_cover_species(BodyReader& r, cover::CoverSpecies& s) {
    s.id = r.u16();
    s.biome_mask = r.u16();
    u16s(r, s.soil);
    s.value_min = r.u8();
    s.value_max = r.u8();
    s.temp_min = static_cast<std::int8_t>(r.u8());
    s.temp_max = static_cast<std::int8_t>(r.u8());
    s.form = r.u8();
    s.height = r.u16();
    raw_bytes(r, s.season_colours);
    s.accent = r.u8();
    s.evergreen = r.boolean();
    s.density = r.u8();
    s.water_min = r.u8();
    s.water_max = r.u8();
}

void read_disturbed(BodyReader& r, cover::DisturbedCover& d) {
    d.x = r.u16();
    d.z = r.u16();
    d.age_ms = r.u32();
}

bool within(const GlobalCell& c) {
    auto ok = [](std::int64_t v) { return v >= -kVisualMaxCoordinate && v <= kVisualMaxCoordinate; };
    return ok(c.x) && ok(c.y) && ok(c.z);
}

bool valid(const VegetationVisual& v) {
    if (v.schema != kVisualSchema || v.species.size() > kVisualMaxSpecies ||
        v.cover_species.size() > kVisualMaxCoverSpecies)
        return false;
    for (const auto& s : v.cover_species)
        if (!s.validate())
            return false;
    if (!v.cover_field.check_limits() || v.disturbed.size() > kVisualMaxDisturbed ||
        v.organisms.size() > kVisualMaxOrganisms)
        return false;
    for (const auto& o : v.organisms)
        if (o.cells.size() > kVisualMaxOrganismCells || !within(o.root) || !std::all_of(o.cells.begin(), o.cells.end(), within))
            return false;
    // Only upper bounds: a frame is drawn, not simulated.
    auto palette = [](std::uint8_t c) { return c <= 31; };
    for (const auto& s : v.species)
        if (s.height > 64 || s.crown > 20 || !std::all_of(s.season_colours.begin(), s.season_colours.end(), palette) ||
            !palette(s.accent))
            return false;
    return true;
}

} // namespace

std::string VisualError::message() const {
    if (std::holds_alternative<ByteLimit>(value))
        return "visual byte limit";
    if (std::holds_alternative<SchemaLimits>(value))
        return "visual schema/limits";
    return std::string(quarn_protocol::to_string(std::get<quarn_protocol::DecodeError>(value)));
}

std::expected<VegetationVisual, VisualError> decode_vegetation_visual(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > kVisualByteLimit)
        return std::unexpected(VisualError{VisualError::ByteLimit{}});
    BodyReader r(bytes);
    VegetationVisual v;
    v.schema = r.u16();
    v.clock_ms = r.u64();
    v.season = static_cast<SeasonOfYear>(r.variant(4));
    v.seed = r.u64();
    r.list_in_place(v.species, read_species);
    r.list_in_place(v.organisms, read_organism, kVisualMaxOrganisms);
    r.list_in_place(v.cover_species, read_cover_species);
    v.cover_field.side = r.u32();
    v.cover_field.bytes = r.byte_string();
    r.list_in_place(v.disturbed, read_disturbed);
    if (auto fault = r.error())
        return std::unexpected(VisualError{*fault});
    if (!valid(v))
        return std::unexpected(VisualError{VisualError::SchemaLimits{}});
    return v;
}

} // namespace quarn_ecology::living
