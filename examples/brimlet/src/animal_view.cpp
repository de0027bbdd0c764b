/*
 * Turns replicated creatures into a flat list of cubes, one for each cell of a visible body part.
 * Creation does the slow work once: assets are parsed, their tint colours gathered into one shared
 * list, and cells and clip poses baked into a model per species. A frame then looks up the model,
 * picks a clip and frame from the creature's state and tick, and places the cells. Baked tint
 * indices are positions in the shared list, so its order must not change after baking; the frame's
 * tint_base is added to them when drawing.
 */
#include <brimlet/animal_view.hpp>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include <brimlet/game.hpp>
#include <quarn_asset/asset.hpp>
#include <quarn_replica/replica_creatures.hpp>

#include "pack_view/item_assets.hpp"

namespace brimlet::animal_view {

namespace {

using animal_visual::AnimalVisual;
using quarn_render::CubeInstance;
using Quat = std::array<float, 4>;
using Vec3 = std::array<float, 3>;
// Four float lanes (GCC's vector extension; plain SSE on x86-64).
using V4 = float __attribute__((vector_size(16)));

// Row order matters: kBear, kWolf and the test for row 0 in clip_for_state are positions in this
// table, so moving or inserting a row means changing them too.
constexpr SpeciesRow kSpecies[] = {
    {"deer", "walk", true, true, false},  {"crow", "flap", false, false, true},
    {"trout", "swim", false, false, false}, {"bear", "walk", false, false, false},
    {"snow_leopard", "walk", false, false, false}, {"wolf", "walk", false, false, false},
};
constexpr std::size_t kBear = 3;
constexpr std::size_t kWolf = 5;

std::span<const std::uint8_t> embedded_body(std::string_view name) {
    for (const auto& asset : pack_view::embedded_body_assets())
        if (asset.name == name)
            return asset.bytes;
    // A missing asset reads as an empty container and so fails like any other bad one.
    return {};
}

// Flattens the visual's parts into one cell array, where part_ends[k] is the exclusive end of part
// k. Parts of 10 and 4 cells give ends 10 and 14, so part 1 owns cells 10 to 13; an empty part
// repeats the end before it.
SpeciesModel bake(const AnimalVisual& visual, std::string_view name, std::span<const MaterialColour> tints) {
    SpeciesModel model;
    model.name = std::string(name);
    model.cell_edge = visual.cell_edge_m();
    const float e = model.cell_edge;
    model.cells.reserve(visual.cell_count());
    std::vector<float> part_radii;
    part_radii.reserve(visual.parts().size());
    for (const auto& part : visual.parts()) {
        float part_radius = 0.0f;
        for (const auto& cell : part.cells) {
            DrawCell draw;
            // Half a cell is added to reach the centre, in metres from the part's own origin: with
            // e = 0.1, cell x = 2 is centred at 0.25.
            draw.centre = {(static_cast<float>(cell.x) + 0.5f) * e, (static_cast<float>(cell.y) + 0.5f) * e,
                           (static_cast<float>(cell.z) + 0.5f) * e};
            draw.material = cell.material;
            // A tinted cell whose colour is not in the list is not marked as tinted here, so it is
            // drawn in its plain material.
            if (cell.tinted != 0)
                if (const auto at = tint_position(tints, cell.material, cell.tint)) {
                    draw.tinted = 1;
                    draw.tint_index = *at;
                }
            const auto& c = draw.centre;
            // Turning a part about its origin leaves this distance unchanged, so one radius per
            // part serves for all clip frames.
            part_radius = std::max(part_radius, std::sqrt(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]));
            model.cells.push_back(draw);
        }
        part_radii.push_back(part_radius);
        model.part_ends.push_back(model.cells.size());
    }
    // Half the space diagonal of a cell, sqrt(3) * e / 2. The part radii reach only to cell
    // centres; this margin covers the corners, about 0.087 for e = 0.1.
    const float half_diagonal = 1.7320508f * e * 0.5f;
    model.radius = 0.0f;
    model.clips = animal_visual::sample_clip_frames(visual, part_radii, half_diagonal, model.radius);
    return model;
}

// True when a creature can be left out: too far away, or its whole bounding ball outside the cone.
// Distance is measured in the ground plane from cone.reference, ignoring y, while the angle is
// taken in three dimensions from cone.eye.
bool outside_cone(const quarn_client::ViewCone& cone, const std::array<double, 3>& position, float radius) {
    if (std::hypot(position[0] - cone.reference[0], position[2] - cone.reference[2]) >
        static_cast<double>(cone.max_distance + radius))
        return true;
    // Subtracted in double and only then narrowed, since float positions grow coarse far from the
    // world's origin.
    const Vec3 to{static_cast<float>(position[0] - cone.eye[0]), static_cast<float>(position[1] - cone.eye[1]),
                  static_cast<float>(position[2] - cone.eye[2])};
    const float d = std::sqrt(to[0] * to[0] + to[1] * to[1] + to[2] * to[2]);
    // A creature whose bounding ball holds the eye is always kept.
    if (!(radius < d))
        return false;
    // Rounding can push the cosine slightly past 1, where acos would give NaN.
    const float c = std::clamp((cone.forward[0] * to[0] + cone.forward[1] * to[1] + cone.forward[2] * to[2]) / d,
                               -1.0f, 1.0f);
    // Seen from the eye, the ball reaches asin(radius / d) to each side of its centre. Radius 1 at
    // distance 2 adds 30 degrees, so a half angle of 45 drops the creature only beyond 75. The
    // return above ensures radius / d is below 1.
    return std::acos(c) > std::asin(radius / d) + cone.half_angle;
}

} // namespace

std::span<const SpeciesRow> species_table() { return kSpecies; }

// Gives nothing for an unknown species, an unknown state or a state the species has no clip for;
// sample_creatures then plays "idle".
std::optional<std::string_view> clip_for_state(std::string_view species, std::uint8_t state) {
    const auto row = std::find_if(std::begin(kSpecies), std::end(kSpecies),
                                  [&](const SpeciesRow& r) { return r.name == species; });
    if (row == std::end(kSpecies))
        return std::nullopt;
    const auto kind = static_cast<std::size_t>(row - std::begin(kSpecies));
    using Clip = std::optional<std::string_view>;
    const auto when = [](bool has, std::string_view clip) { return has ? Clip(clip) : std::nullopt; };
    const bool bear = kind == kBear;
    const bool wolf = kind == kWolf;
    switch (state) {
    case 0: return "idle";
    case 1: return row->movement_clip;
    case 2: return when(row->alerts, "alert");
    case 3: return when(row->alerts || bear || wolf, "run");
    case 4: return when(row->grazes, "graze");
    case 5: return when(row->bird, "land");
    case 6: return when(row->bird, "hop");
    case 7: return when(row->bird, "peck");
    case 8: return when(row->bird, "takeoff");
    // Only the deer passes: it is row 0 and has both flags set.
    case 9: return when(row->alerts && row->grazes && kind == 0, "sleep");
    case 10: return when(row->bird, "idle");
    case 20: return bear ? Clip("walk") : when(wolf, "stalk");
    case 21: return bear ? Clip("swipe") : when(wolf, "bite");
    case 22: return when(bear || wolf, "eat");
    case 23: return when(bear, "stand");
    case 24: return when(wolf, "howl");
    case 25:
    case 26: return when(wolf, "run");
    default: return std::nullopt;
    }
}

// Wraps a tick into 0 to duration - 1: with duration 60, 125.7 gives 5 and -1 gives 59. The
// duration must not be zero, as the last line divides by it.
std::uint64_t frame_index(double ticks, std::uint64_t duration) {
    const auto d = static_cast<double>(duration);
    double r = std::fmod(ticks, d);
    if (r < 0.0)
        r += d;
    r = std::floor(r);
    std::uint64_t frame = 0;
    // Converting a double of 2^64 or more to a 64-bit integer is undefined, so it is capped first.
    if (r >= 18446744073709551616.0)
        frame = std::numeric_limits<std::uint64_t>::max();
    else if (r > 0.0) // a negative remainder or not a number stays 0
        frame = static_cast<std::uint64_t>(r);
    // Adding d to a tiny negative remainder can round to d itself, one past the last frame; this
    // brings it back to 0.
    return frame % duration;
}

animal_visual::MaterialNameMap palette_material_names() {
    animal_visual::MaterialNameMap names;
    for (const auto& material : game::brimlet_palette().entries())
        names.emplace(material.name, material.id);
    return names;
}

std::optional<std::uint32_t> tint_position(std::span<const MaterialColour> tints, std::uint16_t material,
                                           const std::array<std::uint8_t, 3>& colour) {
    const MaterialColour wanted{material, colour[0], colour[1], colour[2]};
    const auto at = std::find(tints.begin(), tints.end(), wanted);
    if (at == tints.end())
        return std::nullopt;
    return static_cast<std::uint32_t>(at - tints.begin());
}

std::string AnimalViewError::message() const {
    struct Text {
        const std::string& species;
        std::string operator()(const Asset& e) const { return species + ": " + e.error.message(); }
        std::string operator()(const Tints& e) const {
            return species + ": " + std::string(animal_visual::message(e.error));
        }
        std::string operator()(const Visual& e) const {
            return species +
                   (e.error.is<quarn_asset::AssetError>() ? " QNVX animation sampling failed: "
                                                          : " animal visual asset is invalid: ") +
                   e.error.message();
        }
    };
    return std::visit(Text{species}, fault);
}

// Appends the asset's new colours in run order and never moves existing entries, so positions
// already found stay valid. After an error the colours added so far remain in the list;
// from_assets then gives up the whole view.
std::expected<void, animal_visual::TintError> collect_tints(const quarn_asset::Asset& asset,
                                                            const animal_visual::MaterialNameMap& names,
                                                            std::vector<MaterialColour>& tints) {
    for (const auto& run : asset.runs) {
        // Slots count from 1 and tint slot 0 means untinted. Such runs are skipped before the
        // material checks, so their material is not examined here.
        if (run.tint_slot == 0)
            continue;
        if (run.material_slot == 0 || run.material_slot > asset.material_keys.size() ||
            run.tint_slot > asset.tints_srgb.size())
            return std::unexpected(animal_visual::TintError::UnknownSlot);
        const auto found = names.find(asset.material_keys[run.material_slot - 1]);
        if (found == names.end())
            return std::unexpected(animal_visual::TintError::UnmappedMaterial);
        const auto& rgb = asset.tints_srgb[run.tint_slot - 1];
        if (!tint_position(tints, found->second, rgb))
            tints.push_back(MaterialColour{found->second, rgb[0], rgb[1], rgb[2]});
    }
    return {};
}

std::expected<std::shared_ptr<AnimalView>, AnimalViewError> AnimalView::create(const Clock& clock) {
    std::vector<SpeciesAsset> assets;
    for (const auto& row : kSpecies)
        assets.push_back(SpeciesAsset{row.name, embedded_body(row.name)});
    return from_assets(assets, clock);
}

// All assets are parsed before any is built, so a parse error in the last one is reported ahead of
// a tint error in the first.
std::expected<std::shared_ptr<AnimalView>, AnimalViewError>
AnimalView::from_assets(std::span<const SpeciesAsset> assets, const Clock& clock) {
    const auto names = palette_material_names();
    std::vector<quarn_asset::Asset> parsed;
    parsed.reserve(assets.size());
    for (const auto& source : assets) {
        auto asset = quarn_asset::Asset::parse(source.bytes);
        if (!asset)
            return std::unexpected(AnimalViewError{std::string(source.name), AnimalViewError::Asset{std::move(asset.error())}});
        parsed.push_back(std::move(*asset));
    }
    std::shared_ptr<AnimalView> view(new AnimalView());
    std::vector<AnimalVisual> visuals;
    visuals.reserve(assets.size());
    for (std::size_t i = 0; i < assets.size(); ++i) {
        const std::string species(assets[i].name);
        // Has to come before from_asset, which is handed the parsed asset by move.
        if (auto tints = collect_tints(parsed[i], names, view->m_tints); !tints)
            return std::unexpected(AnimalViewError{species, AnimalViewError::Tints{tints.error()}});
        auto visual = AnimalVisual::from_asset(std::move(parsed[i]), names, animal_visual::kCellBudget);
        if (!visual)
            return std::unexpected(AnimalViewError{species, AnimalViewError::Visual{std::move(visual.error())}});
        visuals.push_back(std::move(*visual));
    }
    view->m_species.reserve(visuals.size());
    for (std::size_t i = 0; i < visuals.size(); ++i)
        view->m_species.push_back(bake(visuals[i], assets[i].name, view->m_tints));
    // Zero point of the idle animation clock in sample_creatures.
    view->m_started = clock();
    return view;
}

std::string AnimalView::debug() const {
    std::string out = "AnimalView { species: [";
    for (std::size_t i = 0; i < m_species.size(); ++i)
        out += fmt::format("{}{} ({} cells, {} clips, radius {:.3f} m)", i == 0 ? "" : ", ", m_species[i].name,
                           m_species[i].cells.size(), m_species[i].clips.size(), m_species[i].radius);
    return out + fmt::format("], tints: {}, started: {} ns }}", m_tints.size(),
                             m_started.time_since_epoch().count());
}

// Works in two passes: the first chooses the creatures to draw and counts their cells, the second
// writes the cubes into a list reserved from that count.
std::vector<CubeInstance> AnimalView::sample_creatures(const quarn_replica::ReplicatedCreatures& creatures,
                                                       std::uint64_t /*replica_value*/, std::uint32_t tint_base,
                                                       Instant now, std::optional<quarn_client::ViewCone> cone) const {
    // Reused from frame to frame, so that the output is the one list a frame allocates.
    std::vector<Kept>& kept = m_kept;
    // This scratch list belongs to the view, so calls on the same view must not overlap.
    kept.clear();
    const double idle_seconds = std::chrono::duration<double>(now - m_started).count();
    std::uint64_t total = 0;
    for (const auto& [id, state] : creatures.states()) {
        const auto model = std::find_if(m_species.begin(), m_species.end(),
                                        [&](const SpeciesModel& m) { return m.name == state.species; });
        if (model == m_species.end())
            continue;
        const auto pose = creatures.sample_pose(state, now);
        if (cone && outside_cone(*cone, pose.position, model->radius))
            continue;
        const std::string_view clip_name = clip_for_state(model->name, pose.state).value_or("idle");
        // State 0 runs on the local clock at 60 ticks a second, offset by id so that creatures do
        // not idle in step: id 20 starts 3 * 11 = 33 ticks in. Other states use the replicated
        // tick, even when they fall back to the "idle" clip.
        const double ticks =
            pose.state != 0 ? pose.tick : static_cast<double>(id % 17) * 11.0 + idle_seconds * 60.0;
        const auto clip = std::find_if(model->clips.begin(), model->clips.end(),
                                       [&](const animal_visual::ClipPoses& c) { return c.name == clip_name; });
        if (clip == model->clips.end())
            continue;
        const std::uint64_t frame = frame_index(ticks, clip->duration);
        if (clip->valid[frame] == 0)
            continue;
        // Poses lie frame after frame in one array, one per part: with 5 parts, frame 33 starts at
        // entry 165.
        kept.push_back(Kept{clip->frames.data() + frame * model->part_ends.size(), &*model,
                            animal_visual::normalise(pose.rotation),
                            {static_cast<float>(pose.position[0]), static_cast<float>(pose.position[1]),
                             static_cast<float>(pose.position[2])}});
        // Hidden parts are counted too, so the total is an upper bound and the output never
        // reallocates.
        total += model->cells.size();
    }

    std::vector<CubeInstance> out;
    out.reserve(total);
    for (const auto& creature : kept) {
        const SpeciesModel& model = *creature.model;
        const float e = model.cell_edge;
        std::uint64_t begin = 0;
        for (std::size_t k = 0; k < model.part_ends.size(); ++k) {
            const std::uint64_t end = model.part_ends[k];
            const animal_visual::PartPose& part = creature.frame[k];
            if (part.visible != 0) {
                // The part's own turn applies first, then the creature's; its translation is in
                // the creature's frame and so is turned before being added to the position.
                const Quat r = animal_visual::normalise(animal_visual::multiply(creature.rotation, part.rotation));
                const Vec3 moved = animal_visual::rotate(creature.rotation, part.translation);
                const Vec3 o{creature.position[0] + moved[0], creature.position[1] + moved[1],
                             creature.position[2] + moved[2]};
                // The matrix's columns and the origin as four-lane values, so that each cube is a
                // few vector products and three 16-byte stores.
                const auto m = animal_visual::rotation_matrix(r);
                // The matrix is stored by rows, so elements 0, 3 and 6 form its first column.
                const V4 c0{m[0], m[3], m[6], 0.0f};
                const V4 c1{m[1], m[4], m[7], 0.0f};
                const V4 c2{m[2], m[5], m[8], 0.0f};
                const V4 origin{o[0], o[1], o[2], 0.0f};
                const V4 size_word{e, e, e, 0.0f};
                const V4 rotation{r[0], r[1], r[2], r[3]};
                const DrawCell* cell = model.cells.data() + begin;
                const DrawCell* const last = model.cells.data() + end;
                for (; cell != last; ++cell) {
                    V4 lanes[3] = {origin + c0 * cell->centre[0] + c1 * cell->centre[1] + c2 * cell->centre[2],
                                   size_word, rotation};
                    // The fourth lane carries the integer's bits, not its numeric value. It is
                    // written after the sum, which would otherwise overwrite it.
                    lanes[0][3] =
                        std::bit_cast<float>(cell->tinted != 0 ? tint_base + cell->tint_index : cell->material);
                    CubeInstance cube;
                    // This compares sizes only. The cube's fields must also follow the lanes'
                    // order: centre, colour index, size, rotation.
                    static_assert(sizeof(lanes) == sizeof(cube));
                    std::memcpy(&cube, lanes, sizeof(cube));
                    out.push_back(cube);
                }
            }
            // Must also run for hidden parts, or the next visible part would draw their cells with
            // its own pose.
            begin = end;
        }
    }
    return out;
}

} // namespace brimlet::animal_view
