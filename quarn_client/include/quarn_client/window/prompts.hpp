#pragma once
// The small builders a window frame asks for the HUD's texts: the interaction prompt over the
// world item or door in reach, the tool line, the held item's tool and the weather kind. They read
// the replica only under a lock taken without waiting and never change the world.

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include <quarn_client/content_views.hpp>
#include <quarn_client/interactive_shared.hpp>
#include <quarn_client/net/shared_replica.hpp>
#include <quarn_client/window/hud/admin_menu.hpp>
#include <quarn_protocol/nearest_visible_item.hpp>
#include <quarn_protocol/weather.hpp>
#include <quarn_protocol/world_item.hpp>
#include <quarn_voxel/query.hpp>
#include <quarn_voxel/volume.hpp>

namespace quarn_client::window {

/// The replica held for one use of the frame; the lock is released with the guard.
struct ReplicaGuard {
    std::unique_lock<std::mutex> lock;
    quarn_replica::Replica* replica = nullptr;
};

/// Tries the replica's mutex once: none while the replica is not attached or the mutex is held.
std::optional<ReplicaGuard> try_lock_replica(InteractiveShared& shared);

/// The text the HUD floats over the world at `anchor` (metres).
struct InteractionPrompt {
    std::array<double, 3> anchor{};
    std::string text;
    friend bool operator==(const InteractionPrompt&, const InteractionPrompt&) = default;
};

/// The reach of the prompt's items and doors, metres: the server's, less its slack.
inline constexpr double kInteractionReachM = quarn_protocol::kInteractionReachM;

/// The world item within `range_m` of `point_m` that quarn_protocol::NearestVisibleItem
/// chooses, as the server chooses the one an interaction takes.
std::optional<quarn_protocol::WorldItem> nearest_visible_world_item(
    const quarn_voxel::Volume& volume, std::array<double, 3> point_m, double range_m,
    const std::unordered_map<std::uint64_t, quarn_protocol::WorldItem>& items);

/// The prompt for what is in reach of the eye: a world item first, then a door of `door`'s kind.
/// None when the replica is not attached, is busy, or has no terrain yet.
std::optional<InteractionPrompt> interaction_prompt(InteractiveShared& shared, const ItemCatalogue* pack,
                                                    const std::optional<quarn_voxel::query::DoorSpec>& door,
                                                    std::array<double, 3> eye_m);

/// The same over a replica the caller already holds.
std::optional<InteractionPrompt> interaction_prompt(const quarn_replica::Replica& replica, const ItemCatalogue* pack,
                                                    const std::optional<quarn_voxel::query::DoorSpec>& door,
                                                    std::array<double, 3> eye_m);

/// The cell the hammer aims at, with its material.
struct AimedCell {
    quarn_voxel::MaterialId material = quarn_voxel::kAir;
};

struct ToolStatusLine {
    std::string text;
    bool target_aimed = false;
    friend bool operator==(const ToolStatusLine&, const ToolStatusLine&) = default;
};

/// The hint line under the crosshair. `material_names` is indexed by material id.
ToolStatusLine tool_status_line(bool cursor_captured, std::uint8_t hammer_radius, bool hammer_in_hand,
                                std::optional<AimedCell> aimed, std::span<const std::string> material_names,
                                std::string_view held_item_label);

struct HeldItemTool {
    std::uint16_t item = 0;
    bool is_tool = false;
    std::uint16_t tool = 0;
    friend bool operator==(const HeldItemTool&, const HeldItemTool&) = default;
};

/// The held item's tool code from the pack view; without one no item is a tool.
HeldItemTool held_item_tool(const PackView* pack, std::uint16_t item);

/// "Clear", "Rain", "Storm", "Snow (light|medium|heavy)", "High wind" or "Blizzard".
std::string weather_kind_label(const quarn_protocol::WeatherState& weather);

} // namespace quarn_client::window

namespace quarn_client::window {

/// What the admin panel's weather line shows of the server's weather: the kind, whether it is
/// forced, the season of (clock / max(season length, 1) + start season) mod 4 and the temperature.
std::optional<hud::admin_menu::WeatherLineState> weather_line_state(
    const std::optional<quarn_protocol::WeatherState>& weather);

} // namespace quarn_client::window
