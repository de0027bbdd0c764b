// The player record's defaults, the queries the players phase and buoyancy read, the contact
// probe and the world's wording of the movement step.

#include <quarn_sim/players/players.hpp>

#include <algorithm>
#include <limits>
#include <utility>

#include <quarn_core/expect.hpp>
#include <quarn_physics/character_sweep.hpp>
#include <quarn_sim/snow/snow.hpp>

#include "../cell_range.hpp"

namespace quarn_sim {

WorldPlayer player_at(const std::array<double, 3>& spawn) {
    WorldPlayer player;
    player.motor.position = spawn;
    // Copied after the spawn is set, so both motor states start at the same position.
    player.saved_motor = player.motor;
    player.input.view = {0.0f, 0.0f, -1.0f};
    return player;
}

// The returned query owns the lookup. An empty lookup, or one that finds no surface, yields the
// default sample instead of an error, so callers test the present field.
WaterSampleQuery water_sample_query(SurfaceLookup surface) {
    return [surface = std::move(surface)](double x, double y, double z) {
        WaterSample sample;
        if (!surface)
            return sample;
        if (const auto hit = surface(x, y, z)) {
            sample.present = 1;
            sample.surface_height = hit->height;
            // The surface flow has two horizontal components; the second goes to z and the
            // vertical one is zero.
            sample.flow = {hit->flow[0], 0.0f, hit->flow[1]};
        }
        return sample;
    };
}

WaterHeightQuery water_height_query(SurfaceLookup surface) {
    return [surface = std::move(surface)](std::span<const std::array<double, 3>> points,
                                          std::span<std::optional<double>> heights) {
        // The caller provides the output storage, and every slot is overwritten. A dry point
        // therefore clears whatever height an earlier call left there.
        QUARN_EXPECT(heights.size() == points.size(), "one height per point");
        for (std::size_t n = 0; n < points.size(); ++n) {
            const auto hit = surface ? surface(points[n][0], points[n][1], points[n][2]) : std::nullopt;
            heights[n] = hit ? std::optional<double>(hit->height) : std::nullopt;
        }
    };
}

WaterFlowQuery water_flow_query(SurfaceLookup surface) {
    return [surface = std::move(surface)](double x, double y, double z) -> std::optional<std::array<float, 2>> {
        if (!surface)
            return std::nullopt;
        const auto hit = surface(x, y, z);
        return hit ? std::optional<std::array<float, 2>>(hit->flow) : std::nullopt;
    };
}

std::uint16_t snow_word_at(const SnowState& snow, const quarn_voxel::GlobalCell& cell) {
    // The range checks come before the narrowing casts, since a wrapped coordinate could find the
    // snow of an unrelated place. The shift floors negative cells too: x = 35 falls in column
    // group 2, and x = -1 in group -1.
    if (!fits_i32(cell.y) || !fits_i32(cell.x >> 4) || !fits_i32(cell.z >> 4))
        return 0;
    const SnowKey key{static_cast<std::int32_t>(cell.x >> 4), static_cast<std::int32_t>(cell.z >> 4),
                      static_cast<std::int32_t>(cell.y)};
    const std::vector<SnowCohort>* cohorts = snow.cohorts_of(key);
    if (!cohorts)
        return 0;
    const unsigned column = snow_column_index(cell.x, cell.z);
    // The first cohort whose mask holds the column decides the result; later ones are not added to
    // it. The depth drops its low 16 bits, so 196608 becomes 3, and is capped at 32768 so that it
    // fits the 16-bit word.
    for (const SnowCohort& cohort : *cohorts)
        if (snow_mask_test(cohort.columns, column))
            return static_cast<std::uint16_t>(std::min<std::uint64_t>(cohort.depth >> 16, 32768));
    return 0;
}

// The query keeps the snow pointer, not a copy, so the snow state must outlive it and later
// changes to the snow are seen. A null pointer counts as bare ground, and a position with no
// ground below it gets a grip of 1.
GripQuery ground_grip_query(const SnowState* snow, bool blizzard) {
    return [snow, blizzard](const quarn_voxel::Volume& terrain, const std::array<double, 3>& position) {
        const auto ground = quarn_physics::ground_probe(terrain, position);
        if (!ground)
            return 1.0f;
        const std::uint16_t word = snow ? snow_word_at(*snow, ground->cell) : 0;
        return quarn_physics::surface_grip_factor(word, blizzard);
    };
}

PlayerContacts probe_player_contacts(const WorldPlayer& player, const WaterSampleQuery& water,
                                     const quarn_voxel::Volume& terrain,
                                     std::span<const quarn_voxel::MaterialId> climbable) {
    PlayerContacts contacts;
    contacts.climb = quarn_physics::ladder_probe(terrain, climbable, player.capsule, player.motor.position);
    const auto& p = player.motor.position;
    // Water is sampled 0.05 above the motor position, while the ladder probe above uses the
    // position itself.
    contacts.water = water(p[0], p[1] + 0.05, p[2]);
    return contacts;
}

// This overload rebuilds the climbable list on every call. When many players share one material
// table, building the list once and passing it to the other overload avoids that work.
PlayerContacts probe_player_contacts(const WorldPlayer& player, const WaterSampleQuery& water,
                                     const quarn_voxel::Volume& terrain, const quarn_voxel::MaterialTable& materials) {
    const std::vector<quarn_voxel::MaterialId> climbable = quarn_physics::climbable_material_ids(materials);
    return probe_player_contacts(player, water, terrain, climbable);
}

CharacterState step_character(const CharacterState& motor, const quarn_core::PlayerInput& input, float dt,
                              const PlayerContacts& contacts, float grip, const SweepContext& ctx) {
    // The movement step works in world positions, but the sweep runs in the frame of the physics
    // region, so the feet are first made relative to ctx.origin. The sweep takes its time step
    // from ctx.dt, whereas the movement rules use the dt argument.
    auto sweep = [&ctx](const std::array<double, 3>& feet, const std::array<float, 3>& desired) {
        const auto relative = quarn_physics::displacement_between(ctx.origin, feet);
        QUARN_EXPECT(relative.has_value(), "player stayed inside the owning physics frame");
        const std::array<double, 3> local{(*relative)[0], (*relative)[1], (*relative)[2]};
        return quarn_physics::character_sweep::sweep(ctx.region, ctx.capsule, local, desired, ctx.dt,
                                                     ctx.excluded_set, ctx.excluded_list);
    };
    return quarn_physics::player_movement_step(motor, input, dt, contacts.water, contacts.climb, grip, sweep,
                                               quarn_physics::kWorldRules);
}

} // namespace quarn_sim
