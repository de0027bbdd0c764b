/*
 * Turns one binary vegetation frame into a VegetationVisual, or into a VisualError that tells why
 * it was refused. The small readers pull fields from one shared BodyReader, so the order of their
 * calls is the wire format. List readers report only a broken limit; a decoding fault stays in the
 * reader and is looked at once, after the last field. Value ranges are checked last, by valid, on
 * the whole frame.
 */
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

// Values are stored as they come; valid later bounds height, crown and colours. Changing the order
// of these reads would put bytes into the wrong fields.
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

// Reads a list of at most `limit` elements through `fill(reader, element&) -> bool` (false: an
// inner count broke its limit). A declared count above `limit` is refused before any element is
// read or any room reserved, so a small frame cannot make the decoder allocate or loop for
// elements it would refuse anyway; room is reserved for at most 1 MiB of elements. Returns false
// when a count broke its limit; a decoding fault is left in the reader.
template <typename T, typename F>
bool read_bounded_list(BodyReader& r, std::vector<T>& out, std::uint64_t limit, F&& fill) {
    // A count that failed to decode is not a broken limit, so the result is true and the caller
    // finds the fault through r.error().
    const std::uint64_t n = r.count();
    if (!r.ok())
        return true;
    if (n > limit)
        return false;
    out.reserve(r.reserve_for(n, sizeof(T)));
    // Testing r.ok() stops the loop at the first fault; the element half read by then is dropped
    // with the whole frame.
    for (std::uint64_t i = 0; i < n && r.ok(); ++i)
        if (!fill(r, out.emplace_back()))
            return false;
    return true;
}

// Fits a reader without limits of its own to the bool that read_bounded_list expects. True does
// not mean that the bytes decoded well.
template <typename T, void (*Read)(BodyReader&, T&)>
bool plain(BodyReader& r, T& out) {
    Read(r, out);
    return true;
}

// Holds a list inside a list: a cell count over its limit returns false, which also ends the outer
// list and comes out as SchemaLimits.
bool read_organism(BodyReader& r, OrganismVisual& o) {
    o.id = r.u64();
    o.species = r.u16();
    read_cell(r, o.root);
    o.vitality = r.u16();
    return read_bounded_list(r, o.cells, kVisualMaxOrganismCells, plain<GlobalCell, read_cell>);
}

void read_cover_species(BodyReader& r, cover::CoverSpecies& s) {
    s.id = r.u16();
    s.biome_mask = r.u16();
    u16s(r, s.soil);
    s.value_min = r.u8();
    s.value_max = r.u8();
    // Degrees below zero travel as two's complement: byte 226 becomes -30.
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

// Compares with both ends rather than taking an absolute value, which would overflow for the
// lowest int64.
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

// std::get throws if the variant holds another type, so a further alternative needs its own branch
// before this last line.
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
    const VisualError over_limit{VisualError::SchemaLimits{}};
    if (!read_bounded_list(r, v.species, kVisualMaxSpecies, plain<Species, read_species>) ||
        !read_bounded_list(r, v.organisms, kVisualMaxOrganisms, read_organism) ||
        !read_bounded_list(r, v.cover_species, kVisualMaxCoverSpecies, plain<cover::CoverSpecies, read_cover_species>))
        return std::unexpected(over_limit);
    v.cover_field.side = r.u32();
    // The byte string's length, looked at before its bytes are copied.
    if (BodyReader ahead = r; ahead.count() > cover::kMaxCoverBytes && ahead.ok())
        return std::unexpected(over_limit);
    // The length was read from a copy of the reader, so r still stands before it and byte_string
    // meets the same length, or the same fault, itself.
    v.cover_field.bytes = r.byte_string();
    if (!read_bounded_list(r, v.disturbed, kVisualMaxDisturbed, plain<cover::DisturbedCover, read_disturbed>))
        return std::unexpected(over_limit);
    // Comes before valid, so that a frame cut short is reported as its decoding fault and not as a
    // limit error on half-filled values.
    if (auto fault = r.error())
        return std::unexpected(VisualError{*fault});
    if (!valid(v))
        return std::unexpected(VisualError{VisualError::SchemaLimits{}});
    return v;
}

} // namespace quarn_ecology::living
