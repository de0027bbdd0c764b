// The players phase: depenetration after this tick's edits, the per-player terrain windows, one
// movement sweep per player, and the tick's footprints.

#include <quarn_sim/world/world.hpp>

#include <algorithm>
#include <limits>
#include <utility>

#include <quarn_core/expect.hpp>
#include <quarn_sim/players/footsteps.hpp>
#include <quarn_sim/prof.hpp>

namespace quarn_sim {

namespace {

using quarn_physics::BodyId;
using quarn_physics::TerrainWindow;

/// Ages 0 to 14 drive; from 15 the player stands still.
constexpr std::uint32_t kInputDriveTicks = 14;
// Slack added around an edit box on every axis. With a box whose top is at y 10, feet at y 12
// still count as overlapping and feet at 12.1 do not.
constexpr double kEditBoxMargin = 2.0;
/// A logged brick change this far from a window's centre on some axis leaves the window alone.
constexpr double kWindowChangeReach = 5.0;
// A player who ends a sweep below this height is put back to its saved motor.
constexpr double kLowestPlayerY = -100.0;

// What the window pass learned about one player's terrain window, kept for the sweep pass. The
// fields present and usable are separate on purpose: a window can still own a body although its
// update failed, and that body then has to be excluded from the sweeps.
struct WindowEntry {
    std::uint64_t present = 0;
    BodyId body = 0;
    std::uint64_t key = 0;
    bool usable = false;
    bool rebuilt = false;
};

// The motor position is the bottom centre of the capsule, so the box runs upwards from it. A half
// height of 0.6 and a radius of 0.3 put the top 1.8 above the feet.
bool capsule_overlaps(const EditBox& box, const WorldPlayer& player) {
    const auto& p = player.motor.position;
    const double r = player.capsule.radius;
    const double top = static_cast<double>(2.0f * (player.capsule.half_height + player.capsule.radius));
    const std::array<double, 3> lo{p[0] - r, p[1], p[2] - r};
    const std::array<double, 3> hi{p[0] + r, p[1] + top, p[2] + r};
    for (int a = 0; a < 3; ++a)
        if (box.min[a] - kEditBoxMargin > hi[a] || lo[a] > box.max[a] + kEditBoxMargin)
            return false;
    return true;
}

// Both ends are inclusive, so a change exactly at the reach counts as near. One axis out of reach
// is enough to make the change far.
bool change_near(const TerrainChange& change, const std::array<double, 3>& centre) {
    for (int a = 0; a < 3; ++a)
        if (!(change.min[a] <= centre[a] + kWindowChangeReach && centre[a] - kWindowChangeReach <= change.max[a]))
            return false;
    return true;
}

/// Marks the window current when every change since its revision is a brick box far from it.
void skip_far_changes(TerrainWindow& window, std::uint64_t revision, const TerrainChangeLog& log) {
    const std::uint64_t w = window.key;
    // The key stays as it is when there is no body, when it is already current or ahead, or when
    // the log no longer reaches back to it and so cannot show what changed.
    if (window.present != 1 || w == revision || w > revision || log.oldest_covered_revision() > w)
        return;
    std::uint64_t count = 0;
    for (const TerrainChange& change : log.entries()) {
        if (change.revision <= w)
            continue;
        if (change.kind != TerrainChange::Kind::Box || change_near(change, window.centre))
            return;
        ++count;
    }
    // The log must hold one entry for each revision passed over. From key 7 to revision 10 that
    // takes three far boxes; with only two, some change is unaccounted for and the key stays at 7.
    if (count == revision - w)
        window.key = revision;
}

std::array<double, 3> widened(const std::array<float, 3>& v) { return {v[0], v[1], v[2]}; }

} // namespace

// The key overrides whatever id the caller filled in. An existing player under that key is left
// untouched and the result is false.
bool World::add_player(std::uint64_t key, WorldPlayer player) {
    player.id = key;
    return m_players.try_emplace(key, std::move(player)).second;
}

bool World::remove_player(std::uint64_t key) { return m_players.erase(key) == 1; }

// The callback edits the stored player in place. It may change anything but the id, which is
// checked afterwards.
bool World::update_player(std::uint64_t key, const std::function<void(WorldPlayer&)>& change) {
    const auto it = m_players.find(key);
    if (it == m_players.end())
        return false;
    change(it->second);
    QUARN_EXPECT(it->second.id == key, "a player's id stays its key");
    return true;
}

bool World::set_player_input(std::uint64_t key, const quarn_core::PlayerInput& input) {
    const auto it = m_players.find(key);
    if (it == m_players.end())
        return false;
    it->second.input = input;
    it->second.input_fresh = 1;
    it->second.input_age = 0;
    return true;
}

// The order of the stages matters. Depenetration moves players first, so the windows are then
// updated around the corrected positions. All windows are updated before the first sweep, because
// each sweep has to exclude the window bodies of the other players.
void World::step_players(float dt, std::span<const EditBox> edit_boxes, const WaterSampleQuery& water,
                         const GripQuery& grip) {
    {
        const prof::Span span(prof::names::kPlayersDepenetrate);
        if (!edit_boxes.empty())
            for (auto& [key, player] : m_players) {
                // The first overlapping box is enough: a player touching several edits is still
                // corrected once per tick.
                const auto box = std::find_if(edit_boxes.begin(), edit_boxes.end(),
                                              [&](const EditBox& b) { return capsule_overlaps(b, player); });
                if (box == edit_boxes.end())
                    continue;
                ++player.corrections;
                const auto relative = quarn_physics::displacement_between(m_origin, player.motor.position);
                if (!relative) {
                    player.motor.grounded = 0;
                    continue;
                }
                // A sweep with no translation asked for, so whatever movement comes back is the
                // push out of overlapping geometry.
                const auto move = m_region.move_character(player.capsule, widened(*relative), {0, 0, 0}, dt);
                player.motor.advance(move.translation);
                player.motor.grounded = move.grounded;
                player.motor.velocity = {0, 0, 0};
            }
    }

    for (auto it = m_player_windows.begin(); it != m_player_windows.end();) {
        if (m_players.contains(it->first)) {
            ++it;
            continue;
        }
        // Cleared against the region while the entry still exists, since the entry is what holds
        // the window's body id.
        it->second.clear(m_region);
        it = m_player_windows.erase(it);
    }

    std::vector<WindowEntry> entries;
    entries.reserve(m_players.size());
    {
        const prof::Span span(prof::names::kPlayersWindows);
        const float c = m_terrain.volume.cell_size_code() != 0 ? 0.0625f : 0.25f;
        const std::uint64_t revision = terrain_revision();
        for (const auto& [key, player] : m_players) {
            TerrainWindow& window = m_player_windows[key];
            skip_far_changes(window, revision, m_change_log);
            const auto update =
                window.update_at(m_region, m_terrain.volume, c, player.motor.position, revision, m_origin);
            WindowEntry entry{0, 0, key, false, false};
            if (update) {
                entry.usable = update->has_body == 1;
                if (update->timings) {
                    entry.rebuilt = true;
                    prof::record_duration(prof::names::kPlayersWindowExtraction, update->timings->extraction);
                    prof::record_duration(prof::names::kPlayersWindowCollider, update->timings->collider);
                    prof::record_duration(prof::names::kPlayersWindowQuerySync, update->timings->query_sync);
                }
            }
            // Read from the window itself and not from the update's result, so a body left from an
            // earlier tick is still known when the update fails.
            entry.present = window.present;
            entry.body = window.body;
            entries.push_back(entry);
        }
    }

    const prof::Span span(prof::names::kPlayersSweep);
    const std::unordered_set<BodyId>& terrain_bodies = ensure_terrain_body_set();
    const std::unordered_set<BodyId> no_bodies;
    const std::vector<quarn_voxel::MaterialId> climbable = quarn_physics::climbable_material_ids(m_materials);
    std::vector<BodyId> excluded;
    std::size_t index = 0;
    for (auto& [key, player] : m_players) {
        const WindowEntry& entry = entries[index++];
        QUARN_EXPECT(entry.key == key, "one window entry per player, in key order");
        excluded.clear();
        // A usable window stands in for the terrain near the player, so the terrain's own bodies
        // are excluded. Without one the sweep runs against those bodies, and the player's own
        // window, if it has a body, is excluded instead.
        const std::unordered_set<BodyId>* excluded_set = &no_bodies;
        if (entry.usable) {
            ++m_window_counters.window_sweeps;
            if (entry.rebuilt)
                ++m_window_counters.window_rebuilds;
            excluded_set = &terrain_bodies;
        } else {
            ++m_window_counters.terrain_fallbacks;
            if (entry.present == 1)
                excluded.push_back(entry.body);
        }
        // Other players' windows are copies of the same terrain, possibly out of date, and must
        // not block this player.
        for (const WindowEntry& other : entries)
            if (other.present == 1 && other.key != key)
                excluded.push_back(other.body);

        // A fresh input drives its first step without ageing, then ages 0 to 14 drive fifteen
        // more, sixteen steps in all. After that movement is zeroed but the view is kept, so the
        // player does not turn.
        quarn_core::PlayerInput input = player.input;
        if (!player.input_fresh && player.input_age > kInputDriveTicks)
            input = quarn_core::PlayerInput{{0, 0, 0}, player.input.view, {0, 0, 0, 0}};

        // Without a displacement from the origin the player cannot be placed in the physics
        // region, so the motor is left alone and only the correction is counted.
        if (quarn_physics::displacement_between(m_origin, player.motor.position)) {
            const PlayerContacts contacts = probe_player_contacts(player, water, m_terrain.volume, climbable);
            const float factor = grip(m_terrain.volume, player.motor.position);
            const SweepContext ctx{m_origin, m_region, player.capsule, dt, *excluded_set, excluded};
            player.motor = step_character(player.motor, input, dt, contacts, factor, ctx);
            if (!player.motor.is_finite() || player.motor.position[1] < kLowestPlayerY) {
                player.motor = player.saved_motor;
                ++player.corrections;
            }
        } else {
            ++player.corrections;
        }

        // The age stops at its maximum. If it wrapped round to 0, a long abandoned input would
        // start to drive the player again.
        if (player.input_fresh)
            player.input_fresh = 0;
        else if (player.input_age != std::numeric_limits<std::uint32_t>::max())
            ++player.input_age;
    }
}

void World::prune_footstep_trackers() {
    std::erase_if(m_footstep_trackers, [this](const auto& entry) { return !m_players.contains(entry.first); });
}

// The list is cleared first, so it holds this tick's footprints only, at most one per player.
void World::collect_footprints(std::uint64_t tick) {
    m_footprints.clear();
    for (const auto& [key, player] : m_players)
        if (auto footprint = FootstepTracker::step(m_footstep_trackers, player, tick))
            m_footprints.push_back(*footprint);
}

} // namespace quarn_sim
