/*
 * Answers questions about a Volume without changing it: what a cell holds, what a ray meets first,
 * and which door can be reached and how it would swing. raycast works in cell units and reads the
 * volume through sample_cell. door_in_reach takes metres, at four cells per metre, finds hinge
 * cells around the eye and uses raycast to test whether the door can be seen. The panel it returns
 * is a snapshot, so door_swing reads the hinge again before it builds an EditPlan, which is
 * returned and not applied here.
 */
#include <quarn_voxel/query.hpp>

#include <cmath>
#include <limits>
#include <set>

#include <quarn_core/numeric.hpp>

namespace quarn_voxel::query {

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();
// 2^62 and 2^63 are exact in f64.
constexpr double kOriginLimit = 4611686018427387904.0;
// One past the largest 64-bit integer, so range tests must exclude it at the top but include its
// negative at the bottom.
constexpr double kI64Limit = 9223372036854775808.0;

// Returns a reference so that raycast can both read and move one coordinate by axis number. Any
// number other than 0 or 1 selects z.
std::int64_t& axis_of(GlobalCell& cell, int axis) { return axis == 0 ? cell.x : axis == 1 ? cell.y : cell.z; }

/// floor(v) as i64, none when it does not fit.
std::optional<std::int64_t> floor_i64(double v) {
    const double f = std::floor(v);
    // Written as a negated range so that NaN, which fails both comparisons, is refused too.
    // Converting a value that does not fit would be undefined behaviour.
    if (!(f >= -kI64Limit && f < kI64Limit))
        return std::nullopt;
    return static_cast<std::int64_t>(f);
}

} // namespace

// A cell for which the volume gives no sample counts as empty, so rays pass through it.
// in_bounds_and_empty takes the opposite view for door movement.
CellQuery sample_cell(const Volume& volume, GlobalCell cell) {
    const auto sample = volume.sample(cell);
    if (!sample)
        return CellQuery::empty();
    switch (sample->kind) {
    case CellSample::Kind::Unavailable: return CellQuery::unavailable(sample->failed);
    case CellSample::Kind::Empty: return CellQuery::empty();
    case CellSample::Kind::Solid: return CellQuery::solid(sample->material);
    }
    return CellQuery::empty();
}

// Faces come in pairs per axis, even for the positive normal and odd for the negative one. The
// remainder keeps the index inside the table for any byte value.
GlobalCell face_normal(std::uint8_t face) {
    static constexpr GlobalCell kNormals[6] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
    return kNormals[face % 6];
}

// A straight path of d cells crosses at most about 1.74 * d + 3 cell boundaries, so twice the
// distance plus 8 is enough to finish it: 10 cells give 28 steps. NaN and negative distances count
// as zero and give 8. Large results stop at the 32-bit maximum instead of wrapping.
std::uint32_t ray_step_budget(double distance) {
    const double d = std::isnan(distance) || distance < 0.0 ? 0.0 : distance;
    const auto doubled = quarn_core::saturating_cast<std::uint64_t>(std::ceil(2.0 * d));
    const std::uint64_t budget = quarn_core::saturating_add<std::uint64_t>(doubled, 8);
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(budget, std::numeric_limits<std::uint32_t>::max()));
}

// Walks the grid cell by cell, keeping for each axis the distance along the ray to its next cell
// boundary and crossing the nearest one each time. Origin and max_distance are in cells, and the
// direction may have any usable length because it is normalised here. Bad input comes back as
// Invalid with a reason.
RayHit raycast(const Volume& volume, const Ray& ray, double max_distance, std::uint32_t budget) {
    using Reason = RayHit::InvalidReason;
    const auto& o = ray.origin;
    const auto& dir = ray.direction;
    for (double v : o)
        if (!std::isfinite(v))
            return {RayHit::Invalid{Reason::NotFinite}};
    for (double v : dir)
        if (!std::isfinite(v))
            return {RayHit::Invalid{Reason::NotFinite}};
    if (!(std::isfinite(max_distance) && max_distance > 0.0))
        return {RayHit::Invalid{Reason::BadDistance}};
    // Floating-point addition depends on order, so regrouping these squares can change the last
    // bit of the length and with it the boundary distances. Finite but huge components can
    // overflow to infinity here and are refused as NoDirection.
    const double length = std::sqrt(dir[2] * dir[2] + (dir[0] * dir[0] + dir[1] * dir[1]));
    if (!std::isfinite(length) || length < 1e-12)
        return {RayHit::Invalid{Reason::NoDirection}};
    GlobalCell cell;
    for (int a = 0; a < 3; ++a) {
        const double f = std::floor(o[a]);
        // An origin within 2^62 leaves ample room, since a 32-bit step count can never carry the
        // cell to the 64-bit limits.
        if (f > kOriginLimit || f < -kOriginLimit)
            return {RayHit::Invalid{Reason::OriginOutOfRange}};
        axis_of(cell, a) = static_cast<std::int64_t>(f);
    }

    // The loop below looks only at cells it enters, so the starting cell has to be tested
    // separately. Both results here report zero steps.
    const CellQuery start = sample_cell(volume, cell);
    if (start.kind == CellQuery::Kind::Unavailable)
        return {RayHit::Unavailable{cell, 0, start.failed}};
    if (start.kind == CellQuery::Kind::Solid)
        return {RayHit::StartsInside{cell, cell, 0.0, 0, start.material}};

    // For each axis, step is the cell increment, delta the ray length between two boundaries, and
    // next the ray length from the origin to the coming boundary.
    std::int64_t step[3];
    double delta[3];
    double next[3];
    for (int a = 0; a < 3; ++a) {
        const double d = dir[a] / length;
        const double c = static_cast<double>(axis_of(cell, a));
        if (d > 0.0) {
            step[a] = 1;
            delta[a] = 1.0 / d;
            // From 0.25 with d = 0.5 the boundary at 1 is 0.75 / 0.5 = 1.5 away, and later ones
            // follow every 2.0.
            next[a] = (c + 1.0 - o[a]) / d;
        } else if (d < 0.0) {
            step[a] = -1;
            delta[a] = -1.0 / d;
            // The boundary is the lower side of the current cell: from 0.25 with d = -0.5 it is
            // 0.5 away. An origin exactly on a boundary gives 0, so the ray enters the lower cell
            // at once.
            next[a] = (o[a] - c) / -d;
        } else {
            // An infinite distance keeps a parallel axis from being chosen while another axis
            // still has a finite one.
            step[a] = 0;
            delta[a] = kInfinity;
            next[a] = kInfinity;
        }
    }

    std::uint32_t steps = 0;
    for (;;) {
        // Ties go to x, then y, then z. A ray through an edge or corner therefore crosses one face
        // at a time and also tests the cells in between.
        const int a = next[0] <= next[1] && next[0] <= next[2] ? 0 : next[1] <= next[2] ? 1 : 2;
        const double t = next[a];
        // A cell entered exactly at max_distance is still tested. This check precedes the budget
        // check, so a ray that has covered its distance is not reported as cut short, which is
        // what the true flag marks.
        if (t > max_distance)
            return {RayHit::Miss{steps, false}};
        if (steps == budget)
            return {RayHit::Miss{steps, true}};
        const auto moved = quarn_core::checked_add(axis_of(cell, a), step[a]);
        if (!moved)
            return {RayHit::Miss{steps, false}};
        // Kept for the Hit result, which reports the cell the ray came from beside the solid one.
        const GlobalCell previous = cell;
        axis_of(cell, a) = *moved;
        next[a] += delta[a];
        const CellQuery here = sample_cell(volume, cell);
        // Counted before the outcome is judged, so a hit in the first neighbouring cell reports
        // one step.
        ++steps;
        switch (here.kind) {
        case CellQuery::Kind::Empty: break;
        case CellQuery::Kind::Solid: {
            // The face is the one the ray came in through, so its normal points back against the
            // movement: a step towards +x gives 1, which face_normal maps to (-1, 0, 0), and a
            // step towards -z gives 4, which maps to (0, 0, 1).
            const auto face = static_cast<std::uint8_t>(2 * a + (step[a] > 0 ? 1 : 0));
            return {RayHit::Hit{cell, previous, t, steps, here.material, face}};
        }
        // A cell that cannot be read ends the ray, as whatever lies behind it may be hidden.
        case CellQuery::Kind::Unavailable: return {RayHit::Unavailable{cell, steps, here.failed}};
        }
    }
}

std::string to_string(DoorSwingError error) {
    switch (error) {
    case DoorSwingError::Changed: return "door changed";
    case DoorSwingError::Obstructed: return "door panel obstructed or unavailable";
    case DoorSwingError::Blocked: return "door swing is blocked";
    }
    return {};
}

namespace {

// The state of a door is stored only as the material of its hinge cell. Any other material, or a
// cell that is not solid, means there is no door of this spec.
std::optional<DoorState> hinge_cell_state(const CellSample& sample, const DoorSpec& spec) {
    if (!sample.is_solid())
        return std::nullopt;
    if (sample.material == spec.closed_material)
        return DoorState::Closed;
    if (sample.material == spec.open_material)
        return DoorState::Open;
    return std::nullopt;
}

std::optional<DoorState> hinge_state(const Volume& volume, GlobalCell hinge, const DoorSpec& spec) {
    const auto sample = volume.sample(hinge);
    if (!sample)
        return std::nullopt;
    return hinge_cell_state(*sample, spec);
}

// A cell without a sample is not free here, so a panel cannot move to a place the volume does not
// provide.
bool in_bounds_and_empty(const Volume& volume, GlobalCell cell) {
    const auto sample = volume.sample(cell);
    return sample && sample->is_empty();
}

} // namespace

std::optional<DoorPanel> door_panel_at(const Volume& volume, GlobalCell hinge, const DoorSpec& spec) {
    const auto state = hinge_state(volume, hinge, spec);
    if (!state)
        return std::nullopt;
    return DoorPanel{hinge, spec, *state};
}

// A closed panel extends from the hinge along x and an open one along z, and the swing exchanges
// the two. Changed means the hinge no longer shows the panel's state, Obstructed that the panel
// itself is not intact or readable, and Blocked that its path or destination is not free.
std::expected<EditPlan, DoorSwingError> door_swing(const DoorPanel& panel, const Volume& volume) {
    const auto state = hinge_state(volume, panel.hinge, panel.spec);
    if (!state || *state != panel.state)
        return std::unexpected(DoorSwingError::Changed);

    const bool closed = panel.state == DoorState::Closed;
    const std::int64_t width = panel.spec.width;
    const std::int64_t height = panel.spec.height;
    // A cell past the edge of the cell space does not exist: it obstructs like an absent brick.
    auto offset = [&](std::int64_t dx, std::int64_t dy, std::int64_t dz) -> std::optional<GlobalCell> {
        const auto x = quarn_core::checked_add(panel.hinge.x, dx);
        const auto y = quarn_core::checked_add(panel.hinge.y, dy);
        const auto z = quarn_core::checked_add(panel.hinge.z, dz);
        if (!x || !y || !z)
            return std::nullopt;
        return GlobalCell{*x, *y, *z};
    };

    EditPlan plan(volume.id());
    // Cells the panel is about to leave count as free in the checks below. The set answers that
    // question, and new_cells holds their destinations.
    std::set<GlobalCell> old_cells;
    std::vector<GlobalCell> new_cells;
    // The offset a runs across the thickness of the panel, with 0 for the plane through the hinge.
    // Cells at -1 and 1 move along if they are of the panel material and are otherwise left alone,
    // but each must be readable.
    for (std::int64_t a = -1; a <= 1; ++a) {
        for (std::int64_t up = 0; up < height; ++up) {
            for (std::int64_t along = 0; along < width; ++along) {
                // The hinge cell stays where it is and carries a state material, so only its
                // material is changed at the end.
                if (a == 0 && up == 0 && along == 0)
                    continue;
                const auto cell = closed ? offset(along, up, a) : offset(a, up, along);
                if (!cell)
                    return std::unexpected(DoorSwingError::Obstructed);
                const auto sample = volume.sample(*cell);
                if (!sample || sample->is_unavailable())
                    return std::unexpected(DoorSwingError::Obstructed);
                // Gaps in the panel are allowed and simply produce no move.
                if (sample->is_empty())
                    continue;
                if (sample->material == panel.spec.panel_material) {
                    // Moving a cell swaps its x and z offsets from the hinge: (2, 1, 0) goes to
                    // (0, 1, 2). The swap is its own inverse, so opening and closing use the same
                    // mapping.
                    const auto moved = closed ? offset(a, up, along) : offset(along, up, a);
                    if (!moved)
                        return std::unexpected(DoorSwingError::Blocked);
                    old_cells.insert(*cell);
                    plan.push(*cell, kAir);
                    new_cells.push_back(*moved);
                } else if (a == 0) {
                    return std::unexpected(DoorSwingError::Obstructed);
                }
            }
        }
    }

    // Checks the whole width by width square that the panel sweeps, except the line it now stands
    // on. At width 3 that leaves 6 of 9 columns, each checked over the full height.
    for (std::int64_t k = 0; k < width; ++k) {
        for (std::int64_t i = 0; i < width; ++i) {
            if ((closed && k == 0) || (!closed && i == 0))
                continue;
            for (std::int64_t up = 0; up < height; ++up) {
                const auto cell = offset(i, up, k);
                if (!cell || (!old_cells.contains(*cell) && !in_bounds_and_empty(volume, *cell)))
                    return std::unexpected(DoorSwingError::Blocked);
            }
        }
    }
    // Cells from the side layers can land outside the square, for instance at offset -1, so the
    // destinations need a check of their own.
    for (const GlobalCell& cell : new_cells)
        if (!old_cells.contains(cell) && !in_bounds_and_empty(volume, cell))
            return std::unexpected(DoorSwingError::Blocked);

    // A cell can be both left and filled again, as offset (1, up, 1) maps to itself. All clearing
    // entries are therefore in the plan before the first filling one.
    for (const GlobalCell& cell : new_cells)
        plan.push(cell, panel.spec.panel_material);
    // Changing the hinge material is what records the new state for the next hinge_state call.
    plan.push(panel.hinge, closed ? panel.spec.open_material : panel.spec.closed_material);
    return plan;
}

// Scans a box of cells around the eye for hinges and returns the door whose panel centre is
// nearest, closer than reach_m and not hidden from the eye. Bad numbers, or a box that leaves the
// 64-bit range, give no door.
std::optional<DoorPanel> door_in_reach(const Volume& volume, std::array<double, 3> eye_m, const DoorSpec& spec,
                                       double reach_m) {
    using quarn_core::checked_add;
    using quarn_core::checked_sub;
    for (double v : eye_m)
        if (!std::isfinite(v))
            return std::nullopt;
    if (!(std::isfinite(reach_m) && reach_m > 0.0))
        return std::nullopt;

    // Rounding the reach up keeps the box from being too small: 2.1 m is 8.4 cells and becomes 9.
    // Eye coordinates are floored to the cell that holds them, so 1.3 m falls in cell 5.
    const auto reach_cells = floor_i64(std::ceil(4.0 * reach_m));
    const auto ex = floor_i64(4.0 * eye_m[0]);
    const auto ey = floor_i64(4.0 * eye_m[1]);
    const auto ez = floor_i64(4.0 * eye_m[2]);
    if (!reach_cells || !ex || !ey || !ez)
        return std::nullopt;
    // Distance is measured to the panel centre while the scan looks for hinges, which lie off to
    // one side, so the box grows by the panel width.
    const auto r = checked_add(*reach_cells, spec.width);
    if (!r)
        return std::nullopt;
    // The box is flatter than it is wide, and since panels rise from their hinge it reaches
    // further down by the panel height. With r = 12 and a height of 8 it runs from 14 cells below
    // the eye to 6 above.
    const std::int64_t half = *r / 2;
    const auto z0 = checked_sub(*ez, *r), z1 = checked_add(*ez, *r);
    const auto x0 = checked_sub(*ex, *r), x1 = checked_add(*ex, *r);
    const auto y0_part = checked_sub(*ey, half);
    const auto y0 = y0_part ? checked_sub(*y0_part, spec.height) : std::nullopt;
    const auto y1 = checked_add(*ey, half);
    if (!z0 || !z1 || !x0 || !x1 || !y0 || !y1)
        return std::nullopt;

    const double w = static_cast<double>(spec.width);
    const double h = static_cast<double>(spec.height);
    double best_distance = reach_m;
    std::optional<DoorPanel> best;
    // Inclusive loops whose ends may sit at the i64 limits.
    auto each = [](std::int64_t from, std::int64_t to, auto&& body) {
        for (std::int64_t v = from;; ++v) {
            body(v);
            if (v == to)
                break;
        }
    };
    // The loop helper compares for equality after running its body, so a start beyond the end
    // would miss the stop.
    if (*z0 > *z1 || *x0 > *x1 || *y0 > *y1)
        return std::nullopt;
    // The box holds tens of thousands of cells in a few bricks: each brick is looked up once per
    // column of cells in it, and its cells are read from the brick itself. A brick out of bounds,
    // absent or failed holds no hinge.
    std::optional<BrickCoord> looked_up;
    const Brick* brick = nullptr;
    each(*z0, *z1, [&](std::int64_t cz) {
        each(*x0, *x1, [&](std::int64_t cx) {
            each(*y0, *y1, [&](std::int64_t cy) {
                const GlobalCell hinge{cx, cy, cz};
                const SplitCell split = hinge.split();
                // The empty optional differs from any brick coordinate, so the first cell always
                // triggers a lookup. The pointer is cleared first, so a failed lookup cannot leave
                // the previous brick in use.
                if (split.brick != looked_up) {
                    looked_up = split.brick;
                    brick = nullptr;
                    if (!volume.bounds() || volume.bounds()->contains(split.brick))
                        if (const BrickSlot* slot = volume.find_slot(split.brick))
                            brick = slot->brick();
                }
                if (brick == nullptr)
                    return;
                const auto state = hinge_cell_state(brick->sample(split.local), spec);
                if (!state)
                    return;
                const bool closed = *state == DoorState::Closed;
                // Centre in metres, where a cell is 0.25 wide and half a cell is 0.125. A closed
                // door with its hinge at x = 4 and a width of 4 has its centre at 1.0 + 0.5 = 1.5
                // on x.
                const double centre[3] = {0.25 * static_cast<double>(cx) + (closed ? 0.125 * w : 0.125),
                                          0.25 * static_cast<double>(cy) + 0.125 * h,
                                          0.25 * static_cast<double>(cz) + (closed ? 0.125 : 0.125 * w)};
                const double dx = centre[0] - eye_m[0];
                const double dy = centre[1] - eye_m[1];
                const double dz = centre[2] - eye_m[2];
                const double distance = std::sqrt(dx * dx + dy * dy + dz * dz);
                // Testing distance first saves a raycast for doors that cannot win. The strict
                // comparison excludes a centre exactly at the reach and keeps the first door found
                // on a tie.
                if (!(distance < best_distance))
                    return;
                // The origin is converted to cells, but the direction can stay in metres because
                // raycast normalises it.
                const Ray ray{{4.0 * eye_m[0], 4.0 * eye_m[1], 4.0 * eye_m[2]}, {dx, dy, dz}};
                const RayHit hit = raycast(volume, ray, 4.0 * distance, ray_step_budget(4.0 * distance));
                // Accepts the panel's box plus one layer on either side, the same three layers
                // that door_swing examines.
                auto on_door = [&](const GlobalCell& c) {
                    if (c.y < cy || c.y > cy + spec.height - 1)
                        return false;
                    if (closed)
                        return c.z >= cz - 1 && c.z <= cz + 1 && c.x >= cx && c.x <= cx + spec.width - 1;
                    return c.x >= cx - 1 && c.x <= cx + 1 && c.z >= cz && c.z <= cz + spec.width - 1;
                };
                // A miss means nothing stood between the eye and the centre. Unavailable and
                // Invalid outcomes match none of these tests, so the door is passed over.
                bool accepted = std::holds_alternative<RayHit::Miss>(hit.outcome);
                if (const auto* met = std::get_if<RayHit::Hit>(&hit.outcome))
                    accepted = on_door(met->cell);
                if (const auto* s = std::get_if<RayHit::StartsInside>(&hit.outcome))
                    accepted = on_door(s->cell);
                if (!accepted)
                    return;
                // The limit tightens only for an accepted door, so a hidden one nearby does not
                // shut out a visible one further away.
                best_distance = distance;
                best = DoorPanel{hinge, spec, *state};
            });
        });
    });
    return best;
}

} // namespace quarn_voxel::query
