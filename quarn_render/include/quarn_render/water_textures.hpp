#pragma once
// The water field on the GPU: the live texture every scene shader reads, a field being replaced in
// the background a bounded number of rows per frame, the spare texture kept for the next staging,
// and the renderer clock. All of it sits behind one lock so that a frame sees a consistent field,
// texture and clock.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include <quarn_gpu/device.hpp>
#include <quarn_render/water_field.hpp>

namespace quarn_render {

/// A water field texture ("quarn-water-field" or "quarn-water-field-staged", Rgba32Float, one
/// 16-byte texel per cell) with its default view.
struct WaterTexture {
    std::shared_ptr<quarn_gpu::Texture> texture;
    std::shared_ptr<quarn_gpu::TextureView> view;
    std::uint32_t side = 0;
};

/// A field being uploaded in the background.
struct StagedWaterField {
    WaterField field;
    WaterTexture texture;
    std::uint32_t rows_done = 0;
};

/// What the water-state lock guards.
struct WaterState {
    std::optional<WaterField> current;  ///< the field the live texture was made from
    std::optional<WaterTexture> live;
    std::optional<StagedWaterField> staged;
    std::optional<WaterTexture> spare;  ///< the previous live texture
    float clock_s = 0;
};

class WaterTextures {
public:
    /// Takes the water-state lock; `state` may be read and written while it is held.
    std::unique_lock<std::mutex> lock() const { return std::unique_lock(m_mutex); }
    /// The state; the caller holds the lock from lock().
    WaterState& state(const std::unique_lock<std::mutex>& held);
    const WaterState& state(const std::unique_lock<std::mutex>& held) const;

    /// The renderer clock (s), read into the scene globals.
    void set_clock(float seconds);
    float clock() const;

private:
    mutable std::mutex m_mutex;
    WaterState m_state;
};

} // namespace quarn_render
