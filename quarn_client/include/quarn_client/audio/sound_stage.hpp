#pragma once
// The frame's sound stage: it owns the audio workers and the sound state between frames, takes
// the prompt and tool-hit sounds the actions leave for it, and runs its four parts of the frame
// (weather beds, ambience, footsteps with calls and cues, breathing) on what the frame hands it.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <quarn_client/audio/audio_catalogue.hpp>
#include <quarn_client/interactive_shared.hpp>
#include <quarn_client/window/camera.hpp>
#include <quarn_client/audio/cues.hpp>
#include <quarn_client/window/hud/admin_menu.hpp>
#include <quarn_client/window/render/renderer.hpp>
#include <quarn_client/audio/frame_sound.hpp>
#include <quarn_protocol/player_health.hpp>
#include <quarn_protocol/weather_snapshot.hpp>

namespace quarn_replica {
class Replica;
}

namespace quarn_client::audio {

/// The fly camera while flying, else the predicted feet.
std::optional<std::array<double, 3>> sound_listener(const window::CameraState& camera, const InteractiveShared& shared);

/// What a tool's hit leaves for the cue sounds.
struct ToolHit {
    std::uint16_t tool = 0;
    std::array<float, 3> eye{};
    std::array<float, 3> direction{};
    InteractiveClock::time_point at{};
};

/// What the footsteps, calls and cues read of the frame.
struct SoundScene {
    const window::CameraState& camera;
    const window::hud::admin_menu::MenuSettings& settings;
    /// The other players of the last scene feed.
    std::span<const PlayerBodySample> remote_players;
    /// The frame's dt, seconds.
    float dt = 0;
    /// The health the last scene feed read, heard while the replica is busy.
    const std::optional<quarn_protocol::PlayerHealth>& last_health;
    bool message_shown = false;
};

class SoundStage {
public:
    explicit SoundStage(std::shared_ptr<InteractiveShared> shared) : m_shared(std::move(shared)) {}

    /// Starts the workers of `catalogue` (which must outlive the stage) on `output`; the logs
    /// follow `QUARN_FOOTSTEP_LOG` and `QUARN_BREATHING_LOG`. Without a start the stage is silent.
    void start(const AudioCatalogue& catalogue, const AudioOutputFactory& output,
               bool footstep_log, bool breathing_log, InteractiveClock::time_point now);
    /// The bird-song timer from the wall clock, and the calls' and cues' random state for this process.
    void start_timers(InteractiveClock::time_point now);

    /// Frame parts 3, 4, 6 and 7: weather beds and thunder; the climate field and the biome mix;
    /// footsteps, creature calls and cues; the breathing state and the breath meter.
    /// `rendered` is the renderer's outputs (none without a renderer).
    void weather_beds(InteractiveClock::time_point at, const window::FrameOutputs* rendered,
                      const window::hud::admin_menu::MenuSettings& settings,
                      const std::optional<quarn_protocol::WeatherSnapshot>& weather);
    void ambience(InteractiveClock::time_point at, const window::hud::admin_menu::MenuSettings& settings,
                  const std::optional<quarn_protocol::WeatherSnapshot>& weather,
                  std::optional<std::array<double, 3>> listener, std::optional<double> nearest_bird_m);
    void footsteps_calls_and_cues(InteractiveClock::time_point at, const SoundScene& scene);
    void breathing(InteractiveClock::time_point at, bool flying);

    /// A world reset: no thunder waits and the last strike is forgotten.
    void world_reset() { m_state.world_reset(); }
    void play_ui_click();
    /// The prompt whose sounds the next cue pass plays (a newer one replaces it).
    void queue_prompt(std::string prompt) { m_pending_prompt = std::move(prompt); }
    const std::optional<std::string>& pending_prompt() const { return m_pending_prompt; }
    /// The tool hit whose sound the next cue pass picks.
    void queue_tool_hit(const ToolHit& hit) { m_pending_tool_hit = hit; }
    const std::optional<ToolHit>& pending_tool_hit() const { return m_pending_tool_hit; }

    /// The endurance meter of the latest predicted state, handed to the HUD every frame.
    const std::optional<window::hud::HudMeter>& meter() const { return m_state.meter; }
    /// The ambience beds of the catalogue (0 while silent).
    std::size_t ambience_bed_count() const { return m_catalogue ? m_catalogue->ambience_beds.size() : 0; }
    /// The workers; replaced by recording handles in tests.
    AudioWorkers& workers() { return m_state.workers; }
    SoundCueTable& cues() { return m_state.cues; }
    const FrameSound& state() const { return m_state; }

private:
    // The steps of `footsteps_calls_and_cues`, in its order; the replica is the try-locked one
    // (null while busy).
    struct CuePass;
    void water_at_feet(CuePass& pass);
    void footsteps(const CuePass& pass, quarn_replica::Replica* replica);
    void creature_calls(const CuePass& pass, quarn_replica::Replica* replica);
    /// The queued prompt's sounds and the queued tool hit's.
    void action_cues(const CuePass& pass, quarn_replica::Replica* replica);
    /// Fires, ice events, a felled tree and ice creaking underfoot.
    void world_cues(const CuePass& pass, quarn_replica::Replica& replica);
    /// Swimming, the splash and gasp, the note, hurt and death.
    BodyCues body_cues_and_notes(const CuePass& pass, const std::optional<quarn_protocol::PlayerHealth>& health);
    void cue_loops(const CuePass& pass, const BodyCues& body);

    std::shared_ptr<InteractiveShared> m_shared;
    const AudioCatalogue* m_catalogue = nullptr;
    FrameSound m_state;
    std::optional<std::string> m_pending_prompt;
    std::optional<ToolHit> m_pending_tool_hit;
};

} // namespace quarn_client::audio
