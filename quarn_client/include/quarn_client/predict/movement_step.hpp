#pragma once
// The predicted player's movement step: the shared movement model, swept through the local
// physics world.

#include <optional>

#include <quarn_replica/column_surface.hpp>
#include <quarn_client/predict/local_physics.hpp>
#include <quarn_core/player_input.hpp>
#include <quarn_physics/movement_step.hpp>

namespace quarn_client::predict {

using quarn_core::PlayerInput;
using quarn_physics::ClimbContact;

/// What the step sweeps through.
struct SweepContext {
    LocalPhysics& physics;
    const Volume& terrain;
    const CapsuleShape& capsule;
    float dt;
};

/// One step of the movement model with the prediction's rules.
CharacterState player_movement_step(const CharacterState& state, const PlayerInput& input, float dt,
                                    const std::optional<quarn_replica::WaterSample>& water,
                                    const std::optional<ClimbContact>& contact, float speed_factor,
                                    const SweepContext& sweep);

} // namespace quarn_client::predict
