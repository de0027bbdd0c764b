/*
 * Turns a voxel asset into a checked visual and poses it. from_asset validates the asset, orders
 * its parts so that a parent comes before its children, and expands voxel runs into cells held per
 * part. compose_pose walks that order once to turn local part transforms into model-space ones,
 * posed_cells_into applies those to the cell centres, and sample_clip_frames bakes clips tick by
 * tick. m_parts and m_parent_index run in parallel and use positions in the hierarchy order, not
 * in the asset's part list. Failures travel as error values, which the message functions turn into
 * text.
 */
#include <brimlet/animal_visual.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>

#include <fmt/format.h>

namespace brimlet::animal_visual {

namespace {

// Stands for "no parent" in m_parent_index, where 0 is a real index and so cannot serve.
constexpr std::size_t kNoParent = std::numeric_limits<std::size_t>::max();
// Applies to the squared length, so the length itself may differ from 1 by only about half as
// much, roughly 0.99995 to 1.00005.
constexpr float kUnitTolerance = 1e-4f;

bool finite3(const std::array<float, 3>& v) {
    return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

float squared_length(const std::array<float, 4>& q) { return q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]; }

// Works on the squared length, which saves a square root. Finite components can still overflow
// when squared, so the sum is tested for finiteness as well.
bool unit_rotation(const std::array<float, 4>& q) {
    for (const float c : q)
        if (!std::isfinite(c))
            return false;
    const float sq = squared_length(q);
    return std::isfinite(sq) && sq != 0.0f && std::fabs(sq - 1.0f) <= kUnitTolerance;
}

// The comparison is exact because compose_pose does not carry scale along: a value even slightly
// off 1 would be dropped without notice.
bool unit_scale(const std::array<float, 3>& s) { return s[0] == 1.0f && s[1] == 1.0f && s[2] == 1.0f; }

// Used for rest transforms in from_asset and for sampled ones in compose_pose, so both are held to
// the same rule.
bool sound_transform(const quarn_asset::Transform& t) {
    return finite3(t.translation) && unit_scale(t.scale) && unit_rotation(t.rotation);
}

std::unexpected<AnimalVisualError> invalid(VisualCheck check) {
    return std::unexpected(AnimalVisualError{AnimalVisualError::Invalid{check}});
}

// Checks 6 of the build: every track names a part and its keys ascend within the duration.
bool sound_tracks(const quarn_asset::Asset& asset, const std::map<std::uint32_t, std::size_t>& by_id,
                  bool& unknown_part) {
    for (const auto& clip : asset.clips)
        for (const auto& track : clip.tracks) {
            // The flag is set only for this failure, which lets from_asset tell a bad part id from
            // bad keys. The caller has to start it at false, since success and key errors leave it
            // untouched.
            if (!by_id.contains(track.part_id)) {
                unknown_part = true;
                return false;
            }
            for (std::size_t k = 0; k < track.keys.size(); ++k) {
                const auto tick = track.keys[k].tick;
                // A key may sit exactly on the duration. With a duration of 10, ticks 0, 5, 10
                // pass, while 0, 5, 5 and 0, 11 fail. The k > 0 test also keeps k - 1 from
                // wrapping on the first key.
                if (tick > clip.duration_ticks || (k > 0 && tick <= track.keys[k - 1].tick))
                    return false;
            }
        }
    return true;
}

} // namespace

// The switch has no default, so a compiler can warn when an enumerator is added without a text.
// The last return covers values outside the enumeration.
std::string_view message(VisualCheck check) {
    switch (check) {
    case VisualCheck::PartCount: return "part count is empty or exceeds 1024";
    case VisualCheck::CellSizeCode: return "unsupported cell-size code";
    case VisualCheck::PartIds: return "part IDs must be nonzero and unique";
    case VisualCheck::RestTransform:
        return "rest transform must have finite translation, a unit rotation, and unit scale";
    case VisualCheck::Root: return "hierarchy must have the single part-1 root";
    case VisualCheck::TrackPart: return "animation track references an unknown part";
    case VisualCheck::TrackKeys: return "animation keys are unordered or outside clip duration";
    case VisualCheck::Cycle: return "part hierarchy has a missing parent or cycle";
    case VisualCheck::UnknownParent: return "part hierarchy references an unknown parent";
    case VisualCheck::RunPart: return "voxel run has zero length or references an unknown part";
    case VisualCheck::RunEndpoint: return "voxel run endpoint exceeds i32";
    case VisualCheck::RunSlot: return "voxel run references an unknown material or tint slot";
    case VisualCheck::AirRun: return "voxel run maps to air";
    }
    return "unknown visual check";
}

std::string_view message(TintError error) {
    switch (error) {
    // Borrows the text of the voxel-run check, so both slot errors read the same.
    case TintError::UnknownSlot: return message(VisualCheck::RunSlot);
    case TintError::UnmappedMaterial: return "unmapped material";
    }
    return "unknown tint error";
}

std::string_view message(PoseError error) {
    switch (error) {
    case PoseError::EntryCount: return "pose map must contain exactly one entry per part";
    case PoseError::MissingPart: return "pose is missing a part";
    case PoseError::UnsoundSample: return "sampled pose must have finite translation, a unit rotation, and unit scale";
    case PoseError::MissingParent: return "pose hierarchy parent is missing";
    case PoseError::UnsoundComposed: return "composed transform is non-finite or non-unit";
    case PoseError::NonFiniteCell: return "transformed cell center is non-finite";
    }
    return "unknown pose error";
}

// Visits the variant with one overload per alternative, so adding an alternative without a text
// here fails to compile. Calls to the free functions are qualified because this member has the
// same name and would hide them.
std::string AnimalVisualError::message() const {
    struct Text {
        std::string operator()(const Invalid& e) const { return std::string(animal_visual::message(e.check)); }
        std::string operator()(const UnmappedMaterial& e) const {
            return fmt::format("unmapped material key {}", e.key);
        }
        std::string operator()(const CellBudget& e) const {
            return fmt::format("expanded asset has more than the {}-cell preview budget", e.budget);
        }
        std::string operator()(const PoseBudget& e) const {
            return fmt::format("animation clips exceed the {}-pose sampling budget", e.budget);
        }
        std::string operator()(const PlayerTints& e) const {
            return e.error == TintError::UnmappedMaterial ? "unmapped player material"
                                                          : std::string(animal_visual::message(e.error));
        }
        std::string operator()(const quarn_asset::AssetError& e) const { return e.message(); }
    };
    return std::visit(Text{}, value);
}

// Expects a nonzero length. A zero quaternion divides by zero and yields non-finite components,
// which compose_pose catches by testing the result with unit_rotation.
std::array<float, 4> normalise(const std::array<float, 4>& q) {
    const float len = std::sqrt(squared_length(q));
    return {q[0] / len, q[1] / len, q[2] / len, q[3] / len};
}

// Runs its checks before it expands a single cell, so the lookups in the building steps at the end
// can rely on known part ids, placed parents and mapped materials. The asset is taken by value
// because the finished visual keeps it.
std::expected<AnimalVisual, AnimalVisualError> AnimalVisual::from_asset(quarn_asset::Asset asset,
                                                                         const MaterialNameMap& materials,
                                                                         std::uint64_t cell_budget) {
    if (asset.parts.empty() || asset.parts.size() > 1024)
        return invalid(VisualCheck::PartCount);
    AnimalVisual visual;
    if (asset.cell_size_code == 0)
        visual.m_cell_edge_m = 0.25f;
    else if (asset.cell_size_code == 1)
        visual.m_cell_edge_m = 0.0625f;
    else
        return invalid(VisualCheck::CellSizeCode);
    // The pivot is stored in 1/256 of a cell, so a stored 128 becomes 0.5 cells.
    for (std::size_t i = 0; i < 3; ++i)
        visual.m_pivot_cells[i] = static_cast<float>(asset.pivot_subcells[i]) / 256.0f;

    // Part id -> index in asset order.
    std::map<std::uint32_t, std::size_t> by_id;
    for (std::size_t i = 0; i < asset.parts.size(); ++i) {
        const auto& part = asset.parts[i];
        // Id 0 is ruled out because a parent_id of 0 means "no parent". emplace returns false in
        // its second member when the id is already there, which catches duplicates.
        if (part.id == 0 || !by_id.emplace(part.id, i).second)
            return invalid(VisualCheck::PartIds);
        if (!sound_transform(part.rest))
            return invalid(VisualCheck::RestTransform);
    }
    const auto root = by_id.find(1);
    const auto roots = std::count_if(asset.parts.begin(), asset.parts.end(),
                                     [](const quarn_asset::Part& p) { return p.parent_id == 0; });
    // Part 1 must exist and have no parent, and the count of 1 then shows that no other part is a
    // root.
    if (root == by_id.end() || asset.parts[root->second].parent_id != 0 || roots != 1)
        return invalid(VisualCheck::Root);
    bool unknown_track_part = false;
    if (!sound_tracks(asset, by_id, unknown_track_part))
        return invalid(unknown_track_part ? VisualCheck::TrackPart : VisualCheck::TrackKeys);

    // Hierarchy order: repeatedly the lowest id whose parent is the root's 0 or already placed.
    std::vector<std::size_t> order;
    order.reserve(asset.parts.size());
    std::map<std::uint32_t, std::size_t> placed; // id -> hierarchy index
    // Each pass places one part and starts again from the lowest id, so the order depends on ids
    // alone and not on the asset's part order. With 1 as root, 2 under 3 and 3 under 1, the passes
    // place 1, then 3, then 2. A parent thus gets a lower index than its children, which
    // compose_pose needs. The work grows steeply with the number of parts, but 1024 is the limit.
    while (order.size() < asset.parts.size()) {
        bool found = false;
        for (const auto& [id, index] : by_id) {
            if (placed.contains(id))
                continue;
            const auto parent = asset.parts[index].parent_id;
            if (parent == 0 || placed.contains(parent)) {
                if (id != 1 && !by_id.contains(parent))
                    return invalid(VisualCheck::UnknownParent);
                placed.emplace(id, order.size());
                order.push_back(index);
                found = true;
                break;
            }
        }
        // A pass that places nothing means that the remaining parts wait on each other, such as 2
        // under 3 and 3 under 2, or on an id that does not exist. Without this exit the outer loop
        // would never end.
        if (!found)
            return invalid(VisualCheck::Cycle);
    }

    // A caller can lower the limit but not raise it above kCellBudget.
    const std::uint64_t budget = std::min(cell_budget, kCellBudget);
    std::uint64_t total = 0;
    for (const auto& run : asset.runs) {
        if (run.length_x == 0 || !by_id.contains(run.part_id))
            return invalid(VisualCheck::RunPart);
        // The end is exclusive, so it may equal 2^31. A start of 2147483646 with length 2 fills
        // the last two i32 positions and passes, while length 3 fails. The sum is made in 64 bits
        // because it would overflow in 32.
        if (std::int64_t{run.start[0]} + std::int64_t{run.length_x} > (std::int64_t{1} << 31))
            return invalid(VisualCheck::RunEndpoint);
        // Slots count from 1, so the last valid slot equals the list size. Material slot 0 is
        // refused, while tint slot 0 passes and means an untinted run.
        if (run.material_slot == 0 || run.material_slot > asset.material_keys.size() ||
            run.tint_slot > asset.tints_srgb.size())
            return invalid(VisualCheck::RunSlot);
        const auto& key = asset.material_keys[run.material_slot - 1];
        const auto mapped = materials.find(key);
        if (mapped == materials.end())
            return std::unexpected(AnimalVisualError{AnimalVisualError::UnmappedMaterial{key}});
        if (mapped->second == 0)
            return invalid(VisualCheck::AirRun);
        // Tested after each run, so the sum stops growing soon after it passes the budget and
        // cannot wrap. Cells are allocated only after this whole loop has succeeded.
        total += run.length_x;
        if (total > budget)
            return std::unexpected(AnimalVisualError{AnimalVisualError::CellBudget{budget}});
    }
    // Every tick of every clip is sampled ahead for every part: a few bytes of asset may declare
    // billions of ticks. Summed clip by clip, so no sum can wrap.
    std::uint64_t poses = 0;
    for (const auto& clip : asset.clips) {
        // A clip of zero ticks counts as one, matching the single frame that sample_clip_frames
        // makes for it. A clip of 40 ticks on 10 parts adds 400 poses.
        poses += std::max<std::uint64_t>(clip.duration_ticks, 1) * asset.parts.size();
        if (poses > kClipPoseBudget)
            return std::unexpected(AnimalVisualError{AnimalVisualError::PoseBudget{kClipPoseBudget}});
    }

    visual.m_parts.reserve(order.size());
    visual.m_parent_index.reserve(order.size());
    for (const std::size_t index : order) {
        const auto& part = asset.parts[index];
        visual.m_parts.push_back(VisualPart{part, {}});
        // Translates the parent's id into its hierarchy index. The lookup cannot throw, since the
        // ordering loop finished only once each part was placed.
        visual.m_parent_index.push_back(part.parent_id == 0 ? kNoParent : placed.at(part.parent_id));
    }
    for (const auto& run : asset.runs) {
        // Runs are appended in asset order and overlaps are not merged, so two runs covering the
        // same position leave two cells there, and both count towards the total.
        auto& cells = visual.m_parts[placed.at(run.part_id)].cells;
        ExpandedCell cell;
        cell.material = materials.find(asset.material_keys[run.material_slot - 1])->second;
        cell.material_slot = run.material_slot;
        cell.tint_slot = run.tint_slot;
        if (run.tint_slot != 0) {
            cell.tinted = 1;
            cell.tint = asset.tints_srgb[run.tint_slot - 1];
        }
        cell.y = run.start[1];
        cell.z = run.start[2];
        // A run extends along x only: start (5, 2, 0) with length 3 gives cells at x 5, 6 and 7,
        // all with y 2 and z 0.
        for (std::uint32_t i = 0; i < run.length_x; ++i) {
            // The endpoint check keeps x + i within i32.
            cell.x = static_cast<std::int32_t>(std::int64_t{run.start[0]} + i);
            cells.push_back(cell);
        }
    }
    visual.m_cell_count = total;
    // Moved last, because the loops above still read the runs, keys and tints from it.
    visual.m_asset = std::move(asset);
    return visual;
}

// Needs a single forward pass because parents come first in m_parts. Equal sizes plus a successful
// lookup for each unique part id mean the pose holds no extra entries. Entry i of the result
// belongs to m_parts[i].
std::expected<std::vector<PartPose>, PoseError> AnimalVisual::compose_pose(const SampledPose& pose) const {
    if (pose.size() != m_parts.size())
        return std::unexpected(PoseError::EntryCount);
    // The composed transforms in cells, before the pivot is taken off.
    struct Composed {
        std::array<float, 4> rotation;
        std::array<float, 3> translation;
        bool visible;
    };
    std::vector<Composed> composed;
    composed.reserve(m_parts.size());
    std::vector<PartPose> out;
    out.reserve(m_parts.size());
    for (std::size_t i = 0; i < m_parts.size(); ++i) {
        const auto found = pose.find(m_parts[i].part.id);
        if (found == pose.end())
            return std::unexpected(PoseError::MissingPart);
        const auto& frame = found->second;
        if (!sound_transform(frame.transform))
            return std::unexpected(PoseError::UnsoundSample);
        // An identity parent that is visible, so the root's own sampled transform becomes its
        // composed one.
        Composed parent{{0.0f, 0.0f, 0.0f, 1.0f}, {0.0f, 0.0f, 0.0f}, true};
        if (m_parent_index[i] != kNoParent) {
            // The parent must already be composed, that is, have an index below i. Otherwise the
            // read below would go past the end of the vector.
            if (m_parent_index[i] >= composed.size())
                return std::unexpected(PoseError::MissingParent);
            parent = composed[m_parent_index[i]];
        }
        // Normalised at each level, so the small error allowed in each sampled rotation does not
        // build up along a deep chain of parts.
        const auto rotation = normalise(multiply(parent.rotation, frame.transform.rotation));
        // The child's offset is given in its parent's frame, so it is turned by the parent's
        // rotation before the parent's position is added.
        const auto moved = rotate(parent.rotation, frame.transform.translation);
        const std::array<float, 3> translation{parent.translation[0] + moved[0], parent.translation[1] + moved[1],
                                               parent.translation[2] + moved[2]};
        // Finite inputs can still overflow when products and sums pile up along the chain, so the
        // composed result is tested again.
        if (!finite3(translation) || !unit_rotation(rotation))
            return std::unexpected(PoseError::UnsoundComposed);
        // Hiding a part hides all its descendants, whatever their own flags say.
        const bool visible = parent.visible && frame.visible;
        composed.push_back(Composed{rotation, translation, visible});
        // The pivot and the cell size go into the output only. Children build on the untouched
        // value in composed, otherwise the pivot would be taken off once per level. A translation
        // of 3 cells with pivot 1 and edge 0.25 comes out as 0.5.
        out.push_back(PartPose{rotation,
                               {(translation[0] - m_pivot_cells[0]) * m_cell_edge_m,
                                (translation[1] - m_pivot_cells[1]) * m_cell_edge_m,
                                (translation[2] - m_pivot_cells[2]) * m_cell_edge_m},
                               visible ? 1u : 0u});
    }
    return out;
}

std::expected<std::vector<PosedCell>, PoseError> AnimalVisual::posed_cells(const SampledPose& pose) const {
    std::vector<PosedCell> out;
    if (auto placed = posed_cells_into(pose, out); !placed)
        return std::unexpected(placed.error());
    return out;
}

// Clears the vector first and again when a cell fails, so an error leaves it empty rather than
// half filled. A caller that passes the same vector each time can reuse its storage.
std::expected<void, PoseError> AnimalVisual::posed_cells_into(const SampledPose& pose,
                                                              std::vector<PosedCell>& out) const {
    out.clear();
    auto composed = compose_pose(pose);
    if (!composed)
        return std::unexpected(composed.error());
    const float e = m_cell_edge_m;
    // An upper bound, since the cells of hidden parts are skipped.
    out.reserve(m_cell_count);
    for (std::size_t i = 0; i < m_parts.size(); ++i) {
        const PartPose& part = (*composed)[i];
        if (part.visible == 0)
            continue;
        // Built once per part and applied to all its cells. The nine values are read row by row:
        // the first three give x, the next three y, the last three z.
        const auto m = rotation_matrix(part.rotation);
        const auto& t = part.translation;
        for (const auto& cell : m_parts[i].cells) {
            // The added half moves from the cell's lower corner to its centre: cell 2 with edge
            // 0.25 is centred at 0.625. The pivot needs no handling here, since the part's
            // translation already has it removed.
            const float x = (static_cast<float>(cell.x) + 0.5f) * e;
            const float y = (static_cast<float>(cell.y) + 0.5f) * e;
            const float z = (static_cast<float>(cell.z) + 0.5f) * e;
            const std::array<float, 3> centre{t[0] + m[0] * x + m[1] * y + m[2] * z,
                                              t[1] + m[3] * x + m[4] * y + m[5] * z,
                                              t[2] + m[6] * x + m[7] * y + m[8] * z};
            if (!finite3(centre)) {
                out.clear();
                return std::unexpected(PoseError::NonFiniteCell);
            }
            out.push_back(PosedCell{part.rotation, m_parts[i].part.id, centre, {e, e, e}, cell.material,
                                    cell.material_slot, cell.tint_slot, cell.tinted, cell.tint});
        }
    }
    return {};
}

// Stores the frames of a clip flat, with part k at tick t found at t * part_count + k, and one
// valid flag per tick. radius is only ever raised, so the caller must set its starting value, and
// one variable can gather the reach over several visuals.
std::vector<ClipPoses> sample_clip_frames(const AnimalVisual& visual, std::span<const float> part_radii,
                                          float half_diagonal, float& radius) {
    const std::size_t part_count = visual.parts().size();
    std::vector<ClipPoses> clips;
    clips.reserve(visual.asset().clips.size());
    for (const auto& clip : visual.asset().clips) {
        ClipPoses poses;
        poses.name = clip.name;
        poses.duration = std::max<std::uint64_t>(clip.duration_ticks, 1);
        poses.frames.reserve(poses.duration * part_count);
        poses.valid.reserve(poses.duration);
        // Validated and indexed once for every tick of the clip.
        const auto sampler = quarn_asset::ClipSampler::create(visual.asset(), clip.name);
        for (std::uint64_t t = 0; t < poses.duration; ++t) {
            std::optional<std::map<std::uint32_t, quarn_asset::PartPose>> sampled;
            // If the sampler could not be made, sampled stays empty and each tick of the clip
            // takes the invalid path below. One bad clip therefore does not stop the others.
            if (sampler)
                if (auto pose = sampler->pose(static_cast<double>(t)))
                    sampled = std::move(*pose);
            std::optional<std::vector<PartPose>> composed;
            if (sampled)
                if (auto placed = visual.compose_pose(*sampled))
                    composed = std::move(*placed);
            // A failed tick still takes up part_count hidden identity entries. Without them later
            // ticks would shift and the flat indexing would break.
            if (!composed || composed->size() != part_count) {
                poses.frames.insert(poses.frames.end(), part_count, PartPose{{0.0f, 0.0f, 0.0f, 1.0f}, {}, 0});
                poses.valid.push_back(0);
                continue;
            }
            // Radii are matched to parts by hierarchy index. If the span is shorter than the part
            // list, the parts beyond its end add nothing to the radius.
            for (std::size_t k = 0; k < part_count && k < part_radii.size(); ++k) {
                const PartPose& part = (*composed)[k];
                if (part.visible == 0)
                    continue;
                const auto& v = part.translation;
                // Takes the distance of the part's origin from the model origin and adds the
                // part's own reach and the half diagonal. A translation of (3, 4, 0) with part
                // radius 1 and half diagonal 0.1 gives 6.1.
                radius = std::max(radius, std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]) + part_radii[k] +
                                              half_diagonal);
            }
            poses.frames.insert(poses.frames.end(), composed->begin(), composed->end());
            poses.valid.push_back(1);
        }
        clips.push_back(std::move(poses));
    }
    return clips;
}

} // namespace brimlet::animal_visual
