/*
 * Keeps a herd of creatures wandering over voxel terrain and turns their state into protocol
 * records. Filling the herd draws random dry columns and puts a creature on the ground of each.
 * Every step settles a creature on the terrain as it now is, then runs its behaviour timer, its
 * walk and its countdown to leaving. Those whose stay has ended give despawn records, and
 * newcomers' spawn records follow them. All random choices draw on one generator state, so the
 * order of calls decides the outcome.
 */
#include <brimlet_server/creature_herd.hpp>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>

#include <quarn_core/splitmix.hpp>

namespace brimlet_server {

namespace {

constexpr double kCellM = 0.25;
constexpr double kDt = 1.0 / 60.0;
// At kDt this is about 0.018 m a step against a 0.25 m cell, so a step enters at most the next
// column on each axis.
constexpr double kWalkSpeed = 1.1;
// Columns from the edge the herd keeps to: the arena's dry rim has no water but steep sides.
constexpr std::int64_t kEdgeColumns = 40;
// In cells: downward ground searches start 12 m above the expected height, so raised ground is
// still met from above.
constexpr std::int64_t kSearchHeadroom = 48;
// Species are drawn evenly by index, so the repeated entry makes a deer twice as likely as a wolf
// or a bear.
constexpr const char* kSpecies[] = {"deer", "deer", "wolf", "bear"};
constexpr std::int64_t kStepUpCells = 1;
constexpr std::int64_t kStepDownCells = 2;
constexpr std::int64_t kCreatureHeadroomCells = 4;
// The exact comparison of doubles holds because 0.25 is a power of two.
static_assert(kStepUpCells * kCellM == kCreatureStepUpM && kStepDownCells * kCellM == kCreatureStepDownM &&
              kCreatureHeadroomCells * kCellM == kCreatureHeadroomM);

// A bare cast would round towards zero and put -0.1 m in cell 0; floor gives -1.
std::int64_t cell_of(double m) { return static_cast<std::int64_t>(std::floor(m / kCellM)); }

// A cell without a sample counts as free, not as ground.
bool solid(const quarn_voxel::Volume& terrain, std::int64_t x, std::int64_t y, std::int64_t z) {
    const auto s = terrain.sample({x, y, z});
    return s && s->is_solid();
}

bool has_headroom(const quarn_voxel::Volume& terrain, std::int64_t x, std::int64_t feet, std::int64_t z) {
    for (std::int64_t y = feet; y < feet + kCreatureHeadroomCells; ++y)
        if (solid(terrain, x, y, z))
            return false;
    return true;
}

// The feet cell (the first free cell over the ground) a creature whose feet are at `feet` reaches
// by walking into column (x, z): the column's ground must lie within a step up or down of the feet
// and leave room for the body above it; a higher face is a wall, a deeper one a drop.
std::optional<std::int64_t> step_into(const quarn_voxel::Volume& terrain, std::int64_t x, std::int64_t z,
                                      std::int64_t feet) {
    // With feet at 10 this looks at cells 10 down to 7: ground at 10 gives feet 11, one up, and
    // ground at 7 gives feet 8, two down.
    for (std::int64_t y = feet + kStepUpCells - 1; y >= feet - kStepDownCells - 1; --y) {
        if (!solid(terrain, x, y, z))
            continue;
        // The first solid cell decides: lower ground would lie beneath it. A face two cells high
        // also ends here, as its upper cell blocks the body.
        if (!has_headroom(terrain, x, y + 1, z))
            return std::nullopt;
        return y + 1;
    }
    return std::nullopt;
}

bool walkable(const quarn_worldgen::columns::ArenaColumns& columns, std::int64_t x, std::int64_t z) {
    const auto side = static_cast<std::int64_t>(columns.side);
    // The range tests come first, so the water level is only asked for columns inside the margin.
    return x >= kEdgeColumns && z >= kEdgeColumns && x < side - kEdgeColumns && z < side - kEdgeColumns &&
           columns.water_level_at(x, z) == 0;
}

// The models look along their +X. A turn by a about +Y takes +X to (cos a, 0, -sin a), so a
// creature walking along (cos h, 0, sin h) is turned by -h.
std::array<float, 4> yaw_rotation(double heading) {
    // Stored as x, y, z, w with half angles: a heading of pi/2, along +Z, gives about (0, -0.707,
    // 0, 0.707).
    return {0.0f, static_cast<float>(-std::sin(heading / 2)), 0.0f, static_cast<float>(std::cos(heading / 2))};
}

quarn_protocol::CreatureSpawn spawn_record(const Creature& c) {
    quarn_protocol::CreatureSpawn spawn;
    spawn.record.id = c.id;
    spawn.record.species = c.species;
    spawn.record.position = c.position;
    spawn.record.rotation = yaw_rotation(c.heading);
    spawn.record.behaviour = c.behaviour;
    spawn.record.animation_ticks = c.animation_ticks;
    return spawn;
}

} // namespace

// Scans down from from_y and returns the top face of the first solid cell in metres: solid cell 7
// gives 2.0. Finding none down to cell 0 gives nullopt.
std::optional<double> ground_height_m(const quarn_voxel::Volume& terrain, std::int64_t x, std::int64_t z,
                                      std::int64_t from_y) {
    for (std::int64_t y = from_y; y >= 0; --y) {
        const auto s = terrain.sample({x, y, z});
        if (s && s->is_solid())
            return static_cast<double>(y + 1) * kCellM;
    }
    return std::nullopt;
}

namespace {

// A creature whose ground was dug away falls to the ground below; one a block was put on stands on
// top of it.
void settle(Creature& c, const quarn_voxel::Volume& terrain) {
    const std::int64_t x = cell_of(c.position[0]), z = cell_of(c.position[2]);
    const std::int64_t feet = std::llround(c.position[1] / kCellM);
    if (solid(terrain, x, feet - 1, z) && has_headroom(terrain, x, feet, z))
        return;
    // Without any ground below, the creature keeps its height.
    if (const auto ground = ground_height_m(terrain, x, z, feet + kSearchHeadroom))
        c.position[1] = *ground;
}

} // namespace

std::uint64_t CreatureHerd::next() {
    m_state += 0x9E37'79B9'7F4A'7C15ull;
    return quarn_core::mix64(m_state);
}

std::optional<Creature> CreatureHerd::newcomer(const quarn_worldgen::columns::ArenaColumns& columns,
                                               const quarn_voxel::Volume& terrain) {
    const auto side = static_cast<std::int64_t>(columns.side);
    // Bounded, so an arena with hardly any fitting column cannot hold up the caller.
    for (int attempt = 0; attempt < 64; ++attempt) {
        // The side must exceed 80 columns for a positive modulus. A side of 1024 gives 40 to 983,
        // just the range walkable accepts.
        const std::int64_t x = kEdgeColumns + static_cast<std::int64_t>(next() % static_cast<std::uint64_t>(side - 2 * kEdgeColumns));
        const std::int64_t z = kEdgeColumns + static_cast<std::int64_t>(next() % static_cast<std::uint64_t>(side - 2 * kEdgeColumns));
        if (!walkable(columns, x, z))
            continue;
        // The generated height only sets where the search starts; the terrain, which may have been
        // dug or built on, gives the ground.
        const auto ground = ground_height_m(terrain, x, z, columns.heights[columns.clamped_index(x, z)] + kSearchHeadroom);
        if (!ground || !has_headroom(terrain, x, cell_of(*ground), z))
            continue;
        Creature c;
        // Taken only once a place has passed, so failed attempts use up random draws but no ids.
        c.id = m_next_id++;
        c.species = kSpecies[next() % std::size(kSpecies)];
        // The half cell centres the creature in its column: x = 100 gives 25.125 m.
        c.position = {(static_cast<double>(x) + 0.5) * kCellM, *ground, (static_cast<double>(z) + 0.5) * kCellM};
        c.heading = unit() * 2 * std::numbers::pi;
        c.behaviour = kBehaviourWalk;
        c.behaviour_ticks = 120 + static_cast<std::uint32_t>(next() % 360);
        // Two to five minutes in the arena.
        c.stay_ticks = 7200 + static_cast<std::uint32_t>(next() % 10800);
        return c;
    }
    return std::nullopt;
}

std::vector<quarn_protocol::ControlRecord> CreatureHerd::fill(const quarn_worldgen::columns::ArenaColumns& columns,
                                                              const quarn_voxel::Volume& terrain) {
    std::vector<quarn_protocol::ControlRecord> out;
    while (m_creatures.size() < kHerdSize) {
        auto c = newcomer(columns, terrain);
        // With no place found the herd stays short rather than trying on.
        if (!c)
            break;
        out.emplace_back(spawn_record(*c));
        m_creatures.push_back(std::move(*c));
    }
    return out;
}

std::vector<quarn_protocol::ControlRecord> CreatureHerd::step(const quarn_worldgen::columns::ArenaColumns& columns,
                                                              const quarn_voxel::Volume& terrain) {
    std::vector<quarn_protocol::ControlRecord> out;
    for (Creature& c : m_creatures) {
        // Must come before the walk, since step_into measures its step from the current feet.
        settle(c, terrain);
        ++c.animation_ticks;
        if (c.behaviour_ticks > 0)
            --c.behaviour_ticks;
        if (c.behaviour_ticks == 0) {
            // A walk is followed by grazing or idling with even odds, and either of those by a
            // walk.
            c.behaviour = c.behaviour == kBehaviourWalk ? (next() % 2 == 0 ? kBehaviourGraze : kBehaviourIdle)
                                                        : kBehaviourWalk;
            c.behaviour_ticks = 90 + static_cast<std::uint32_t>(next() % 300);
            c.heading += (unit() - 0.5) * std::numbers::pi;
            c.animation_ticks = 0;
        }
        // Cleared each step, so a creature that stands or is blocked reports no motion.
        c.velocity = {};
        if (c.behaviour == kBehaviourWalk) {
            const double nx = c.position[0] + std::cos(c.heading) * kWalkSpeed * kDt;
            const double nz = c.position[2] + std::sin(c.heading) * kWalkSpeed * kDt;
            const std::int64_t cx = cell_of(nx), cz = cell_of(nz);
            const std::int64_t feet = std::llround(c.position[1] / kCellM);
            const auto reached = walkable(columns, cx, cz) ? step_into(terrain, cx, cz, feet) : std::nullopt;
            if (!reached) {
                // Blocked, it stays put this step and turns by a quarter to three quarters of a
                // circle, for unit() between 0 and 1, then tries again on the next.
                c.heading += std::numbers::pi * (0.5 + unit());
            } else {
                // Horizontal only: a step is one snap of a cell, which a client extrapolating the
                // velocity would otherwise carry on upwards or downwards.
                c.velocity = {static_cast<float>((nx - c.position[0]) / kDt), 0.0f,
                              static_cast<float>((nz - c.position[2]) / kDt)};
                c.position = {nx, static_cast<double>(*reached) * kCellM, nz};
            }
        }
        if (c.stay_ticks > 0)
            --c.stay_ticks;
    }
    // Unlike remove_if, a partition leaves the departing creatures intact at the end, so their ids
    // can still be read before the erase.
    const auto gone = std::stable_partition(m_creatures.begin(), m_creatures.end(),
                                            [](const Creature& c) { return c.stay_ticks > 0; });
    for (auto it = gone; it != m_creatures.end(); ++it)
        out.emplace_back(quarn_protocol::CreatureDespawn{quarn_protocol::SCHEMA_VERSION, it->id});
    m_creatures.erase(gone, m_creatures.end());
    // Only a departure triggers a refill, so a herd left short waits for the next one.
    if (!out.empty()) {
        auto spawned = fill(columns, terrain);
        out.insert(out.end(), std::make_move_iterator(spawned.begin()), std::make_move_iterator(spawned.end()));
    }
    return out;
}

quarn_protocol::CreatureMotionFrame CreatureHerd::motion(std::uint64_t tick) const {
    quarn_protocol::CreatureMotionFrame frame;
    frame.tick = tick;
    for (const Creature& c : m_creatures)
        frame.entries.push_back({c.id, c.position, yaw_rotation(c.heading), c.velocity, c.behaviour, c.animation_ticks});
    // Puts entries in id order whatever order the herd is held in.
    std::sort(frame.entries.begin(), frame.entries.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    return frame;
}

std::vector<quarn_protocol::ControlRecord> CreatureHerd::spawns() const {
    std::vector<quarn_protocol::ControlRecord> out;
    for (const Creature& c : m_creatures)
        out.emplace_back(spawn_record(c));
    return out;
}

} // namespace brimlet_server
