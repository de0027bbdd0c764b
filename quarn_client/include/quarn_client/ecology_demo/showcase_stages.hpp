#pragma once
// The showcase frame's small stages, each owning its state: the two clocks, the free-flying camera
// with the keys that fly it, and the drawable cubes with their drawing order.

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include <quarn_client/window/bridge/instances.hpp>
#include <quarn_client/window/keybinds.hpp>
#include <quarn_render/camera.hpp>
#include <quarn_render/cube_instance.hpp>

namespace quarn_client::ecology_demo {

using Clock = std::chrono::steady_clock;

/// The longest real time one frame accounts for.
inline constexpr std::chrono::nanoseconds kMaxFrameStep{100'000'000};
/// One world tick of real time.
inline constexpr std::chrono::nanoseconds kWorldTick{16'666'668};
inline constexpr float kFlySpeed = 8.0f;
/// Radians per unit of raw mouse motion, both axes.
inline constexpr float kMouseLook = -0.0025f;
inline constexpr std::chrono::milliseconds kTitleInterval{250};

/// 1, 4 or 16 for the speed index (above 2 counts as 2).
std::uint32_t speed_multiplier(std::uint8_t speed);

/// The frame's two clocks: the world's ticks follow real time, the ecology follows it times the
/// speed and can be paused.
class ShowcaseClock {
public:
    /// What one frame advances.
    struct Step {
        /// Real time since the previous frame, at most kMaxFrameStep.
        std::chrono::nanoseconds dt{0};
        /// Whole ecology milliseconds (0 while paused); the fraction is carried.
        std::uint64_t ecology_ms = 0;
    };

    /// Both the frame and the title start at `now`.
    void start(Clock::time_point now) { m_last_frame = m_last_title = now; }
    /// The next frame is measured from `now` (the window has just opened).
    void restart_frame(Clock::time_point now) { m_last_frame = now; }
    /// The frame at `now`; its real time joins the world's tick debt, paused or not.
    Step step(Clock::time_point now);
    /// Takes one world tick from the debt when a whole one is owed.
    bool take_tick();
    /// More than the title interval since the last title: true, and the interval restarts.
    bool title_due(Clock::time_point now);

    void faster() { m_speed = static_cast<std::uint8_t>(m_speed < 2 ? m_speed + 1 : 2); }
    void slower() { m_speed = static_cast<std::uint8_t>(m_speed > 0 ? m_speed - 1 : 0); }
    void toggle_pause() { m_paused = !m_paused; }
    void pause() { m_paused = true; }

    bool paused() const { return m_paused; }
    /// The speed index, 0 to 2.
    std::uint8_t speed() const { return m_speed; }
    /// Real time not yet simulated by world ticks.
    std::chrono::nanoseconds tick_debt() const { return m_tick_debt; }
    double ecology_carry_ms() const { return m_ecology_carry_ms; }

private:
    friend struct EcologyShowcaseAppTestAccess;

    Clock::time_point m_last_frame{};
    Clock::time_point m_last_title{};
    std::chrono::nanoseconds m_tick_debt{0};
    double m_ecology_carry_ms = 0;
    std::uint8_t m_speed = 0;
    bool m_paused = false;
};

/// The free camera and the keys held to fly it.
class FlyCamera {
public:
    FlyCamera() = default;
    explicit FlyCamera(quarn_render::SceneCamera camera) : m_camera(camera) {}

    const quarn_render::SceneCamera& camera() const { return m_camera; }
    const std::set<window::KeyCode>& held_keys() const { return m_held; }
    /// The mouse is captured: raw motion turns the camera.
    bool captured() const { return m_captured; }

    void press(window::KeyCode key) { m_held.insert(key); }
    void release(window::KeyCode key) { m_held.erase(key); }
    void release_all() { m_held.clear(); }
    void set_captured(bool captured) { m_captured = captured; }
    void set_aspect(float aspect) { m_camera.aspect = aspect; }
    /// Raw mouse motion, while captured.
    void look(double dx, double dy);
    /// Flies at kFlySpeed along the normalised sum of the held keys for `dt`.
    void fly(std::chrono::nanoseconds dt);

private:
    quarn_render::SceneCamera m_camera;
    std::set<window::KeyCode> m_held;
    bool m_captured = false;
};

/// The drawable cubes and what of them the renderer still needs.
class ShowcaseCubes {
public:
    /// The cubes in their list order.
    const std::vector<quarn_render::CubeInstance>& list() const { return m_cubes; }
    /// The list changed since it was last handed to the renderer.
    bool dirty() const { return m_dirty; }
    /// Kept between rebuilds so unchanged bricks are not meshed again; the same output as a fresh one.
    window::CubeScratch& terrain_scratch() { return m_terrain_scratch; }

    void replace(std::vector<quarn_render::CubeInstance> cubes) {
        m_cubes = std::move(cubes);
        m_dirty = true;
    }
    /// The cubes for the renderer, nearest `eye` first, when they changed or the eye has moved far
    /// enough to reorder them; none otherwise.
    std::optional<std::span<const quarn_render::CubeInstance>> to_upload(const quarn_render::Vec3& eye);
    /// The renderer has taken the list (its frame was not skipped).
    void uploaded() { m_dirty = false; }

private:
    friend struct EcologyShowcaseAppTestAccess;

    std::vector<quarn_render::CubeInstance> m_cubes;
    bool m_dirty = true;
    window::CubeScratch m_terrain_scratch = window::new_cube_scratch();
    // The list in drawing order: a software device shades every fragment that passes the depth test,
    // and a grown canopy stacks many cubes on a pixel, so the nearest are drawn first.
    std::vector<quarn_render::CubeInstance> m_drawn;
    std::vector<std::pair<float, std::uint32_t>> m_order;
    std::optional<quarn_render::Vec3> m_drawn_eye;
};

} // namespace quarn_client::ecology_demo
