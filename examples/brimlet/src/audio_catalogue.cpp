/*
 * Builds the catalogue of sound files and playback settings. audio_root picks the folder,
 * audio_catalogue fills each section from the constant tables, and sound_cue_table adds the
 * scenario cues. Footstep and breathing files are looked up on disk and left empty when absent,
 * while the other paths are put together without a check. Position matters in two tables: a row of
 * kBeds belongs to the terrain class of the same number, and a row of kSurfaces gives the surface
 * index stored for its materials.
 */
#include <brimlet/audio_catalogue.hpp>

#include <array>
#include <initializer_list>
#include <limits>
#include <string>
#include <system_error>

#include <brimlet/game.hpp>
#include <quarn_protocol/weather.hpp>
#include <quarn_worldgen/columns/terrain_class.hpp>

#ifndef BRIMLET_AUDIO_FALLBACK_DIR
#error "BRIMLET_AUDIO_FALLBACK_DIR names the build tree's audio folder"
#endif

namespace brimlet::audio_catalogue {
namespace {

namespace fs = std::filesystem;
using quarn_client::audio::BreathingSound;
using quarn_client::audio::CreatureSoundRule;
using quarn_client::audio::FootstepSurface;
using quarn_client::audio::PickupCue;
using quarn_client::audio::SoundCue;
using quarn_client::audio::ToolCue;
using quarn_client::audio::WeatherBed;
using quarn_voxel::MaterialId;

// The footstep lists are used exactly as written. Unlike the tool cues they are not widened by
// material_families, so a variant has to be listed by its own id to get a surface.
constexpr MaterialId kSnowMaterials[] = {217};
constexpr MaterialId kGravelMaterials[] = {215};
constexpr MaterialId kGrassMaterials[] = {10, 214};
constexpr MaterialId kMudMaterials[] = {2, 213, 216};
constexpr MaterialId kRockMaterials[] = {1, 210, 211, 13, 14};
constexpr MaterialId kSandMaterials[] = {212};
constexpr MaterialId kWoodMaterials[] = {3};

// These are row numbers in kSurfaces and must be changed along with it when a row is added before
// them or moved.
constexpr std::size_t kSnowSurface = 1;
constexpr std::size_t kWaterSurface = 8;

// A row without a stem takes its file names from its own name, while "generic" borrows the gravel
// recordings. "generic" and "water" list no materials, so the material map never leads to them;
// water is reached through water_surface instead.
const std::array<FootstepSurfaceSpec, 9> kSurfaces{{
    {"generic", {}, "gravel", 0.3f, 0.8f},
    {"snow", kSnowMaterials, std::nullopt, 1.0f, 1.0f},
    {"gravel", kGravelMaterials, std::nullopt, 1.0f, 1.0f},
    {"grass", kGrassMaterials, std::nullopt, 0.8f, 1.0f},
    {"mud", kMudMaterials, std::nullopt, 0.9f, 1.0f},
    {"rock", kRockMaterials, std::nullopt, 1.0f, 1.0f},
    {"sand", kSandMaterials, std::nullopt, 0.8f, 1.0f},
    {"wood", kWoodMaterials, std::nullopt, 1.0f, 1.0f},
    {"water", {}, "water", 0.9f, 1.0f},
}};

// Bed file names under "biomes" by terrain class; empty: no bed.
constexpr std::array<std::string_view, quarn_worldgen::columns::kTerrainClassCount> kBeds{
    "meadow-pipit.ogg",  "alpine-chiffchaff.ogg", "swamp-ambience.ogg",    "dry-grass-wind.ogg", "ocean-waves.ogg",
    "beach-waves.ogg",   "riparian-stream.ogg",   "temperate-forest.ogg",  "pine-wind.ogg",      "",
    "",                  "dry-grass-wind.ogg",    "pine-wind.ogg",
};

// A kind may have several rows. Snow and Blizzard each have a main bed and the arctic wind as a
// second one, which for Snow carries a min_level of 0.7.
struct WeatherSpec {
    quarn_protocol::WeatherKind kind;
    std::string_view file; ///< under the audio folder
    float min_level;
    float gain;
};
constexpr WeatherSpec kWeather[] = {
    {quarn_protocol::WeatherKind::Rain, "weather/light-rain.ogg", 0.0f, 1.0f},
    {quarn_protocol::WeatherKind::Storm, "weather/heavy-rain.ogg", 0.0f, 1.0f},
    {quarn_protocol::WeatherKind::Snow, "weather/light-snow-night.ogg", 0.0f, 1.0f},
    {quarn_protocol::WeatherKind::Snow, "weather/arctic-wind-bed.ogg", 0.7f, 0.6f},
    {quarn_protocol::WeatherKind::HighWind, "biomes/pine-wind.ogg", 0.0f, 1.0f},
    {quarn_protocol::WeatherKind::Blizzard, "weather/blizzard-howling-storm.ogg", 0.0f, 1.0f},
    {quarn_protocol::WeatherKind::Blizzard, "weather/arctic-wind-bed.ogg", 0.0f, 0.4f},
};

// The list members only refer to arrays that live as long as the table they are written in. A spec
// must not be copied out and kept after that table is gone, which is why the rules built from it
// own their strings and paths.
struct CreatureSpec {
    std::string_view species;
    std::uint8_t state;
    std::initializer_list<std::string_view> sounds;
    std::initializer_list<std::string_view> group_sounds;
    std::optional<std::pair<float, float>> repeat;
    float range_m;
    float gain;
    float chance;
};

// File names are relative to the player folder. A state without an accent leaves it unset.
struct BreathingSpec {
    std::uint8_t state;
    std::string_view loop;
    std::optional<std::string_view> accent;
    float gain;
};
constexpr BreathingSpec kBreathing[] = {
    {0, "breathing-calm.ogg", std::nullopt, 0.12f},
    {1, "breathing-exerted.ogg", std::nullopt, 0.45f},
    {2, "breathing-exhausted.ogg", "breathing-accent.ogg", 0.5f},
};

// Uses the error-code overload, so a missing file or an unreadable folder gives an empty result
// instead of an exception.
std::optional<fs::path> if_file(fs::path p) {
    std::error_code ec;
    if (fs::is_regular_file(p, ec))
        return p;
    return std::nullopt;
}

// Matches the exact file name, so a renamed bed drops to the 45 m default without any error.
// Terrain classes with no bed get that default too.
float bed_range_m(std::string_view bed) {
    if (bed == "ocean-waves.ogg")
        return 130.0f;
    if (bed == "beach-waves.ogg")
        return 110.0f;
    if (bed == "swamp-ambience.ogg")
        return 60.0f;
    if (bed == "riparian-stream.ogg")
        return 85.0f;
    return 45.0f;
}

// Stems carry neither folder nor extension: "fire-flare" becomes fire-flare.ogg in the given
// folder. Several stems make several variants of one cue, and a cue that names no range keeps 0.
SoundCue cue(const fs::path& scenario, std::initializer_list<std::string_view> stems, float gain, float speed = 1.0f,
             float range_m = 0.0f) {
    SoundCue c;
    c.variants.reserve(stems.size());
    for (const auto stem : stems)
        c.variants.push_back(scenario / (std::string(stem) + ".ogg"));
    c.gain = gain;
    c.speed = speed;
    c.range_m = range_m;
    return c;
}

} // namespace

fs::path fallback_audio_root() { return fs::path(BRIMLET_AUDIO_FALLBACK_DIR); }

// Looks for assets/audio beside the executable, so /opt/game/brimlet leads to
// /opt/game/assets/audio. Without a given path it asks Linux through /proc/self/exe. If that link
// cannot be read, or the folder is not there, the build tree's folder is returned, without a test
// that it exists.
fs::path audio_root(const std::optional<fs::path>& executable) {
    std::error_code ec;
    fs::path exe = executable ? *executable : fs::read_symlink("/proc/self/exe", ec);
    if (!ec && !exe.empty() && exe.has_parent_path()) {
        fs::path candidate = exe.parent_path() / "assets" / "audio";
        if (fs::is_directory(candidate, ec))
            return candidate;
    }
    return fallback_audio_root();
}

std::span<const FootstepSurfaceSpec> footstep_surface_specs() { return kSurfaces; }

// Most surfaces have a walk and a run file, as in grass-walk.ogg and grass-run.ogg. Water and snow
// have one recording each, returned as the walk file, and their run file is always empty. A file
// missing on disk is empty as well.
std::pair<std::optional<fs::path>, std::optional<fs::path>> footstep_files(const FootstepSurfaceSpec& spec,
                                                                           const fs::path& root) {
    const std::string stem(spec.stem.value_or(spec.name));
    const fs::path foley = root / "foley";
    if (stem == "water")
        return {if_file(foley / "water-wade.ogg"), std::nullopt};
    if (stem == "snow")
        return {if_file(foley / "snow-footsteps.ogg"), std::nullopt};
    return {if_file(foley / (stem + "-walk.ogg")), if_file(foley / (stem + "-run.ogg"))};
}

std::vector<MaterialId> material_family(MaterialId material) {
    const MaterialId one[] = {material};
    return material_families(one);
}

// Each material is followed by the variants whose base it is, in the order given. Repeats are not
// removed: a variant that is listed beside its own base appears twice. Variants of a variant are
// not followed from the base.
std::vector<MaterialId> material_families(std::span<const MaterialId> materials) {
    const auto variants = game::all_variants();
    std::vector<MaterialId> out;
    for (const auto m : materials) {
        out.push_back(m);
        for (const auto& v : variants)
            if (v.base == m)
                out.push_back(v.id);
    }
    return out;
}

SoundCueTable sound_cue_table(const fs::path& root) {
    const fs::path s = root / "scenario";
    SoundCueTable t;
    // The numbers after the stems are gain, speed and range in metres, so the crackle has gain
    // 0.55, normal speed and a range of 18 m.
    t.fire_crackle = cue(s, {"fire-crackle-loop"}, 0.55f, 1.0f, 18.0f);
    t.fire_ignite = cue(s, {"fire-ignite-match", "fire-ignite-strike"}, 0.8f, 1.0f, 30.0f);
    t.fire_flare = cue(s, {"fire-flare"}, 0.7f, 1.0f, 30.0f);
    t.fire_out = cue(s, {"fire-out-hiss", "fire-out-steam"}, 0.7f, 1.0f, 30.0f);
    t.ice_materials = {223, 224};
    t.ice_creak = cue(s, {"ice-creak-short", "ice-creak-lake", "ice-creak-foot"}, 0.35f);
    t.ice_crack = cue(s, {"ice-crack-sharp", "ice-crack-short"}, 0.9f, 1.0f, 60.0f);
    t.ice_break_through = cue(s, {"ice-break-through"}, 0.9f, 1.0f, 60.0f);
    t.ice_splash = cue(s, {"ice-splash", "ice-splash-heavy"}, 0.8f, 0.88f);
    t.cold_gasp = cue(s, {"cold-gasp"}, 0.7f);
    t.underwater = cue(s, {"underwater-loop"}, 0.6f);
    constexpr MaterialId kStones[] = {1, 211, 210, 215};
    // Snow, stones and wood are widened to their variants here, so a new variant of one of these
    // bases is picked up without a change to this list.
    t.tool_cues = {
        ToolCue{material_family(217), cue(s, {"shovel-snow-a", "shovel-snow-b"}, 0.7f), 6},
        ToolCue{material_families(kStones), cue(s, {"shovel-stones"}, 0.7f), 6},
        ToolCue{{}, cue(s, {"shovel-dirt"}, 0.7f), 6},
        ToolCue{material_family(3), cue(s, {"axe-chop-a", "axe-chop-b", "axe-chop-c", "log-split-a", "log-split-b"}, 0.8f),
                7},
    };
    t.tree_fall = cue(s, {"tree-fall"}, 0.9f, 1.0f, 80.0f);
    t.pickups = {
        PickupCue{{"stone", "rock"}, cue(s, {"pickup-stone"}, 0.7f)},
        PickupCue{{"stick", "log", "wood", "plank"}, cue(s, {"pickup-wood"}, 0.7f)},
        PickupCue{{}, cue(s, {"pickup-item"}, 0.5f)},
    };
    t.note_unfold = cue(s, {"note-unfold"}, 0.6f);
    t.door_open = cue(s, {"door-open"}, 0.7f);
    t.door_latch = cue(s, {"door-latch"}, 0.6f);
    t.door_close = cue(s, {"door-close"}, 0.8f);
    t.swim_rise = cue(s, {"ladder-climb"}, 0.4f);
    // The same recording as swim_rise with the same gain, told apart only by the higher speed of
    // 1.7.
    t.swim_sink = cue(s, {"ladder-climb"}, 0.4f, 1.7f);
    t.teeth_chatter = cue(s, {"teeth-chatter-loop"}, 0.5f);
    t.hurt = cue(s, {"hurt"}, 0.8f);
    t.death_fall = cue(s, {"death-fall"}, 0.9f);
    t.heartbeat_slow = cue(s, {"heartbeat-slow-loop"}, 0.6f);
    t.heartbeat_fast = cue(s, {"heartbeat-fast-loop"}, 0.7f);
    t.ui_click = cue(s, {"ui-click"}, 0.5f);
    // Also one of the two ice_materials above, so a change of this id has to be made in both
    // places.
    t.cracked_ice = 224;
    return t;
}

AudioCatalogue audio_catalogue(const std::optional<fs::path>& executable) {
    const fs::path root = audio_root(executable);
    AudioCatalogue c;
    c.root = root;

    const fs::path biomes = root / "biomes";
    // Each of the five lists gets an entry for each class, even one without a bed, so they stay
    // parallel and a terrain class number can index any of them.
    for (std::size_t i = 0; i < kBeds.size(); ++i) {
        const auto bed = kBeds[i];
        c.ambience_beds.push_back(bed.empty() ? std::nullopt : std::optional<fs::path>(biomes / std::string(bed)));
        c.class_names.emplace_back(
            quarn_worldgen::columns::to_string(static_cast<quarn_worldgen::columns::TerrainClass>(i)));
        c.bed_ranges_m.push_back(bed_range_m(bed));
        // These flags come from the file names, as does bed_range_m. Swapping a file in kBeds
        // therefore means updating the names here and there too.
        c.water_beds.push_back(bed == "ocean-waves.ogg" || bed == "beach-waves.ogg" || bed == "riparian-stream.ogg");
        c.bird_beds.push_back(bed == "meadow-pipit.ogg" || bed == "alpine-chiffchaff.ogg" ||
                              bed == "temperate-forest.ogg");
    }

    // Paths start at the audio root because the rows mix the weather and biomes folders. The upper
    // level is infinite, so a bed has a lower limit only.
    for (const auto& w : kWeather)
        c.weather_beds.push_back(WeatherBed{root / std::string(w.file), w.min_level,
                                            std::numeric_limits<float>::infinity(), w.gain,
                                            static_cast<std::uint8_t>(w.kind)});
    c.thunder = root / "weather" / "thunder-clap.ogg";

    c.bird_species = {"crow"};
    for (const auto song : {"blackbird.ogg", "robin.ogg", "blackcap.ogg"})
        c.bird_songs.push_back(root / "birds" / song);

    const fs::path animals = root / "animals";
    // Each row is a separate rule for one state. The steps of states 1 and 20 share a file, a
    // range and a repeat pair and differ only in gain, 0.35 against 0.25.
    const CreatureSpec creatures[] = {
        {"wolf", 24, {"wolf-howl.ogg"}, {"wolf-chorus.ogg", "wolf-chorus-sanctuary.ogg"}, std::nullopt, 320, 0.9f, 1.0f},
        {"wolf", 25, {"wolf-growl.ogg"}, {}, std::nullopt, 25, 0.8f, 1.0f},
        {"wolf", 21, {"wolf-bite.ogg"}, {}, std::nullopt, 15, 0.9f, 1.0f},
        {"wolf", 26, {"wolf-bark.ogg", "wolf-bark-pack.ogg"}, {}, std::nullopt, 60, 0.7f, 0.5f},
        {"wolf", 0, {"wolf-yips.ogg"}, {}, std::pair{20.0f, 60.0f}, 30, 0.5f, 0.1f},
        {"wolf", 1, {"wolf-steps.ogg"}, {}, std::pair{3.0f, 3.0f}, 10, 0.35f, 1.0f},
        {"wolf", 20, {"wolf-steps.ogg"}, {}, std::pair{3.0f, 3.0f}, 10, 0.25f, 1.0f},
    };
    for (const auto& spec : creatures) {
        CreatureSoundRule rule;
        rule.species = std::string(spec.species);
        rule.state = spec.state;
        for (const auto f : spec.sounds)
            rule.sounds.push_back(animals / std::string(f));
        for (const auto f : spec.group_sounds)
            rule.group_sounds.push_back(animals / std::string(f));
        rule.repeat = spec.repeat;
        rule.range_m = spec.range_m;
        rule.gain = spec.gain;
        rule.chance = spec.chance;
        c.creature_sounds.push_back(std::move(rule));
    }

    auto& steps = c.footsteps;
    // Surfaces are appended in table order, so the index i written to the material map points at
    // the right entry, and kSnowSurface and kWaterSurface hold as well. If two rows listed the
    // same material, the later row would win.
    for (std::size_t i = 0; i < kSurfaces.size(); ++i) {
        const auto& spec = kSurfaces[i];
        FootstepSurface surface;
        surface.name = std::string(spec.name);
        std::tie(surface.walk, surface.run) = footstep_files(spec, root);
        // Grass alone gets this extra rustling layer, and it stays empty if the file is absent.
        if (spec.name == "grass") {
            surface.brush = if_file(root / "foley" / "tall-grass-rustle.ogg");
            surface.brush_gain = 0.25f;
        }
        surface.gain = spec.gain;
        surface.pitch = spec.pitch;
        steps.surfaces.push_back(std::move(surface));
        for (const auto m : spec.materials)
            steps.surface_by_material[m] = i;
    }
    steps.snow_surface = kSnowSurface;
    steps.water_surface = kWaterSurface;
    steps.snow_depth_threshold = 0.01f;
    steps.walk_stride_m = 1.05f;
    steps.run_stride_m = 1.55f;
    steps.min_speed = 0.3f;
    steps.run_speed = 4.9f;

    const fs::path player = root / "player";
    // An entry is added even when its files are missing, with the paths left empty, so each
    // breathing state still has its record.
    for (const auto& b : kBreathing) {
        BreathingSound sound;
        sound.loop_path = if_file(player / std::string(b.loop));
        if (b.accent)
            sound.accent = if_file(player / std::string(*b.accent));
        sound.gain = b.gain;
        sound.looped = true;
        sound.state = b.state;
        c.breathing.push_back(std::move(sound));
    }

    c.cues = sound_cue_table(root);
    return c;
}

} // namespace brimlet::audio_catalogue
