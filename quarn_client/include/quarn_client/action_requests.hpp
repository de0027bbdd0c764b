#pragma once
// Turning a target into something the client can use: the action request of a scripted cut aimed
// at one cell, the voxel pick of the cell the player aims at, and the outline drawn around it.
// Anchors and radii travel in 1/256 of a cell; a brush is at most 256 cells across its radius.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include <quarn_protocol/action_records.hpp>
#include <quarn_render/cube_instance.hpp>
#include <quarn_voxel/cell.hpp>
#include <quarn_voxel/query.hpp>
#include <quarn_voxel/volume.hpp>

namespace quarn_client::action_requests {

/// A cut radius outside the brush limits.
enum class BrushRadiusError : std::uint8_t { NegativeRadius, RadiusTooLarge };

/// The variant name ("NegativeRadius", "RadiusTooLarge").
std::string_view to_string(BrushRadiusError error);

/// The largest cut radius in cells.
inline constexpr std::int64_t kMaxCutRadiusCells = 256;
/// How far the pick reaches, in cells (12 m).
inline constexpr double kPickDistanceCells = 48.0;

/// The request of a scripted cut at the centre of `cell` with `radius_cells`, aimed at the terrain
/// (the action writer fills in the body of a body cut). `cell` must keep cell * 256 + 128 inside
/// i64 (the option readers bound it). Errors: NegativeRadius below 0, RadiusTooLarge above 256.
std::expected<quarn_protocol::ActionRequest, BrushRadiusError> action_request_for_cut(
    std::uint16_t tool, quarn_protocol::ActionKind kind, std::uint64_t request_id, std::uint64_t sequence,
    quarn_voxel::GlobalCell cell, std::int64_t radius_cells);

/// The cell the eye looks at within 48 cells (a hit, or an eye inside solid ground); none for a
/// miss, a direction too short to cast or non-finite input.
std::optional<quarn_voxel::query::RayHit> pick_target(const quarn_voxel::Volume& terrain, const std::array<float, 3>& eye_m,
                                               const std::array<float, 3>& view_dir);

/// The cell a pick hit or started inside, with its material.
struct AimedTarget {
    quarn_voxel::GlobalCell cell;
    quarn_voxel::MaterialId material = quarn_voxel::kAir;
    friend bool operator==(const AimedTarget&, const AimedTarget&) = default;
};

/// The target of a pick that hit or started inside solid ground; none for no pick or any other outcome.
std::optional<AimedTarget> aimed(const std::optional<quarn_voxel::query::RayHit>& hit);

/// The 12 thin boxes along the edges of the cube of cells cell - h ..= cell + h: the four edges
/// along x, then along y, then along z.
std::vector<quarn_render::CubeInstance> target_outline(quarn_voxel::GlobalCell cell, std::int64_t half_cells,
                                                       std::uint32_t material);

} // namespace quarn_client::action_requests
