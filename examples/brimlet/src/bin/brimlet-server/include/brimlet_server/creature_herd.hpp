#pragma once
// A few creatures of the example content that wander the arena: they walk and graze on dry land,
// facing where they walk, turn back at water, walls, drops and the arena's edge, and after a while
// leave and are replaced by newcomers elsewhere. Deterministic from its seed.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <quarn_protocol/codec.hpp>
#include <quarn_protocol/creature.hpp>
#include <quarn_voxel/volume.hpp>
#include <quarn_worldgen/columns/arena_columns.hpp>

namespace brimlet_server {

/// Creatures on an arena at once.
inline constexpr std::size_t kHerdSize = 6;
/// The content's behaviour codes the herd uses.
inline constexpr std::uint8_t kBehaviourIdle = 0;
inline constexpr std::uint8_t kBehaviourWalk = 1;
inline constexpr std::uint8_t kBehaviourGraze = 4;
/// How far a walking creature steps up onto a ledge or down off one from one column to the next;
/// a higher face or a deeper drop turns it. It stands where this much room is free above the ground.
inline constexpr double kCreatureStepUpM = 0.25;
inline constexpr double kCreatureStepDownM = 0.5;
inline constexpr double kCreatureHeadroomM = 1.0;

struct Creature {
    std::uint64_t id = 0;
    std::string species;
    std::array<double, 3> position{};
    double heading = 0;
    std::uint8_t behaviour = kBehaviourIdle;
    /// Ticks left in the current behaviour, and of the creature's stay.
    std::uint32_t behaviour_ticks = 0;
    std::uint32_t stay_ticks = 0;
    std::uint64_t animation_ticks = 0;
    std::array<float, 3> velocity{};
};

class CreatureHerd {
public:
    CreatureHerd() = default;
    /// An empty herd with its own random sequence; fill() brings the creatures.
    explicit CreatureHerd(std::uint64_t seed) : m_state(seed ^ 0xC4EA'7E55'0000'0001ull) {}

    /// Spawns creatures until there are kHerdSize of them (fewer when no dry land is found);
    /// returns their spawn records.
    std::vector<quarn_protocol::ControlRecord> fill(const quarn_worldgen::columns::ArenaColumns& columns,
                                                    const quarn_voxel::Volume& terrain);
    /// One tick of walking; creatures whose stay is over despawn and newcomers spawn, and those
    /// records are returned in order.
    std::vector<quarn_protocol::ControlRecord> step(const quarn_worldgen::columns::ArenaColumns& columns,
                                                    const quarn_voxel::Volume& terrain);
    /// Every creature's motion at `tick`, sorted by id.
    quarn_protocol::CreatureMotionFrame motion(std::uint64_t tick) const;
    /// A spawn record of every creature, for a client that joins.
    std::vector<quarn_protocol::ControlRecord> spawns() const;
    const std::vector<Creature>& creatures() const { return m_creatures; }

private:
    std::uint64_t next();
    double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
    std::optional<Creature> newcomer(const quarn_worldgen::columns::ArenaColumns& columns,
                                     const quarn_voxel::Volume& terrain);

    std::uint64_t m_state = 1;
    std::uint64_t m_next_id = 1;
    std::vector<Creature> m_creatures;
};

/// The height (metres) a creature stands at over column (x, z) in cells: the top of the highest
/// solid cell at or below `from_y`, or none when the column has no solid cell there.
std::optional<double> ground_height_m(const quarn_voxel::Volume& terrain, std::int64_t x, std::int64_t z,
                                      std::int64_t from_y);

} // namespace brimlet_server
