#include <quarn_render/water_textures.hpp>

#include <quarn_core/expect.hpp>

namespace quarn_render {

WaterState& WaterTextures::state(const std::unique_lock<std::mutex>& held) {
    QUARN_EXPECT(held.owns_lock() && held.mutex() == &m_mutex, "water state read under its own lock");
    return m_state;
}

const WaterState& WaterTextures::state(const std::unique_lock<std::mutex>& held) const {
    QUARN_EXPECT(held.owns_lock() && held.mutex() == &m_mutex, "water state read under its own lock");
    return m_state;
}

void WaterTextures::set_clock(float seconds) {
    std::lock_guard guard(m_mutex);
    m_state.clock_s = seconds;
}

float WaterTextures::clock() const {
    std::lock_guard guard(m_mutex);
    return m_state.clock_s;
}

} // namespace quarn_render
