/*
 * Packs a quaternion into four signed 16-bit integers and back, and admits only finite
 * translations into a pose.
 */
#include <quarn_core/motion_pose.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace quarn_core {

std::optional<PackedRotation> pack_rotation_i16x4(float x, float y, float z, float w) {
    const float length = std::sqrt(x * x + y * y + z * z + w * w);
    // Squares that overflow also make the length non-finite, so huge finite components are refused
    // along with NaN, infinity and near-zero quaternions.
    if (!std::isfinite(length) || length <= std::numeric_limits<float>::epsilon())
        return std::nullopt;
    PackedRotation packed{};
    const float components[4] = {x, y, z, w};
    for (int i = 0; i < 4; ++i) {
        // Dividing by the length first keeps components within about 1; for example 0.5 becomes
        // 16383.5, which rounds away from zero to 16384.
        const float scaled = std::round(components[i] / length * 32767.0f);
        packed[i] = static_cast<std::int16_t>(std::clamp(scaled, -32767.0f, 32767.0f));
    }
    return packed;
}

std::array<float, 4> unpack_rotation_i16x4(PackedRotation packed) {
    std::array<float, 4> out{};
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<float>(packed[i]) / 32767.0f;
    return out;
}

std::optional<MotionPose> MotionPose::create(std::array<double, 3> translation, PackedRotation rotation) {
    for (double axis : translation)
        if (!std::isfinite(axis))
            return std::nullopt;
    return MotionPose{translation, rotation};
}

} // namespace quarn_core
