#pragma once
// What the example game hands to the interactive client beside the session settings: the door,
// the scenario cell shared by the pack view and the scenario events, the screenshot tour and the
// pack view's catalogue answers (item names, tools, blueprints).

#include <array>
#include <atomic>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <brimlet/scenario.hpp>
#include <quarn_client/content/audio_catalogue.hpp>
#include <quarn_client/content_views.hpp>
#include <quarn_client/window/shots.hpp>
#include <quarn_voxel/material_table.hpp>

namespace brimlet_client {

/// The example's door as the voxel door operations read it.
struct DoorSpec {
    std::uint64_t width = 6;
    std::uint64_t height = 10;
    std::uint16_t hinge_closed = 218; ///< "door.hinge.closed"
    std::uint16_t hinge_open = 219;   ///< "door.hinge.open"
    std::uint16_t panel = 220;        ///< "door.panel"
};

using brimlet::scenario::ScenarioHud;

using quarn_client::Blueprint;
using quarn_client::BlueprintSlot;
using quarn_client::BlueprintView;

/// The catalogue version sent with every crafting request.
inline constexpr std::uint32_t kCatalogVersion = 2;

/// Display names of items 1..=10; nothing for other ids.
std::optional<std::string_view> item_name(std::uint16_t item);
/// A 160 x 160 PNG picture for items 1..=6 (Log .. Fire pit); nothing for other ids.
std::optional<std::vector<std::uint8_t>> item_icon(std::uint16_t item);
/// Item 7 (Shovel) selects tool 6, item 8 (Axe) tool 7; nothing for others.
std::optional<std::uint16_t> tool_for_item(std::uint16_t item);
/// The four recipes of the crafting book, in recipe order.
std::vector<Blueprint> brimlet_blueprints();

/// The record moved into the interactive client. The views, the palette and the audio catalogue
/// join it when the example content provides them.
struct ClientContent {
    std::optional<DoorSpec> door;
    std::vector<quarn_client::window::ShotStep> shots; ///< the screenshot tour, in order
    std::filesystem::path shots_dir;
    std::optional<float> view_distance;
    std::shared_ptr<ScenarioHud> scenario_events;
    std::shared_ptr<ScenarioHud> pack_scenario; ///< the pack view's holder of the same cell
    bool uncapped = false;
    bool clock_lighting = false;
    std::shared_ptr<const quarn_voxel::MaterialTable> palette; ///< the run-time materials
    std::optional<quarn_client::content::AudioCatalogue> audio;
};

} // namespace brimlet_client
