/*
 * Turns what the player looks at into a cell, an outline to draw and a cut request to send.
 * pick_target casts the view ray through the terrain and aimed reduces its hit to a cell and a
 * material. That cell is the form in which target_outline and action_request_for_cut take their
 * place in the world. Positions go through three units on the way: metres for the eye and the
 * outline, cells of 0.25 m for the ray, and 1/256 cells for the brush. The functions keep no state
 * between calls.
 */
#include <quarn_client/action_requests.hpp>

#include <limits>

#include <quarn_core/expect.hpp>

namespace quarn_client::action_requests {

namespace qp = quarn_protocol;
namespace qv = quarn_voxel;

std::string_view to_string(BrushRadiusError error) {
    switch (error) {
    case BrushRadiusError::NegativeRadius: return "NegativeRadius";
    case BrushRadiusError::RadiusTooLarge: return "RadiusTooLarge";
    }
    return "RadiusTooLarge";
}

namespace {

// The middle of a cell in 1/256 cells: cell 3 gives 3 * 256 + 128 = 896, which is 3.5 cells, and
// cell -1 gives -128. The builtins report an overflow instead of running into undefined signed
// arithmetic for cells near the 64-bit limits.
std::int64_t cell_centre_q8(std::int64_t cell) {
    std::int64_t scaled = 0;
    std::int64_t centre = 0;
    const bool overflow = __builtin_mul_overflow(cell, std::int64_t{256}, &scaled) ||
                          __builtin_add_overflow(scaled, std::int64_t{128}, &centre);
    QUARN_EXPECT(!overflow, "cut cell centre fits in 1/256 cells");
    return centre;
}

} // namespace

std::expected<qp::ActionRequest, BrushRadiusError> action_request_for_cut(std::uint16_t tool, qp::ActionKind kind,
                                                                          std::uint64_t request_id,
                                                                          std::uint64_t sequence, qv::GlobalCell cell,
                                                                          std::int64_t radius_cells) {
    // Both limits are inclusive: a radius of 0 and one of exactly kMaxCutRadiusCells pass.
    // Checking first also bounds the multiplication by 256 further down.
    if (radius_cells < 0)
        return std::unexpected(BrushRadiusError::NegativeRadius);
    if (radius_cells > kMaxCutRadiusCells)
        return std::unexpected(BrushRadiusError::RadiusTooLarge);
    qp::ActionRequest request;
    request.request_id = request_id;
    request.sequence = sequence;
    request.kind = kind;
    request.tool = tool;
    // Placeholders that pass validation; the server aims at the anchor.
    request.aim_origin_m = {0.0, 1.0, 0.0};
    request.aim_dir = {0.0f, 0.0f, 1.0f};
    request.target = qp::ActionTarget{qp::ActionTarget::Terrain{}};
    request.brush.centre = {cell_centre_q8(cell.x), cell_centre_q8(cell.y), cell_centre_q8(cell.z)};
    // The radius shares the centre's unit, so 2 cells become 512.
    request.brush.radius = radius_cells * 256;
    return request;
}

std::optional<qv::query::RayHit> pick_target(const qv::Volume& terrain, const std::array<float, 3>& eye_m,
                                             const std::array<float, 3>& view_dir) {
    qv::query::Ray ray;
    for (int i = 0; i < 3; ++i) {
        // Four cells make a metre, so an eye at 1.5 m starts the ray at 6.0. The direction needs
        // no factor, because scaling all axes alike does not turn it.
        ray.origin[i] = static_cast<double>(eye_m[i]) * 4.0;
        ray.direction[i] = static_cast<double>(view_dir[i]);
    }
    auto hit = qv::query::raycast(terrain, ray, kPickDistanceCells, qv::query::ray_step_budget(kPickDistanceCells));
    // An eye inside solid terrain counts as a pick too; any other outcome means there is no
    // target.
    if (std::holds_alternative<qv::query::RayHit::Hit>(hit.outcome) ||
        std::holds_alternative<qv::query::RayHit::StartsInside>(hit.outcome))
        return hit;
    return std::nullopt;
}

std::optional<AimedTarget> aimed(const std::optional<qv::query::RayHit>& hit) {
    if (!hit)
        return std::nullopt;
    if (const auto* h = std::get_if<qv::query::RayHit::Hit>(&hit->outcome))
        return AimedTarget{h->cell, h->material};
    if (const auto* h = std::get_if<qv::query::RayHit::StartsInside>(&hit->outcome))
        return AimedTarget{h->cell, h->material};
    return std::nullopt;
}

// Builds the twelve edges of a box around the cell, four along each axis. The box reaches
// half_cells beyond the cell on every side, so it is 2 * half_cells + 1 cells wide: cell 4 with
// half_cells 1 spans 0.75 m to 1.5 m.
std::vector<quarn_render::CubeInstance> target_outline(qv::GlobalCell cell, std::int64_t half_cells,
                                                       std::uint32_t material) {
    constexpr float kThickness = 0.025f;
    auto lo = [&](std::int64_t c) { return static_cast<float>((static_cast<double>(c) - static_cast<double>(half_cells)) * 0.25); };
    auto hi = [&](std::int64_t c) {
        return static_cast<float>((static_cast<double>(c) + static_cast<double>(half_cells) + 1.0) * 0.25);
    };
    const std::array<float, 3> min{lo(cell.x), lo(cell.y), lo(cell.z)};
    const std::array<float, 3> max{hi(cell.x), hi(cell.y), hi(cell.z)};

    std::vector<quarn_render::CubeInstance> out;
    out.reserve(12);
    // For each long axis, the two other axes in order (the first varies slowest).
    constexpr int kOthers[3][2] = {{1, 2}, {0, 2}, {0, 1}};
    for (int axis = 0; axis < 3; ++axis) {
        const int a = kOthers[axis][0];
        const int b = kOthers[axis][1];
        for (int ia = 0; ia < 2; ++ia) {
            for (int ib = 0; ib < 2; ++ib) {
                quarn_render::CubeInstance edge;
                edge.offset[axis] = (min[axis] + max[axis]) * 0.5f;
                edge.offset[a] = ia == 0 ? min[a] : max[a];
                edge.offset[b] = ib == 0 ? min[b] : max[b];
                edge.size = {kThickness, kThickness, kThickness};
                // The extra thickness carries each edge half a bar past both corners, so the three
                // edges meeting there fill the corner without a notch. A 0.75 m side gets bars of
                // 0.775 m.
                edge.size[axis] = (max[axis] - min[axis]) + kThickness;
                edge.material = material;
                edge.spare = 0;
                edge.rotation = {0.0f, 0.0f, 0.0f, 1.0f};
                out.push_back(edge);
            }
        }
    }
    return out;
}

} // namespace quarn_client::action_requests
