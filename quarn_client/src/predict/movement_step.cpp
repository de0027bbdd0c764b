/*
 * Joins the client's physics world, terrain and water to the character step in quarn_physics, so
 * that predicting one tick is a single call from a state to the next state.
 */
#include <quarn_client/predict/movement_step.hpp>

namespace quarn_client::predict {

CharacterState player_movement_step(const CharacterState& state, const PlayerInput& input, float dt,
                                    const std::optional<quarn_replica::WaterSample>& water,
                                    const std::optional<ClimbContact>& contact, float speed_factor,
                                    const SweepContext& ctx) {
    quarn_physics::WaterSample sample;
    if (water) {
        sample.present = 1;
        sample.surface_height = water->height;
        sample.flow = {water->flow_x, 0.0f, water->flow_z};
    }
    // The sweep takes its time from ctx.dt, not from dt, so a caller must put the same value in
    // both, as Predictor::run_step does.
    auto sweep = [&](const std::array<double, 3>& feet, const std::array<float, 3>& desired) {
        return ctx.physics.sweep_character(ctx.terrain, ctx.capsule, feet, desired, ctx.dt);
    };
    return quarn_physics::player_movement_step(state, input, dt, sample, contact, speed_factor, sweep,
                                               quarn_physics::kPredictionRules);
}

} // namespace quarn_client::predict
