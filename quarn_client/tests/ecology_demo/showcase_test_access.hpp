#pragma once
// What the showcase's tests and benchmarks poke past its own paths: the ecology's state, inputs and
// status, the clock's speed and carry, whether the cubes still wait for the renderer, and the world.

#include <quarn_client/ecology_demo/showcase_app.hpp>

namespace quarn_client::ecology_demo {

struct EcologyShowcaseAppTestAccess {
    static quarn_ecology::core::EcologyState& state(EcologyShowcaseApp& app) { return app.m_ecology.m_state; }
    static quarn_ecology::core::EcologyInputs& inputs(EcologyShowcaseApp& app) { return app.m_ecology.m_inputs; }
    static std::string& status(EcologyShowcaseApp& app) { return app.m_ecology.m_status; }
    static std::uint8_t& speed(EcologyShowcaseApp& app) { return app.m_clock.m_speed; }
    static double& ecology_carry_ms(EcologyShowcaseApp& app) { return app.m_clock.m_ecology_carry_ms; }
    static bool& cubes_dirty(EcologyShowcaseApp& app) { return app.m_cubes.m_dirty; }
    static ShowcaseWorld& world(EcologyShowcaseApp& app) { return *app.m_world; }
};

} // namespace quarn_client::ecology_demo
