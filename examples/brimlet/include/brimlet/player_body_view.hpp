#pragma once
// The example's player view: every player body drawn as the embedded "Player" figure, its gait
// chosen from the body's velocity, with a small per-player memory of clip phase and body yaw.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <brimlet/animal_visual.hpp>
#include <quarn_client/content_views.hpp>

namespace brimlet::player_view {

using quarn_client::MaterialColour;
using Instant = std::chrono::steady_clock::time_point;

inline constexpr float kWalkAboveMps = 0.3f;
inline constexpr float kRunAboveMps = 4.9f;
inline constexpr float kMetresPerWalkLoop = 2.1f;
inline constexpr float kMetresPerRunLoop = 3.1f;
inline constexpr float kFullRateSwimMps = 3.2f;
inline constexpr double kClipTicksPerSecond = 60.0;
inline constexpr double kLargestStepS = 0.25;
inline constexpr float kYawSmoothingPerS = 12.0f;
inline constexpr float kOriginAboveFeetM = 0.8125f;
inline constexpr float kSwimmingOriginAboveFeetM = 0.9f;
inline constexpr float kStateLifetimeS = 5.0f;

/// What the view remembers of one player between frames.
struct BodyAnimState {
    Instant last{};    ///< the last update
    double phase = 0;  ///< position in the current clip, 0 <= phase < 1
    float yaw = 0;     ///< the body's turn about +y, radians
};

class PlayerBodyView final : public quarn_client::PlayerView {
public:
    /// The embedded "Player" figure. Errors: the reader's error when the asset does not parse,
    /// Invalid "unmapped player material" or one of AnimalVisual::from_asset's checks.
    static std::expected<std::shared_ptr<PlayerBodyView>, animal_visual::AnimalVisualError> create();
    /// The same from another asset's bytes.
    static std::expected<std::shared_ptr<PlayerBodyView>, animal_visual::AnimalVisualError>
    from_bytes(std::span<const std::uint8_t> bytes);

    const animal_visual::AnimalVisual& visual() const { return m_visual; }
    /// The remembered state of a player, if any.
    std::optional<BodyAnimState> state_of(std::uint64_t player_id) const;

    std::string debug() const override;
    std::vector<MaterialColour> material_colours() const override { return m_tints; }
    /// The bodies' cubes, in list order. A body whose clip cannot be sampled or posed is left out
    /// of the frame; its state still advances.
    std::vector<quarn_render::CubeInstance> sample_body(std::span<const quarn_client::PlayerBodySample> bodies,
                                                        std::uint32_t tint_base, Instant now) override;

private:
    explicit PlayerBodyView(animal_visual::AnimalVisual visual) : m_visual(std::move(visual)) {}

    animal_visual::AnimalVisual m_visual;
    std::vector<MaterialColour> m_tints;
    /// Per material slot and tint slot of the asset, the tint list's entry, or -1.
    std::vector<std::int32_t> m_tint_of;
    std::size_t m_tint_slots = 0;
    mutable std::mutex m_mutex;
    std::unordered_map<std::uint64_t, BodyAnimState> m_states; ///< guarded by m_mutex
};

} // namespace brimlet::player_view
