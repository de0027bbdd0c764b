// The frame's sound stage: weather beds and thunder, the climate field and the biome mix,
// footsteps over the try-locked replica, creature calls, cues and their loops, and breathing.

#include <quarn_client/audio/sound_stage.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <utility>

#include <quarn_client/action_requests.hpp>
#include <quarn_client/audio/audio_settings.hpp>
#include <quarn_client/net/shared_replica.hpp>
#include <quarn_replica/replica.hpp>
#include <quarn_client/window/app/interactive_app.hpp>
#include <quarn_client/window/prompts.hpp>
#include <quarn_core/log.hpp>

namespace quarn_client::audio {
namespace {

using window::position_submerged;
using window::try_lock_replica;
// The stage's lines stay the window application's, as they were before it had a folder of its own.
using window::app::kAppLogTarget;

using Clock = InteractiveClock;

// The terrain under the walkers, read while the caller holds the replica; the water at the
// walkers' feet was looked up before the lock, so no other lock is taken inside it.
class ReplicaFootfallWorld final : public FootfallWorld {
public:
    // Holds two references and a span and copies nothing, so the object must be gone before the
    // replica is unlocked and before the list of water points is cleared or refilled.
    ReplicaFootfallWorld(const quarn_replica::Replica& replica, const quarn_voxel::Volume& terrain,
                         std::span<const std::pair<std::array<double, 3>, bool>> water)
        : m_replica(replica), m_terrain(terrain), m_water(water) {}

    // A cell the terrain cannot sample and a cell that is not solid give the same empty answer, so
    // a caller cannot tell unknown ground from air.
    std::optional<quarn_voxel::MaterialId> solid_material(std::int64_t x, std::int64_t y,
                                                          std::int64_t z) const override {
        const auto sample = m_terrain.sample({x, y, z});
        if (!sample || sample->kind != quarn_voxel::CellSample::Kind::Solid)
            return std::nullopt;
        return sample->material;
    }
    float snow_depth(std::int64_t x, std::int64_t y, std::int64_t z) const override {
        return m_replica.snow_depth_at({x, y, z});
    }
    // Finds a point by exact equality of its three doubles, which works when the question is built
    // with the same arithmetic as wading_point in water_at_feet. A point that is not in the list
    // counts as dry.
    bool water_at(const std::array<double, 3>& point) const override {
        for (const auto& [at, wet] : m_water)
            if (at == point)
                return wet;
        return false;
    }

private:
    const quarn_replica::Replica& m_replica;
    const quarn_voxel::Volume& m_terrain;
    std::span<const std::pair<std::array<double, 3>, bool>> m_water;
};

// The horizontal unit vector for panning, as x and z: yaw 0 gives {1, 0} and a quarter turn gives
// {0, 1}, up to rounding.
std::array<double, 2> right_of(float yaw) { return {std::cos(static_cast<double>(yaw)), std::sin(static_cast<double>(yaw))}; }

} // namespace

// The flight camera wins over the player's pose, so a flying user hears from where the picture is
// taken. The result can be empty when neither exists, and callers have to cope with that.
std::optional<std::array<double, 3>> sound_listener(const window::CameraState& camera, const InteractiveShared& shared) {
    if (camera.flight_camera)
        return std::array<double, 3>{(*camera.flight_camera)[0], (*camera.flight_camera)[1],
                                     (*camera.flight_camera)[2]};
    return shared.latest_pose(std::nullopt);
}

namespace {

// Sends a prepared one-shot to the worker when both exist and the sound has a path.
void play_prepared(std::optional<AudioWorkerHandle>& worker, const std::optional<CueOneShot>& shot) {
    // The result of the worker call is dropped, so a one-shot that could not be played is neither
    // retried nor reported here.
    if (worker && shot && !shot->path.empty())
        (void)worker->play_spatial(shot->path, shot->gain, shot->pan, shot->speed);
}

} // namespace

// Has to run before the frame passes: they return early or skip steps while the catalogue pointer
// and the workers are unset. The catalogue is kept by address, so it must outlive the stage.
// footsteps() dereferences the footfall tracker whenever the footsteps worker exists, which holds
// because both are set here.
void SoundStage::start(const AudioCatalogue& catalogue, const AudioOutputFactory& output,
                       bool footstep_log, bool breathing_log, Clock::time_point now) {
    m_catalogue = &catalogue;
    // An empty audio folder would otherwise give a silent game and no word of why.
    if (!catalogue.root.empty() && audio_enabled_from_env() && !holds_recordings(catalogue.root))
        QUARN_LOG_WARN(kAppLogTarget, "no recordings in the audio folder; playing without sound",
                       quarn_core::log::kv("folder", catalogue.root.string()));
    FrameSound& sound = m_state;
    sound.cues = catalogue.cues;
    sound.workers = start_audio_workers(catalogue, output);
    const AudioWorkers& w = sound.workers;
    QUARN_LOG_INFO(kAppLogTarget, "audio workers started", quarn_core::log::kv("ambience", w.ambience.has_value()),
                   quarn_core::log::kv("weather", w.weather.has_value()), quarn_core::log::kv("cues", w.cues.has_value()),
                   quarn_core::log::kv("footsteps", w.footsteps.has_value()),
                   quarn_core::log::kv("breathing", w.breathing.has_value()));
    sound.footfalls.emplace(catalogue.footsteps, footstep_log);
    sound.breathing_log.emplace(breathing_log, now);
}

// The wall clock's nanoseconds vary the bird timer from run to run. The cue generator starts from
// the state of the creature call generator, so the calls have to be set up before the last line
// copies from them.
void SoundStage::start_timers(Clock::time_point now) {
    const auto wall = std::chrono::system_clock::now().time_since_epoch();
    m_state.birds = BirdSongTimer::start(now, std::chrono::duration_cast<std::chrono::nanoseconds>(wall).count());
    m_state.calls = CreatureCallState::for_this_process();
    m_state.cue_random.state = m_state.calls.rng;
}

void SoundStage::play_ui_click() {
    play_prepared(m_state.workers.cues, play_centred(m_state.cues.ui_click, m_state.cue_random));
}

// Sets the volumes of the ambience and weather workers, then offers the rain and wind layers and
// times the thunder. The renderer's values are stored in the shared state first, because the
// volume, the beds and later the underwater loop in cue_loops read them from there.
void SoundStage::weather_beds(Clock::time_point at, const window::FrameOutputs* rendered,
                              const window::hud::admin_menu::MenuSettings& settings,
                              const std::optional<quarn_protocol::WeatherSnapshot>& weather) {
    // Without a rendered frame the three values keep what the last one gave, so the sound does not
    // jump when a frame is skipped.
    FrameSound& s = m_state;
    // The renderer's weather values after the last render.
    if (rendered) {
        s.exposure = rendered->weather_exposure;
        s.underwater = rendered->underwater_blend;
        s.weather_level = rendered->weather_level;
    }
    // Done ahead of the early return below, so the nature volume still follows the settings when
    // there is no weather worker. creature_calls plays through this same worker.
    if (s.workers.ambience)
        store_volume(*s.workers.ambience,
                            gain_cell_value(settings.nature_muted ? 0.0f : settings.nature_volume));
    if (!s.workers.weather || !m_catalogue)
        return;
    auto& worker = *s.workers.weather;
    // Due thunder is taken before the current strike is observed at the end, so a strike first
    // seen in this call can sound in a later call at the earliest.
    if (auto due = s.thunder.take_due(at, settings.weather_muted))
        (void)worker.play(std::move(*due));
    store_volume(worker, weather_master_volume(settings.weather_volume, s.exposure, s.underwater,
                                                             settings.weather_muted));
    // Without a weather snapshot the default set is still offered, so the beds of the last known
    // weather are not simply left standing.
    LayerSet beds;
    if (weather)
        beds = weather_bed_layers(m_catalogue->weather_beds, static_cast<std::uint8_t>(weather->state.kind),
                                         weather->state.precipitation, s.weather_level);
    s.beds.offer(s.workers.weather, beds);
    // A seed of 0 means there is no strike. The same snapshot can come by on many frames, so the
    // epoch and seed go along as the strike's identity, and its age is worked out from the two
    // ticks rather than from when it arrived.
    if (weather && weather->state.lightning_seed != 0)
        s.thunder.observe(LightningStrike{{weather->state.epoch, weather->state.lightning_seed},
                                                 strike_age(weather->state.tick,
                                                                   weather->state.lightning_start_tick)},
                          settings.weather_muted, m_catalogue->thunder, at);
}

// Keeps the decoded climate field up to date on each call, then, when the biome mixer says a pass
// is due, gathers the inputs and offers the chosen layers to the ambience worker.
void SoundStage::ambience(Clock::time_point at, const window::hud::admin_menu::MenuSettings& settings,
                          const std::optional<quarn_protocol::WeatherSnapshot>& weather,
                          std::optional<std::array<double, 3>> listener, std::optional<double> nearest_bird_m) {
    FrameSound& s = m_state;
    // The climate field: a new field (or none) is decoded once.
    std::optional<quarn_ecology::cover::EncodedCoverField> field;
    // A frame whose field has side 0 counts as having no field, so it clears the decoded cover
    // just as a missing frame does.
    if (const auto frame = m_shared->vegetation_frame(); frame && frame->cover_field.side != 0)
        field = frame->cover_field;
    // Compares the encoded field with the one handled last, so the decoding runs on a change and
    // not on each frame. The old cover is dropped before decoding, and a field that fails to
    // decode therefore leaves no cover instead of an outdated one.
    if (field != s.climate) {
        s.climate_cover.reset();
        if (field) {
            auto decoded = quarn_ecology::cover::decode_cover_field(*field);
            if (decoded)
                s.climate_cover = std::move(*decoded);
            else
                QUARN_LOG_WARN(kAppLogTarget, "invalid climate field for ambience lookup",
                               quarn_core::log::kv("error", quarn_ecology::cover::to_string(decoded.error())));
        }
        // Stored even when decoding failed. Otherwise the same bad field would differ from the
        // stored one on the next call and be decoded and logged again each frame.
        s.climate = std::move(field);
    }
    const std::optional<std::size_t> forced = settings.chosen_bed;
    if (!m_catalogue || !s.biome.due(at, forced.has_value()))
        return;
    BiomeFrameInputs in;
    in.chosen_bed = forced;
    in.listener = listener;
    // After a failed decode the encoded field is still stored but the cover is not, so the side is
    // reported as 0 to agree with the null cover pointer on the next line.
    in.climate_side = s.climate && s.climate_cover ? s.climate->side : 0;
    in.cover = s.climate_cover ? &*s.climate_cover : nullptr;
    // The stronger of rain and wind counts: precipitation 0.2 with wind 0.7 gives 0.7. This is
    // taken from the snapshot and is separate from the renderer's level used in weather_beds.
    if (weather)
        in.weather_level = std::max(weather->state.precipitation, weather->state.wind);
    in.nearest_bird_m = nearest_bird_m;
    const LayerSet layers = biome_frame_layers(in, *m_catalogue, s.birds, at);
    s.biome.offer(s.workers.ambience, layers, at);
}

// What the steps of one sound pass share: the pose and listener taken once, so every step hears
// the same instant.
struct SoundStage::CuePass {
    Clock::time_point at;
    // A reference to the caller's scene, so a pass must not be kept beyond the call that built it.
    const SoundScene& scene;
    std::optional<PredictedPlayer> pose;
    // True when a pose exists and has been published. The steps test this before they dereference
    // the pose.
    bool posed = false;
    bool flying = false;
    std::optional<std::array<double, 3>> listener;
    // This and the swimming flag stay false until water_at_feet fills them, which is why that step
    // comes first.
    bool submerged = false;
    bool swimming = false;
    // The cue steps' frame of hearing.
    std::array<double, 3> ear{};
    std::array<double, 2> right{};
};

// Runs the steps of one pass in a fixed order: water lookups without the replica, then the steps
// that read it under a single try-lock, then the body cues and loops after release. Later steps
// use what earlier ones leave in the pass and in the shared state, so they cannot be reordered
// freely.
void SoundStage::footsteps_calls_and_cues(Clock::time_point at, const SoundScene& scene) {
    if (!m_catalogue)
        return;
    const auto pose = m_shared->latest_pose();
    const auto listener = sound_listener(scene.camera, *m_shared);
    // With no listener the ear falls back to the world origin, while the listener field itself
    // stays empty so that creature_calls can tell the difference and stop.
    CuePass pass{.at = at,
                 .scene = scene,
                 .pose = pose,
                 .posed = pose && pose->published_at,
                 .flying = scene.camera.flight_camera.has_value(),
                 .listener = listener,
                 .submerged = false,
                 .swimming = false,
                 .ear = listener.value_or(std::array<double, 3>{}),
                 .right = right_of(scene.camera.yaw)};

    // 1. Water at the feet, looked up before the replica is tried.
    water_at_feet(pass);

    // Declared outside the block because it is filled under the lock and read after the lock is
    // gone.
    std::optional<quarn_protocol::PlayerHealth> health;
    {
        // The lock is only tried, so the frame never waits for a replica in use elsewhere. On
        // failure the pointer is null: world_cues is skipped, the other steps do what they can,
        // and the guard's scope ends the lock before the body cues.
        auto guard = try_lock_replica(*m_shared);
        quarn_replica::Replica* replica = guard ? guard->replica : nullptr;
        // 2 to 4 over the try-locked replica (each copes without it).
        footsteps(pass, replica);
        creature_calls(pass, replica);
        action_cues(pass, replica);
        if (replica)
            world_cues(pass, *replica);
        // A busy replica leaves the health of the last scene feed, so the heartbeat does not drop out.
        health = replica ? replica->player_health() : scene.last_health;
    }

    // 5 and 6 with the replica released.
    const BodyCues body = body_cues_and_notes(pass, health);
    // Comes last because it needs the shiver and heartbeat from the body cues and the crackle
    // level that world_cues stored.
    cue_loops(pass, body);
}

// Builds one lookup point per walker, the local player first, each marked dry until the surface
// table says otherwise. With no table they all stay dry and the player counts as not submerged.
void SoundStage::water_at_feet(CuePass& pass) {
    FrameSound& s = m_state;
    auto& water = s.water_points;
    water.clear();
    // Looks slightly above the feet, so feet at height 12.0 are tested at 12.05 and a film of
    // water level with the ground does not count. footsteps hands these same points to
    // ReplicaFootfallWorld, which compares them exactly.
    const auto wading_point = [](const std::array<double, 3>& feet) {
        return std::array<double, 3>{feet[0], feet[1] + 0.05, feet[2]};
    };
    if (pass.posed)
        water.emplace_back(wading_point(pass.pose->state.position), false);
    for (const PlayerBodySample& other : pass.scene.remote_players)
        water.emplace_back(wading_point(other.position), false);
    if (const auto table = m_shared->surface_table()) {
        {
            // The shared lock covers the lookups alone and is released before position_submerged
            // is given the same table.
            std::shared_lock read(table->lock);
            for (auto& [at, wet] : water)
                wet = quarn_replica::ColumnSurfaces::height_at(table->tiles, at[0], at[1], at[2]).has_value();
        }
        if (pass.posed)
            pass.submerged = position_submerged(*table, pass.pose->state.position);
    }
    // The pose carries no swimming flag: the movement swims exactly where the feet are this deep
    // under water and no ladder holds the player.
    pass.swimming = pass.posed && !pass.flying && pass.submerged && pass.pose->state.climbing == 0;
}

// Collects the walkers and passes them to the footfall tracker, with the terrain when the replica
// could be locked. Without a footsteps worker nothing is tracked.
void SoundStage::footsteps(const CuePass& pass, quarn_replica::Replica* replica) {
    FrameSound& s = m_state;
    if (!s.workers.footsteps)
        return;
    store_footstep_volume(*s.workers.footsteps, pass.scene.settings.footsteps_volume);
    // The local player, then the other players of the last scene feed.
    std::vector<Walker>& walkers = s.walkers;
    walkers.clear();
    if (pass.posed && !pass.flying) {
        Walker local;
        // Key 0 is reserved for the local player. The loop below leaves out remote players with id
        // 0, so no two walkers can share this key.
        local.key = 0;
        local.position = pass.pose->state.position;
        local.velocity = pass.pose->state.velocity;
        local.contact =
            pass.pose->state.grounded != 0 ? WalkerContact::Grounded : WalkerContact::Airborne;
        local.suppressed = pass.submerged;
        walkers.push_back(local);
    }
    // The samples of other players carry no ground contact here, so it is passed as not reported,
    // and their own water flag takes the place of the local submerged test.
    for (const PlayerBodySample& other : pass.scene.remote_players)
        if (other.player_id != 0)
            walkers.push_back({other.player_id, other.position, other.velocity, WalkerContact::NotReported,
                               other.in_water != 0});
    // The tracker is updated even when there is no terrain, with a null world, so the walkers'
    // movement is still handed over on frames where the replica was busy.
    const quarn_voxel::Volume* terrain = replica ? replica->terrain_volume() : nullptr;
    std::optional<ReplicaFootfallWorld> world;
    if (terrain)
        world.emplace(*replica, *terrain, s.water_points);
    s.footfalls->update(walkers, pass.scene.dt, pass.listener, pass.scene.camera.yaw, world ? &*world : nullptr,
                        s.workers.footsteps);
}

// Needs rules, a worker, a listener and the replica; when one is missing the whole step is left
// out for this frame and the call timers are not advanced. Poses are sampled at the time of the
// pass, so creatures and listener belong to the same instant.
void SoundStage::creature_calls(const CuePass& pass, quarn_replica::Replica* replica) {
    FrameSound& s = m_state;
    const auto& rules = m_catalogue->creature_sounds;
    if (rules.empty() || !s.workers.ambience || !pass.listener || !replica)
        return;
    std::vector<HeardCreature>& heard = s.heard;
    heard.clear();
    for (const auto& [id, state] : replica->creatures().states()) {
        const auto sampled = replica->creatures().sample_pose(state, pass.at);
        heard.push_back({state.species, id, sampled.position, sampled.state});
    }
    const std::array<double, 2> heading{std::cos(static_cast<double>(pass.scene.camera.yaw)),
                                        std::sin(static_cast<double>(pass.scene.camera.yaw))};
    for (const auto& call : schedule_creature_calls(s.calls, rules, pass.at, *pass.listener, heading, heard))
        (void)s.workers.ambience->play_spatial(call.sound, call.gain, call.pan, 1.0f);
}

// Plays the cues of a pending prompt and a pending tool hit. Both are emptied as they are read, so
// each sounds at most once, and a hit that meets a busy replica is dropped rather than kept for a
// later frame.
void SoundStage::action_cues(const CuePass& pass, quarn_replica::Replica* replica) {
    FrameSound& s = m_state;
    const SoundCueTable& cues = s.cues;
    if (auto prompt = std::exchange(m_pending_prompt, std::nullopt))
        for (const auto& shot : prompt_cues(cues, s.cue_random, *prompt))
            play_prepared(s.workers.cues, shot);
    auto hit = std::exchange(m_pending_tool_hit, std::nullopt);
    if (!hit)
        return;
    // A new hit ends the wait for the previous one, even if it finds no target itself, so a later
    // terrain split cannot be credited to an older swing.
    s.hit_confirmation.reset();
    const quarn_voxel::Volume* terrain = replica ? replica->terrain_volume() : nullptr;
    using action_requests::aimed, action_requests::pick_target;
    // Aims with the eye and direction stored with the hit, not with the present camera, which may
    // have turned since.
    const auto target = terrain ? aimed(pick_target(*terrain, hit->eye, hit->direction)) : std::nullopt;
    if (!target)
        return;
    const SoundCue* rule = tool_hit_cue(cues, hit->tool, target->material);
    if (!rule)
        return;
    const auto centre = cell_centre(target->cell);
    if (auto shot = choose_cue_sound(*rule, s.cue_random, pass.ear, pass.right, centre)) {
        play_prepared(s.workers.cues, shot);
        // Remembered with the time of the hit itself, not of this pass. world_cues runs next and
        // uses it to recognise a falling tree.
        s.hit_confirmation = FrameSound::HitConfirmation{hit->at, centre};
    }
}

// Plays the sounds that come from the world's items and cell changes. It takes the replica by
// reference, so the caller must hold the lock for the whole call.
void SoundStage::world_cues(const CuePass& pass, quarn_replica::Replica& replica) {
    FrameSound& s = m_state;
    const SoundCueTable& cues = s.cues;
    const auto play = [&](const std::optional<CueOneShot>& shot) { play_prepared(s.workers.cues, shot); };
    std::vector<quarn_protocol::WorldItem>& items = s.items;
    items.clear();
    for (const auto& [id, item] : replica.world_items())
        items.push_back(item);
    // Sorting by id gives fire_cues a steady order whatever order the container yields, so the
    // random draws do not depend on it.
    std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    const FireCues fires = fire_cues(s.fires, cues, s.cue_random, pass.ear, pass.right, items);
    for (const auto& shot : fires.one_shots)
        play(shot);
    // Kept in the shared state because cue_loops runs later, and on a frame where this step is
    // skipped the last level goes on, so the crackle does not cut out.
    s.crackle = fires.crackle;

    // Taking the changes removes them from the queue, so the ice cues and the tree fall test below
    // have to share this one result.
    const quarn_replica::CellChangeQueue::Taken changes = replica.take_cell_changes();
    const IceCues ice = ice_event_cues(cues, s.cue_random, pass.ear, pass.right, changes.changes);
    for (const auto& shot : ice.one_shots)
        play(shot);
    if (ice.ice_break)
        s.ice_break_at = pass.at;
    // A split counts as a felled tree within four seconds of the player's hit: after 3.9 seconds
    // it plays, after 4.1 it does not. The exchange clears the confirmation, so one hit gives at
    // most one fall.
    if (changes.terrain_split && s.hit_confirmation &&
        pass.at - s.hit_confirmation->requested <= std::chrono::seconds(4)) {
        const auto centre = std::exchange(s.hit_confirmation, std::nullopt)->centre;
        play(choose_cue_sound(cues.tree_fall, s.cue_random, pass.ear, pass.right, centre));
    }

    // Ice creaking underfoot while walking on it.
    const auto& pose = pass.pose;
    // Needs ground contact and a horizontal speed above 0.6, so standing still is silent:
    // velocities of 0.3 and 0.4 make 0.5 and do not count, 0.6 and 0.8 make 1.0 and do.
    bool on_ice = false;
    if (pass.posed && !pass.flying && pose->state.grounded != 0 &&
        std::hypot(pose->state.velocity[0], pose->state.velocity[2]) > 0.6f)
        if (const auto* terrain = replica.terrain_volume())
            if (const auto ground = quarn_replica::Replica::ground_cell_below(*terrain, pose->state.position))
                on_ice = std::find(cues.ice_materials.begin(), cues.ice_materials.end(), ground->second) !=
                         cues.ice_materials.end();
    // Leaving the ice or stopping clears the timer, so the first moving step back on it creaks at
    // once.
    if (!on_ice) {
        s.creak_due.reset();
    } else if (!s.creak_due || pass.at >= *s.creak_due) {
        play(play_centred(cues.ice_creak, s.cue_random));
        // The random pause keeps the creaks from sounding regular: a fraction of 0 waits 2.5
        // seconds, 0.5 waits 4.25.
        const float u = s.cue_random.fraction();
        s.creak_due =
            pass.at + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<float>(2.5f + 3.5f * u));
    }
}

BodyCues SoundStage::body_cues_and_notes(const CuePass& pass,
                                         const std::optional<quarn_protocol::PlayerHealth>& health) {
    FrameSound& s = m_state;
    const SoundCueTable& cues = s.cues;
    const auto play = [&](const std::optional<CueOneShot>& shot) { play_prepared(s.workers.cues, shot); };
    const Clock::time_point at = pass.at;
    // If no stroke fits the vertical speed the due time is left alone, so the choice is tried
    // again on the next frame.
    if (pass.swimming && (!s.stroke_due || at >= *s.stroke_due))
        if (const auto stroke = swim_stroke(cues, pass.pose->state.velocity[1])) {
            play(play_centred(*stroke->cue, s.cue_random));
            s.stroke_due = at + stroke->next;
        }
    // Fires on the frame the feet go under, not while they stay there, by comparing with the flag
    // stored at the end of the last pass.
    if (pass.submerged && !s.submerged_last) {
        play(play_centred(cues.ice_splash, s.cue_random));
        // The gasp follows a splash within ten seconds of ice breaking, or when already soaked.
        // With the ice broken 12 seconds ago, wetness 64 gives the splash alone and 65 adds the
        // gasp. world_cues has already run, so a break in this same pass counts.
        const bool after_break = s.ice_break_at && at - *s.ice_break_at <= std::chrono::seconds(10);
        if (after_break || (health && health->wetness >= 65))
            play(play_centred(cues.cold_gasp, s.cue_random));
    }
    s.submerged_last = pass.submerged;
    if (pass.scene.message_shown && !s.message_last)
        play(play_centred(cues.note_unfold, s.cue_random));
    s.message_last = pass.scene.message_shown;
    const BodyCues body = body_cues(s.body, health, at);
    for (const BodyOneShot kind : body.one_shots)
        play(play_centred(kind == BodyOneShot::Hurt ? cues.hurt : cues.death_fall, s.cue_random));
    return body;
}

// Rebuilds the full list of wanted loops with their levels on each pass and offers it as a whole,
// so a loop that is no longer wanted simply does not appear.
void SoundStage::cue_loops(const CuePass& pass, const BodyCues& body) {
    FrameSound& s = m_state;
    const SoundCueTable& cues = s.cues;
    std::vector<CueLevel> loops;
    // Takes the first variant and draws nothing at random, because a loop has to keep the same
    // recording from one pass to the next. A cue without recordings is left out.
    const auto loop = [&](const SoundCue& cue, float level) {
        if (!cue.variants.empty())
            loops.push_back({cue.variants.front(), level});
    };
    // The crackle level is used as fire_cues returned it, while the loops below multiply by their
    // cue's gain: an underwater gain of 0.8 at a blend of 0.5 gives 0.4.
    loop(cues.fire_crackle, s.crackle);
    loop(cues.underwater, cues.underwater.gain * s.underwater);
    loop(cues.teeth_chatter, cues.teeth_chatter.gain * body.shiver);
    if (body.heartbeat) {
        const SoundCue& beat = body.heartbeat->fast ? cues.heartbeat_fast : cues.heartbeat_slow;
        loop(beat, beat.gain * body.heartbeat->gain);
    }
    s.cue_loops.offer(s.workers.cues, cue_layers(loops), pass.at);
}

// Derives the endurance meter and the breathing state from the latest pose. While flying, or
// before a pose is published, it clears the meter and returns without touching the log or the
// worker.
void SoundStage::breathing(Clock::time_point at, bool flying) {
    FrameSound& s = m_state;
    if (flying) {
        s.meter.reset();
        return;
    }
    const auto pose = m_shared->latest_pose();
    if (!pose || !pose->published_at) {
        s.meter.reset();
        return;
    }
    const auto& state = pose->state;
    const float endurance = state.endurance;
    const bool exhausted = state.exhausted != 0;
    // Leaves out the vertical part, so falling or climbing does not count as running: components
    // of 3 and 4 give a speed of 5.
    const float speed = std::hypot(state.velocity[0], state.velocity[2]);
    s.meter = window::hud::endurance_meter(false, endurance, exhausted);
    const auto breathing = choose_breathing_state(speed, endurance, exhausted);
    if (s.breathing_log)
        s.breathing_log->frame(breathing, endurance, exhausted, speed, at);
    if (s.workers.breathing)
        s.workers.breathing->set_state(breathing);
}

} // namespace quarn_client::audio
