#pragma once
// The player movement model shared by the client's prediction and the local world's players: one
// fixed step turns input into velocities (walking and wading, swimming, climbing, stepping over a
// climbable top) and makes exactly one swept move. The server runs the same model, so every
// constant has the precision the server uses and the operations keep its order; single-precision
// functions come from quarn_core/f32_math.hpp.

#include <array>
#include <optional>
#include <type_traits>

#include <quarn_core/player_input.hpp>
#include <quarn_physics/terrain_window.hpp>
#include <quarn_physics/character.hpp>

namespace quarn_physics {

/// Where the two callers' wordings of the model give different results.
struct MovementRules {
    /// A NaN dt moves nothing (prediction), or only a negative dt is taken as 0 and a NaN one
    /// reaches the velocities and the sweep (the local world).
    bool nan_dt_as_zero = true;
    /// The view pitch steers a swimmer whenever the forward axis is not 0 (prediction), or only
    /// when the wish direction is not zero either (the local world).
    bool dive_needs_wish = false;
};

inline constexpr MovementRules kPredictionRules{true, false};
inline constexpr MovementRules kWorldRules{false, true};

/// The climbable column next to the character (the ladder probe's answer).
using ClimbContact = LadderHit;

/// A non-owning reference to the caller's sweep: (feet, desired translation) -> the move made.
/// The caller's sweep carries its own region, capsule and dt.
class CharacterSweepRef {
public:
    template <typename F>
        requires(!std::is_same_v<std::remove_cvref_t<F>, CharacterSweepRef>)
    CharacterSweepRef(F&& sweep) // NOLINT: implicit by design, like a function reference
        : m_object(const_cast<void*>(static_cast<const void*>(&sweep))),
          m_call([](void* object, const std::array<double, 3>& feet, const std::array<float, 3>& desired) {
              return (*static_cast<std::remove_reference_t<F>*>(object))(feet, desired);
          }) {}

    CharacterMove operator()(const std::array<double, 3>& feet, const std::array<float, 3>& desired) const {
        return m_call(m_object, feet, desired);
    }

private:
    void* m_object;
    CharacterMove (*m_call)(void*, const std::array<double, 3>&, const std::array<float, 3>&);
};

/// Model constants (m, s, m/s, m/s²).
inline constexpr float kWalkSpeed = 4.0f;
inline constexpr float kSprintSpeed = 5.8f;
inline constexpr float kJumpSpeed = 5.7f;
inline constexpr float kGravity = 16.0f;
inline constexpr float kVerticalSpeedLimit = 55.0f;
inline constexpr float kSwimDepth = 1.1f;
inline constexpr float kFloatDepth = 1.25f;
inline constexpr float kLeapDepth = 1.55f;
inline constexpr float kSwimSpeed = 3.2f;
inline constexpr float kLeapSpeed = 7.5f;
inline constexpr float kSwimResponse = 8.0f;
inline constexpr float kClimbUp = 2.4f;
inline constexpr float kClimbDown = -3.0f;
inline constexpr float kClimbRelease = -8.0f;
inline constexpr float kClimbSideways = 1.5f;
inline constexpr float kClimbOverSpeed = 4.0f;
inline constexpr float kFlowLimit = 8.0f;
/// Compared in double precision as the single-precision values widened.
inline constexpr double kClimbStartHeight = static_cast<double>(0.3f);
inline constexpr double kClimbOverHeight = static_cast<double>(0.15f);

/// One movement step of `state`. `water` counts only when present, its flow[0] and flow[2] being
/// the flow's x and z (m/s); `grip` is the ground grip factor. Exactly one call of `sweep`.
CharacterState player_movement_step(const CharacterState& state, const quarn_core::PlayerInput& input, float dt,
                                    const WaterSample& water, const std::optional<ClimbContact>& contact, float grip,
                                    CharacterSweepRef sweep, const MovementRules& rules);

} // namespace quarn_physics
