#pragma once
// Packed rotations and the pose of a motion snapshot.

#include <array>
#include <cstdint>
#include <optional>

namespace quarn_core {

/// A unit quaternion x, y, z, w, each component times 32767.
using PackedRotation = std::array<std::int16_t, 4>;

/// Normalises and packs x, y, z, w (nearest, halves away from zero, within -32767..32767);
/// none for a zero-length or non-finite quaternion.
std::optional<PackedRotation> pack_rotation_i16x4(float x, float y, float z, float w);

/// Each component divided by 32767.
std::array<float, 4> unpack_rotation_i16x4(PackedRotation packed);

struct MotionPose {
    std::array<double, 3> translation{};
    PackedRotation rotation{};

    /// None when a translation component is not finite; the rotation is taken as it is.
    static std::optional<MotionPose> create(std::array<double, 3> translation, PackedRotation rotation);

    friend bool operator==(const MotionPose&, const MotionPose&) = default;
};

} // namespace quarn_core
