#pragma once
// The content's record of sound files: every recording the client's audio plays, with its gains,
// ranges and rules, built once at start-up by the example content and handed to the window
// application. All paths are full paths under the audio folder.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <quarn_voxel/cell.hpp>

namespace quarn_client::audio {

/// One row of the footstep table.
struct FootstepSurface {
    std::string name;
    std::optional<std::filesystem::path> walk;
    std::optional<std::filesystem::path> run;
    std::optional<std::filesystem::path> brush; ///< walking through tall grass, played with the steps
    float brush_gain = 0.0f;
    float gain = 1.0f;
    float pitch = 1.0f; ///< base playback speed of the steps
};

struct FootstepSounds {
    std::optional<std::size_t> snow_surface;  ///< used when the snow at the foot is deep enough
    std::optional<std::size_t> water_surface; ///< used when wading
    std::vector<FootstepSurface> surfaces;    ///< entry 0 is the fallback surface
    std::unordered_map<quarn_voxel::MaterialId, std::size_t> surface_by_material;
    float snow_depth_threshold = 0.01f; ///< metres
    float walk_stride_m = 1.05f;
    float run_stride_m = 1.55f;
    float min_speed = 0.3f; ///< m/s above which steps are counted
    float run_speed = 4.9f; ///< m/s above which the run stride and files apply
};

/// A bed plays while the weather kind is `kind` and the intensity level / 65535 lies in
/// [min_level, max_level).
struct WeatherBed {
    std::filesystem::path path;
    float min_level = 0.0f;
    float max_level = 0.0f;
    float gain = 1.0f;
    std::uint8_t kind = 0; ///< weather kind byte
};

struct CreatureSoundRule {
    std::string species;
    std::uint8_t state = 0; ///< the replicated creature's state byte
    std::vector<std::filesystem::path> sounds;
    std::vector<std::filesystem::path> group_sounds; ///< used instead while others of the kind are near
    std::optional<std::pair<float, float>> repeat;   ///< seconds (min, max); none: only on entering
    float range_m = 0.0f;
    float gain = 1.0f;
    float chance = 1.0f;
};

struct BreathingSound {
    std::optional<std::filesystem::path> loop_path;
    std::optional<std::filesystem::path> accent;
    float gain = 1.0f;
    bool looped = true;
    std::uint8_t state = 0; ///< 0 calm, 1 exerted, 2 exhausted
};

/// One cue: its recordings, gain (clamped to 0..1 when played), playback speed and range.
struct SoundCue {
    std::vector<std::filesystem::path> variants; ///< one is picked at random each time
    float gain = 1.0f;
    float speed = 1.0f;
    float range_m = 0.0f; ///< 0 or less: not positioned, always centred
};

/// The sound of a tool's hit on one of the materials.
struct ToolCue {
    std::vector<quarn_voxel::MaterialId> materials; ///< empty: every material
    SoundCue cue;
    std::uint16_t tool = 0;
};

/// The sound of picking up an item whose prompt holds one of the keys (lower case).
struct PickupCue {
    std::vector<std::string> keys; ///< empty for the general entry
    SoundCue cue;
};

/// The cue sounds: the one table the content fills and the frame's cues play from.
struct SoundCueTable {
    SoundCue fire_crackle;
    SoundCue fire_ignite;
    SoundCue fire_flare;
    SoundCue fire_out;
    std::vector<quarn_voxel::MaterialId> ice_materials;
    SoundCue ice_creak;
    SoundCue ice_crack;
    SoundCue ice_break_through;
    SoundCue ice_splash;
    SoundCue cold_gasp;
    SoundCue underwater;
    std::vector<ToolCue> tool_cues;
    SoundCue tree_fall;
    std::vector<PickupCue> pickups;
    SoundCue note_unfold;
    SoundCue door_open;
    SoundCue door_latch;
    SoundCue door_close;
    /// The stroke while swimming up, then the one while sinking.
    SoundCue swim_rise;
    SoundCue swim_sink;
    SoundCue teeth_chatter;
    SoundCue hurt;
    SoundCue death_fall;
    SoundCue heartbeat_slow;
    SoundCue heartbeat_fast;
    SoundCue ui_click;
    /// The material a cell of ice becomes when it cracks.
    std::optional<quarn_voxel::MaterialId> cracked_ice;
};

/// Per terrain class tables are indexed by the class; an index beyond a table counts as no bed,
/// the default range, neither water nor birds.
struct AudioCatalogue {
    /// The audio folder every path is under; empty when the paths are under no one folder.
    std::filesystem::path root;
    FootstepSounds footsteps;
    std::vector<std::optional<std::filesystem::path>> ambience_beds;
    std::vector<std::string> class_names;
    std::vector<float> bed_ranges_m;
    std::vector<bool> water_beds; ///< beds of open water
    std::vector<bool> bird_beds;  ///< beds that carry birdsong
    std::vector<std::string> bird_species;
    std::vector<std::filesystem::path> bird_songs;
    std::vector<WeatherBed> weather_beds;
    std::filesystem::path thunder; ///< empty: no thunder recording
    std::vector<CreatureSoundRule> creature_sounds;
    std::vector<BreathingSound> breathing;
    SoundCueTable cues;
};

} // namespace quarn_client::audio
