#pragma once
// Character movement: a vertical capsule placed by its feet, moved through a region by the
// kinematic character controller (never by the solver), and the movement state that the
// prediction and the world's players phase share.
//
// The controller is ours, on Bullet's convexSweepTest with a btCapsuleShape; its settings are
// fixed for every move (see the constants below). Every float operation is fixed: no fused
// multiply-add, no fast-math, so the same move gives the same bits on the client and the server.

#include <array>
#include <cstdint>
#include <optional>

#include <quarn_physics/physics_region.hpp>

namespace quarn_physics {

/// Given by the caller; half_height and radius are clamped to at least 0.001 (NaN too) for the
/// queries, while the pose uses them unclamped.
struct CharacterCapsule {
    float half_height = 0;
    float radius = 0;
    /// Only the sweep's contact impulses use it.
    float mass = 0;
};

/// The translation the controller allowed and whether the move ended on ground.
struct CharacterMove {
    std::array<float, 3> translation{};
    std::uint8_t grounded = 0;
    friend bool operator==(const CharacterMove&, const CharacterMove&) = default;
};

/// Controller settings (metres and radians).
inline constexpr float kCharacterOffset = 0.02f;
inline constexpr float kAutostepMaxHeight = 0.5f;
inline constexpr float kAutostepMinWidth = 0.2f;
inline constexpr float kMaxSlopeClimbAngle = 0.87f;
inline constexpr float kMinSlopeSlideAngle = 0.7f;
inline constexpr float kSnapToGround = 0.2f;
inline constexpr float kNormalNudgeFactor = 0.0001f;

/// The smallest positive normal f32, 2^-126.
inline constexpr float kSmallestNormal = 1.17549435e-38f;

/// The movement state of one character (also known to callers as CharacterMotor).
struct CharacterState {
    /// The feet, metres.
    std::array<double, 3> position{};
    std::array<float, 3> velocity{};
    /// 0..1.
    float endurance = 1.0f;
    std::uint8_t grounded = 0;
    /// The previous step's jump input.
    std::uint8_t jump_held = 0;
    std::uint8_t exhausted = 0;
    std::uint8_t climbing = 0;
    /// Owned by the callers' movement code.
    std::array<std::uint8_t, 4> movement{};

    /// Adds a translation, each component widened to f64 first.
    void advance(const std::array<float, 3>& translation);
    /// Drains or refills the meter for dt seconds; false exactly on the step that ends an
    /// exhaustion (the meter back at 0.3), true otherwise.
    bool update_endurance(float dt, bool sprinting, bool swimming, bool moving);
    /// Position, velocity and endurance are all finite.
    bool is_finite() const;
};

/// second - first as f32; none when a difference is not finite or overflows f32.
std::optional<std::array<float, 3>> displacement_between(const std::array<double, 3>& first,
                                                         const std::array<double, 3>& second);
/// position + offset in f64.
std::array<double, 3> offset_position(const std::array<double, 3>& position, const std::array<float, 3>& offset);

} // namespace quarn_physics
