/*
 * Encodes the living vegetation of a world into one binary frame and cuts that frame into chunks
 * that can be sent separately. Live organisms are first paired with the cells they are drawn
 * around, then one writer routine runs twice, once to measure and once to fill a buffer of the
 * measured size. While the measured frame is over the protocol's limit, organisms are dropped and
 * it is measured again; nothing else in the frame is cut. The order of the writes is the wire
 * layout, so a reader must take the fields in the same order.
 */
#include <brimlet_server/vegetation_frame.hpp>

#include <algorithm>

#include <quarn_core/blake3.hpp>
#include <quarn_protocol/encoding.hpp>

namespace brimlet_server {

namespace {

namespace living = quarn_ecology::living;
using quarn_protocol::BodyWriter;
using quarn_voxel::GlobalCell;

void cell(BodyWriter& w, const GlobalCell& c) {
    w.i64(c.x);
    w.i64(c.y);
    w.i64(c.z);
}

void species(BodyWriter& w, const living::Species& s) {
    w.u16(s.id);
    w.boolean(s.tree);
    w.u16(s.biome_mask);
    // No count precedes the soils, nor the season colours below, so a reader has to know both
    // lengths beforehand.
    for (const auto soil : s.soil)
        w.u16(soil);
    w.u8(s.value_min);
    w.u8(s.value_max);
    w.u8(s.water_min);
    w.u8(s.water_max);
    w.u16(s.wood);
    w.u8(s.trunk_width);
    w.u8(s.form);
    w.u16(s.height);
    w.u16(s.crown);
    w.u16(s.spacing);
    w.boolean(s.evergreen);
    for (const auto c : s.season_colours)
        w.u8(c);
    w.u8(s.accent);
    w.u64(s.grow_interval_ms);
    w.u64(s.seed_interval_ms);
}

void cover_species(BodyWriter& w, const quarn_ecology::cover::CoverSpecies& s) {
    w.u16(s.id);
    w.u16(s.biome_mask);
    for (const auto soil : s.soil)
        w.u16(soil);
    w.u8(s.value_min);
    w.u8(s.value_max);
    // The cast keeps the value modulo 256, so a temperature of -5 goes out as 251 and must be read
    // back as signed.
    w.u8(static_cast<std::uint8_t>(s.temp_min));
    w.u8(static_cast<std::uint8_t>(s.temp_max));
    w.u8(s.form);
    w.u16(s.height);
    for (const auto c : s.season_colours)
        w.u8(c);
    w.u8(s.accent);
    w.boolean(s.evergreen);
    w.u8(s.density);
    // The water bounds come after the density here, not beside the value bounds as in species().
    w.u8(s.water_min);
    w.u8(s.water_max);
}

// The grown cells an organism is drawn around, thinned evenly to at most kDrawnCells.
std::vector<GlobalCell> drawn_cells(const living::Organism& o) {
    std::vector<GlobalCell> grown;
    const std::size_t n = std::min<std::size_t>(o.grown, o.cell_count());
    // Indices run over all grown cells, lost ones included; a null lost means that none has to be
    // skipped.
    for (std::size_t i = 0; i < n; ++i)
        if (!o.lost || !o.is_lost(i))
            grown.push_back(o.cell(i));
    if (grown.size() <= kDrawnCells)
        return grown;
    std::vector<GlobalCell> kept;
    kept.reserve(kDrawnCells);
    // Spreads the picks from the first grown cell to the last. With a limit of 5 and 9 cells, the
    // indices would be 0, 2, 4, 6 and 8. More cells than picks means no index repeats; the limit
    // must be at least 2, or the divisor is zero.
    for (std::size_t k = 0; k < kDrawnCells; ++k)
        kept.push_back(grown[k * (grown.size() - 1) / (kDrawnCells - 1)]);
    return kept;
}

void organism(BodyWriter& w, const living::Organism& o, std::span<const GlobalCell> cells) {
    w.u64(o.id);
    w.u16(o.species);
    cell(w, o.root);
    w.u16(std::min<std::uint16_t>(o.vitality, 1000));
    w.count(cells.size());
    for (const GlobalCell& c : cells)
        cell(w, c);
}

// Both passes of the encoding; `organisms_kept` bounds the organisms written.
void write_frame(BodyWriter& w, const living::VegetationState& state,
                 const std::vector<std::pair<const living::Organism*, std::vector<GlobalCell>>>& drawn,
                 std::size_t organisms_kept) {
    w.u16(living::kVegetationSchema);
    w.u64(state.clock_ms);
    w.variant(static_cast<std::uint32_t>(state.season_at(state.clock_ms)));
    w.u64(state.seed);
    w.count(state.species.size());
    for (const auto& s : state.species)
        species(w, s);
    // Must be the number the loop below writes, not drawn.size(), which can be larger after
    // trimming.
    w.count(organisms_kept);
    for (std::size_t i = 0; i < organisms_kept; ++i)
        organism(w, *drawn[i].first, drawn[i].second);
    w.count(state.cover_species.size());
    for (const auto& s : state.cover_species)
        cover_species(w, s);
    w.u32(state.cover_field.side);
    w.byte_string(state.cover_field.bytes);
    w.count(state.disturbed.size());
    for (const auto& d : state.disturbed) {
        w.u16(d.x);
        w.u16(d.z);
        w.u32(d.age_ms);
    }
}

} // namespace

std::vector<std::uint8_t> encode_vegetation_frame(const living::VegetationState& state) {
    // Holds pointers into state.organisms, so the state must stay unchanged until the frame is
    // written.
    std::vector<std::pair<const living::Organism*, std::vector<GlobalCell>>> drawn;
    drawn.reserve(std::min(state.organisms.size(), living::kMaxOrganisms));
    for (const living::Organism& o : state.organisms)
        if (o.alive && drawn.size() < living::kMaxOrganisms)
            drawn.emplace_back(&o, drawn_cells(o));
    std::size_t kept = drawn.size();
    for (;;) {
        BodyWriter size = BodyWriter::size_pass();
        write_frame(size, state, drawn, kept);
        // With no organisms left there is nothing more to drop, so the frame is then returned
        // whatever its size.
        if (size.size() <= quarn_protocol::kVegetationKeyframeLimit || kept == 0) {
            std::vector<std::uint8_t> out(size.size());
            BodyWriter w(out);
            write_frame(w, state, drawn, kept);
            return out;
        }
        // Over the limit: drop a share of the organisms in proportion to the excess and measure again.
        const double excess = static_cast<double>(size.size()) / quarn_protocol::kVegetationKeyframeLimit;
        // The extra 2% makes up for bytes that do not shrink with the organisms. A frame at twice
        // the limit with 1000 organisms goes to 490. Rounding down makes kept fall on each pass,
        // from 1 to 0 at the last, so the loop ends.
        kept = static_cast<std::size_t>(static_cast<double>(kept) / excess * 0.98);
    }
}

std::vector<quarn_protocol::VegetationSnapshot> vegetation_chunks(std::span<const std::uint8_t> frame,
                                                                  std::uint64_t keyframe_id) {
    const quarn_core::Hash32 hash = quarn_core::blake3(frame);
    // Rounds up, so one byte past two full chunks makes three. An empty frame still gives one
    // chunk with an empty payload. The count has to fit the 16-bit fields below.
    const std::size_t count =
        std::max<std::size_t>(1, (frame.size() + quarn_protocol::kVegetationChunkBytes - 1) /
                                     quarn_protocol::kVegetationChunkBytes);
    std::vector<quarn_protocol::VegetationSnapshot> chunks;
    chunks.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        quarn_protocol::VegetationSnapshot chunk;
        chunk.keyframe_id = keyframe_id;
        chunk.chunk_index = static_cast<std::uint16_t>(i);
        chunk.chunk_count = static_cast<std::uint16_t>(count);
        // Each chunk carries the hash of the whole frame, not of its own payload, so it can be
        // checked only once all are joined.
        std::copy(hash.begin(), hash.end(), chunk.keyframe_hash.begin());
        const std::size_t begin = i * quarn_protocol::kVegetationChunkBytes;
        const std::size_t end = std::min(frame.size(), begin + quarn_protocol::kVegetationChunkBytes);
        chunk.payload.assign(frame.begin() + static_cast<std::ptrdiff_t>(begin),
                             frame.begin() + static_cast<std::ptrdiff_t>(end));
        chunks.push_back(std::move(chunk));
    }
    return chunks;
}

} // namespace brimlet_server
