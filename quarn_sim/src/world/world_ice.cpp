// The world's side of the ice: its own replace requests, installing an ice state, and the last
// phase of the tick that runs the ice over the players, the water and the queue's outcomes.

#include <quarn_sim/system_intents.hpp>
#include <quarn_sim/world/world.hpp>

#include <cmath>
#include <utility>
#include <vector>

#include <quarn_sim/prof.hpp>
#include <quarn_sim/world/pipeline_world.hpp>

namespace quarn_sim {

namespace {

// Inclusive limit for both radii: 127 is accepted, 128 is refused.
constexpr std::int64_t kMaxIceRadius = 127;

// NaN and both infinities fail the first test; zero passes.
bool finite_non_negative(double v) { return std::isfinite(v) && v >= 0.0; }

// Air is refused by its id, whether or not the table has an entry for it.
bool ice_material_known(quarn_voxel::MaterialId id, const quarn_voxel::MaterialTable& materials) {
    return id != quarn_voxel::kAir && materials.get(id) != nullptr;
}

// Packs byte 0 into the lowest bits and byte 3 into the highest: {1, 2, 0, 0} gives 1 + 2 * 256 =
// 513. Each byte is widened to unsigned first, since it would otherwise promote to a signed int,
// which cannot hold a value such as 0x80 shifted by 24.
std::uint32_t buttons_word(const std::array<std::uint8_t, 4>& buttons) {
    return static_cast<std::uint32_t>(buttons[0]) | (static_cast<std::uint32_t>(buttons[1]) << 8) |
           (static_cast<std::uint32_t>(buttons[2]) << 16) | (static_cast<std::uint32_t>(buttons[3]) << 24);
}

} // namespace

std::string_view message(IceSettingsError error) {
    switch (error) {
    case IceSettingsError::Radius: return "ice radii must lie in 0..127";
    case IceSettingsError::Rate: return "ice rates must be finite and non-negative";
    case IceSettingsError::Distance: return "ice depths and clearance must be finite and non-negative";
    case IceSettingsError::Delay: return "freeze delay must be finite";
    case IceSettingsError::Material: return "ice materials must be non-air materials of the table";
    }
    return "ice settings are invalid";
}

// Returns the first failure in the order radius, rate, distance, delay, material, so settings with
// several faults report only the earliest.
std::optional<IceSettingsError> check_ice_settings(const IceSettings& s, const quarn_voxel::MaterialTable& materials) {
    if (s.crack_radius < 0 || s.crack_radius > kMaxIceRadius || s.break_radius < 0 || s.break_radius > kMaxIceRadius)
        return IceSettingsError::Radius;
    for (const double rate : {s.crack_rate_thin, s.crack_rate_thick, s.break_rate, s.running_factor})
        if (!finite_non_negative(rate))
            return IceSettingsError::Rate;
    for (const double metres : {s.max_freeze_depth, s.thick_ice_depth, s.player_clearance})
        if (!finite_non_negative(metres))
            return IceSettingsError::Distance;
    // Unlike the rates and distances, the delay may be negative.
    if (!std::isfinite(s.freeze_delay))
        return IceSettingsError::Delay;
    if (!ice_material_known(s.ice_material, materials) || !ice_material_known(s.cracked_material, materials))
        return IceSettingsError::Material;
    return std::nullopt;
}

SystemSubmission World::submit_system_intent(const ReplaceIntent& intent) {
    // Drawn before the brush is checked, so a refused submission carries an id as well.
    const quarn_core::RequestId id = next_system_request();
    // Refused like any request the queue cannot take, never an invariant failure: the phases
    // build intents from the world's state, which the world does not vouch for.
    const std::optional<Brush> anchor = intent.fitting_bounding_brush();
    if (!anchor)
        return SystemSubmission{false, id};
    IntentPayload payload;
    payload.kind = kIntentReplace;
    payload.body = intent;
    IntentRequest request{.impulse = std::nullopt,
                          .payload = std::move(payload),
                          .request_word_a = kFreezingRequestWord,
                          .id = id,
                          .target_body = 0,
                          .anchor = *anchor};
    // A rejection text already recorded for the id is dropped: the request was taken once.
    return SystemSubmission{submit_own_intent(std::move(request)).has_value(), id};
}

// The ice state is touched only once the settings have passed, so a refusal leaves the present one
// as it was. Success starts a fresh state and drops the old one.
std::expected<void, IceSettingsError> World::install_ice(const IceSettings& settings) {
    if (const auto refused = check_ice_settings(settings, m_materials))
        return std::unexpected(*refused);
    m_ice.emplace();
    m_ice->settings = settings;
    return {};
}

void World::ice_phase() {
    if (!m_ice)
        return;
    // The phase works on a state moved out of the world, because the callbacks below reach back
    // into this world while the state is being changed. Until it is put back at the end, m_ice
    // reads as not installed, and an early return in between would lose the ice.
    IceState state = std::move(*m_ice);
    m_ice.reset();
    {
        prof::Span span(prof::names::kTickIce);
        std::vector<IcePlayer> players;
        players.reserve(m_players.size());
        for (const auto& [key, player] : m_players)
            players.push_back(IcePlayer{.id = player.id,
                                        .feet = player.motor.position,
                                        .standing = player.motor.grounded != 0,
                                        .move_x = player.input.movement[0],
                                        .move_z = player.input.movement[2],
                                        .flags = buttons_word(player.input.buttons),
                                        .second_flags = player.motor.exhausted});
        IcePhaseInputs in;
        in.tick = m_tick;
        in.seed = m_seed;
        // The season of this tick's weather update.
        in.clock = m_weather.clock_ms;
        in.season_length = m_weather.season_length_ms;
        in.season_offset = m_weather.season_offset;
        in.players = players;
        // The terrain and water are lent by pointer, so the inputs must not outlive this call.
        in.terrain = &m_terrain.volume;
        // Without water, these three inputs keep their defaults.
        if (m_water) {
            in.frame = m_water->latest_frame();
            in.water_setup = {m_water->column_width(), m_water->range_top()};
            in.water = &*m_water;
        }
        // A request without a recorded outcome counts as decided, just like one with a final
        // outcome. Only an outcome that is present and not yet final keeps the answer false.
        in.decided = [this](std::uint64_t id) {
            const auto outcome = m_pipeline.queue().outcome(quarn_core::RequestId{id});
            return !outcome || outcome->is_final();
        };
        // The id is handed on only when the request was taken; it is the same value that the
        // decided callback looks up in the queue.
        in.submit = [this](const ReplaceIntent& intent) -> std::optional<std::uint64_t> {
            const SystemSubmission submission = submit_system_intent(intent);
            if (!submission.submitted)
                return std::nullopt;
            return submission.id.value;
        };
        run_ice_phase(state, in);
    }
    m_ice.emplace(std::move(state));
}

} // namespace quarn_sim
