#pragma once
// The authoritative living state of a world with vegetation: its species, organisms, ground
// cover, disturbed columns, clock and seasons, and the operations the world tick drives it by.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include <quarn_voxel/cell.hpp>
#include <quarn_voxel/volume.hpp>
#include <quarn_worldgen/columns/arena_columns.hpp>

#include <quarn_ecology/cover/cover_species.hpp>
#include <quarn_ecology/cover/disturbed_cover.hpp>
#include <quarn_ecology/cover/encoded_cover_field.hpp>
#include <quarn_ecology/living/organism.hpp>
#include <quarn_ecology/living/organism_index.hpp>
#include <quarn_ecology/living/species.hpp>

namespace quarn_ecology::living {

inline constexpr std::uint16_t kVegetationSchema = 10;
inline constexpr std::size_t kMaxSpecies = 128;
inline constexpr std::size_t kMaxOrganisms = 57'344;
inline constexpr std::size_t kMaxTrees = 24'576;
inline constexpr std::size_t kMaxSmallPlants = 32'768;
inline constexpr std::size_t kMaxExclusionPoints = 64;
inline constexpr std::size_t kMaxCoverSpecies = 64;
inline constexpr std::size_t kMaxDisturbed = 65'536;
inline constexpr std::size_t kMaxSkeletonCells = 1024;
inline constexpr std::size_t kMaxTotalSkeletonCells = 2'500'000;
inline constexpr std::int64_t kMaxCoordinate = 1'000'000;
inline constexpr std::uint32_t kMinArenaSize = 128;
inline constexpr std::uint32_t kMaxArenaSize = 4096;
/// Roots stand strictly between this many columns and the arena side minus one more.
inline constexpr std::int64_t kRootMargin = 32;
/// A disturbed column has recovered when its age reaches this.
inline constexpr std::uint32_t kDisturbedRecoveryMs = 180'000;
/// Nothing is planted within this many columns of an exclusion point.
inline constexpr std::int64_t kExclusionRadius = 16;
/// Roots plus their body stay below this height.
inline constexpr std::int64_t kMaxPlantTop = 350;
inline constexpr std::size_t kMaxRequestsPerStep = 4;
inline constexpr std::size_t kMinBatch = 128;
inline constexpr std::size_t kMaxBatch = 512;

/// One skeleton cell that should become wood.
struct GrowthRequest {
    std::uint64_t organism = 0;
    quarn_voxel::GlobalCell cell{};
    std::uint16_t index = 0;  ///< the organism's `grown` when the request was made
    quarn_voxel::MaterialId material = 0;  ///< the species' wood
    friend bool operator==(const GrowthRequest&, const GrowthRequest&) = default;
};

/// The cells of a branch skeleton and the parent index of each.
struct BranchSkeleton {
    std::vector<quarn_voxel::GlobalCell> cells;
    std::vector<std::uint16_t> parents;
    friend bool operator==(const BranchSkeleton&, const BranchSkeleton&) = default;
};

/// The first rule a vegetation state breaks, in the order the check tests them.
enum class VegetationStateError : std::uint8_t {
    Limits,                ///< "invalid vegetation schema/limits"
    CoverFieldLimits,      ///< "cover field limits"
    InvalidCoverSpecies,   ///< "invalid cover species"
    DuplicateCoverSpecies, ///< "duplicate cover species id"
    InvalidSpecies,        ///< "invalid species"
    InvalidOrganism,       ///< "invalid organism"
    InvalidRoot,           ///< "invalid root"
    DisconnectedSkeleton,  ///< "disconnected skeleton"
    SkeletonCellLimit,     ///< "skeleton cell limit"
};

/// The rule's fixed text.
std::string message(VegetationStateError error);

/// Bit class of the mask, the material one of the four soils, the moisture within range.
bool accepts_site(const Species& species, quarn_worldgen::columns::TerrainClass cls, std::uint8_t moisture,
                  quarn_voxel::MaterialId soil);
/// Whether root + (0, j, 0) samples as empty for every j in 0..count.
bool clear_above(const quarn_voxel::Volume& terrain, const quarn_voxel::GlobalCell& root, std::int64_t count);
/// The trunk of height s.height + h mod 5 (all but its top two layers), then the branch tiers.
BranchSkeleton build_branch_skeleton(const quarn_voxel::GlobalCell& root, const Species& species, std::uint64_t hash);

struct VegetationState {
    std::uint16_t schema = kVegetationSchema;
    std::uint64_t seed = 0;
    std::uint32_t arena_size = kMinArenaSize;  ///< columns per side
    std::uint8_t generator = 0;                ///< generator kind byte, 0..=2
    std::uint64_t season_length_ms = 1;
    SeasonOfYear season_offset = SeasonOfYear::Spring;  ///< season at clock 0
    std::uint64_t clock_ms = 0;    ///< whole seconds of elapsed time
    std::uint64_t pending_ms = 0;  ///< not yet moved into the clock; below 1000 after a step
    std::uint64_t next_organism_id = 1;
    std::uint32_t cursor = 0;      ///< start of the next step's organism batch
    std::vector<Species> species;
    std::vector<Organism> organisms;
    std::vector<quarn_voxel::GlobalCell> exclusion;
    std::vector<cover::CoverSpecies> cover_species;
    cover::EncodedCoverField cover_field;
    /// Strictly increasing by (x, z).
    std::vector<cover::DisturbedCover> disturbed;
    OrganismIndex index;

    /// Checks every rule of the state. Errors: the first broken rule as a VegetationStateError.
    std::expected<void, VegetationStateError> check() const;

    /// Encodes the cover field from the arena when there is none yet and there are cover species.
    void refresh_cover_field(const quarn_worldgen::columns::ArenaColumns& columns);
    /// Marks the column freshly disturbed; columns outside the arena are ignored.
    void disturb_cover(std::uint64_t x, std::uint64_t z);
    /// The same marks as `disturb_cover` of each column (x << 16 | z) in order, each one
    /// logarithmic in the list's length, the list rewritten once at the end.
    void disturb_covers(std::span<const std::uint32_t> columns);
    /// Confirms the requested cell once the world committed its edit: `grown` rises when the
    /// request is the organism's next cell and the cell now holds the requested material.
    void organism_cell_check(const GrowthRequest& request, const quarn_voxel::Volume& terrain);

    /// Advances the state by `elapsed_ms`; returns at most four growth requests in the order they were made.
    std::vector<GrowthRequest> step(const quarn_worldgen::columns::ArenaColumns& columns,
                                    const quarn_voxel::Volume& terrain, std::uint64_t elapsed_ms);
    /// Plants the species at the cell when every planting rule allows; whether it did.
    bool plant(const quarn_worldgen::columns::ArenaColumns& columns, const quarn_voxel::Volume& terrain,
               std::uint16_t species_id, const quarn_voxel::GlobalCell& root);

    /// The growing (non-Winter) time in clock values 0..t, saturating.
    std::uint64_t growing_time_ms(std::uint64_t t) const;
    SeasonOfYear season_at(std::uint64_t t) const;
    /// The organisms visited by one pass: min(n, max(n / 40, 128), 512).
    static std::size_t batch_size(std::size_t organisms);

    const Species* find_species(std::uint16_t id) const;
};

} // namespace quarn_ecology::living
