#pragma once
// Face extraction, corner occlusion and greedy merging over any sampler: a type with
// `MeshCell sample(const GlobalCell&) const`.
//
// A face of a solid cell is exposed when its neighbour is not solid (empty, unavailable,
// clipped and out-of-bounds cells all count as not solid). Faces merge only within one layer
// (face direction, plane, material) and only with faces of identical four-corner occlusion.

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <ranges>
#include <span>
#include <vector>

#include <quarn_mesh/mesh.hpp>
#include <quarn_mesh/mesh_cell.hpp>

namespace quarn_mesh {

/// The two face counts: every exposed face, and those whose neighbour is unavailable.
struct FaceCounts {
    std::uint64_t exposed = 0;
    std::uint64_t unavailable = 0;
    friend constexpr bool operator==(const FaceCounts&, const FaceCounts&) = default;
};

/// Occlusion of one corner from its two side cells and its corner cell: 0 when both sides are
/// solid, else the number of the three that are not solid.
constexpr std::uint8_t ao_from_neighbours(bool side1, bool side2, bool corner) {
    if (side1 && side2)
        return 0;
    return static_cast<std::uint8_t>(!side1 + !side2 + !corner);
}

/// The corner signs of corners 0..3: (-u, -v), (+u, -v), (+u, +v), (-u, +v).
inline constexpr std::array<std::array<int, 2>, 4> kCornerSigns = {{{-1, -1}, {1, -1}, {1, 1}, {-1, 1}}};

namespace detail {

constexpr GlobalCell offset(const GlobalCell& c, int axis, std::int64_t by) {
    GlobalCell r = c;
    (axis == 0 ? r.x : axis == 1 ? r.y : r.z) += by;
    return r;
}
constexpr std::int64_t axis_of(const GlobalCell& c, int axis) { return axis == 0 ? c.x : axis == 1 ? c.y : c.z; }

constexpr GlobalCell neighbour(const GlobalCell& c, FaceDir dir) {
    const FaceGeometry& g = geometry(dir);
    return GlobalCell{c.x + g.normal[0], c.y + g.normal[1], c.z + g.normal[2]};
}

/// One exposed face before merging, keyed by (dir, plane, material, v, u).
struct FaceRecord {
    std::int64_t plane;
    std::int64_t v;
    std::int64_t u;
    MaterialId material;
    std::uint8_t dir;
    /// Corner occlusion, two bits per corner, corner 0 lowest.
    std::uint8_t ao;
};

constexpr std::uint8_t pack_ao(const std::array<std::uint8_t, 4>& ao) {
    return static_cast<std::uint8_t>(ao[0] | ao[1] << 2 | ao[2] << 4 | ao[3] << 6);
}
constexpr std::array<std::uint8_t, 4> unpack_ao(std::uint8_t ao) {
    return {static_cast<std::uint8_t>(ao & 3), static_cast<std::uint8_t>((ao >> 2) & 3),
            static_cast<std::uint8_t>((ao >> 4) & 3), static_cast<std::uint8_t>((ao >> 6) & 3)};
}

/// Sorts the records by key; with `greedy` merges each layer into rectangles (a later record
/// with an equal key replaces an earlier one), else emits every record as a 1 x 1 quad.
/// `unique_keys`: the caller guarantees no two records share a key (regions that do not
/// overlap), so a plain sort gives the same order as a stable one.
std::vector<FaceQuad> merge_face_records(std::vector<FaceRecord>& records, bool greedy, bool unique_keys = false);

/// Visits the boxes' cells (z outermost, x innermost) and their six faces, appending exposed
/// faces to `records` when given and counting them into `counts` when given.
template <class Sampler>
void extract_faces(const Sampler& sampler, std::span<const CellBox> boxes, std::vector<FaceRecord>* records,
                   FaceCounts* counts);

} // namespace detail

/// The occlusion value (0..3) of the corner with signs (su, sv) of face `dir` of `cell`.
template <class Sampler>
std::uint8_t corner_ao(const Sampler& sampler, const GlobalCell& cell, FaceDir dir, int su, int sv) {
    const FaceGeometry& g = geometry(dir);
    const GlobalCell f = detail::neighbour(cell, dir);
    const GlobalCell side1 = detail::offset(f, g.u_axis, su);
    const GlobalCell side2 = detail::offset(f, g.v_axis, sv);
    const GlobalCell corner = detail::offset(side1, g.v_axis, sv);
    return ao_from_neighbours(sampler.sample(side1).is_solid(), sampler.sample(side2).is_solid(),
                              sampler.sample(corner).is_solid());
}

/// Exposed faces of the region merged greedily, ordered by (face, plane, material, v, u).
template <class Sampler>
std::vector<FaceQuad> greedy_quads(const Sampler& sampler, std::span<const CellBox> boxes) {
    std::vector<detail::FaceRecord> records;
    detail::extract_faces(sampler, boxes, &records, nullptr);
    return detail::merge_face_records(records, true);
}

/// Every exposed face of the region as a 1 x 1 quad, in the same order as greedy_quads.
template <class Sampler>
std::vector<FaceQuad> face_quads(const Sampler& sampler, std::span<const CellBox> boxes) {
    std::vector<detail::FaceRecord> records;
    detail::extract_faces(sampler, boxes, &records, nullptr);
    return detail::merge_face_records(records, false);
}

/// The exposed-face and unavailable-face counts of the region.
template <class Sampler>
FaceCounts count_exposed_faces(const Sampler& sampler, std::span<const CellBox> boxes) {
    FaceCounts counts;
    detail::extract_faces(sampler, boxes, nullptr, &counts);
    return counts;
}

/// The part of `box` whose cells the mesher can ask about: a cell one inside the signed 64-bit
/// range on every axis has all its neighbours, occlusion cells and face planes inside it. Cells
/// on the very edge are left out rather than letting those coordinates overflow.
constexpr CellBox meshable_part(const CellBox& box) {
    constexpr std::int64_t lo = std::numeric_limits<std::int64_t>::min() + 1;
    constexpr std::int64_t hi = std::numeric_limits<std::int64_t>::max() - 1;
    return CellBox{{std::max(box.min.x, lo), std::max(box.min.y, lo), std::max(box.min.z, lo)},
                   {std::min(box.max.x, hi), std::min(box.max.y, hi), std::min(box.max.z, hi)}};
}

template <class Sampler>
void detail::extract_faces(const Sampler& sampler, std::span<const CellBox> boxes, std::vector<FaceRecord>* records,
                           FaceCounts* counts) {
    // Clamped, a box's last coordinate is below the maximum, so the loops end.
    for (const CellBox& box : boxes | std::views::transform(meshable_part)) {
        for (std::int64_t z = box.min.z; z <= box.max.z; ++z) {
            for (std::int64_t y = box.min.y; y <= box.max.y; ++y) {
                for (std::int64_t x = box.min.x; x <= box.max.x; ++x) {
                    const GlobalCell cell{x, y, z};
                    const MeshCell here = sampler.sample(cell);
                    if (!here.is_solid())
                        continue;
                    for (std::uint8_t d = 0; d < kFaceDirs; ++d) {
                        const auto dir = static_cast<FaceDir>(d);
                        const MeshCell next = sampler.sample(neighbour(cell, dir));
                        if (next.is_solid())
                            continue;
                        if (counts) {
                            ++counts->exposed;
                            counts->unavailable += next.is_unavailable() ? 1 : 0;
                        }
                        if (!records)
                            continue;
                        std::array<std::uint8_t, 4> ao{};
                        for (int j = 0; j < 4; ++j)
                            ao[j] = corner_ao(sampler, cell, dir, kCornerSigns[j][0], kCornerSigns[j][1]);
                        const FaceGeometry& g = geometry(dir);
                        records->push_back(FaceRecord{axis_of(cell, g.normal_axis) + g.plane_offset,
                                                      axis_of(cell, g.v_axis), axis_of(cell, g.u_axis),
                                                      here.material(), d, pack_ao(ao)});
                    }
                }
            }
        }
    }
}

} // namespace quarn_mesh
