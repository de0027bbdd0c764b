/*
 * Keeps a local physics region in which a character's moves are swept against terrain and bodies.
 * rebuild_terrain turns a volume into one fixed collider and records the bricks it took in, and
 * covers_reach reads that record to tell whether a move's surroundings are present.
 * sweep_character prefers a small terrain window around the character, kept current through the
 * terrain generation counter. sync_bodies mirrors the given entries as region bodies keyed by
 * entity; they are either simulated here or fixed and posed from the samples. Bodies parked while
 * simulating stay suspended until drop_parked_body releases one.
 */
#include <quarn_client/predict/local_physics.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

#include <quarn_core/expect.hpp>
#include <quarn_core/f32_math.hpp>
#include <quarn_core/numeric.hpp>
#include <quarn_physics/character_sweep.hpp>

namespace quarn_client::predict {

namespace {

using quarn_core::saturating_cast;
using quarn_voxel::BrickLocalCell;
using quarn_voxel::kAir;

constexpr float kTerrainCellSize = 0.25f;
constexpr double kFineCellSize = 0.0625;

// Four cells to the metre. floor rather than truncation keeps negative positions in the right
// cell: -0.1 m gives -1, not 0. The cast saturates, so a far-off position lands on the end of the
// range.
std::int64_t cell_of(double metres) { return saturating_cast<std::int64_t>(std::floor(4.0 * metres)); }
// A brick is 32 cells of 0.25 m, so 8 m on a side: 7.9 m is brick 0 and -0.1 m is brick -1.
std::int64_t brick_of(double metres) { return saturating_cast<std::int64_t>(std::floor(metres / 8.0)); }

// Adds with saturation. An overflow can only go the way by points, so its sign picks the end of
// the range.
std::int64_t shifted(std::int64_t v, std::int64_t by) {
    std::int64_t out;
    if (__builtin_add_overflow(v, by, &out))
        return by < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    return out;
}

std::array<float, 4> unit_rotation(const quarn_core::PackedRotation& packed) {
    const std::array<float, 4> q = quarn_core::unpack_rotation_i16x4(packed);
    const float len = quarn_core::f32::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    // Normalising a near-zero quaternion would divide by almost nothing, so it becomes the
    // identity. The negated comparison sends NaN the same way.
    if (!(len > 1.1920929e-07f))
        return {0.0f, 0.0f, 0.0f, 1.0f};
    return {q[0] / len, q[1] / len, q[2] / len, q[3] / len};
}

quarn_physics::MassOverride mass_override(const OccupancyGrid& grid, double cell_size) {
    const BodyMassProperties p = body_mass_properties(grid, cell_size);
    quarn_physics::MassOverride out;
    out.mass = static_cast<float>(p.mass);
    for (int a = 0; a < 3; ++a)
        out.centre_of_mass[a] = static_cast<float>(p.centre_of_mass[a]);
    for (int a = 0; a < 9; ++a)
        out.inertia[a] = static_cast<float>(p.inertia[a]);
    return out;
}

// The solid grid of a body volume; none when it has no solid cell or cannot be extracted.
std::optional<OccupancyGrid> body_grid(const Volume& volume) {
    auto grid = OccupancyGrid::extract_solid_bounds(volume);
    if (!grid || !*grid)
        return std::nullopt;
    return std::move(**grid);
}

} // namespace

quarn_physics::PhysicsRegionSettings prediction_region_settings() {
    quarn_physics::PhysicsRegionSettings s;
    s.solver_iterations = 4;
    s.solver_substeps = 1;
    s.gravity = {0.0f, -9.81f, 0.0f};
    s.dt = 1.0f / 60.0f;
    s.disable_ccd = true;
    return s;
}

// Copies the entries without their volumes. sync_bodies can still match such an entry by revision
// and pose its body, but it cannot build or reshape one from it.
std::vector<BodyEntry> strip_body_entries(std::span<const BodyEntry> entries) {
    std::vector<BodyEntry> out;
    out.reserve(entries.size());
    for (const BodyEntry& e : entries)
        out.push_back(BodyEntry{e.entity, std::nullopt, e.revision, e.sample});
    return out;
}

// Works in two passes, because the inertia is taken about the centre of mass that the first pass
// yields. The per-cell weight is the cell's volume, 0.015625 for 0.25 m cells. With no mass the
// division is skipped and the centre keeps its initial value.
BodyMassProperties body_mass_properties(const OccupancyGrid& grid, double cell_size) {
    BodyMassProperties out;
    std::array<double, 3> moment{};
    grid.uniform_mass_moment(cell_size * cell_size * cell_size, cell_size, out.mass, moment);
    if (out.mass > 0.0)
        for (int a = 0; a < 3; ++a)
            out.centre_of_mass[a] = moment[a] / out.mass;
    grid.uniform_inertia(cell_size * cell_size * cell_size, cell_size, out.centre_of_mass, out.inertia);
    return out;
}

LocalPhysics::LocalPhysics(bool simulate_bodies)
    : m_region(quarn_physics::PhysicsRegion::create(prediction_region_settings())), m_simulate_bodies(simulate_bodies) {}

void LocalPhysics::count_step() { m_steps = quarn_core::saturating_add<std::uint64_t>(m_steps, 1); }

// Builds the collider from the whole volume when the box around its bricks is small enough,
// otherwise from a fixed-size box around m_centre. Both branches set m_bricks, m_window_box and
// m_terrain_pending together, then meet below, where the grid is put into the region.
void LocalPhysics::rebuild_terrain(const Volume& volume) {
    m_bounds = volume.bounds();
    const std::vector<BrickCoord> coords = volume.brick_coords();
    bool too_many = false;
    if (!coords.empty()) {
        BrickCoord lo = coords.front(), hi = coords.front();
        for (const BrickCoord& b : coords) {
            lo = {std::min(lo.x, b.x), std::min(lo.y, b.y), std::min(lo.z, b.z)};
            hi = {std::max(hi.x, b.x), std::max(hi.y, b.y), std::max(hi.z, b.z)};
        }
        // Each extent is below 2^60 cells and the product fits 128 bits only while small enough.
        quarn_core::u128 count = 1;
        for (auto [l, h] : {std::pair{lo.x, hi.x}, std::pair{lo.y, hi.y}, std::pair{lo.z, hi.z}}) {
            // Cells along one axis, both end bricks included: bricks 0 to 2 give 2 * 32 + 32 = 96.
            // The subtraction is done in 128 bits because two far-apart 64-bit coordinates could
            // overflow it.
            const quarn_core::u128 extent = (static_cast<quarn_core::u128>(static_cast<quarn_core::i128>(h) - l)) * 32 + 32;
            // Asks before multiplying whether the product would wrap, since a wrapped count could
            // look small and pass the limit below.
            if (count > 0 && extent > (~quarn_core::u128{0}) / count) {
                too_many = true;
                break;
            }
            count *= extent;
        }
        too_many = too_many || count > kWholeVolumeCellLimit;
    }

    std::optional<OccupancyGrid> grid;
    if (too_many) {
        // A volume this large needs a centre to place the box. Until there is one the terrain is
        // marked pending, and the emptied brick set makes covers_reach refuse ordinary reaches.
        if (!m_centre) {
            m_bricks.clear();
            m_window_box.reset();
            m_terrain_pending = true;
            ++m_terrain_generation;
            return;
        }
        const GlobalCell c{cell_of((*m_centre)[0]), cell_of((*m_centre)[1]), cell_of((*m_centre)[2])};
        // Both corners are inclusive. Near the ends of the coordinate range the shifts saturate,
        // so the box may come out shorter than kWindowDims; the cells left over stay air.
        const GlobalCell min{shifted(c.x, -kWindowHalfXZ), shifted(c.y, -kWindowBelow), shifted(c.z, -kWindowHalfXZ)};
        const GlobalCell max{shifted(c.x, kWindowHalfXZ), shifted(c.y, kWindowAbove), shifted(c.z, kWindowHalfXZ)};
        const BrickCoord bmin = min.split().brick, bmax = max.split().brick;
        m_bricks.clear();
        for (std::int64_t bz = bmin.z; bz <= bmax.z; ++bz)
            for (std::int64_t by = bmin.y; by <= bmax.y; ++by)
                for (std::int64_t bx = bmin.x; bx <= bmax.x; ++bx) {
                    const quarn_voxel::BrickSlot* slot = volume.find_slot({bx, by, bz});
                    // An unloaded slot is left out of the set, so covers_reach does not take
                    // unknown ground for empty air.
                    if (slot && slot->is_loaded())
                        m_bricks.insert({bx, by, bz});
                }
        m_window_box = CellBox{min, max};
        m_terrain_pending = false;

        const std::uint32_t nx = kWindowDims[0], ny = kWindowDims[1], nz = kWindowDims[2];
        std::vector<std::uint8_t> solid(std::size_t{nx} * ny * nz, 0);
        std::vector<quarn_physics::MaterialId> materials(solid.size(), kAir);
        bool any = false;
        for (const BrickCoord& b : m_bricks) {
            const quarn_voxel::Brick* brick = volume.find_slot(b)->brick();
            // A brick of uniform air adds nothing, and skipping it saves up to 32768 cell lookups.
            if (brick->uniform_material() == std::optional<quarn_physics::MaterialId>(kAir))
                continue;
            // The part of the brick inside the box, in the brick's own cells: a box that ends at the
            // last cell of the range ends there too, so no cell index steps past it.
            const GlobalCell base = GlobalCell::from_parts(b, BrickLocalCell{0, 0, 0});
            // Gives the overlap on one axis as cells 0 to 31 of the brick. For a brick starting at
            // cell 32 and a box from 40 to 100, the low end is 40 - 32 = 8 and the high end is
            // min(68, 31) = 31.
            const auto local_range = [](std::int64_t lo, std::int64_t hi, std::int64_t origin) {
                return std::pair<int, int>{static_cast<int>(std::max(lo, origin) - origin),
                                           static_cast<int>(std::min(hi - origin, std::int64_t{31}))};
            };
            const auto [x0, x1] = local_range(min.x, max.x, base.x);
            const auto [y0, y1] = local_range(min.y, max.y, base.y);
            const auto [z0, z1] = local_range(min.z, max.z, base.z);
            for (int z = z0; z <= z1; ++z)
                for (int y = y0; y <= y1; ++y)
                    for (int x = x0; x <= x1; ++x) {
                        const quarn_physics::MaterialId m = brick->material(BrickLocalCell{
                            static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), static_cast<std::uint8_t>(z)});
                        if (m == kAir)
                            continue;
                        // x runs fastest, then y, then z, counted from the box's low corner; the
                        // whole-volume branch fills its arrays in the same order. kWindowDims has
                        // to span min to max inclusive, or cells would land in the wrong row or
                        // past the end.
                        const std::size_t i = static_cast<std::size_t>((base.x + x - min.x) +
                                                                       nx * ((base.y + y - min.y) + ny * (base.z + z - min.z)));
                        solid[i] = 1;
                        materials[i] = m;
                        any = true;
                    }
        }
        // With no solid cell the grid stays empty, and the code below takes the collider away
        // instead of building an empty one.
        if (any)
            if (auto g = OccupancyGrid::from_parts(min, {nx, ny, nz}, std::move(solid), std::move(materials)))
                grid = std::move(*g);
    } else {
        m_bricks = std::set<BrickCoord>(coords.begin(), coords.end());
        m_window_box.reset();
        m_terrain_pending = false;
        // The first pass finds the tight box around the solid cells, so the arrays allocated after
        // it do not hold the air margins of the bricks. lo and hi are set together, so testing lo
        // covers both.
        std::optional<GlobalCell> lo, hi;
        for (const BrickCoord& b : coords) {
            const quarn_voxel::BrickSlot* slot = volume.find_slot(b);
            const quarn_voxel::Brick* brick = slot ? slot->brick() : nullptr;
            if (!brick || brick->uniform_material() == std::optional<quarn_physics::MaterialId>(kAir))
                continue;
            for (std::uint8_t z = 0; z < 32; ++z)
                for (std::uint8_t y = 0; y < 32; ++y)
                    for (std::uint8_t x = 0; x < 32; ++x) {
                        if (brick->material(BrickLocalCell{x, y, z}) == kAir)
                            continue;
                        const GlobalCell g = GlobalCell::from_parts(b, BrickLocalCell{x, y, z});
                        if (!lo) {
                            lo = hi = g;
                        } else {
                            lo = GlobalCell{std::min(lo->x, g.x), std::min(lo->y, g.y), std::min(lo->z, g.z)};
                            hi = GlobalCell{std::max(hi->x, g.x), std::max(hi->y, g.y), std::max(hi->z, g.z)};
                        }
                    }
        }
        if (lo) {
            // The box holds at most the limit's cells, so the dimensions fit.
            const std::array<std::uint32_t, 3> dims{static_cast<std::uint32_t>(hi->x - lo->x + 1),
                                                    static_cast<std::uint32_t>(hi->y - lo->y + 1),
                                                    static_cast<std::uint32_t>(hi->z - lo->z + 1)};
            std::vector<std::uint8_t> solid(std::size_t{dims[0]} * dims[1] * dims[2], 0);
            std::vector<quarn_physics::MaterialId> materials(solid.size(), kAir);
            std::size_t i = 0;
            for (std::uint32_t z = 0; z < dims[2]; ++z)
                for (std::uint32_t y = 0; y < dims[1]; ++y)
                    for (std::uint32_t x = 0; x < dims[0]; ++x, ++i) {
                        // Anything that is not a solid sample, including a failed one, keeps the
                        // initial zero and air.
                        auto sample = volume.sample({lo->x + x, lo->y + y, lo->z + z});
                        if (sample && sample->kind == quarn_voxel::CellSample::Kind::Solid) {
                            solid[i] = 1;
                            materials[i] = sample->material;
                        }
                    }
            if (auto g = OccupancyGrid::from_parts(*lo, dims, std::move(solid), std::move(materials)))
                grid = std::move(*g);
        }
    }

    if (grid) {
        if (m_terrain_body) {
            // The existing body is reused, so its id stays valid for the exclusion in
            // sweep_character.
            m_region.replace_body_collider(*m_terrain_body, *grid, quarn_physics::kColliderVoxel);
        } else {
            quarn_physics::RegionBodyDesc desc;
            desc.grid = std::move(*grid);
            desc.cell_size = kTerrainCellSize;
            desc.density = 1.0f;
            // Fixed: the terrain is never moved.
            desc.body_type = quarn_physics::kBodyFixed;
            desc.collider_mode = quarn_physics::kColliderVoxel;
            m_terrain_body = m_region.add_body(std::move(desc));
        }
    } else if (m_terrain_body) {
        // The body itself is kept without a collider, ready for a later rebuild to give it a new
        // one.
        m_region.detach_body_collider(*m_terrain_body);
    }
    m_region.flush_collider_changes();
    // Passed to the window's update in sweep_character, which gives it a way to notice that the
    // terrain under it has changed.
    ++m_terrain_generation;
}

// Tells whether each brick the capsule could touch within t seconds is in m_bricks or lies outside
// the volume's bounds. A false answer means the terrain there is not known well enough to sweep
// against.
bool LocalPhysics::covers_reach(const CharacterState& state, const CapsuleShape& capsule, float t) const {
    const auto& p = state.position;
    // Of the velocity only the vertical part is checked, because the reach below reads no other.
    // Horizontal reach uses a fixed speed instead.
    if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2]) || !std::isfinite(state.velocity[1]))
        return false;
    // Horizontal reach is 5.8 m/s over t, plus the radius and a 0.05 m margin: a 0.3 m radius and
    // t of 1/60 s give about 0.45 m. Vertical reach uses the current speed, but at least 5.7 m/s.
    const double g = static_cast<double>(5.8f * t + capsule.radius + 0.05f);
    const double m = static_cast<double>(std::max(std::fabs(state.velocity[1]), 5.7f) * t + 0.1f);
    const double height = static_cast<double>(2.0f * (capsule.radius + capsule.half_height));
    const std::array<std::int64_t, 3> lo{brick_of(p[0] - g), brick_of(p[1] - m), brick_of(p[2] - g)};
    // The capsule's full height is added on the upper side only, so position is taken as its
    // lowest point.
    const std::array<std::int64_t, 3> hi{brick_of(p[0] + g), brick_of(p[1] + height + m), brick_of(p[2] + g)};
    for (int a = 0; a < 3; ++a) {
        const quarn_core::i128 span = static_cast<quarn_core::i128>(hi[a]) - lo[a];
        // Limits the loops to 9 bricks an axis, 729 lookups at most. The 128-bit difference
        // matters because saturated ends could overflow a 64-bit one.
        if (span > 8 || span < -8)
            return false;
    }
    for (int a = 0; a < 3; ++a)
        if (hi[a] < lo[a])
            return true;
    // With no terrain recorded the answer is no, even for a place outside the bounds.
    if (m_bricks.empty())
        return false;
    // Counted from the low end, so a range that ends at the last brick does not step past it.
    for (std::int64_t dz = 0; dz <= hi[2] - lo[2]; ++dz)
        for (std::int64_t dy = 0; dy <= hi[1] - lo[1]; ++dy)
            for (std::int64_t dx = 0; dx <= hi[0] - lo[0]; ++dx) {
                const BrickCoord b{lo[0] + dx, lo[1] + dy, lo[2] + dz};
                // A brick outside the bounds needs no data and counts as covered. Without bounds,
                // each brick in reach must be present.
                if ((!m_bounds || m_bounds->contains(b)) && !m_bricks.contains(b))
                    return false;
            }
    return true;
}

// Moves the capsule against one form of the terrain at a time: the window near the character if it
// could be updated, otherwise the full terrain body. The other form is excluded from the sweep, as
// overlapping colliders would both be hit.
CharacterMove LocalPhysics::sweep_character(const Volume& volume, const CapsuleShape& capsule,
                                            const std::array<double, 3>& position, const std::array<float, 3>& desired,
                                            float dt) {
    std::array<BodyId, 1> excluded{};
    std::size_t excluded_count = 0;
    bool usable = false;
    if (m_terrain_body) {
        auto update = m_window.update(m_region, volume, kTerrainCellSize, position, m_terrain_generation);
        if (update) {
            ++m_window_ok;
            if (update->timings)
                ++m_window_rebuilt;
            // The window carries the terrain near the character.
            excluded[0] = *m_terrain_body;
            excluded_count = 1;
            usable = true;
        }
    }
    if (!usable) {
        ++m_window_failed;
        // The window that failed to update may hold old terrain, so it is the one left out here
        // and the sweep falls back to the terrain body.
        if (m_window.present) {
            excluded[0] = m_window.body;
            excluded_count = 1;
        }
    }
    const std::span<const BodyId> list(excluded.data(), excluded_count);
    // The choice follows m_simulate_bodies, so sweeps in one LocalPhysics do not switch between
    // the two routines from call to call.
    if (m_simulate_bodies)
        return quarn_physics::character_sweep::sweep_excluding(m_region, capsule, position, desired, dt, list);
    if (list.empty())
        return m_region.move_character(capsule, position, desired, dt);
    return m_region.move_character_excluding(capsule, position, desired, dt, list);
}

// The entity must be present. The region's body goes first, because its id is stored in the entry
// being erased.
void LocalPhysics::remove_entry(std::uint64_t entity) {
    auto it = m_bodies.find(entity);
    QUARN_EXPECT(it != m_bodies.end(), "entry exists");
    m_region.remove_body(it->second.body);
    m_bodies.erase(it);
}

// Brings m_bodies in line with entries. Entities no longer listed are removed, a matching revision
// needs at most a new pose, a changed revision swaps the shape, and an unknown entity gets a new
// body.
void LocalPhysics::sync_bodies(std::span<const BodyEntry> entries, bool extrapolate, double time_ticks) {
    m_gone.clear();
    for (const auto& [entity, body] : m_bodies)
        if (std::none_of(entries.begin(), entries.end(), [&](const BodyEntry& e) { return e.entity == entity; }))
            m_gone.push_back(entity);
    for (std::uint64_t entity : m_gone)
        remove_entry(entity);

    for (const BodyEntry& entry : entries) {
        quarn_replica::Pose pose{entry.sample.position, entry.sample.rotation};
        if (extrapolate) {
            // Ticks between the sample and the wanted time, negative when the sample is newer:
            // time 105.5 against tick 100 gives 5.5. The clamp keeps an old sample from throwing
            // the body far along its last velocity.
            const double dt = std::clamp(time_ticks - static_cast<double>(entry.sample.tick), -10.0, 10.0);
            pose = extrapolate_pose(pose, entry.sample.linear_velocity, entry.sample.angular_velocity,
                                    entry.sample.resting != 0, dt, 60.0, {0.0, 0.0, 0.0});
        }
        const std::array<float, 3> translation{static_cast<float>(pose.position[0]),
                                               static_cast<float>(pose.position[1]),
                                               static_cast<float>(pose.position[2])};
        const std::array<float, 4> rotation = unit_rotation(pose.rotation);

        auto it = m_bodies.find(entry.entity);
        if (it != m_bodies.end() && it->second.revision == entry.revision) {
            // Simulated bodies are moved by the region, so writing the sample's pose here would
            // undo its work.
            if (!m_simulate_bodies)
                m_region.set_body_pose(it->second.body, translation, rotation);
            continue;
        }
        // Without a volume there is no shape to build. An existing body keeps its old shape and
        // revision, so a later entry that carries the volume is still seen as a change.
        if (!entry.volume)
            continue;
        const double cell_size = entry.volume->cell_size_code() != 0 ? kFineCellSize : 0.25;
        std::optional<OccupancyGrid> grid = body_grid(*entry.volume);
        if (it != m_bodies.end()) {
            // The new revision has no solid cells left, so the body goes rather than keeping its
            // outdated shape.
            if (!grid) {
                remove_entry(entry.entity);
                continue;
            }
            LocalBody& local = it->second;
            // A suspended body has no collider to replace: resuming builds it from the stored grid.
            if (local.resumed) {
                m_region.replace_body_collider(local.body, *grid, m_region.body_collider_mode(local.body));
                if (m_simulate_bodies)
                    m_region.set_body_mass_properties(local.body, mass_override(*grid, cell_size));
            }
            local.grid = std::move(*grid);
            // Stored once the grid is in place; from then on entries with this revision take the
            // short path above.
            local.revision = entry.revision;
            if (!m_simulate_bodies)
                m_region.set_body_pose(local.body, translation, rotation);
            continue;
        }
        if (!grid)
            continue;
        const bool parked = pose.position[1] < kParkedBelowY;
        const bool high = pose.position[2] >= kParkedHighZ;
        quarn_physics::RegionBodyDesc desc;
        // A copy, because the grid is also moved into the LocalBody below, where resuming a
        // suspended body needs it.
        desc.grid = *grid;
        if (m_simulate_bodies)
            desc.mass_override = mass_override(*grid, cell_size);
        desc.cell_size = static_cast<float>(cell_size);
        desc.density = m_simulate_bodies ? 2000.0f : 1.0f;
        desc.translation = translation;
        desc.body_type = m_simulate_bodies ? quarn_physics::kBodyDynamic : quarn_physics::kBodyFixed;
        desc.collider_mode = (m_simulate_bodies && parked && high) ? quarn_physics::ColliderMode{2}
                                                                    : quarn_physics::kColliderVoxel;
        const BodyId id = m_region.add_body(std::move(desc));
        // desc was given the translation but no rotation, so the full pose is applied once the
        // body exists.
        m_region.set_body_pose(id, translation, rotation);
        // Starts out as resumed with kind 2, the mark of a body that is not parked. The parked
        // branch below changes the kind to 0 or 1, and clears resumed when simulating.
        LocalBody local{std::move(*grid), id, entry.revision, rotation, translation, true, 2};
        if (parked) {
            local.kind = high ? 1 : 0;
            if (m_simulate_bodies) {
                m_region.set_body_restitution(id, local.kind == 1 ? 0.45f : 0.15f);
                // Suspended until drop_parked_body picks it. resumed must be cleared along with
                // this, as both that search and the collider swap above rely on it.
                m_region.suspend_body(id);
                local.resumed = false;
            } else {
                m_region.disable_contact_response(id);
            }
        } else if (m_simulate_bodies) {
            m_region.set_body_restitution(id, 0.15f);
        } else {
            // Fixed bodies are placed from samples, parked or not, so neither kind gets a contact
            // response.
            m_region.disable_contact_response(id);
        }
        m_bodies.emplace(entry.entity, std::move(local));
    }
    // Flushed once after all entries rather than for each body.
    m_region.flush_collider_changes();
}

// Releases one suspended body of the given kind, the first found in the map's order, and does
// nothing if there is none. Kind 2 never matches. Bodies are suspended only when simulating, so
// otherwise the call has no effect.
void LocalPhysics::drop_parked_body(std::uint8_t kind, float height, float restitution) {
    std::optional<std::uint64_t> selected;
    for (const auto& [entity, body] : m_bodies)
        if (!body.resumed && body.kind != 2 && body.kind == kind) {
            selected = entity;
            break;
        }
    if (!selected)
        return;
    auto it = m_bodies.find(*selected);
    QUARN_EXPECT(it != m_bodies.end(), "selected body exists");
    LocalBody& body = it->second;
    // Only the height is new; x, z and the rotation are those stored when the body was added. It
    // resumes at rest, with both velocities zero.
    body.translation[1] = height;
    m_region.resume_body(body.body, body.grid, body.translation, body.rotation, {0, 0, 0}, {0, 0, 0});
    m_region.set_body_restitution(body.body, restitution);
    // Keeps the next call from choosing the same body, and lets sync_bodies replace its collider
    // directly again.
    body.resumed = true;
}

} // namespace quarn_client::predict
