#pragma once
// A vegetation frame: the picture of a world's vegetation the server sends its clients as the
// joined body of a vegetation keyframe, and its decoder.
//
// Byte form, compact record-body encoding (LEB128 varints; u8 and bool one raw byte; i64
// zigzagged; a list is a u64 count then its elements; a GlobalCell three i64), nothing between
// the fields and any bytes after the last one ignored:
//   u16 schema (10), u64 clock_ms, u32 season (0..=3), u64 seed,
//   species: list of {u16 id, bool tree, u16 biome_mask, 4 x u16 soil, 4 raw bytes value_min,
//     value_max, water_min, water_max, u16 wood, u8 trunk_width, u8 form, u16 height, u16 crown,
//     u16 spacing, bool evergreen, 4 raw bytes season_colours, u8 accent, u64 grow_interval_ms,
//     u64 seed_interval_ms},
//   organisms: list of {u64 id, u16 species, GlobalCell root, u16 vitality, list of GlobalCell},
//   cover_species: list of {u16 id, u16 biome_mask, 4 x u16 soil, raw value_min, value_max,
//     raw signed temp_min, temp_max, raw form, u16 height, 4 raw season_colours, raw accent,
//     bool evergreen, raw density, raw water_min, water_max},
//   cover field: u32 side, then a byte string,
//   disturbed: list of {u16 x, u16 z, u32 age_ms}.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <quarn_protocol/encoding.hpp>
#include <quarn_voxel/cell.hpp>

#include <quarn_ecology/cover/cover_species.hpp>
#include <quarn_ecology/cover/disturbed_cover.hpp>
#include <quarn_ecology/cover/encoded_cover_field.hpp>
#include <quarn_ecology/living/species.hpp>

namespace quarn_ecology::living {

inline constexpr std::size_t kVisualByteLimit = 4'194'304;
inline constexpr std::uint16_t kVisualSchema = 10;
inline constexpr std::size_t kVisualMaxSpecies = 128;
inline constexpr std::size_t kVisualMaxOrganisms = 57'344;
inline constexpr std::size_t kVisualMaxCoverSpecies = 64;
inline constexpr std::size_t kVisualMaxDisturbed = 65'536;
inline constexpr std::size_t kVisualMaxOrganismCells = 32;
inline constexpr std::int64_t kVisualMaxCoordinate = 1'000'000;

/// An organism as it is drawn.
struct OrganismVisual {
    std::uint64_t id = 0;        ///< also seeds the drawing hash of its foliage
    std::uint16_t species = 0;   ///< a species id of the frame
    quarn_voxel::GlobalCell root{};
    std::uint16_t vitality = 0;  ///< 0..=1000; scales the drawn size of small plants
    std::vector<quarn_voxel::GlobalCell> cells;  ///< skeleton cells to draw foliage around

    friend bool operator==(const OrganismVisual&, const OrganismVisual&) = default;
};

/// One decoded vegetation frame. Its validation is lighter than the state's: ids may repeat and
/// ranges may be empty, so consumers must tolerate such frames.
struct VegetationVisual {
    std::uint16_t schema = kVisualSchema;
    std::uint64_t clock_ms = 0;
    SeasonOfYear season = SeasonOfYear::Spring;
    std::uint64_t seed = 0;  ///< seed of the ground-cover hashing
    std::vector<Species> species;
    std::vector<OrganismVisual> organisms;
    std::vector<cover::CoverSpecies> cover_species;
    cover::EncodedCoverField cover_field;  ///< side 0: the frame carries no field
    std::vector<cover::DisturbedCover> disturbed;

    std::size_t plant_count() const { return organisms.size(); }

    friend bool operator==(const VegetationVisual&, const VegetationVisual&) = default;
};

/// Why a frame was refused.
struct VisualError {
    struct ByteLimit {};     ///< "visual byte limit"
    struct SchemaLimits {};  ///< "visual schema/limits"
    std::variant<ByteLimit, SchemaLimits, quarn_protocol::DecodeError> value;

    /// The fixed text; a decoding fault gives the record decoder's own text.
    std::string message() const;
};

/// Decodes and validates one frame. Errors: ByteLimit for more than 4 MiB (nothing is read);
/// SchemaLimits as soon as a declared count (species, organisms, an organism's cells, cover
/// species, cover bytes, disturbed entries) is above its limit, before its elements are read; the
/// first decoding fault (input ended inside a value, a varint too long or out of range for its
/// width, a bool other than 0 or 1, a season above 3); then SchemaLimits for a schema other than
/// 10 or a size, coordinate or palette bound broken.
std::expected<VegetationVisual, VisualError> decode_vegetation_visual(std::span<const std::uint8_t> bytes);

} // namespace quarn_ecology::living
