/*
 * Works out the text and position of interaction prompts, and the values behind the tool and
 * weather lines. For prompts, the overload taking InteractiveShared tries to lock the replica and
 * passes it to the other overload, which looks for a visible item first and a door second. An
 * empty result means there is nothing to show this time. The remaining functions work from their
 * arguments alone.
 */
#include <quarn_client/window/prompts.hpp>

#include <algorithm>
#include <cmath>
#include <variant>

#include <fmt/format.h>

namespace quarn_client::window {

namespace {

constexpr double kPromptRiseM = 0.2;

// The presence of a fuel value marks a fire, even when the value is 0; item_prompt_text then
// offers to relight it.
bool is_fire(const quarn_protocol::WorldItem& item) { return item.fuel.has_value(); }

std::string item_prompt_text(const quarn_protocol::WorldItem& item, const ItemCatalogue* pack) {
    if (is_fire(item))
        return *item.fuel > 0.0F ? "E  Add fuel" : "E  Add fuel and relight";
    std::optional<std::string_view> name;
    if (pack != nullptr)
        name = pack->item_name(item.item);
    // Without a pack, or for an item the pack cannot name, the text reads "E  Pick up item".
    return fmt::format("E  Pick up {}", name ? *name : std::string_view("item"));
}

// Hinge and panel sizes are in quarter-metre cells, so a half extent in metres is cells / 8 and
// half a cell is 0.125. A closed panel runs along x, an open one along z. With hinge (8, 4, 12),
// width 4 and height 8, the centre is (2.5, 2, 3.125) closed and (2.125, 2, 3.5) open.
std::array<double, 3> door_centre(const quarn_voxel::query::DoorPanel& door) {
    const auto& h = door.hinge;
    const double w = static_cast<double>(door.spec.width);
    const double height = static_cast<double>(door.spec.height);
    const double x = static_cast<double>(h.x) / 4.0;
    const double y = static_cast<double>(h.y) / 4.0 + height / 8.0;
    const double z = static_cast<double>(h.z) / 4.0;
    if (door.state == quarn_voxel::query::DoorState::Closed)
        return {x + w / 8.0, y, z + 0.125};
    return {x + 0.125, y, z + w / 8.0};
}

} // namespace

// Never waits: if another thread holds the mutex, the caller gets nothing and can try again later.
// The guard carries the lock along with the pointer, so the replica may be used only while the
// guard lives.
std::optional<ReplicaGuard> try_lock_replica(InteractiveShared& shared) {
    const auto* handle = shared.replica().get();
    if (handle == nullptr || *handle == nullptr)
        return std::nullopt;
    std::unique_lock lock((*handle)->mutex, std::try_to_lock);
    if (!lock.owns_lock())
        return std::nullopt;
    return ReplicaGuard{std::move(lock), &(*handle)->replica};
}

std::optional<quarn_protocol::WorldItem> nearest_visible_world_item(
    const quarn_voxel::Volume& volume, std::array<double, 3> point_m, double range_m,
    const std::unordered_map<std::uint64_t, quarn_protocol::WorldItem>& items) {
    quarn_protocol::NearestVisibleItem sight(volume, point_m, range_m);
    for (const auto& [id, item] : items)
        sight.offer(id, item.position);
    const auto best = sight.best();
    if (!best)
        return std::nullopt;
    // The id was offered from this same map, so the lookup finds it.
    return items.at(*best);
}

std::optional<InteractionPrompt> interaction_prompt(const quarn_replica::Replica& replica, const ItemCatalogue* pack,
                                                    const std::optional<quarn_voxel::query::DoorSpec>& door,
                                                    std::array<double, 3> eye_m) {
    const quarn_voxel::Volume* terrain = replica.terrain_volume();
    if (terrain == nullptr)
        return std::nullopt;
    // An item in sight wins over a door, even when the door is nearer.
    if (auto item = nearest_visible_world_item(*terrain, eye_m, kInteractionReachM, replica.world_items())) {
        return InteractionPrompt{{item->position[0], item->position[1] + kPromptRiseM, item->position[2]},
                                 item_prompt_text(*item, pack)};
    }
    if (!door)
        return std::nullopt;
    auto panel = quarn_voxel::query::door_in_reach(*terrain, eye_m, *door, kInteractionReachM);
    if (!panel)
        return std::nullopt;
    return InteractionPrompt{door_centre(*panel),
                             panel->state == quarn_voxel::query::DoorState::Closed ? "E  Open" : "E  Close"};
}

std::optional<InteractionPrompt> interaction_prompt(InteractiveShared& shared, const ItemCatalogue* pack,
                                                    const std::optional<quarn_voxel::query::DoorSpec>& door,
                                                    std::array<double, 3> eye_m) {
    // The guard stays in scope through the call below, which keeps the replica locked while the
    // prompt is built.
    auto guard = try_lock_replica(shared);
    if (!guard)
        return std::nullopt;
    return interaction_prompt(*guard->replica, pack, door, eye_m);
}

// The cases are tested in order of priority: free cursor, hammer with a target, hammer without
// one, then the held item's label. The flag in the result is true only when the cursor is captured
// and a cell is aimed at.
ToolStatusLine tool_status_line(bool cursor_captured, std::uint8_t hammer_radius, bool hammer_in_hand,
                                std::optional<AimedCell> aimed, std::span<const std::string> material_names,
                                std::string_view held_item_label) {
    if (!cursor_captured)
        return {"click to capture the mouse, then click to break", false};
    if (hammer_in_hand && aimed) {
        // A material index beyond the name list shows as "?", for example index 7 with five names.
        const std::string_view name =
            aimed->material < material_names.size() ? std::string_view(material_names[aimed->material]) : "?";
        return {fmt::format("hammer r{}  {}", hammer_radius, name), true};
    }
    if (hammer_in_hand)
        return {fmt::format("hammer r{}  out of reach", hammer_radius), false};
    return {std::string(held_item_label), aimed.has_value()};
}

// The flag tells a real tool number 0 from no tool, since both give 0 in the last field.
HeldItemTool held_item_tool(const PackView* pack, std::uint16_t item) {
    if (pack == nullptr)
        return {item, false, 0};
    const auto tool = pack->tool_for_item(item);
    return {item, tool.has_value(), tool.value_or(0)};
}

std::string weather_kind_label(const quarn_protocol::WeatherState& weather) {
    return quarn_protocol::weather_kind_label(weather.kind, weather.precipitation);
}

} // namespace quarn_client::window

namespace quarn_client::window {

std::optional<hud::admin_menu::WeatherLineState> weather_line_state(
    const std::optional<quarn_protocol::WeatherState>& weather) {
    if (!weather)
        return std::nullopt;
    hud::admin_menu::WeatherLineState state;
    state.kind = weather->kind;
    state.intensity = static_cast<quarn_protocol::SnowIntensity>(quarn_protocol::snow_intensity(weather->precipitation));
    state.forced = weather->forced_kind.has_value();
    // A season length of 0 is raised to 1 to avoid dividing by zero.
    const std::uint64_t length = std::max<std::uint64_t>(weather->season_length_ms, 1);
    // Whole seasons elapsed plus the offset, wrapped to four: clock 250, length 100 and offset 3
    // give (2 + 3) % 4 = 1.
    const std::uint64_t season = (weather->clock_ms / length + weather->season_offset) % 4;
    state.season = static_cast<quarn_ecology::living::SeasonOfYear>(season);
    // The state holds hundredths of a degree, so -550 becomes -5.5.
    state.temperature_c = static_cast<float>(weather->temperature) / 100.0F;
    return state;
}

} // namespace quarn_client::window
