// The showcase frame's clocks, flying camera and cube drawing order.

#include <quarn_client/ecology_demo/showcase_stages.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace quarn_client::ecology_demo {

namespace {

using window::KeyCode;

// The ecology milliseconds of one frame, whole ones first: (whole, carried fraction).
std::pair<std::uint64_t, double> ecology_ms(double carry, std::chrono::nanoseconds dt, std::uint32_t multiplier) {
    const double x = carry + static_cast<double>(dt.count()) / 1e6 * multiplier;
    if (!(x >= 0))
        return {0, x};
    if (x >= 18446744073709551616.0)
        return {std::numeric_limits<std::uint64_t>::max(), x - 18446744073709551615.0};
    const double whole = std::floor(x);
    return {static_cast<std::uint64_t>(whole), x - whole};
}

// How far the eye moves before the cubes are put in a new drawing order.
constexpr float kReorderDistance = 1.0f;

} // namespace

std::uint32_t speed_multiplier(std::uint8_t speed) {
    switch (speed) {
    case 0:
        return 1;
    case 1:
        return 4;
    default:
        return 16;
    }
}

ShowcaseClock::Step ShowcaseClock::step(Clock::time_point now) {
    auto dt = std::chrono::duration_cast<std::chrono::nanoseconds>(now - m_last_frame);
    dt = std::clamp(dt, std::chrono::nanoseconds{0}, kMaxFrameStep);
    m_last_frame = now;
    Step step{dt, 0};
    if (!m_paused) {
        const auto [n, carry] = ecology_ms(m_ecology_carry_ms, dt, speed_multiplier(m_speed));
        m_ecology_carry_ms = carry;
        step.ecology_ms = n;
    }
    // The world follows real time whatever the ecology's speed, paused or not.
    m_tick_debt += dt;
    return step;
}

bool ShowcaseClock::take_tick() {
    if (m_tick_debt < kWorldTick)
        return false;
    m_tick_debt -= kWorldTick;
    return true;
}

bool ShowcaseClock::title_due(Clock::time_point now) {
    if (now - m_last_title <= kTitleInterval)
        return false;
    m_last_title = now;
    return true;
}

void FlyCamera::look(double dx, double dy) {
    m_camera.rotate(static_cast<float>(dx) * kMouseLook, static_cast<float>(dy) * kMouseLook);
}

void FlyCamera::fly(std::chrono::nanoseconds dt) {
    std::array<float, 3> fly{0, 0, 0};
    const auto held = [&](KeyCode k) { return m_held.contains(k) ? 1.0f : 0.0f; };
    fly[0] = held(KeyCode::KeyD) - held(KeyCode::KeyA);
    fly[1] = held(KeyCode::KeyE) - held(KeyCode::KeyQ);
    // The camera's +z is its view direction: W flies forward, S back.
    fly[2] = held(KeyCode::KeyW) - held(KeyCode::KeyS);
    const float length = std::sqrt(fly[0] * fly[0] + fly[1] * fly[1] + fly[2] * fly[2]);
    if (length > 0) {
        const float step = kFlySpeed * static_cast<float>(static_cast<double>(dt.count()) / 1e9) / length;
        m_camera.move_local({fly[0] * step, fly[1] * step, fly[2] * step});
    }
}

std::optional<std::span<const quarn_render::CubeInstance>> ShowcaseCubes::to_upload(const quarn_render::Vec3& eye) {
    const auto moved = [&](const quarn_render::Vec3& from) {
        const float dx = eye[0] - from[0], dy = eye[1] - from[1], dz = eye[2] - from[2];
        return dx * dx + dy * dy + dz * dz > kReorderDistance * kReorderDistance;
    };
    if (!m_dirty && m_drawn_eye && !moved(*m_drawn_eye))
        return std::nullopt;
    m_order.clear();
    m_order.reserve(m_cubes.size());
    for (std::size_t i = 0; i < m_cubes.size(); ++i) {
        const auto& o = m_cubes[i].offset;
        const float dx = o[0] - eye[0], dy = o[1] - eye[1], dz = o[2] - eye[2];
        m_order.emplace_back(dx * dx + dy * dy + dz * dz, static_cast<std::uint32_t>(i));
    }
    // Ties keep the list's order, so the same scene and eye always draw alike.
    std::sort(m_order.begin(), m_order.end());
    m_drawn.clear();
    m_drawn.reserve(m_cubes.size());
    for (const auto& [distance, i] : m_order)
        m_drawn.push_back(m_cubes[i]);
    m_drawn_eye = eye;
    return std::span<const quarn_render::CubeInstance>(m_drawn);
}

} // namespace quarn_client::ecology_demo
