#pragma once
// The example's creature view: the six built-in species, each an articulated voxel asset baked
// once at start-up (every tick of every clip composed ahead), so that a frame costs one clip
// lookup, one frame index and one cube per visible cell of each creature in view.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <brimlet/animal_visual.hpp>
#include <quarn_client/content_views.hpp>

namespace brimlet::animal_view {

using quarn_client::MaterialColour;
using Instant = std::chrono::steady_clock::time_point;
/// Where the view takes "now" from when it is built; tests pass their own.
using Clock = std::function<Instant()>;

/// One row of the species table; the kind code is the row's index.
struct SpeciesRow {
    std::string_view name;
    std::string_view movement_clip;
    bool alerts = false;
    bool grazes = false;
    bool bird = false;
};

/// deer, crow, trout, bear, snow_leopard, wolf.
std::span<const SpeciesRow> species_table();

/// The clip the species plays in the state; nothing for a state without a clip of its own (the
/// view then plays "idle") and for a species outside the table.
std::optional<std::string_view> clip_for_state(std::string_view species, std::uint8_t state);

/// The frame of a clip of `duration` frames (at least 1) at `ticks`: the floored floating
/// remainder, wrapped into the clip; a negative or non-number remainder gives frame 0.
std::uint64_t frame_index(double ticks, std::uint64_t duration);

/// One cell as drawn: its centre in its part's frame and its material.
struct DrawCell {
    std::array<float, 3> centre{}; ///< metres
    std::uint32_t material = 0;    ///< palette id
    std::uint32_t tinted = 0;      ///< 1 when the cell's material and colour are in the tint list
    std::uint32_t tint_index = 0;  ///< that entry's position, when tinted
};

/// The baked drawing model of one species.
struct SpeciesModel {
    std::vector<animal_visual::ClipPoses> clips; ///< asset order
    std::vector<DrawCell> cells;                 ///< part after part, hierarchy order
    std::vector<std::uint64_t> part_ends;        ///< per part, one past its last cell
    std::string name;
    float cell_edge = 0.0f;                      ///< metres
    float radius = 0.0f;                         ///< metres, over every valid frame of every clip
};

/// A species name and its QNVX asset.
struct SpeciesAsset {
    std::string_view name;
    std::span<const std::uint8_t> bytes;
};

/// The view could not be built: the species and the fault, which message() joins.
struct AnimalViewError {
    /// The species' bytes are no readable asset.
    struct Asset {
        quarn_asset::AssetError error;
        friend bool operator==(const Asset&, const Asset&) = default;
    };
    struct Tints {
        animal_visual::TintError error;
        friend bool operator==(const Tints&, const Tints&) = default;
    };
    struct Visual {
        animal_visual::AnimalVisualError error;
        friend bool operator==(const Visual&, const Visual&) = default;
    };

    std::string species;
    std::variant<Asset, Tints, Visual> fault;

    template <typename T>
    bool is() const {
        return std::holds_alternative<T>(fault);
    }
    /// "crow: " and the reader's message, "crow: unmapped material", "crow animal visual asset is
    /// invalid: ..." or, for a reader's error met while building the visual, "crow QNVX animation
    /// sampling failed: ...".
    std::string message() const;
    friend bool operator==(const AnimalViewError&, const AnimalViewError&) = default;
};

class AnimalView final : public quarn_client::CreatureView {
public:
    /// The six embedded species. Errors: see from_assets; the embedded assets never fail.
    static std::expected<std::shared_ptr<AnimalView>, AnimalViewError> create(const Clock& clock);
    /// The view of the given species, in order: every asset parsed first, then tints collected
    /// and visuals built species by species. `clock` gives the idle animations' start.
    static std::expected<std::shared_ptr<AnimalView>, AnimalViewError>
    from_assets(std::span<const SpeciesAsset> assets, const Clock& clock);

    std::span<const SpeciesModel> species() const { return m_species; }
    Instant started() const { return m_started; }

    std::string debug() const override;
    std::vector<MaterialColour> material_colours() const override { return m_tints; }
    /// Creatures in ascending id; a species outside the view, a clip the species lacks, an
    /// invalid frame or a creature outside the cone draws nothing.
    std::vector<quarn_render::CubeInstance> sample_creatures(const quarn_replica::ReplicatedCreatures& creatures,
                                                             std::uint64_t replica_value, std::uint32_t tint_base,
                                                             Instant now,
                                                             std::optional<quarn_client::ViewCone> cone) const override;

private:
    AnimalView() = default;

    /// What sampling keeps of one creature between the cone pass and the cube pass.
    struct Kept {
        const animal_visual::PartPose* frame = nullptr;
        const SpeciesModel* model = nullptr;
        std::array<float, 4> rotation{};
        std::array<float, 3> position{};
    };

    std::vector<SpeciesModel> m_species;
    std::vector<MaterialColour> m_tints;
    Instant m_started{};
    /// Scratch of sample_creatures; the view is sampled from one thread only.
    mutable std::vector<Kept> m_kept;
};

/// The material name map of the example palette.
animal_visual::MaterialNameMap palette_material_names();

/// Appends the asset's tints to `tints` in run order, each (material, colour) once. Errors:
/// UnmappedMaterial for a tinted run whose key is not in `names`, UnknownSlot for a tinted run
/// outside the asset's lists.
std::expected<void, animal_visual::TintError> collect_tints(const quarn_asset::Asset& asset,
                                                            const animal_visual::MaterialNameMap& names,
                                                            std::vector<MaterialColour>& tints);

/// Position of the entry with the material and colour, if any.
std::optional<std::uint32_t> tint_position(std::span<const MaterialColour> tints, std::uint16_t material,
                                           const std::array<std::uint8_t, 3>& colour);

} // namespace brimlet::animal_view
